#include "tools/status/status_source.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kAttempts = 5;
constexpr long kSettleNs = 10'000'000;  // between two attempts: a rewrite takes far less

std::string Errno(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

const char* Kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

double Seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9; }

// Up to kMaxStatusFileBytes + 1 bytes from the start: one more than a status file may hold
// tells a file that grew past it.
bool ReadPrefix(int fd, std::string& bytes) {
  bytes.assign(kMaxStatusFileBytes + 1, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return true;
}

FileSnapshot Invalid(std::string problem) { return {FileSnapshot::kInvalid, {}, 0, std::move(problem)}; }

// kEmpty: the file held still, but empty, which a rewrite of another length shows for a
// moment; kAgain: it changed (rewritten, replaced or removed) while it was read.
enum class Attempt { kDone, kEmpty, kAgain };

Attempt ReadOnce(const std::string& path, FileSnapshot& out) {
  const auto refuse = [&out](std::string problem) {
    out = Invalid(std::move(problem));
    return Attempt::kDone;
  };
  // O_NONBLOCK: a FIFO opens at once, with or without a writer, and is refused below.
  CUniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.Get() < 0) {
    if (errno != ENOENT) return refuse(Errno("cannot open it"));
    out = {FileSnapshot::kAbsent, {}, 0, "no such file"};
    return Attempt::kDone;
  }
  struct stat before {};
  if (::fstat(fd.Get(), &before) != 0) return refuse(Errno("cannot stat it"));
  if (!S_ISREG(before.st_mode)) return refuse(std::string(Kind(before.st_mode)) + ", not a status file");
  if (before.st_size > static_cast<off_t>(kMaxStatusFileBytes))
    return refuse(std::to_string(before.st_size) + " bytes, far more than a status file holds");
  std::string first, second;
  if (!ReadPrefix(fd.Get(), first) || !ReadPrefix(fd.Get(), second)) return refuse(Errno("cannot read it"));
  struct stat after {
  }, named{};
  if (::fstat(fd.Get(), &after) != 0) return refuse(Errno("cannot stat it"));
  if (after.st_nlink == 0) {
    out = {FileSnapshot::kAbsent, {}, 0, "removed while it was read"};
    return Attempt::kAgain;  // a file renamed over it may be there now
  }
  out = {FileSnapshot::kRead, second, Seconds(after.st_mtim), {}};
  const bool replaced =
      ::stat(path.c_str(), &named) != 0 || named.st_ino != after.st_ino || named.st_dev != after.st_dev;
  const bool rewritten = first != second || before.st_mtim.tv_sec != after.st_mtim.tv_sec ||
                         before.st_mtim.tv_nsec != after.st_mtim.tv_nsec;
  if (replaced || rewritten) return Attempt::kAgain;
  // An empty file is what a rewrite of another length shows for a moment, between its
  // truncation and its write.
  return second.empty() ? Attempt::kEmpty : Attempt::kDone;
}

}  // namespace

void SettlePause() {
  timespec pause{0, kSettleNs};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

FileSnapshot ReadStatusFile(const std::string& path, const std::function<void()>& pause) {
  FileSnapshot snapshot;
  Attempt last = Attempt::kAgain;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    last = ReadOnce(path, snapshot);
    if (last == Attempt::kDone) break;
    if (attempt < kAttempts) pause();
  }
  // Still changing at the last read: a whole text it held is a text the monitor wrote, but an
  // empty one is only the middle of a rewrite, and would read as the monitor's start-up.
  if (last == Attempt::kAgain && snapshot.kind == FileSnapshot::kRead && snapshot.bytes.empty())
    snapshot = {FileSnapshot::kAbsent, {}, 0, "rewritten all the time it was read"};
  return snapshot;
}

PathParts SplitPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {path.substr(0, slash == 0 ? 1 : slash), path.substr(slash + 1)};
}

double WallClockNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return Seconds(now);
}

StatusReading ReadStatus(const std::string& path, double max_age) {
  const FileSnapshot snapshot = ReadStatusFile(path);
  switch (snapshot.kind) {
    case FileSnapshot::kAbsent:
      return Unreadable(StatusState::kAbsent, snapshot.problem);
    case FileSnapshot::kInvalid:
      return Unreadable(StatusState::kInvalid, snapshot.problem);
    case FileSnapshot::kRead:
      break;
  }
  return Judge(ParseStatusBytes(snapshot.bytes), snapshot.mtime, WallClockNow(), max_age);
}

bool CAtomicOutput::Open(const std::string& path, std::string& problem) {
  const auto [dir, name] = SplitPath(path);
  m_name = name;
  if (m_name.empty() || m_name == "." || m_name == "..") return problem = "not a file name: " + path, false;
  m_dir = CUniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (m_dir.Get() < 0 || ::fstat(m_dir.Get(), &st) != 0) return problem = Errno(dir), false;
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return problem = dir + ": belongs to another user, who could replace the output", false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
    return problem = dir + ": writable by others, who could replace the output", false;
  return true;
}

bool CAtomicOutput::Write(const std::string& content, std::string& problem) {
  // A name of its own, beginning with a dot and not ending in ".prom", so that no collector
  // reads the output before it is whole.
  std::string temp;
  CUniqueFd fd;
  for (int tries = 0; tries < 16 && fd.Get() < 0; ++tries) {
    unsigned char random[6] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
      return problem = Errno("getrandom"), false;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x%02x%02x", random[0], random[1], random[2], random[3],
                  random[4], random[5]);
    temp = "." + m_name + "." + suffix + ".tmp";
    fd = CUniqueFd(::openat(m_dir.Get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.Get() < 0 && errno != EEXIST) return problem = Errno("cannot make a file beside the output"), false;
  }
  if (fd.Get() < 0) return problem = "cannot make a file of its own beside the output", false;
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd.Get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool written = done == content.size() && ::close(fd.Release()) == 0;
  if (!written || ::renameat(m_dir.Get(), temp.c_str(), m_dir.Get(), m_name.c_str()) != 0) {
    problem = Errno("cannot write the output " + m_name);
    ::unlinkat(m_dir.Get(), temp.c_str(), 0);
    return false;
  }
  return true;
}

void CAtomicOutput::Remove() {
  if (m_dir.Get() >= 0) ::unlinkat(m_dir.Get(), m_name.c_str(), 0);
}
