#include "tools/common/driver_namespace.h"

#include <signal.h>
#include <sys/signalfd.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/device_backend.h"
#include "platform/posix/posix_device_backend.h"

namespace {

// {3c8f1d2e-5a47-4b9c-9e61-0d2f7b84a5c3}
constexpr GUID kAdapterClass = {0x3c8f1d2e, 0x5a47, 0x4b9c, {0x9e, 0x61, 0x0d, 0x2f, 0x7b, 0x84, 0xa5, 0xc3}};

}  // namespace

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

bool OpenFifo(const std::string& path, CUniqueFd& fd, std::string& error) {
  fd.Reset(open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0) {
    error = ErrnoText("cannot open FIFO", path);
    return false;
  }
  return true;
}

void RemoveDeviceDir(const std::string& dir) {
  unlink((dir + "/PIPE00").c_str());
  unlink((dir + "/PIPE01").c_str());
  rmdir(dir.c_str());
}

std::string HiddenDevicePath(const std::string& classDir, const char* what, const std::string& tag) {
  return classDir + "/." + what + "." + std::to_string(getpid()) + "." + tag;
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

bool SetupClassDir(const std::string& chosenRoot, std::string& classDir, std::string& error) {
  const std::string root = chosenRoot.empty() ? DeviceNamespaceRoot() : chosenRoot;
  classDir = root + "/interfaces/" + GuidToString(kAdapterClass);
  if (!MakeNamespaceDirs(root, error)) return false;
  // /tmp/nimbrel-<uid> is a name anyone can take first, and a level another user can write to
  // (or a link pointing elsewhere) lets them publish readings or swap our pipes: refuse to
  // publish there rather than serve a namespace the monitor will not trust either. Each level
  // is checked before anything is made inside it, so nothing is created through a link.
  for (const std::string& level : {root, root + "/interfaces", classDir}) {
    if (level != root && mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) {
      error = ErrnoText("cannot create", level);
      return false;
    }
    const std::string why = UntrustedDirReason(level);
    if (!why.empty()) {
      error = "refusing the namespace: " + level + " " + why;
      return false;
    }
  }
  RemoveLeftovers(classDir);
  return true;
}

bool Abandoned(const std::string& dir) {
  // A published interface always has a reader on PIPE01 (its driver's own read-write end);
  // one without is a dead driver's. O_NOFOLLOW: a link is nobody's interface to judge.
  CUniqueFd fd(open((dir + "/PIPE01").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  return fd.Get() < 0 && errno == ENXIO;
}

bool ClearLeftover(const std::string& classDir, const std::string& name, std::string& error) {
  const std::string path = classDir + "/" + name;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return true;
  // Out of view first, under a name of this process's own, so that a monitor never opens a
  // half-removed interface and a second driver never removes the same one under us.
  const std::string stale = HiddenDevicePath(classDir, "stale", HiddenTag(name));
  if (!S_ISDIR(st.st_mode) || !Abandoned(path) || rename(path.c_str(), stale.c_str()) != 0) {
    error = path + " is present already (published by another driver)";
    return false;
  }
  RemoveDeviceDir(stale);
  return true;
}

void RemoveLeftovers(const std::string& classDir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(classDir.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    closedir(d);
  }
  std::string ignored;
  for (const auto& name : names) (void)ClearLeftover(classDir, name, ignored);
}

std::string HiddenTag(const std::string& name) {
  std::string tag;
  for (char c : name) tag += (c == '#' || c == '&') ? '_' : c;
  return tag;
}

bool CDeviceDir::Publish(const std::string& classDir, const std::string& name, const std::string& tag,
                         const BeforeView& beforeView, std::string& error) {
  if (Published()) return true;
  const std::string final = classDir + "/" + name;
  const std::string building = HiddenDevicePath(classDir, "plug", tag);
  RemoveDeviceDir(building);  // left over from a run of ours killed mid-plug
  if (mkdir(building.c_str(), 0700) != 0) {
    error = ErrnoText("cannot create directory", building);
    return false;
  }
  bool ok = MakeFifo(building + "/PIPE00", error) && MakeFifo(building + "/PIPE01", error) &&
            OpenFifo(building + "/PIPE00", m_pipe00, error) && OpenFifo(building + "/PIPE01", m_pipe01, error) &&
            (!beforeView || beforeView(building, error));
  // RENAME_NOREPLACE: a directory that appeared meanwhile is not silently taken over.
  if (ok && renameat2(AT_FDCWD, building.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) != 0) {
    error = ErrnoText("cannot rename into", final);
    ok = false;
  }
  if (!ok) {
    m_pipe00.Reset();
    m_pipe01.Reset();
    RemoveDeviceDir(building);
    return false;
  }
  m_path = final;
  m_tag = tag;
  return true;
}

void CDeviceDir::Unpublish() {
  if (!Published()) return;
  const std::string classDir = m_path.substr(0, m_path.rfind('/'));
  const std::string gone = HiddenDevicePath(classDir, "gone", m_tag);
  RemoveDeviceDir(gone);  // left over from a run of ours that was killed
  const bool hidden = rename(m_path.c_str(), gone.c_str()) == 0;
  m_pipe00.Reset();
  m_pipe01.Reset();
  RemoveDeviceDir(hidden ? gone : m_path);
  m_path.clear();
  m_tag.clear();
}

CUniqueFd WatchStopSignals() {
  signal(SIGPIPE, SIG_IGN);
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  return CUniqueFd(signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK));
}
