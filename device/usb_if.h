// Finds the adapter among the present device interfaces of its class and opens its pipes.
#pragma once

#include <string>
#include <vector>

#include "platform/adapter_ids.h"
#include "platform/device_backend.h"
#include "platform/vocab/types.h"

// The adapter's device interface class and the text its device path carries.
inline constexpr GUID NIMBREL_INTERFACE_CLASS = {
    0x3c8f1d2e, 0x5a47, 0x4b9c, {0x9e, 0x61, 0x0d, 0x2f, 0x7b, 0x84, 0xa5, 0xc3}};
inline constexpr const char* NIMBREL_HARDWARE_ID = kAdapterHardwareId;

class CUsbIF {
 public:
  // At most this many interfaces are examined per search.
  static constexpr int kMaxInterfaces = 127;

  explicit CUsbIF(IDeviceBackend& backend);
  virtual ~CUsbIF() = default;

  void SetGuid(GUID guid);
  // TRUE when an interface whose path contains the hardware-id text (case-sensitively) is
  // present; its path is then in m_strDevicePath. Every path examined is stored there in turn.
  BOOL FindDevice();
  // Opens "<device path>/<name>": "PIPE00" for reading reports, any other name for writing.
  HANDLE OpenPipe(const char* name);
  void ClosePipe(HANDLE handle);

  const std::string& DevicePath() const { return m_strDevicePath; }

 private:
  IDeviceBackend& m_backend;
  GUID m_Guid{};
  // Paths on this platform are byte strings, so the device path is kept as bytes, not UTF-16.
  std::string m_strDevicePath;
  std::vector<std::string> m_paths;  // kept across searches so a search reuses its storage
};
