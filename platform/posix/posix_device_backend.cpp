#include "platform/posix/posix_device_backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

std::string GuidToString(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2,
                g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return buf;
}

std::string DeviceNamespaceRoot() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/nimbrel";
  return "/tmp/nimbrel-" + std::to_string(getuid());
}

CPosixDeviceBackend::CPosixDeviceBackend(std::string root, std::chrono::milliseconds transferBound)
    : m_root(std::move(root)), m_bound(transferBound) {}

bool CPosixDeviceBackend::ListInterfaces(const GUID& guid, std::vector<std::string>& paths) {
  paths.clear();
  const std::string classDir = m_root + "/interfaces/" + GuidToString(guid);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(classDir.c_str()), closedir);
  // No class directory yet means no adapter was ever published: an empty set, not a failure.
  if (!dir) return errno == ENOENT;
  std::vector<std::string> names;
  while (const dirent* e = readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    // lstat: a symbolic link is not an interface, even one that points at a directory.
    if (fstatat(dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) continue;
    names.emplace_back(e->d_name);
  }
  std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned char
  paths.reserve(names.size());
  for (const auto& n : names) paths.push_back(classDir + "/" + n);
  return true;
}

HANDLE CPosixDeviceBackend::OpenPipe(const std::string& path, PipeAccess access) {
  // O_NONBLOCK keeps the open itself from waiting: a FIFO that nobody reads fails with
  // ENXIO for a writer instead of hanging the worker.
  int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  const bool reports = access == PipeAccess::Read;
  flags |= reports ? O_RDONLY : O_WRONLY;
  int fd = open(path.c_str(), flags);
  if (fd < 0) return INVALID_HANDLE_VALUE;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    close(fd);
    return INVALID_HANDLE_VALUE;
  }
  if (reports) {
    // Bytes already waiting answer a request of an exchange an earlier open abandoned.
    char scratch[256];
    while (read(fd, scratch, sizeof scratch) > 0) {
    }
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    close(fd);
    return INVALID_HANDLE_VALUE;
  }
  return fd;
}

void CPosixDeviceBackend::ClosePipe(HANDLE h) {
  if (h >= 0) close(h);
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
