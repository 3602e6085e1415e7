#include "tools/bridge/device_node.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Every name this process gives a directory out of view is its own: pid and device name.
std::string HiddenPath(const std::string& classDir, const char* what, const std::string& name) {
  std::string tail;
  for (char c : name) tail += (c == '#' || c == '&') ? '_' : c;
  return classDir + "/." + what + "." + std::to_string(getpid()) + "." + tail;
}

std::string ErrnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

bool MakeFifo(const std::string& path, std::string& error) {
  // mkfifo honours the umask; the pipes must be exactly 0600.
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

// A published interface always has a reader on PIPE01; one without is a dead driver's.
bool Abandoned(const std::string& dir) {
  CSimFd fd(open((dir + "/PIPE01").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  return fd.Get() < 0 && errno == ENXIO;
}

}  // namespace

bool CDeviceNode::Plug(const std::string& classDir, const std::string& name, std::string& error) {
  if (Plugged()) return true;
  const std::string final = classDir + "/" + name;
  const std::string building = HiddenPath(classDir, "plug", name);
  struct stat st {};
  if (lstat(final.c_str(), &st) == 0) {
    const std::string stale = HiddenPath(classDir, "stale", name);
    if (!S_ISDIR(st.st_mode) || !Abandoned(final) || rename(final.c_str(), stale.c_str()) != 0) {
      error = final + " is present already (published by another driver)";
      return false;
    }
    RemoveDevice(stale);
  }
  RemoveDevice(building);  // left over from a run of ours killed mid-plug
  if (mkdir(building.c_str(), 0700) != 0) {
    error = ErrnoText("cannot create directory", building);
    return false;
  }
  bool ok = MakeFifo(building + "/PIPE00", error) && MakeFifo(building + "/PIPE01", error) &&
            OpenFifo(building + "/PIPE00", m_pipe00, error) && OpenFifo(building + "/PIPE01", m_pipe01, error);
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
  m_path = final;
  m_pending.clear();
  return true;
}

void CDeviceNode::Unplug() {
  if (!Plugged()) return;
  const std::string classDir = m_path.substr(0, m_path.rfind('/'));
  const std::string gone = HiddenPath(classDir, "gone", m_path.substr(classDir.size() + 1));
  RemoveDevice(gone);
  const bool hidden = rename(m_path.c_str(), gone.c_str()) == 0;
  m_pipe00.Reset();
  m_pipe01.Reset();
  RemoveDevice(hidden ? gone : m_path);
  m_path.clear();
  m_pending.clear();
}

void CDeviceNode::TakeRequests(std::vector<BridgeRecord>& requests) {
  std::uint8_t buf[4096];
  while (m_pipe01.Get() >= 0) {
    const ssize_t n = read(m_pipe01.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EAGAIN: all read; a read-write end never sees end of file
    m_pending.insert(m_pending.end(), buf, buf + n);
  }
  std::size_t used = 0;
  for (; m_pending.size() - used >= kBridgeRecordSize; used += kBridgeRecordSize) {
    BridgeRecord r;
    std::memcpy(r.data(), m_pending.data() + used, kBridgeRecordSize);
    requests.push_back(r);
  }
  m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(used));
}

bool CDeviceNode::WriteReport(const std::uint8_t* data, std::size_t size) {
  // At most 64 bytes: the pipe takes the write whole or not at all.
  ssize_t n;
  do {
    n = write(m_pipe00.Get(), data, size);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(size);
}

bool MakeNamespaceDirs(const std::string& path, std::string& error) {
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      error = ErrnoText("cannot create", part);
      return false;
    }
  }
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = path + " is not a directory";
    return false;
  }
  return true;
}

std::string DeviceName(const std::string& instance) {
  std::string clean = instance.substr(0, 64);
  for (char& c : clean) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!keep) c = '_';
  }
  return "usb#vid_1209&pid_7a3e#" + clean;
}
