// A small file of this user's that a worker rewrites in place. The real backend is in
// platform/posix; tests swap in a fake whose write can be held, as a disk that stops answering
// would hold it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class IOwnedFile {
 public:
  virtual ~IOwnedFile() = default;
  // Opens `path` for writing, creating it when absent, without changing what it holds, and
  // without waiting. Fails, with nothing changed, unless the path names a regular file of this
  // user with no second name. On success `size` is the file's length.
  virtual bool Open(const std::string& path, std::uint64_t& size) = 0;
  // Sets the open file's length.
  virtual bool Truncate(std::uint64_t size) = 0;
  // One write of up to `count` bytes at `offset`: the bytes written, or -1 when it failed.
  virtual long WriteAt(const unsigned char* data, std::size_t count, std::uint64_t offset) = 0;
  // Closes the open file, if any; false when the system reported an error.
  virtual bool Close() = 0;
};
