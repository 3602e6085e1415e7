// The status file as found on disk, read without trusting what is at the path: it may be a FIFO,
// a directory or a device, far too large, replaced or removed while it is read. And the output
// file a watcher rewrites for other programs, replaced whole in one rename.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/posix/unique_fd.h"
#include "tools/status/status_reading.h"

// What was at the path: the bytes of a regular file (at most kMaxStatusFileBytes + 1 of them)
// with its modification time, or no file, or something that is not one, with the reason.
struct FileSnapshot {
  enum Kind { kRead, kAbsent, kInvalid } kind = kAbsent;
  std::string bytes;
  double mtime = 0;  // seconds since the epoch
  std::string problem;
};

// Never blocks: a FIFO is opened without waiting for a writer and refused, as is anything but
// a regular file. A file larger than a status file is refused unread. The bytes are read twice
// and kept only when both reads agree and the path still names the file read, so a rewrite in
// progress or a replacement is read again (a few times at most) instead of giving a mix.
// Between two attempts it calls `pause` (by default a wait of 10 ms, far longer than a rewrite
// takes; tests pass their own, to rewrite the file meanwhile).
void SettlePause();
FileSnapshot ReadStatusFile(const std::string& path, const std::function<void()>& pause = SettlePause);

// The reading of the file at `path` now: ReadStatusFile judged with the wall clock.
StatusReading ReadStatus(const std::string& path, double max_age);

// A path's directory ("." for a bare name, "/" for a name in the root) and its last name.
struct PathParts {
  std::string dir;
  std::string name;
};
PathParts SplitPath(const std::string& path);

// Seconds since the epoch on the wall clock, the clock of file modification times.
double WallClockNow();

// A file that other programs read (node_exporter's textfile collector, say), rewritten whole:
// each output goes to a new file of its own in the same directory, made with O_EXCL and
// O_NOFOLLOW, and is renamed over the output, so a reader sees the old output or the new one,
// never a part. The directory must belong to this user or to root and must not be writable by
// others unless it has the sticky bit: otherwise another user could swap the output.
class CAtomicOutput {
 public:
  // Checks the directory of `path`; false with the reason in `problem` when it is unsuitable.
  bool Open(const std::string& path, std::string& problem);
  bool Write(const std::string& content, std::string& problem);
  // Removes the output (at the end of a watch, so that no reader takes it for current).
  void Remove();

 private:
  CUniqueFd m_dir;
  std::string m_name;  // the output's name within the directory
};
