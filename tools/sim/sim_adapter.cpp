#include "tools/sim/sim_adapter.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Every name this process gives a directory out of view is its own: pid and instance.
std::string HiddenName(const char* what, const std::string& instance) {
  return std::string(".") + what + "." + std::to_string(getpid()) + "." + instance;
}

std::string ErrnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// mkfifo honours the umask; the pipes must be exactly 0600.
bool MakeFifo(const std::string& path, std::string& error) {
  if (mkfifo(path.c_str(), 0600) != 0 || chmod(path.c_str(), 0600) != 0) {
    error = ErrnoText("cannot create FIFO", path);
    return false;
  }
  return true;
}

bool OpenFifo(const std::string& path, CSimFd& fd, std::string& error) {
  fd.Reset(open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0) {
    error = ErrnoText("cannot open FIFO", path);
    return false;
  }
  return true;
}

void RemoveDevice(const std::string& dir) {
  unlink((dir + "/PIPE00").c_str());
  unlink((dir + "/PIPE01").c_str());
  rmdir(dir.c_str());
}

}  // namespace

CSimFd& CSimFd::operator=(CSimFd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

int CSimFd::Release() {
  int fd = m_fd;
  m_fd = -1;
  return fd;
}

void CSimFd::Reset(int fd) {
  if (m_fd >= 0) close(m_fd);
  m_fd = fd;
}

CSimAdapter::CSimAdapter(std::string instance, bool foreign, SimAdapterState state)
    : m_instance(std::move(instance)), m_foreign(foreign), m_state(state) {}

std::string CSimAdapter::DirName() const {
  return std::string("usb#") + (m_foreign ? "vid_0000&pid_0000" : kSimHardwareId) + "#" + m_instance;
}

bool CSimAdapter::Plug(const std::string& classDir, std::string& error) {
  if (Plugged()) return true;
  const std::string final = classDir + "/" + DirName();
  const std::string building = classDir + "/" + HiddenName("plug", m_instance);
  struct stat st {};
  if (lstat(final.c_str(), &st) == 0) {
    error = final + " is present already (another driver, or left over from one)";
    return false;
  }
  RemoveDevice(building);  // left over from a run of ours killed mid-plug
  if (mkdir(building.c_str(), 0700) != 0) {
    error = ErrnoText("cannot create directory", building);
    return false;
  }
  bool ok = MakeFifo(building + "/PIPE00", error) && MakeFifo(building + "/PIPE01", error) &&
            OpenFifo(building + "/PIPE00", m_pipe00, error) && OpenFifo(building + "/PIPE01", m_pipe01, error) &&
            ApplyPipe01At(building, error);
  // RENAME_NOREPLACE: a directory that appeared meanwhile is not silently taken over.
  if (ok && renameat2(AT_FDCWD, building.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) != 0) {
    error = ErrnoText("cannot rename into", final);
    ok = false;
  }
  if (!ok) {
    m_pipe00.Reset();
    m_pipe01.Reset();
    RemoveDevice(building);
    return false;
  }
  m_devicePath = final;
  m_pending.clear();
  return true;
}

void CSimAdapter::Unplug() {
  if (!Plugged()) return;
  const std::string dir = m_devicePath;
  const std::string slash = dir.substr(0, dir.rfind('/') + 1);
  const std::string gone = slash + HiddenName("gone", m_instance);
  RemoveDevice(gone);  // left over from a run of ours that was killed
  const bool hidden = rename(dir.c_str(), gone.c_str()) == 0;
  m_pipe00.Reset();
  m_pipe01.Reset();
  RemoveDevice(hidden ? gone : dir);
  m_devicePath.clear();
  m_pending.clear();
}

bool CSimAdapter::ApplyPipe01(std::string& error) {
  return !Plugged() || ApplyPipe01At(m_devicePath, error);
}

bool CSimAdapter::ApplyPipe01At(const std::string& dir, std::string& error) {
  const std::string path = dir + "/PIPE01";
  const SimPipe01Fault fault = m_state.pipe01;
  if (fault != SimPipe01Fault::None) {
    m_pipe01.Reset();
    m_pending.clear();
  }
  struct stat st {};
  const bool present = lstat(path.c_str(), &st) == 0;
  if (fault == SimPipe01Fault::Missing) {
    if (present && unlink(path.c_str()) != 0) {
      error = ErrnoText("cannot remove", path);
      return false;
    }
    return true;
  }
  if (!present && !MakeFifo(path, error)) return false;
  if (fault == SimPipe01Fault::None && m_pipe01.Get() < 0) {
    if (!OpenFifo(path, m_pipe01, error)) return false;
    // What waits now was written while nobody read: those writers got EPIPE, so it is no request.
    unsigned char scratch[512];
    while (read(m_pipe01.Get(), scratch, sizeof scratch) > 0) {
    }
  }
  return true;
}

std::string CSimAdapter::Answer() {
  if (m_state.bStall) return "stall";
  const SimReportBytes report = EncodeReport(m_state.readings);
  std::size_t size = kSimRecordSize;
  if (m_state.nShortBytes > 0) {
    size = static_cast<std::size_t>(m_state.nShortBytes);
    if (m_state.bShortOnce) {
      m_state.nShortBytes = 0;
      m_state.bShortOnce = false;
    }
  }
  // One write per report; at most 64 bytes, so the pipe takes it whole or not at all.
  ssize_t n;
  do {
    n = write(m_pipe00.Get(), report.data(), size);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(size)) return "dropped";
  return size == kSimRecordSize ? "report" : "short " + std::to_string(size);
}

void CSimAdapter::Serve(const std::function<void(const std::string& answer)>& onRequest) {
  unsigned char buf[4096];
  while (m_pipe01.Get() >= 0) {
    ssize_t n = read(m_pipe01.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EAGAIN: all read; a read-write end never sees end of file
    m_pending.insert(m_pending.end(), buf, buf + n);
  }
  std::size_t used = 0;
  while (m_pending.size() - used >= kSimRecordSize) {
    used += kSimRecordSize;
    ++m_requests;
    const std::string answer = Answer();
    if (onRequest) onRequest(answer);
  }
  m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(used));
}
