// A small file of this user's that a worker rewrites in place. The real backend is in
// platform/posix; tests swap in a fake whose write can be held, as a disk that stops answering
// would hold it, and whose claim another writer can hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// What a claim on the right to write a file found.
enum class WriterClaim {
  Ours,       // this object is the file's one writer until it goes
  Taken,      // another writer (another monitor of this user's, in any session) has it
  Unguarded,  // there is no place of the user's own to hold a claim in: the file is written
              // as it was before claims, since refusing would leave it unwritten for good
};

class IOwnedFile {
 public:
  virtual ~IOwnedFile() = default;
  // Claims the right to write `path` for as long as this object lives, without waiting and
  // without touching the file or the disk it is on. Asked before every pass; once Ours it stays
  // Ours (and costs nothing) for the same path, and a Taken one is tried anew each time.
  virtual WriterClaim ClaimWriter(const std::string& path) = 0;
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
