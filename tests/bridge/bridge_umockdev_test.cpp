// The bridge's real USB layer (libusb) against an adapter emulated by umockdev: enumeration,
// opening, claiming, publication, unplug and replug through udev events, and bulk transfers
// through usbdevfs ioctls answered by a small emulated adapter. Run under umockdev-wrapper.
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/adapter_ids.h"
#include "tests/support/temp_dir.h"
#include "tools/bridge/bridge.h"
#include "tools/bridge/usb_libusb.h"

namespace {

namespace fs = std::filesystem;

// The descriptors of adapter_descriptors.txt as the hex digits of sysfs's attribute: each line
// a field's size in bytes, its value (hex, or `vendor` / `product`) and its name.
std::string DescriptorHex() {
  std::ifstream in(NIMBREL_ADAPTER_DESCRIPTORS);
  EXPECT_TRUE(in) << NIMBREL_ADAPTER_DESCRIPTORS;
  std::string hex;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    int size = 0;
    std::string value;
    if (line.empty() || line[0] == '#' || !(fields >> size >> value)) continue;
    const unsigned number = value == "vendor"    ? kAdapterVendorId
                            : value == "product" ? kAdapterProductId
                                                 : static_cast<unsigned>(std::stoul(value, nullptr, 16));
    EXPECT_TRUE((size == 1 && number <= 0xFF) || (size == 2 && number <= 0xFFFF)) << line;
    for (int byte = 0; byte < size; ++byte) {
      char digits[3];
      std::snprintf(digits, sizeof digits, "%02X", (number >> (8 * byte)) & 0xFFu);
      hex += digits;
    }
  }
  return hex;
}

// An adapter on bus 1, port 2: device and configuration descriptors with one vendor-specific
// interface and the two bulk endpoints, no serial-number string.
std::string AdapterRecord() {
  char ids[64];
  std::snprintf(ids, sizeof ids, "A: idVendor=%04x\nA: idProduct=%04x\n", unsigned{kAdapterVendorId},
                unsigned{kAdapterProductId});
  return std::string(
             "P: /devices/pci0000:00/usb1/1-2\n"
             "N: bus/usb/001/005\n"
             "E: SUBSYSTEM=usb\n"
             "E: DEVTYPE=usb_device\n"
             "E: DEVNAME=/dev/bus/usb/001/005\n"
             "E: BUSNUM=001\n"
             "E: DEVNUM=005\n") +
         ids +
         "A: busnum=1\n"
         "A: devnum=5\n"
         "A: speed=12\n"
         "A: bConfigurationValue=1\n"
         "H: descriptors=" +
         DescriptorHex() + "\n";
}

// The name the bridge publishes the adapter on bus 1, port 2 under.
const std::string kPublishedName = std::string("usb#") + kAdapterHardwareId + "#1_2";

constexpr const char* kAdapterNode = "/dev/bus/usb/001/005";

// The adapter's end of usbdevfs, for the few ioctls libusb issues for a bulk transfer. Every
// URB completes as soon as it is submitted: an OUT URB's data is kept, an IN URB gets `report`,
// and both end with `urbStatus` (a negative errno makes the transfer fail). umockdev calls it on
// its own thread, hence the lock.
class CEmulatedAdapter {
 public:
  struct Urb {
    unsigned type;
    unsigned endpoint;
    std::vector<std::uint8_t> data;  // OUT: what was sent
  };

  CEmulatedAdapter() : m_handler(umockdev_ioctl_base_new()) {
    g_signal_connect_after(m_handler, "handle-ioctl", G_CALLBACK(&CEmulatedAdapter::OnIoctl), this);
  }
  ~CEmulatedAdapter() {
    g_object_unref(m_handler);
    for (UMockdevIoctlData* d : m_done) umockdev_ioctl_data_unref(d);
    for (UMockdevIoctlData* d : m_discarded) umockdev_ioctl_data_unref(d);
  }
  CEmulatedAdapter(const CEmulatedAdapter&) = delete;
  CEmulatedAdapter& operator=(const CEmulatedAdapter&) = delete;

  UMockdevIoctlBase* Handler() const { return m_handler; }

  void Answer(const BridgeRecord& report, int urbStatus) {
    std::lock_guard lock(m_mutex);
    m_report = report;
    m_status = urbStatus;
  }

  std::vector<Urb> Submitted() {
    std::lock_guard lock(m_mutex);
    return m_submitted;
  }

