#include "tools/bridge/usb_libusb.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Frees the list on every return path; the 1 also drops the reference the list holds on each
// device. A device pointer taken from the list must not be used after this object ends, unless an
// open handle still holds the device.
struct DeviceList {
  libusb_device** devices = nullptr;
  ssize_t count = 0;
  ~DeviceList() {
    if (devices != nullptr) libusb_free_device_list(devices, 1);
  }
};

std::string KeyOf(libusb_device* dev) {
  return std::to_string(libusb_get_bus_number(dev)) + ":" + std::to_string(libusb_get_device_address(dev));
}

std::string LocationOf(libusb_device* dev) {
  std::string text = std::to_string(libusb_get_bus_number(dev));
  // USB allows at most seven levels of ports, so eight entries are enough. Ports 2 then 4 on bus 1
  // give "1_2_4". A negative result from libusb skips the loop and leaves the bus number alone.
  std::uint8_t ports[8];
  const int n = libusb_get_port_numbers(dev, ports, sizeof ports);
  for (int i = 0; i < n; ++i) {
    text += '_';
    text += std::to_string(ports[i]);
  }
  return text;
}

std::string Describe(int result) {
  return std::string(libusb_error_name(result)) + " (" + libusb_strerror(result) + ")";
}

class CLibusbLink final : public IUsbLink {
 public:
  CLibusbLink(std::shared_ptr<CLibusbContext> ctx, libusb_device_handle* handle, std::string serial)
      : m_ctx(std::move(ctx)), m_handle(handle), m_serial(std::move(serial)) {}
  ~CLibusbLink() override {
    libusb_release_interface(m_handle, 0);
    libusb_close(m_handle);
  }
  CLibusbLink(const CLibusbLink&) = delete;
  CLibusbLink& operator=(const CLibusbLink&) = delete;

  std::string Serial() const override { return m_serial; }

  UsbStatus Transfer(std::uint8_t endpoint, std::uint8_t* data, int length, unsigned timeoutMs, int& transferred,
                     std::string& error) override {
    // Cleared first because libusb can fail before it writes the count. After a time-out the count
    // can be above zero, and the caller needs it to know how much has already moved.
    transferred = 0;
    const int r = libusb_bulk_transfer(m_handle, endpoint, data, length, &transferred, timeoutMs);
    if (r != 0) error = "bulk transfer on endpoint " + std::to_string(endpoint) + ": " + Describe(r);
    return StatusOf(r);
  }

  UsbStatus ClearHalt(std::uint8_t endpoint, std::string& error) override {
    const int r = libusb_clear_halt(m_handle, endpoint);
    if (r != 0) error = "endpoint " + std::to_string(endpoint) + ": " + Describe(r);
    return StatusOf(r);
  }

  bool Gone() override {
    // Once the kernel has begun to take the device away, every new request on it fails with
    // ENODEV; a living device answers GET_STATUS.
    unsigned char status[2];
    return libusb_control_transfer(m_handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_STATUS, 0, 0, status, sizeof status,
                                   500) == LIBUSB_ERROR_NO_DEVICE;
  }

 private:
  std::shared_ptr<CLibusbContext> m_ctx;  // outlives the handle: a fresh scan's context is the link's own
  libusb_device_handle* m_handle;
  std::string m_serial;
};

}  // namespace

UsbStatus StatusOf(int r) {
  switch (r) {
    case LIBUSB_SUCCESS:
      return UsbStatus::Ok;
    case LIBUSB_ERROR_TIMEOUT:
      return UsbStatus::Timeout;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND:
      return UsbStatus::NoDevice;
    case LIBUSB_ERROR_ACCESS:
      return UsbStatus::Access;
    case LIBUSB_ERROR_BUSY:
      return UsbStatus::Busy;
    case LIBUSB_ERROR_PIPE:
      return UsbStatus::Stall;
    default:
      return UsbStatus::Failed;
  }
}

