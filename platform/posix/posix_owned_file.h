// The status file on POSIX: opened only when it is a regular file of this user's with one name,
// and written in place; its one writer decided by a lock in the user's runtime directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/owned_file.h"
#include "platform/posix/runtime_dir_lock.h"

class CPosixOwnedFile final : public IOwnedFile {
 public:
  // `claimDir`: where the writers' claims are held, the user's runtime directory
  // ($XDG_RUNTIME_DIR, empty when unset).
  explicit CPosixOwnedFile(std::string claimDir);
  ~CPosixOwnedFile() override;
  CPosixOwnedFile(const CPosixOwnedFile&) = delete;
  CPosixOwnedFile& operator=(const CPosixOwnedFile&) = delete;

  WriterClaim ClaimWriter(const std::string& path) override;
  bool Open(const std::string& path, std::uint64_t& size) override;
  bool Truncate(std::uint64_t size) override;
  long WriteAt(const unsigned char* data, std::size_t count, std::uint64_t offset) override;
  bool Close() override;

 private:
  std::string m_claimDir;
  std::string m_claimedPath;  // the path m_claim is for
  std::unique_ptr<CRuntimeDirLock> m_claim;
  bool m_claimOurs = false;
  int m_fd = -1;
};
