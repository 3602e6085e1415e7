// The bridge's real USB layer (libusb) against an adapter emulated by umockdev: enumeration,
// opening, claiming, publication, unplug and replug through udev events. Run under
// umockdev-wrapper. Bulk transfers are not exercised here: libusb reaps its transfers with
// USBDEVFS_REAPURBNDELAY, which umockdev's ioctl replay answers with ENOTTY; the relay itself is
// covered by bridge_relay_test.cpp against a scripted bus.
#include <umockdev.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <tuple>

#include "tools/bridge/bridge.h"
#include "tools/bridge/usb_libusb.h"

namespace {

namespace fs = std::filesystem;

// An adapter on bus 1, port 2: device and configuration descriptors with one vendor-specific
// interface and the two bulk endpoints, no serial-number string.
constexpr const char* kAdapter =
    "P: /devices/pci0000:00/usb1/1-2\n"
    "N: bus/usb/001/005\n"
    "E: SUBSYSTEM=usb\n"
    "E: DEVTYPE=usb_device\n"
    "E: DEVNAME=/dev/bus/usb/001/005\n"
    "E: BUSNUM=001\n"
    "E: DEVNUM=005\n"
    "A: idVendor=1209\n"
    "A: idProduct=7a3e\n"
    "A: busnum=1\n"
    "A: devnum=5\n"
    "A: speed=12\n"
    "A: bConfigurationValue=1\n"
    "H: descriptors=120100020000004009123E7A00010000000109022000010100803209040000"
    "02FF000000070501024000000705810240000000\n";

class BridgeUmockdev : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload == nullptr || std::strstr(preload, "umockdev") == nullptr) {
      GTEST_SKIP() << "run under umockdev-wrapper (ctest does)";
    }
    m_testbed = umockdev_testbed_new();
    char dir[] = "/tmp/nimbrel-bridge-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    m_classDir = dir;
  }
  void TearDown() override {
    m_bridge.reset();
    m_bus.reset();
    if (!m_classDir.empty()) fs::remove_all(m_classDir);
    if (m_testbed != nullptr) g_object_unref(m_testbed);
  }

  std::string Plug() {
    GError* error = nullptr;
    const bool added = umockdev_testbed_add_from_string(m_testbed, kAdapter, &error);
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
    m_bus = std::make_unique<CLibusbBus>(0x1209, 0x7a3e);
    std::string error;
    ASSERT_TRUE(m_bus->Init(error)) << error;
    m_bridge = std::make_unique<CUsbBridge>(*m_bus, m_classDir, 1000, [this](const std::string& m) { m_said += m + "\n"; });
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

  UMockdevTestbed* m_testbed = nullptr;
  std::string m_classDir;
  std::string m_said;
  std::unique_ptr<CLibusbBus> m_bus;
  std::unique_ptr<CUsbBridge> m_bridge;
};

TEST_F(BridgeUmockdev, PublishesAnAttachedAdapterByPortAndFollowsUnplugAndReplug) {
  const std::string sys = Plug();
  StartBridge();
  const std::string name = "usb#vid_1209&pid_7a3e#1_2";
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
  for (const auto& [vendor, product, count] : {std::tuple{0x1209, 0x7a3e, 1u}, std::tuple{0x16c0, 0x05dc, 0u}}) {
    CLibusbBus bus(static_cast<std::uint16_t>(vendor), static_cast<std::uint16_t>(product));
    std::string error;
    ASSERT_TRUE(bus.Init(error)) << error;
    std::vector<UsbCandidate> found;
    ASSERT_TRUE(bus.List(found, error)) << error;
    EXPECT_EQ(found.size(), count) << std::hex << vendor << ":" << product;
  }
}

}  // namespace
