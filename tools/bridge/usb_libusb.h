// The bridge's USB access through libusb.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <memory>
#include <string>

#include "tools/bridge/usb_port.h"

// One libusb context; the links opened in it hold it, so it ends after the last of them.
struct CLibusbContext {
  libusb_context* ctx = nullptr;
  CLibusbContext() = default;
  ~CLibusbContext();
  CLibusbContext(const CLibusbContext&) = delete;
  CLibusbContext& operator=(const CLibusbContext&) = delete;
  // Null with a message when libusb cannot start.
  static std::shared_ptr<CLibusbContext> Start(std::string& error);
};

// Whether udevd listens on its control socket (the only sign of it that needs no privilege).
bool UdevdRunning(const std::string& controlSocket);

class CLibusbBus final : public IUsbBus {
 public:
  CLibusbBus(std::uint16_t vendor, std::uint16_t product, std::string udevControl = "/run/udev/control")
      : m_vendor(vendor), m_product(product), m_udevControl(std::move(udevControl)) {}
  ~CLibusbBus() override;
  CLibusbBus(const CLibusbBus&) = delete;
  CLibusbBus& operator=(const CLibusbBus&) = delete;

  // Starts libusb and, where the system has it, hot-plug news. False with a message.
  bool Init(std::string& error);
  bool HasHotplug() const { return m_hotplugHandle != 0; }
  // No udevd: each scan lists the bus afresh.
  bool ScansAfresh() const { return m_freshScans; }

  bool List(std::vector<UsbCandidate>& found, std::string& error) override;
  std::unique_ptr<IUsbLink> Open(const UsbCandidate& candidate, UsbStatus& status, std::string& error) override;
  std::vector<pollfd> EventFds() override;
  bool TakeHotplug() override;

 private:
  static int LIBUSB_CALL OnHotplug(libusb_context* ctx, libusb_device* dev, libusb_hotplug_event event, void* self);

  std::uint16_t m_vendor;
  std::uint16_t m_product;
  std::string m_udevControl;
  std::shared_ptr<CLibusbContext> m_ctx;      // hot-plug news
  std::shared_ptr<CLibusbContext> m_scanCtx;  // the last scan's: adapters are opened in it
  bool m_freshScans = false;
  libusb_hotplug_callback_handle m_hotplugHandle = 0;
  bool m_hotplugSeen = false;
};

// The bridge's status for a libusb result.
UsbStatus StatusOf(int libusbResult);
