// One adapter's interface in the device namespace: its directory with the two FIFOs, held open
// for as long as the adapter is published.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/common/driver_namespace.h"

inline constexpr std::size_t kBridgeRecordSize = 64;
using BridgeRecord = std::array<std::uint8_t, kBridgeRecordSize>;

class CDeviceNode {
 public:
  CDeviceNode() = default;
  ~CDeviceNode() { Unplug(); }
  CDeviceNode(const CDeviceNode&) = delete;
  CDeviceNode& operator=(const CDeviceNode&) = delete;

  // Builds `classDir`/`name` out of view under a '.' name, opens both FIFOs read-write, then
  // renames it into view, so a monitor never finds it half-built. A directory of that name whose
  // request pipe nobody reads is the leftover of a driver that was killed: it is cleared away.
  bool Plug(const std::string& classDir, const std::string& name, std::string& error);

  // Out of view first, then closed and removed: a monitor holding the pipes gets EPIPE on
  // writing and end of file on reading.
  void Unplug();

  bool Plugged() const { return m_dir.Published(); }
  const std::string& Path() const { return m_dir.Path(); }
  int RequestFd() const { return m_dir.Pipe01().Get(); }

  // Reads what has arrived on PIPE01 and adds every complete 64-byte request to `requests`;
  // requests may arrive in pieces.
  void TakeRequests(std::vector<BridgeRecord>& requests);

  // One write to PIPE00. False when it did not go whole (nobody has read the earlier reports).
  bool WriteReport(const std::uint8_t* data, std::size_t size);

 private:
  CDeviceDir m_dir;
  std::vector<std::uint8_t> m_pending;
};

// "usb#vid_1209&pid_7a3e#<instance>" for an instance made of letters, digits and '_': every other
// byte of `instance` becomes '_'; at most 64 bytes are kept.
std::string DeviceName(const std::string& instance);