bool UdevdRunning(const std::string& controlSocket) {
  sockaddr_un addr{};
  if (controlSocket.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, controlSocket.c_str(), controlSocket.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int r = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int err = errno;
  close(fd);
  // Only root may talk to udevd; anyone else is refused at a socket that is listened on. A
  // socket left by a udevd that has gone refuses the connection; none at all: not found.
  return r == 0 || err == EACCES || err == EPERM;
}

CLibusbContext::~CLibusbContext() {
  if (ctx != nullptr) libusb_exit(ctx);
}

std::shared_ptr<CLibusbContext> CLibusbContext::Start(std::string& error) {
  auto c = std::make_shared<CLibusbContext>();
  const int r = libusb_init(&c->ctx);
  if (r != 0) {
    c->ctx = nullptr;
    error = "cannot start libusb: " + Describe(r) + " (is /dev/bus/usb there?)";
    return nullptr;
  }
  return c;
}

CLibusbBus::~CLibusbBus() {
  if (m_ctx && m_hotplugHandle != 0) libusb_hotplug_deregister_callback(m_ctx->ctx, m_hotplugHandle);
}

bool CLibusbBus::Init(std::string& error) {
  m_ctx = CLibusbContext::Start(error);
  if (!m_ctx) return false;
  // Debian's libusb learns of devices from udevd alone: it claims hot-plug support whether or not
  // udevd runs, and without it never refreshes its device list (a container, a rescue shell).
  // Then each scan starts a context of its own, which lists the bus afresh from sysfs.
  m_freshScans = !UdevdRunning(m_udevControl);
  if (!m_freshScans && libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0) {
    const int h = libusb_hotplug_register_callback(
        m_ctx->ctx,
        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        LIBUSB_HOTPLUG_NO_FLAGS, m_vendor, m_product, LIBUSB_HOTPLUG_MATCH_ANY, &CLibusbBus::OnHotplug, this,
        &m_hotplugHandle);
    if (h != LIBUSB_SUCCESS) m_hotplugHandle = 0;  // the scan once a second still finds adapters
  }
  m_scanCtx = m_ctx;
  return true;
}

int LIBUSB_CALL CLibusbBus::OnHotplug(libusb_context*, libusb_device*, libusb_hotplug_event, void* self) {
  // No device I/O here: libusb forbids most of it in this callback. The loop rescans.
  static_cast<CLibusbBus*>(self)->m_hotplugSeen = true;
  return 0;
}

bool CLibusbBus::List(std::vector<UsbCandidate>& found, std::string& error) {
  found.clear();
  if (m_freshScans) {
    auto fresh = CLibusbContext::Start(error);
    if (!fresh) return false;
    m_scanCtx = std::move(fresh);
  }
  DeviceList list;
  list.count = libusb_get_device_list(m_scanCtx->ctx, &list.devices);
  if (list.count < 0) {
    error = Describe(static_cast<int>(list.count));
    list.devices = nullptr;
    return false;
  }
  for (ssize_t i = 0; i < list.count; ++i) {
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(list.devices[i], &desc) != 0) continue;
    if (desc.idVendor != m_vendor || desc.idProduct != m_product) continue;
    found.push_back({KeyOf(list.devices[i]), LocationOf(list.devices[i])});
  }
  return true;
}

std::unique_ptr<IUsbLink> CLibusbBus::Open(const UsbCandidate& candidate, UsbStatus& status, std::string& error) {
  DeviceList list;
  list.count = libusb_get_device_list(m_scanCtx->ctx, &list.devices);
  libusb_device* dev = nullptr;
  for (ssize_t i = 0; i < list.count && dev == nullptr; ++i) {
    if (KeyOf(list.devices[i]) == candidate.key) dev = list.devices[i];
  }
  if (dev == nullptr) {
    status = UsbStatus::NoDevice;
    error = "the device has gone";
    return nullptr;
  }
  libusb_device_handle* handle = nullptr;
  int r = libusb_open(dev, &handle);
  if (r != 0) {
    status = StatusOf(r);
    error = "libusb_open: " + Describe(r);
    return nullptr;
  }
  // No kernel driver is detached: the interface is vendor-specific and none binds it, so one
  // that has is someone's deliberate choice; the claim then fails with BUSY and says so.
  r = libusb_claim_interface(handle, 0);
  if (r != 0) {
    libusb_close(handle);
    status = StatusOf(r);
    error = "claiming interface 0: " + Describe(r);
    return nullptr;
  }
  std::string serial;
  libusb_device_descriptor desc{};
  if (libusb_get_device_descriptor(dev, &desc) == 0 && desc.iSerialNumber != 0) {
    unsigned char text[256];
    const int n = libusb_get_string_descriptor_ascii(handle, desc.iSerialNumber, text, sizeof text);
    if (n > 0) serial.assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
  }
  status = UsbStatus::Ok;
  return std::make_unique<CLibusbLink>(m_scanCtx, handle, std::move(serial));
}

std::vector<pollfd> CLibusbBus::EventFds() {
  std::vector<pollfd> fds;
  const libusb_pollfd** list = libusb_get_pollfds(m_ctx->ctx);
  if (list == nullptr) return fds;
  for (const libusb_pollfd** p = list; *p != nullptr; ++p) fds.push_back({(*p)->fd, (*p)->events, 0});
  libusb_free_pollfds(list);
  return fds;
}

bool CLibusbBus::TakeHotplug() {
  timeval zero{};
  libusb_handle_events_timeout_completed(m_ctx->ctx, &zero, nullptr);
  const bool seen = m_hotplugSeen;
  m_hotplugSeen = false;
  return seen;
}
