// The status file on POSIX: opened only when it is a regular file of this user's with one name,
// and written in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/owned_file.h"

class CPosixOwnedFile final : public IOwnedFile {
 public:
  CPosixOwnedFile() = default;
  ~CPosixOwnedFile() override;
  CPosixOwnedFile(const CPosixOwnedFile&) = delete;
  CPosixOwnedFile& operator=(const CPosixOwnedFile&) = delete;

  bool Open(const std::string& path, std::uint64_t& size) override;
  bool Truncate(std::uint64_t size) override;
  long WriteAt(const unsigned char* data, std::size_t count, std::uint64_t offset) override;
  bool Close() override;

 private:
  int m_fd = -1;
};
