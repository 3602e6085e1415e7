// What every driver of the adapter's namespace does alike: the class directory under the
// namespace root, and a device directory with its two FIFOs published into it and taken back.
#pragma once

#include <functional>
#include <string>

#include "platform/posix/unique_fd.h"

// "<what> <path>: <text of errno>".
std::string ErrnoText(const std::string& what, const std::string& path);

// A FIFO of mode 0600 whatever the umask.
bool MakeFifo(const std::string& path, std::string& error);

// Opens a FIFO read-write and non-blocking: the open never waits for a peer, and the driver's own
// end keeps the other side from ever seeing a lone peer.
bool OpenFifo(const std::string& path, CUniqueFd& fd, std::string& error);

// Removes a device directory's two FIFOs and then the directory; whatever is missing is skipped.
void RemoveDeviceDir(const std::string& dir);

// `classDir`/.<what>.<pid>.<tag>: every name this process gives a directory out of view is its
// own, so a second driver never clears away what this one is building.
std::string HiddenDevicePath(const std::string& classDir, const char* what, const std::string& tag);

// Creates every missing directory of `path` with mode 0700.
bool MakeNamespaceDirs(const std::string& path, std::string& error);

// Creates the namespace root and the adapter's class directory in it, and sets `classDir`.
// `chosenRoot` replaces the usual root when not empty. The root, interfaces/ and the class
// directory must each be a real directory of this user with no access for group or others:
// otherwise `error` names the path and what is wrong. Clears away the leftovers of dead drivers.
bool SetupClassDir(const std::string& chosenRoot, std::string& classDir, std::string& error);

// True when the device directory `dir` has a PIPE01 that nobody reads: its driver is gone
// (killed without unplugging). A live driver always holds PIPE01's read end.
bool Abandoned(const std::string& dir);

// Makes way for publishing `classDir`/`name`: nothing there, or the leftover of a dead driver,
// which is removed. False with `error` when something else (a live interface) is there.
bool ClearLeftover(const std::string& classDir, const std::string& name, std::string& error);

// Removes every leftover of a dead driver from the class directory; live interfaces stay.
void RemoveLeftovers(const std::string& classDir);

// `name` as it goes into a hidden name: '#' and '&' become '_'.
std::string HiddenTag(const std::string& name);

// One device directory with its two FIFOs, open read-write for as long as it is published.
class CDeviceDir {
 public:
  // Called with the directory still out of view, both FIFOs made and open.
  using BeforeView = std::function<bool(const std::string& dir, std::string& error)>;

  CDeviceDir() = default;
  ~CDeviceDir() { Unpublish(); }
  CDeviceDir(const CDeviceDir&) = delete;
  CDeviceDir& operator=(const CDeviceDir&) = delete;

  // Builds `classDir`/`name` out of view under a '.' name made with `tag`, opens both FIFOs,
  // lets `beforeView` finish it, then renames it into view without replacing anything: a
  // monitor never finds a half-built interface. On failure nothing is left behind.
  bool Publish(const std::string& classDir, const std::string& name, const std::string& tag,
               const BeforeView& beforeView, std::string& error);

  // Out of view first, then closed and removed: a monitor holding the pipes gets EPIPE on
  // writing and end of file on reading.
  void Unpublish();

  bool Published() const { return !m_path.empty(); }
  const std::string& Path() const { return m_path; }  // empty while not published
  CUniqueFd& Pipe00() { return m_pipe00; }
  CUniqueFd& Pipe01() { return m_pipe01; }
  const CUniqueFd& Pipe00() const { return m_pipe00; }
  const CUniqueFd& Pipe01() const { return m_pipe01; }

 private:
  std::string m_path;
  std::string m_tag;
  CUniqueFd m_pipe00;
  CUniqueFd m_pipe01;
};

// Ignores SIGPIPE (a monitor that goes away must not take the driver with it) and turns
// SIGINT and SIGTERM into a readable descriptor for the driver's poll loop, so that a stop
// request unplugs cleanly. An invalid descriptor, with errno set, when that fails.
CUniqueFd WatchStopSignals();