 private:
  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    return static_cast<CEmulatedAdapter*>(self)->Handle(client);
  }

  gboolean Handle(UMockdevIoctlClient* client) {
    std::lock_guard lock(m_mutex);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    switch (umockdev_ioctl_client_get_request(client)) {
      case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), nullptr);
        if (caps == nullptr) return FALSE;
        std::uint32_t value = USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        umockdev_ioctl_data_update(caps, 0, reinterpret_cast<guint8*>(&value), sizeof value);
        umockdev_ioctl_data_unref(caps);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      case USBDEVFS_CLAIMINTERFACE:
      case USBDEVFS_RELEASEINTERFACE:
      case USBDEVFS_CLEAR_HALT:
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      case USBDEVFS_SUBMITURB:
        return Submit(client, arg);
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY:
        return Reap(client, arg);
      case USBDEVFS_DISCARDURB: {
        const gulong addr = *reinterpret_cast<const gulong*>(arg->data);
        for (auto it = m_done.begin(); it != m_done.end(); ++it) {
          if ((*it)->client_addr != addr) continue;
          UMockdevIoctlData* urb = *it;
          m_done.erase(it);
          SetStatus(urb, -ENOENT, 0);
          m_discarded.push_back(urb);
          umockdev_ioctl_client_complete(client, 0, 0);
          return TRUE;
        }
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return TRUE;
      }
      default:
        return FALSE;
    }
  }

  gboolean Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    if (urbData == nullptr) return FALSE;
    const usbdevfs_urb urb = *reinterpret_cast<const usbdevfs_urb*>(urbData->data);
    UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer),
                                                            static_cast<gsize>(urb.buffer_length), nullptr);
    if (buffer == nullptr) {
      umockdev_ioctl_data_unref(urbData);
      return FALSE;
    }
    Urb seen{urb.type, urb.endpoint, {}};
    int moved = 0;
    if ((urb.endpoint & 0x80) == 0) {
      seen.data.assign(buffer->data, buffer->data + buffer->data_len);
      moved = urb.buffer_length;
    } else {
      moved = std::min<int>(urb.buffer_length, static_cast<int>(m_report.size()));
      umockdev_ioctl_data_update(buffer, 0, m_report.data(), moved);
    }
    umockdev_ioctl_data_unref(buffer);
    m_submitted.push_back(std::move(seen));
    SetStatus(urbData, m_status, m_status == 0 ? moved : 0);
    m_done.push_back(urbData);
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
  }

  // Hands back the oldest completed URB (discarded ones first), or EAGAIN when none is.
  gboolean Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    std::deque<UMockdevIoctlData*>& from = m_discarded.empty() ? m_done : m_discarded;
    if (from.empty()) {
      umockdev_ioctl_client_complete(client, -1, EAGAIN);
      return TRUE;
    }
    UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
    if (pointer == nullptr) return FALSE;
    UMockdevIoctlData* urb = from.front();
    from.pop_front();
    umockdev_ioctl_data_set_ptr(pointer, 0, urb);
    umockdev_ioctl_data_unref(pointer);
    umockdev_ioctl_data_unref(urb);
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
  }

  static void SetStatus(UMockdevIoctlData* urb, int status, int actualLength) {
    umockdev_ioctl_data_update(urb, offsetof(usbdevfs_urb, status), reinterpret_cast<guint8*>(&status), sizeof status);
    umockdev_ioctl_data_update(urb, offsetof(usbdevfs_urb, actual_length), reinterpret_cast<guint8*>(&actualLength),
                               sizeof actualLength);
  }

  UMockdevIoctlBase* m_handler;
  std::mutex m_mutex;
  BridgeRecord m_report{};
  int m_status = 0;
  std::vector<Urb> m_submitted;
  std::deque<UMockdevIoctlData*> m_done;       // completed, not yet reaped
  std::deque<UMockdevIoctlData*> m_discarded;  // cancelled by libusb, reaped before the rest
};

