// The bridge's USB access through libusb.
#pragma once

#include <libusb.h>

#include <cstdint>

#include "tools/bridge/usb_port.h"

class CLibusbBus final : public IUsbBus {
 public:
  CLibusbBus(std::uint16_t vendor, std::uint16_t product) : m_vendor(vendor), m_product(product) {}
  ~CLibusbBus() override;
  CLibusbBus(const CLibusbBus&) = delete;
  CLibusbBus& operator=(const CLibusbBus&) = delete;

  // Starts libusb and, where the system has it, hot-plug news. False with a message.
  bool Init(std::string& error);
  bool HasHotplug() const { return m_hotplugHandle != 0; }

  bool List(std::vector<UsbCandidate>& found, std::string& error) override;
  std::unique_ptr<IUsbLink> Open(const UsbCandidate& candidate, UsbStatus& status, std::string& error) override;
  std::vector<pollfd> EventFds() override;
  bool TakeHotplug() override;

 private:
  static int LIBUSB_CALL OnHotplug(libusb_context* ctx, libusb_device* dev, libusb_hotplug_event event, void* self);

  std::uint16_t m_vendor;
  std::uint16_t m_product;
  libusb_context* m_ctx = nullptr;
  libusb_hotplug_callback_handle m_hotplugHandle = 0;
  bool m_hotplugSeen = false;
};

// The bridge's status for a libusb result.
UsbStatus StatusOf(int libusbResult);
