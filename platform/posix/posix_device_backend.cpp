#include "platform/posix/posix_device_backend.h"

#include "platform/posix/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

std::string GuidToString(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

std::string DeviceNamespaceRoot() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/nimbrel";
  return "/tmp/nimbrel-" + std::to_string(getuid());
}

CPosixDeviceBackend::CPosixDeviceBackend(std::string root, std::chrono::milliseconds transferBound)
    : m_root(std::move(root)), m_bound(transferBound) {}

namespace {

// Opens one level of the namespace below `at` without following a symbolic link, and only
// when it is this user's alone. -1 with errno ENOENT when it is missing, another errno
// when it is there but not to be trusted.
int OpenTrustedDir(int at, const char* name) {
  CUniqueFd fd(openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.Get() < 0) return -1;
  if (!UntrustedDirReason(fd.Get()).empty()) {
    errno = EPERM;
    return -1;
  }
  return fd.Release();
}

std::string Octal(unsigned mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", mode & 07777);
  return buf;
}

}  // namespace

std::string UntrustedDirReason(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return "cannot be examined";
  if (!S_ISDIR(st.st_mode)) return "is not a directory";
  if (st.st_uid != geteuid()) {
    return "belongs to user " + std::to_string(st.st_uid) + ", not to user " + std::to_string(geteuid());
  }
  if ((st.st_mode & 077) != 0) return "has mode " + Octal(st.st_mode) + ": group or others have access (expected 0700)";
  return {};
}

std::string UntrustedDirReason(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return std::string("cannot be examined: ") + std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  CUniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.Get() < 0) return std::string("cannot be opened: ") + std::strerror(errno);
  return UntrustedDirReason(fd.Get());
}

bool CPosixDeviceBackend::ListInterfaces(const GUID& guid, std::vector<std::string>& paths) {
  paths.clear();
  const std::string className = GuidToString(guid);
  const std::string classDir = m_root + "/interfaces/" + className;
  // Each level is opened below the one checked before it, so what is enumerated is what was
  // checked. The root's own parents are the system's ($XDG_RUNTIME_DIR, /tmp) and are followed.
  CUniqueFd root(OpenTrustedDir(AT_FDCWD, m_root.c_str()));
  CUniqueFd interfaces(root.Get() < 0 ? -1 : OpenTrustedDir(root.Get(), "interfaces"));
  CUniqueFd cls(interfaces.Get() < 0 ? -1 : OpenTrustedDir(interfaces.Get(), className.c_str()));
  // Nothing published yet is an empty set, not a failure; a level that is not this user's
  // alone hides every adapter below it.
  if (cls.Get() < 0) return errno == ENOENT;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(cls.Get()), closedir);
  if (!dir) return false;
  cls.Release();  // the stream owns it now
  std::vector<std::string> names;
  while (const dirent* e = readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    // The entry's type comes with the name; only a file system that does not give it costs a
    // stat. A symbolic link is not an interface, even one that points at a directory.
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (fstatat(dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type != DT_DIR) continue;
    names.emplace_back(e->d_name);
  }
  std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned char
  paths.reserve(names.size());
  for (const auto& n : names) paths.push_back(classDir + "/" + n);
  return true;
}

HANDLE CPosixDeviceBackend::OpenPipe(const std::string& path, PipeAccess access) {
  // O_NONBLOCK keeps the open itself from waiting: a FIFO that nobody reads fails with
  // ENXIO for a writer instead of hanging the worker. O_NOFOLLOW: a pipe reached through a
  // symbolic link could be any program's FIFO.
  int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
  const bool reports = access == PipeAccess::Read;
  flags |= reports ? O_RDONLY : O_WRONLY;
  CUniqueFd fd(open(path.c_str(), flags));
  if (fd.Get() < 0) return INVALID_HANDLE_VALUE;
  struct stat st {};
  if (fstat(fd.Get(), &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != geteuid()) return INVALID_HANDLE_VALUE;
  if (reports) {
    // One monitor per adapter: a second one would take half of the first one's reports. The
    // lock goes with the descriptor, so closing the pipe (or the process ending) releases it.
    if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return INVALID_HANDLE_VALUE;
    // Bytes already waiting answer a request of an exchange an earlier open abandoned.
    DiscardWaiting(fd.Get());
  }
  int fl = fcntl(fd.Get(), F_GETFL);
  if (fl < 0 || fcntl(fd.Get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return INVALID_HANDLE_VALUE;
  return fd.Release();
}

void CPosixDeviceBackend::ClosePipe(HANDLE h) {
  if (h >= 0) close(h);
}

void CPosixDeviceBackend::DiscardWaiting(HANDLE h) {
  if (h < 0) return;
  // Only what is there now: FIONREAD counts it, so no read ever waits for more.
  char scratch[256];
  int waiting = 0;
  while (ioctl(h, FIONREAD, &waiting) == 0 && waiting > 0) {
    const std::size_t want = std::min<std::size_t>(sizeof scratch, static_cast<std::size_t>(waiting));
    const ssize_t n = read(h, scratch, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

bool CPosixDeviceBackend::WaitReady(HANDLE h, short events, const CRunFlag& run) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + m_bound;
  for (;;) {
    if (!run) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left < 0) left = 0;
    pollfd fds[2] = {{h, events, 0}, {run.WakeFd(), POLLIN, 0}};
    int n = poll(fds, run.WakeFd() >= 0 ? 2 : 1, static_cast<int>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;  // the bound has passed
    if (fds[1].revents != 0) return false;
    // Errors and hang-ups are "ready" too: the transfer itself then reports them.
    if (fds[0].revents != 0) return true;
  }
}

DWORD CPosixDeviceBackend::Write(HANDLE h, const void* data, DWORD size, const CRunFlag& run) {
  if (h < 0) return 0;
  DWORD done = 0;
  while (done < size) {
    if (!WaitReady(h, POLLOUT, run)) break;
    ssize_t n = write(h, static_cast<const char*>(data) + done, size - done);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;  // EPIPE: nobody reads the requests any more
    }
    done += static_cast<DWORD>(n);
  }
  return done;
}

DWORD CPosixDeviceBackend::Read(HANDLE h, void* data, DWORD size, const CRunFlag& run) {
  if (h < 0) return 0;
  // One read, like one transfer: a short report stays short.
  if (!WaitReady(h, POLLIN, run)) return 0;
  for (;;) {
    ssize_t n = read(h, data, size);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<DWORD>(n) : 0;
  }
}
