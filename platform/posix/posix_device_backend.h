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

class CPosixDeviceBackend final : public IDeviceBackend {
 public:
  // `root` is the namespace root; `transferBound` limits every read and write.
  explicit CPosixDeviceBackend(std::string root,
                               std::chrono::milliseconds transferBound = std::chrono::milliseconds(1000));

  bool ListInterfaces(const GUID& guid, std::vector<std::string>& paths) override;
  HANDLE OpenPipe(const std::string& path, PipeAccess access) override;
  void ClosePipe(HANDLE h) override;
  DWORD Write(HANDLE h, const void* data, DWORD size, const CRunFlag& run) override;
  DWORD Read(HANDLE h, void* data, DWORD size, const CRunFlag& run) override;

 private:
  // Waits until `h` is ready for `events`, the bound has passed, or `run` is cleared.
  bool WaitReady(HANDLE h, short events, const CRunFlag& run);

  std::string m_root;
  std::chrono::milliseconds m_bound;
};
