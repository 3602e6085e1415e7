// The adapter driver's namespace of directories and FIFOs.
//
//   root:        $XDG_RUNTIME_DIR/nimbrel (absolute) or /tmp/nimbrel-<uid>
//   class dir:   <root>/interfaces/{guid}
//   interfaces:  every directory in the class dir whose name does not start with '.',
//                in ascending byte order of the names
//   pipes:       <device path>/PIPE00 (reports in), <device path>/PIPE01 (requests out)
#pragma once

#include <chrono>
#include <string>

#include "platform/device_backend.h"

// The namespace root for the current environment and user.
std::string DeviceNamespaceRoot();

// The namespace is one user's: the root, interfaces/ and the class directory count only when
// each is a real directory (not a symbolic link) owned by the user the program runs as, with no
// permission bits for group or others. Anyone else could otherwise publish readings under our
// name, or point our pipes at other programs' FIFOs.
//
// Why the directory open at `fd` fails that rule ("is a symbolic link" is for the caller to
// say), or empty when it holds.
std::string UntrustedDirReason(int fd);
// The same for a path, which is not followed when it is a symbolic link.
std::string UntrustedDirReason(const std::string& path);

class CPosixDeviceBackend final : public IDeviceBackend {
 public:
  // `root` is the namespace root; `transferBound` limits every read and write.
  explicit CPosixDeviceBackend(std::string root,
                               std::chrono::milliseconds transferBound = std::chrono::milliseconds(1000));

  bool ListInterfaces(const GUID& guid, std::vector<std::string>& paths) override;
  HANDLE OpenPipe(const std::string& path, PipeAccess access) override;
  void ClosePipe(HANDLE h) override;
  void DiscardWaiting(HANDLE h) override;
  DWORD Write(HANDLE h, const void* data, DWORD size, const CRunFlag& run) override;
  DWORD Read(HANDLE h, void* data, DWORD size, const CRunFlag& run) override;

 private:
  // Waits until `h` is ready for `events`, the bound has passed, or `run` is cleared.
  bool WaitReady(HANDLE h, short events, const CRunFlag& run);

  std::string m_root;
  std::chrono::milliseconds m_bound;
};
