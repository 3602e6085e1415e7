// The little of USB that the bridge needs, behind an interface: the real one is libusb
// (usb_libusb.h); the relay tests drive the bridge through a scripted one.
#pragma once

#include <poll.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum class UsbStatus {
  Ok,
  Timeout,   // nothing (or not everything) moved within the time-out
  NoDevice,  // the adapter has gone
  Access,    // no permission to open the device file
  Busy,      // another program has claimed the interface
  Stall,     // the endpoint is halted: it stays so until the host clears it
  Failed,    // anything else: an I/O error, ...
};

// One attached adapter as a scan sees it, before it is opened.
struct UsbCandidate {
  std::string key;       // the same for as long as this attachment lasts: "<bus>:<address>"
  std::string location;  // "<bus>_<port>_<port>...": where it is plugged in
};

// An opened adapter with interface 0 claimed. Destroying it releases the interface and closes.
class IUsbLink {
 public:
  virtual ~IUsbLink() = default;

  // The serial-number string, empty when the adapter has none.
  virtual std::string Serial() const = 0;

  // One bulk transfer on `endpoint` (bit 7 set: in). `transferred` is what moved, also on a
  // time-out; `error` describes any status but Ok.
  virtual UsbStatus Transfer(std::uint8_t endpoint, std::uint8_t* data, int length, unsigned timeoutMs,
                             int& transferred, std::string& error) = 0;

  // Clears the halt of `endpoint` (a CLEAR_FEATURE request on the control pipe).
  virtual UsbStatus ClearHalt(std::uint8_t endpoint, std::string& error) = 0;

  // Whether the adapter has gone: asked after a failed transfer, since an adapter pulled out in
  // the middle of one makes that transfer fail with an I/O error rather than "no device".
  virtual bool Gone() = 0;
};

class IUsbBus {
 public:
  virtual ~IUsbBus() = default;

  // The attached adapters with the bus's vendor and product ids. False with `error` when the
  // bus cannot be listed at all.
  virtual bool List(std::vector<UsbCandidate>& found, std::string& error) = 0;

  // Opens the adapter and claims interface 0; null with `status` and `error` when that fails.
  virtual std::unique_ptr<IUsbLink> Open(const UsbCandidate& candidate, UsbStatus& status, std::string& error) = 0;

  // Descriptors that become ready when hot-plug news may be waiting; empty without hot-plug.
  virtual std::vector<pollfd> EventFds() = 0;

  // Takes in what waits on the event descriptors without blocking. True when an adapter came
  // or went since the last call.
  virtual bool TakeHotplug() = 0;
};