class BridgeUmockdev : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload == nullptr || std::strstr(preload, "umockdev") == nullptr) {
      GTEST_SKIP() << "run under umockdev-wrapper (ctest does)";
    }
    m_testbed = umockdev_testbed_new();
    m_tmp.emplace("nimbrel-bridge");
    ASSERT_TRUE(m_tmp->Made());
    m_classDir = m_tmp->Path();
  }
  void TearDown() override {
    m_bridge.reset();
    m_bus.reset();
    m_tmp.reset();
    if (m_testbed != nullptr) g_object_unref(m_testbed);
  }

  std::string Plug() {
    GError* error = nullptr;
    const bool added = umockdev_testbed_add_from_string(m_testbed, AdapterRecord().c_str(), &error);
    EXPECT_TRUE(added) << (error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    const std::string sys = "/sys/devices/pci0000:00/usb1/1-2";
    umockdev_testbed_uevent(m_testbed, sys.c_str(), "add");
    return sys;
  }

  void Unplug(const std::string& sys) {
    umockdev_testbed_uevent(m_testbed, sys.c_str(), "remove");
    umockdev_testbed_remove_device(m_testbed, sys.c_str());
  }

  void StartBridge() {
    m_bus = std::make_unique<CLibusbBus>(kAdapterVendorId, kAdapterProductId);
    std::string error;
    ASSERT_TRUE(m_bus->Init(error)) << error;
    m_bridge =
        std::make_unique<CUsbBridge>(*m_bus, m_classDir, 1000, [this](const std::string& m) { m_said += m + "\n"; });
  }

  // Turns the bridge until the published set is `names` or two seconds have passed.
  bool WaitFor(const std::set<std::string>& names) {
    for (int i = 0; i < 40; ++i) {
      std::set<std::string> now;
      for (const auto& e : fs::directory_iterator(m_classDir)) now.insert(e.path().filename());
      if (now == names) return true;
      m_bridge->RunOnce(50, -1);
    }
    return false;
  }

  // Answers the adapter's usbdevfs ioctls from here on; set up before the adapter is plugged,
  // so that its device file is umockdev's emulated one when libusb opens it.
  void Emulate() {
    GError* error = nullptr;
    const bool attached = umockdev_testbed_attach_ioctl(m_testbed, kAdapterNode, m_adapter.Handler(), &error);
    ASSERT_TRUE(attached) << (error != nullptr ? error->message : "");
  }

  UMockdevTestbed* m_testbed = nullptr;
  CEmulatedAdapter m_adapter;
  std::optional<TempDir> m_tmp;
  std::string m_classDir;
  std::string m_said;
  std::unique_ptr<CLibusbBus> m_bus;
  std::unique_ptr<CUsbBridge> m_bridge;
};

TEST_F(BridgeUmockdev, PublishesAnAttachedAdapterByPortAndFollowsUnplugAndReplug) {
  const std::string sys = Plug();
  StartBridge();
  const std::string& name = kPublishedName;
  EXPECT_TRUE(WaitFor({name})) << m_said;
  EXPECT_TRUE(fs::is_fifo(m_classDir + "/" + name + "/PIPE00"));
  EXPECT_TRUE(fs::is_fifo(m_classDir + "/" + name + "/PIPE01"));

  Unplug(sys);
  EXPECT_TRUE(WaitFor({})) << m_said;

  Plug();
  EXPECT_TRUE(WaitFor({name})) << m_said;
}

TEST_F(BridgeUmockdev, ListsOnlyAdaptersWithTheIdsItIsGiven) {
  Plug();
  for (const auto& [vendor, product, count] :
       {std::tuple{unsigned{kAdapterVendorId}, unsigned{kAdapterProductId}, 1u}, std::tuple{0x16c0u, 0x05dcu, 0u}}) {
    CLibusbBus bus(static_cast<std::uint16_t>(vendor), static_cast<std::uint16_t>(product));
    std::string error;
    ASSERT_TRUE(bus.Init(error)) << error;
    std::vector<UsbCandidate> found;
    ASSERT_TRUE(bus.List(found, error)) << error;
    EXPECT_EQ(found.size(), count) << std::hex << vendor << ":" << product;
  }
}

