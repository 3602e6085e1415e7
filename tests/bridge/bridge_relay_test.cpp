// The bridge's relay against a scripted USB bus and the real namespace: real directories and
// FIFOs in a temporary root, opened the way the monitor opens them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <numeric>

#include "tests/bridge/fake_usb_bus.h"
#include "tests/support/temp_dir.h"
#include "tools/bridge/bridge.h"
#include "tools/bridge/usb_libusb.h"

namespace {

using nimbrel_test::FakeUsbBus;
namespace fs = std::filesystem;

// Names published in these tests start with this prefix; a serial or a port such as 1_2 follows
// it.
constexpr const char* kName = "usb#vid_1209&pid_7a3e#";

// Consecutive bytes from `first`, so Pattern(64, 100) runs from 100 to 163. Different starts let a
// test tell one answer from another.
std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t first) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// The monitor's end of one published adapter.
class MonitorEnd {
 public:
  explicit MonitorEnd(const std::string& devicePath) {
    // A non-blocking open for reading succeeds even when nobody holds the other end of the FIFO.
    m_read = open((devicePath + "/PIPE00").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // A non-blocking open for writing fails with ENXIO while the FIFO has no reader, so Opened()
    // also proves that something is holding the request pipe.
    m_write = open((devicePath + "/PIPE01").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~MonitorEnd() {
    if (m_read >= 0) close(m_read);
    if (m_write >= 0) close(m_write);
  }
  bool Opened() const { return m_read >= 0 && m_write >= 0; }

  // The write's result, and errno when it failed.
  ssize_t Send(const std::vector<std::uint8_t>& bytes) { return write(m_write, bytes.data(), bytes.size()); }

  // What one read returns after waiting up to `ms` for something: bytes, or -1 for nothing.
  ssize_t Receive(std::vector<std::uint8_t>& got, int ms = 0) {
    pollfd p{m_read, POLLIN, 0};
    // A hang-up wakes poll as well, and the read below then returns 0. So 0 means the writer is
    // gone, while -1 here means the pipe is still held but silent.
    if (poll(&p, 1, ms) <= 0) return -1;
    // Room for four 64-byte answers: a result of exactly 64 shows that one whole answer was
    // waiting and nothing more.
    got.assign(256, 0);
    const ssize_t n = read(m_read, got.data(), got.size());
    got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return n;
  }

 private:
  int m_read = -1;
  int m_write = -1;
};

class BridgeRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(m_tmp.Made());
    m_classDir = m_tmp.Path();
  }
  void TearDown() override {
    m_monitor.reset();
    m_bridge.reset();
  }

  CUsbBridge& Bridge() {
    if (!m_bridge) {
      m_bridge =
          std::make_unique<CUsbBridge>(m_bus, m_classDir, 1000, [this](const std::string& m) { m_said += m + "\n"; });
    }
    return *m_bridge;
  }

  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(m_classDir)) names.push_back(e.path().filename());
    // Directory order is unspecified. Expected lists are therefore in byte order: digits, then
    // capitals, then the underscore.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Adapter A1 attached and published, the hot-plug news taken, and the monitor's end opened.
  std::shared_ptr<nimbrel_test::FakeUsbDevice> PublishA1() {
    auto dev = m_bus.Attach("1:5", "1_2", "A1");
    Bridge().Rescan();
    m_bus.TakeHotplug();
    m_monitor = std::make_unique<MonitorEnd>(m_classDir + "/" + kName + "A1");
    EXPECT_TRUE(m_monitor->Opened());
    return dev;
  }

  // Serves whatever the monitor end has sent.
  void Turn() { ASSERT_TRUE(Bridge().RunOnce(50, -1)); }

  FakeUsbBus m_bus;
  TempDir m_tmp{"nimbrel-bridge"};
  std::string m_classDir;
  std::string m_said;
  std::unique_ptr<CUsbBridge> m_bridge;
  std::unique_ptr<MonitorEnd> m_monitor;  // PublishA1's
};

