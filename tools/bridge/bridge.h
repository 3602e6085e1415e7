// The bridge between real adapters on USB and the adapter driver's namespace: publishes every
// attached adapter and relays each request from PIPE01 as a bulk transfer out, and the bulk
// transfer in that answers it to PIPE00.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/adapter_ids.h"
#include "tools/bridge/device_node.h"
#include "tools/bridge/usb_port.h"

struct BridgeOptions {
  std::string root;  // empty: this user's namespace root
  std::uint16_t wVendor = kAdapterVendorId;
  std::uint16_t wProduct = kAdapterProductId;
  unsigned nTimeoutMs = 1000;  // each bulk transfer
  bool bHelp = false;
};

// Parses argv[1..]; false with a message naming the bad word (the caller exits with 2).
bool ParseBridgeOptions(const std::vector<std::string>& args, BridgeOptions& out, std::string& error);
std::string_view BridgeHelpText();

inline constexpr std::uint8_t kEndpointOut = 0x01;
inline constexpr std::uint8_t kEndpointIn = 0x81;

class CUsbBridge {
 public:
  using Say = std::function<void(const std::string& message)>;

  CUsbBridge(IUsbBus& bus, std::string classDir, unsigned timeoutMs, Say say);
  ~CUsbBridge() { UnplugAll(); }
  CUsbBridge(const CUsbBridge&) = delete;
  CUsbBridge& operator=(const CUsbBridge&) = delete;

  // Brings the published set in line with the bus: publishes adapters that came, unpublishes
  // those that went.
  void Rescan();

  // One turn of the loop: waits up to `timeoutMs` for requests, hot-plug news or `stopFd`
  // (-1: none), relays what came, rescans when due. False once `stopFd` is readable.
  bool RunOnce(int timeoutMs, int stopFd);

  // Turns until `stopFd` is readable, then unplugs everything.
  void Run(int stopFd);

  void UnplugAll();

  // The device paths published now, in no particular order.
  std::vector<std::string> Published() const;

 private:
  struct Adapter {
    UsbCandidate candidate;
    std::unique_ptr<IUsbLink> link;
    CDeviceNode node;
  };

  void Publish(const UsbCandidate& candidate);
  // Relays every complete request; false when the adapter failed and has been unplugged.
  bool Serve(Adapter& adapter);
  // Moved: the transfer went through; Unanswered: it timed out, the adapter stays; Cleared: the
  // endpoint was halted and its halt is cleared; Lost: the adapter is to be dropped, `error` why.
  enum class Outcome { Moved, Unanswered, Cleared, Lost };
  Outcome Move(Adapter& adapter, std::uint8_t endpoint, std::uint8_t* data, int length, int& moved, std::string& error);
  bool Exchange(Adapter& adapter, BridgeRecord& request, std::string& error);
  void Drop(const std::string& key, const std::string& why);

  IUsbBus& m_bus;
  std::string m_classDir;
  unsigned m_timeoutMs;
  Say m_say;
  std::map<std::string, std::unique_ptr<Adapter>> m_adapters;  // by candidate key
  std::map<std::string, UsbStatus> m_refused;                  // keys whose open failed, told once per status
  long long m_nextScanMs = 0;
};