// The monitor's end of an adapter's pipes.
struct MonitorPipes {
  explicit MonitorPipes(const std::string& dir)
      : request(open((dir + "/PIPE01").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)),
        report(open((dir + "/PIPE00").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
  ~MonitorPipes() {
    if (request >= 0) close(request);
    if (report >= 0) close(report);
  }
  MonitorPipes(const MonitorPipes&) = delete;
  MonitorPipes& operator=(const MonitorPipes&) = delete;
  int request;
  int report;
};

// An emulated adapter that answers every IN URB with `report` and ends every URB with `urbStatus`,
// published by the bridge, with a monitor holding its pipes.
class BridgeUmockdevRelay : public BridgeUmockdev {
 protected:
  void PublishEmulated(const BridgeRecord& report, int urbStatus) {
    Emulate();
    m_adapter.Answer(report, urbStatus);
    Plug();
    StartBridge();
    ASSERT_TRUE(WaitFor({kPublishedName})) << m_said;
    m_pipes = std::make_unique<MonitorPipes>(m_classDir + "/" + kPublishedName);
    ASSERT_GE(m_pipes->request, 0);
    ASSERT_GE(m_pipes->report, 0);
  }

  // Writes `request` to PIPE01 and gives the bridge one turn: the request is waiting when it
  // polls, so that turn serves it.
  void Send(const BridgeRecord& request) {
    ASSERT_EQ(write(m_pipes->request, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    m_bridge->RunOnce(1000, -1);
  }

  std::unique_ptr<MonitorPipes> m_pipes;
};

TEST_F(BridgeUmockdevRelay, RelaysARequestAsOneBulkTransferOutAndTheReportInWhole) {
  BridgeRecord report{};
  for (std::size_t i = 0; i < report.size(); ++i) report[i] = static_cast<std::uint8_t>(0xC0 ^ i);
  ASSERT_NO_FATAL_FAILURE(PublishEmulated(report, 0));

  BridgeRecord request{};
  for (std::size_t i = 0; i < request.size(); ++i) request[i] = static_cast<std::uint8_t>(i + 1);
  ASSERT_NO_FATAL_FAILURE(Send(request));

  std::uint8_t got[2 * kBridgeRecordSize];
  ASSERT_EQ(read(m_pipes->report, got, sizeof got), static_cast<ssize_t>(kBridgeRecordSize)) << m_said;
  EXPECT_TRUE(std::equal(report.begin(), report.end(), got));
  const auto urbs = m_adapter.Submitted();
  ASSERT_EQ(urbs.size(), 2u);
  EXPECT_EQ(urbs[0].type, unsigned{USBDEVFS_URB_TYPE_BULK});
  EXPECT_EQ(urbs[0].endpoint, 0x01u);
  EXPECT_EQ(urbs[0].data, std::vector<std::uint8_t>(request.begin(), request.end()));
  EXPECT_EQ(urbs[1].type, unsigned{USBDEVFS_URB_TYPE_BULK});
  EXPECT_EQ(urbs[1].endpoint, 0x81u);
  EXPECT_EQ(m_bridge->Published().size(), 1u) << m_said;
}

// A vanished device fails the transfer: the adapter leaves the namespace in that same turn of the
// loop, as unplugged, with nothing written to its report pipe.
TEST_F(BridgeUmockdevRelay, AVanishedDeviceIsUnpublishedAtOnceAsUnplugged) {
  ASSERT_NO_FATAL_FAILURE(PublishEmulated(BridgeRecord{}, -ENODEV));
  BridgeRecord request{};
  request[0] = 0x5A;
  ASSERT_NO_FATAL_FAILURE(Send(request));

  EXPECT_TRUE(m_bridge->Published().empty()) << m_said;
  EXPECT_FALSE(fs::exists(m_classDir + "/" + kPublishedName));
  EXPECT_NE(m_said.find("1_2: unplugged; unpublished"), std::string::npos) << m_said;
  std::uint8_t got[kBridgeRecordSize];
  EXPECT_EQ(read(m_pipes->report, got, sizeof got), 0) << "end of file, no report";
  EXPECT_EQ(m_adapter.Submitted().size(), 1u) << "nothing is asked of the adapter after the failed request";
}

// A stalled endpoint is halted, not gone: the bridge clears the halt through the kernel's
// interface, tries the request once more and keeps the adapter published (this emulated adapter
// stalls every transfer, so the request goes unanswered).
TEST_F(BridgeUmockdevRelay, AStalledEndpointIsClearedAndTheAdapterStays) {
  ASSERT_NO_FATAL_FAILURE(PublishEmulated(BridgeRecord{}, -EPIPE));
  BridgeRecord request{};
  request[0] = 0x5A;
  ASSERT_NO_FATAL_FAILURE(Send(request));

  EXPECT_EQ(m_bridge->Published().size(), 1u) << m_said;
  EXPECT_NE(m_said.find("1_2: endpoint 0x01 was halted; cleared the halt"), std::string::npos) << m_said;
  EXPECT_EQ(m_said.find("unpublished"), std::string::npos) << m_said;
  const auto urbs = m_adapter.Submitted();
  ASSERT_EQ(urbs.size(), 2u) << "the request twice, no report asked for either";
  EXPECT_EQ(urbs[0].endpoint, 0x01u);
  EXPECT_EQ(urbs[1].endpoint, 0x01u);
}

}  // namespace