TEST_F(BridgeRelay, PublishesEachAdapterUnderItsSerialOrItsPort) {
  // The dash and the slash both become underscores; a slash left in place would split the
  // directory name.
  m_bus.Attach("1:5", "1_2", "NB-0042/x");
  m_bus.Attach("1:6", "1_3");
  // A serial made only of replaced characters still counts as a serial: the name ends in "__", not
  // in the port.
  m_bus.Attach("3:9", "3_1_4", "%$");
  m_bus.Attach("4:1", "4_1", std::string(70, 'S'));  // a name keeps the first 64 bytes
  Bridge().Rescan();
  EXPECT_EQ(Names(), (std::vector<std::string>{std::string(kName) + "1_3", std::string(kName) + "NB_0042_x",
                                               std::string(kName) + std::string(64, 'S'), std::string(kName) + "__"}));
  for (const auto& name : Names()) {
    for (const char* pipe : {"/PIPE00", "/PIPE01"}) {
      // lstat does not follow links, so a symbolic link to a FIFO would fail the check below.
      struct stat st {};
      ASSERT_EQ(lstat((m_classDir + "/" + name + pipe).c_str(), &st), 0) << name << pipe;
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
}

TEST_F(BridgeRelay, AdaptersSharingASerialAreTheSecondOneNamedByItsPort) {
  m_bus.Attach("1:5", "1_2", "SAME");
  m_bus.Attach("1:6", "1_3", "SAME");
  Bridge().Rescan();
  // The serial stays with the first adapter listed; the second falls back to 1_3, so both remain
  // reachable.
  EXPECT_EQ(Names(), (std::vector<std::string>{std::string(kName) + "1_3", std::string(kName) + "SAME"}));
}

TEST_F(BridgeRelay, RelaysEachRequestOutAndTheAnswerInOneWrite) {
  auto dev = m_bus.Attach("1:5", "1_2", "A1");
  dev->answers.push_back({UsbStatus::Ok, Pattern(64, 100)});
  dev->answers.push_back({UsbStatus::Ok, Pattern(64, 7)});
  Bridge().Rescan();
  MonitorEnd monitor(m_classDir + "/" + kName + "A1");
  ASSERT_TRUE(monitor.Opened());

  // The first request arrives in two pieces; it is relayed once it is whole.
  const auto request = Pattern(64, 1);
  ASSERT_EQ(monitor.Send({request.begin(), request.begin() + 20}), 20);
  Turn();
  // With 20 of 64 bytes in hand nothing may go to the adapter; the other 44 complete the record.
  EXPECT_TRUE(dev->transfers.empty());
  ASSERT_EQ(monitor.Send({request.begin() + 20, request.end()}), 44);
  Turn();
  // One request makes two transfers: out on endpoint 0x01, then in on 0x81, where the top bit
  // marks the direction towards the host.
  ASSERT_EQ(dev->transfers.size(), 2u);
  EXPECT_EQ(dev->transfers[0].endpoint, 0x01);
  EXPECT_EQ(dev->transfers[0].data, request);
  EXPECT_EQ(dev->transfers[1].endpoint, 0x81);
  std::vector<std::uint8_t> got;
  ASSERT_EQ(monitor.Receive(got, 1000), 64);
  EXPECT_EQ(got, Pattern(64, 100));

  // A second exchange shows that no bytes of the first are left over to shift the next request or
  // answer.
  ASSERT_EQ(monitor.Send(std::vector<std::uint8_t>(64, 0)), 64);
  Turn();
  ASSERT_EQ(monitor.Receive(got, 1000), 64);
  EXPECT_EQ(got, Pattern(64, 7));
}

TEST_F(BridgeRelay, ATimedOutOrShortAnswerGoesOnAsItCameAndTheAdapterStays) {
  auto dev = m_bus.Attach("1:5", "1_2", "A1");
  Bridge().Rescan();
  MonitorEnd monitor(m_classDir + "/" + kName + "A1");
  ASSERT_TRUE(monitor.Opened());
  std::vector<std::uint8_t> got;

  // No answer queued: the in transfer times out and the request stays unanswered.
  ASSERT_EQ(monitor.Send(std::vector<std::uint8_t>(64, 0)), 64);
  Turn();
  // -1 and not 0: the report pipe is empty but still open, so a timeout has not unpublished the
  // adapter.
  EXPECT_EQ(monitor.Receive(got, 100), -1);

  dev->answers.push_back({UsbStatus::Ok, Pattern(10, 1)});
  ASSERT_EQ(monitor.Send(std::vector<std::uint8_t>(64, 0)), 64);
  Turn();
  // The 10 bytes arrive as 10, without padding to a full record.
  ASSERT_EQ(monitor.Receive(got, 1000), 10);
  EXPECT_EQ(got, Pattern(10, 1));

  // A request whose out transfer times out is not followed by an in transfer.
  dev->outStatus = UsbStatus::Timeout;
  dev->answers.push_back({UsbStatus::Ok, Pattern(64, 1)});
  ASSERT_EQ(monitor.Send(std::vector<std::uint8_t>(64, 0)), 64);
  Turn();
  EXPECT_EQ(monitor.Receive(got, 100), -1);
  // The queued answer is still there, which proves that no in transfer was tried. It stays queued
  // for the next case, so the count there is again 1.
  EXPECT_EQ(dev->answers.size(), 1u);

  // Nor is one the adapter took only in part: what it would answer is no answer to the request.
  dev->outStatus = UsbStatus::Ok;
  dev->outMoved = 10;
  ASSERT_EQ(monitor.Send(std::vector<std::uint8_t>(64, 0)), 64);
  Turn();
  EXPECT_EQ(monitor.Receive(got, 100), -1);
  EXPECT_EQ(dev->answers.size(), 1u);
  EXPECT_EQ(Bridge().Published().size(), 1u);
}

struct FailureCase {
  const char* name;
  UsbStatus out;
  UsbStatus in;
  bool pulled;       // the adapter is pulled out in the middle of the in transfer
  const char* said;  // why it was unpublished
};

class BridgeFailure : public BridgeRelay, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(BridgeFailure, AFailingTransferUnpublishesAtOnceAndTheNextScanPublishesAgain) {
  auto dev = m_bus.Attach("1:5", "1_2", "A1");
  dev->outStatus = GetParam().out;
  dev->answers.push_back({GetParam().in, {}, GetParam().pulled});
  Bridge().Rescan();
  m_bus.TakeHotplug();  // the attach is known: the turn below only relays
  MonitorEnd monitor(m_classDir + "/" + kName + "A1");
  ASSERT_TRUE(monitor.Opened());
  ASSERT_EQ(monitor.Send(std::vector<std::uint8_t>(64, 0)), 64);
  Turn();

  // What the contract's unplug leaves the monitor with: end of file, then EPIPE.
  std::vector<std::uint8_t> got;
  EXPECT_EQ(monitor.Receive(got, 1000), 0);
  errno = 0;
  EXPECT_EQ(monitor.Send(std::vector<std::uint8_t>(64, 0)), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_TRUE(Names().empty());
  EXPECT_FALSE(dev->claimed);
  EXPECT_EQ(m_said.find(std::string("1_2: ") + GetParam().said), m_said.find("\n") + 1) << m_said;
  EXPECT_NE(m_said.find("; unpublished"), std::string::npos) << m_said;

  dev->outStatus = UsbStatus::Ok;
  dev->attached = true;
  Bridge().Rescan();
  EXPECT_EQ(Names(), std::vector<std::string>{std::string(kName) + "A1"});
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, BridgeFailure,
    ::testing::Values(FailureCase{"OutGone", UsbStatus::NoDevice, UsbStatus::Ok, false, "unplugged"},
                      FailureCase{"OutFailed", UsbStatus::Failed, UsbStatus::Ok, false, "transfer failed"},
                      FailureCase{"InGone", UsbStatus::Ok, UsbStatus::NoDevice, false, "unplugged"},
                      FailureCase{"InFailed", UsbStatus::Ok, UsbStatus::Failed, false, "transfer failed"},
                      // Pulled out mid-transfer, the kernel reports an I/O error, not "no device".
                      FailureCase{"InPulledOut", UsbStatus::Ok, UsbStatus::Failed, true, "unplugged"}),
    [](const auto& info) { return std::string(info.param.name); });

// A device answers a transfer it cannot take with STALL, and the endpoint stays halted until the
// host clears it: the bridge clears it, makes the exchange once more and keeps the adapter.
class BridgeHalt : public BridgeRelay, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(BridgeHalt, AHaltedEndpointIsClearedAndTheSameAdapterAnswersAtOnce) {
  const std::uint8_t endpoint = GetParam();
  auto dev = PublishA1();
  ASSERT_TRUE(m_monitor->Opened());
  MonitorEnd& monitor = *m_monitor;
  dev->halted.insert(endpoint);
  dev->answers.push_back({UsbStatus::Ok, Pattern(64, 1)});
  ASSERT_EQ(monitor.Send(Pattern(64, 9)), 64);
  Turn();
  std::vector<std::uint8_t> got;
  ASSERT_EQ(monitor.Receive(got, 1000), 64) << m_said;
  EXPECT_EQ(got, Pattern(64, 1));
  EXPECT_EQ(dev->cleared, std::vector<std::uint8_t>{endpoint});
  // The halted transfer, then the whole exchange again from the request.
  std::vector<std::uint8_t> endpoints;
  for (const auto& t : dev->transfers) endpoints.push_back(t.endpoint);
  EXPECT_EQ(endpoints, endpoint == kEndpointOut ? (std::vector<std::uint8_t>{0x01, 0x01, 0x81})
                                                : (std::vector<std::uint8_t>{0x01, 0x81, 0x01, 0x81}));
  EXPECT_EQ(dev->transfers.back().endpoint, kEndpointIn);
  EXPECT_EQ(dev->transfers[dev->transfers.size() - 2].data, Pattern(64, 9));
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", endpoint);
  EXPECT_NE(m_said.find(std::string("1_2: endpoint ") + text + " was halted; cleared the halt"), std::string::npos)
      << m_said;
  EXPECT_EQ(m_said.find("unpublished"), std::string::npos) << m_said;
  EXPECT_EQ(Bridge().Published().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Endpoints, BridgeHalt, ::testing::Values(kEndpointOut, kEndpointIn),
                         [](const auto& info) { return info.param == kEndpointIn ? "In" : "Out"; });

// An endpoint halted again at once is cleared once more and the request left unanswered: no loop
// within the turn, the adapter stays, and the next request finds the pipe as the device left it.
TEST_F(BridgeRelay, AnEndpointHaltedAgainLeavesTheRequestUnanswered) {
  auto dev = PublishA1();
  ASSERT_TRUE(m_monitor->Opened());
  MonitorEnd& monitor = *m_monitor;
  dev->halted.insert(kEndpointOut);
  dev->haltsAgain = true;
  ASSERT_EQ(monitor.Send(std::vector<std::uint8_t>(64, 0)), 64);
  Turn();
  std::vector<std::uint8_t> got;
  EXPECT_EQ(monitor.Receive(got, 100), -1);
  EXPECT_EQ(dev->cleared, (std::vector<std::uint8_t>{kEndpointOut, kEndpointOut}));
  EXPECT_EQ(Bridge().Published().size(), 1u);

  dev->haltsAgain = false;
  dev->answers.push_back({UsbStatus::Ok, Pattern(64, 3)});
  ASSERT_EQ(monitor.Send(std::vector<std::uint8_t>(64, 0)), 64);
  Turn();
  ASSERT_EQ(monitor.Receive(got, 1000), 64);
  EXPECT_EQ(got, Pattern(64, 3));
}

TEST_F(BridgeRelay, AHaltThatCannotBeClearedUnpublishes) {
  auto dev = PublishA1();
  ASSERT_TRUE(m_monitor->Opened());
  MonitorEnd& monitor = *m_monitor;
  dev->halted.insert(kEndpointOut);
  dev->clearStatus = UsbStatus::Failed;
  ASSERT_EQ(monitor.Send(std::vector<std::uint8_t>(64, 0)), 64);
  Turn();
  EXPECT_TRUE(Names().empty());
  EXPECT_NE(m_said.find("clearing the halt failed"), std::string::npos) << m_said;
}

TEST_F(BridgeRelay, HotplugNewsUnpublishesAndPublishesWithoutWaitingForTheScan) {
  m_bus.Attach("1:5", "1_2", "A1");
  // This also uses up the news of the attach, so the turn after the detach has only that change to
  // act on.
  Turn();  // the first turn scans
  ASSERT_EQ(Names().size(), 1u);
  MonitorEnd monitor(m_classDir + "/" + kName + "A1");
  ASSERT_TRUE(monitor.Opened());

  m_bus.Detach("1:5");
  Turn();
  EXPECT_TRUE(Names().empty());
  std::vector<std::uint8_t> got;
  EXPECT_EQ(monitor.Receive(got, 1000), 0);

  // Replugged: a new address on the same port.
  m_bus.Attach("1:7", "1_2", "A1");
  Turn();
  EXPECT_EQ(Names(), std::vector<std::string>{std::string(kName) + "A1"});
  // The name is the same but the FIFOs are new; descriptors from before the unplug stay at end of
  // file, so the monitor has to open the pipes again.
  MonitorEnd again(m_classDir + "/" + kName + "A1");
  EXPECT_TRUE(again.Opened());
}

TEST_F(BridgeRelay, ARefusedOpenIsExplainedOnceAndRetried) {
  auto denied = m_bus.Attach("1:5", "1_2", "A1");
  denied->openStatus = UsbStatus::Access;
  auto busy = m_bus.Attach("1:6", "1_3", "B1");
  busy->openStatus = UsbStatus::Busy;
  Bridge().Rescan();
  Bridge().Rescan();
  EXPECT_TRUE(Names().empty());
  const std::string said = m_said;
  // The words of the user's guide, right for Debian 12.
  EXPECT_NE(said.find("udev rule 70-nimbrel.rules (the package puts it in /usr/lib/udev/rules.d; by hand, copy it "
                      "to /etc/udev/rules.d), run `udevadm control --reload-rules && udevadm trigger` as root"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("held by another program"), std::string::npos) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 2) << said;

  denied->openStatus = UsbStatus::Ok;
  busy->openStatus = UsbStatus::Ok;
  Bridge().Rescan();
  EXPECT_EQ(Names().size(), 2u);
}

TEST_F(BridgeRelay, TakesOverTheLeftoversOfAKilledDriverButNotALiveInterface) {
  // A dead driver's directory: FIFOs that nobody holds.
  const std::string dead = m_classDir + "/" + kName + "A1";
  ASSERT_EQ(mkdir(dead.c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((dead + "/PIPE00").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((dead + "/PIPE01").c_str(), 0600), 0);
  // A live one: another driver holds its request pipe.
  CDeviceNode live;
  std::string error;
  // `live` has to outlast the scan below: its hold on the pipes is what sets this directory apart
  // from the dead one.
  ASSERT_TRUE(live.Plug(m_classDir, std::string(kName) + "B1", error)) << error;

  m_bus.Attach("1:5", "1_2", "A1");
  m_bus.Attach("1:6", "1_3", "B1");
  Bridge().Rescan();
  // A1 is taken over under its own name, while B1 still belongs to `live`, so the second adapter
  // is published by its port as 1_3.
  EXPECT_EQ(Names(), (std::vector<std::string>{std::string(kName) + "1_3", std::string(kName) + "A1",
                                               std::string(kName) + "B1"}));
  // This open would have failed on the leftovers, whose request pipe had no reader; it succeeds
  // because the bridge now holds that pipe.
  MonitorEnd monitor(dead);
  EXPECT_TRUE(monitor.Opened());
}

TEST_F(BridgeRelay, EndingUnpublishesEverythingAndReleasesTheAdapters) {
  auto dev = m_bus.Attach("1:5", "1_2", "A1");
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  Bridge().Rescan();
  ASSERT_TRUE(dev->claimed);
  // The byte is written before Run starts because the test has one thread: without it nothing
  // could end the loop.
  ASSERT_EQ(write(stop[1], "x", 1), 1);
  Bridge().Run(stop[0]);
  EXPECT_TRUE(Names().empty());
  EXPECT_FALSE(dev->claimed);
  close(stop[0]);
  close(stop[1]);
}

// The help (and the manual page made from it) names the ids the bridge serves when given none,
// which come from platform/adapter_ids.h.
TEST(BridgeOptionsTest, TheHelpNamesTheDefaultIds) {
  BridgeOptions o;
  std::string error;
  ASSERT_TRUE(ParseBridgeOptions({}, o, error)) << error;
  char vendor[8];
  char product[8];
  std::snprintf(vendor, sizeof vendor, "%04x", unsigned{o.wVendor});
  std::snprintf(product, sizeof product, "%04x", unsigned{o.wProduct});
  const std::string help(BridgeHelpText());
  EXPECT_NE(help.find(std::string("(vendor 0x") + vendor + ", product 0x" + product + ")"), std::string::npos);
  EXPECT_NE(help.find(std::string("(default ") + vendor + ")"), std::string::npos);
  EXPECT_NE(help.find(std::string("(default ") + product + ")"), std::string::npos);
  EXPECT_NE(help.find(std::string("usb#") + kAdapterHardwareId + "#<instance>"), std::string::npos);
}

TEST(BridgeOptionsTest, ParsesIdsRootAndTimeout) {
  BridgeOptions o;
  std::string error;
  ASSERT_TRUE(ParseBridgeOptions({"--vid", "0x16c0", "--pid=05DC", "--root", "/r", "--timeout", "250"}, o, error))
      << error;
  EXPECT_EQ(o.wVendor, 0x16c0);
  EXPECT_EQ(o.wProduct, 0x05dc);
  EXPECT_EQ(o.root, "/r");
  EXPECT_EQ(o.nTimeoutMs, 250u);
  ASSERT_TRUE(ParseBridgeOptions({"--vid=ffff", "--timeout", "600000"}, o, error)) << error;  // the largest
  EXPECT_EQ(o.wVendor, 0xffff);
  EXPECT_EQ(o.nTimeoutMs, 600000u);
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{{"--vid", "12345"},
                                                                                   {"--vid", "xyz"},
                                                                                   {"--pid"},
                                                                                   {"--timeout", "0"},
                                                                                   {"--root="},
                                                                                   {"--serial", "1"},
                                                                                   {"--help=x"}}) {
    EXPECT_FALSE(ParseBridgeOptions(bad, o, error)) << bad[0];
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace

// Without udevd the bridge scans the bus afresh: udevd is there when its control socket is
// listened on, not merely when a socket file is left behind.
TEST(UdevdRunningTest, OnlyAListenedSocketCounts) {
  TempDir tmp{"nimbrel-udevd"};
  ASSERT_TRUE(tmp.Made());
  const std::string path = tmp.Path() + "/control";
  EXPECT_FALSE(UdevdRunning(path));

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_FALSE(UdevdRunning(path));  // bound, not listened on: as a socket its udevd left
  ASSERT_EQ(listen(fd, 1), 0);
  EXPECT_TRUE(UdevdRunning(path));
  close(fd);
  EXPECT_FALSE(UdevdRunning(path));  // the file stays when udevd has gone
}
