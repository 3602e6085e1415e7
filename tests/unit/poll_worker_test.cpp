// The polling worker against a fake adapter and a fake clock: every link transition with its
// pause, what failed reads leave in the report, and stop requests wherever the worker is.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "device/poll_worker.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_device.h"
#include "tests/support/report_wire.h"

namespace {

using Calls = std::vector<std::string>;

// What one status update saw: the time, the link flags and the report as the worker left them.
struct Render {
  std::int64_t at;
  BOOL noDevice, reopen;
  SensorReport report;
  std::size_t deviceCalls;  // calls made before it
};

// One worker with its own fake adapter and clock, in the state the dialog starts it in: the
// members the dialog owns for it, and the view it hands it. The status update only records
// what it was shown. The worker runs on the test's thread, so nothing here needs a lock.
struct Rig : IStatusRenderer {
  Rig() { m_UsbIF.SetGuid(NIMBREL_INTERFACE_CLASS); }
  ~Rig() override { m_bPollRun.Clear(); }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  void UpdateStatus() override { renders.push_back({clock.now, m_bNoDevice, m_bReopen, m_Report, device.log.size()}); }

  // Runs the worker until it has paused `pauses` times.
  UINT RunWorker(int pauses) {
    int seen = 0;
    clock.onSleep = [this, pauses, &seen](std::uint32_t) {
      if (++seen == pauses) m_bPollRun.Clear();
    };
    m_bPollRun.Set();
    return UsbPollThread(&view);
  }
  // The worker closed its pipes on the way out; reopen them as a worker that keeps running
  // holds them.
  void HoldPipes(bool write) {
    m_hReadPipe = m_UsbIF.OpenPipe("PIPE00");
    if (write) m_hWritePipe = m_UsbIF.OpenPipe("PIPE01");
  }
  // Starts the record afresh, at time 0.
  void Forget() {
    device.log.clear();
    clock.sleeps.clear();
    clock.pauses.clear();
    clock.now = 0;
    renders.clear();
  }
  // The device log split in the cycles' calls and the closes of the worker's way out.
  Calls CycleLog() const {
    Calls calls = device.log;
    calls.resize(calls.size() - ExitCloses().size());
    return calls;
  }
  Calls ExitCloses() const {
    Calls closes;
    for (auto it = device.log.rbegin(); it != device.log.rend() && it->find(" close ") != std::string::npos; ++it)
      closes.insert(closes.begin(), it->substr(it->find(' ') + 1));
    return closes;
  }

  FakeClock clock;
  FakeDevice device{clock};
  CUsbIF m_UsbIF{device};
  SensorReport m_Report;
  SensorRequest m_Request;
  HANDLE m_hReadPipe = INVALID_HANDLE_VALUE;
  HANDLE m_hWritePipe = INVALID_HANDLE_VALUE;
  CRunFlag m_bPollRun;
  BOOL m_bNoDevice = TRUE;
  BOOL m_bReopen = TRUE;
  std::atomic<std::uint32_t> m_SerialSnapshot{0};
  CPollView view{.renderer = *this,
                 .device = device,
                 .clock = clock,
                 .m_UsbIF = m_UsbIF,
                 .m_Report = m_Report,
                 .m_Request = m_Request,
                 .m_hReadPipe = m_hReadPipe,
                 .m_hWritePipe = m_hWritePipe,
                 .m_bPollRun = m_bPollRun,
                 .m_bNoDevice = m_bNoDevice,
                 .m_bReopen = m_bReopen,
                 .m_SerialSnapshot = m_SerialSnapshot};
  std::vector<Render> renders;
};

SensorReport Readings() {
  SensorReport r;
  r.nTemperature = 21;
  r.nHumidity = 45;
  r.wPressure = 757;
  return r;
}

class Worker : public ::testing::Test, protected Rig {
 protected:
  void SetUp() override { device.setWire(WireBytes(Readings())); }

  // Brings the link up with one good cycle, then forgets what that took.
  void LinkUp() {
    device.plug();
    RunWorker(2);
    ASSERT_EQ(m_bNoDevice, FALSE);
    ASSERT_EQ(m_bReopen, FALSE);
    HoldPipes(true);
    Forget();
  }
};

struct TransitionRow {
  const char* name;
  enum { Down, DownWithPipes, Pending, Up } from;
  std::function<void(FakeDevice&)> event;
  int pauses;  // pauses that end the cycle (a good exchange pauses twice)
  BOOL noDevice, reopen;
  std::vector<std::uint32_t> sleeps;
  Calls log;         // the cycle's device calls, each at its fake time in ms
  Calls exitCloses;  // what the worker closes on its way out after the cycle
};

// Each row runs one cycle from a link state. The times in the log show the order in time of
// write, pause and read: a read issued straight after the write would be stamped 0, not 250.
TEST_F(Worker, TransitionsOfTheLink) {
  const Calls both = {"close PIPE00", "close PIPE01"};
  // clang-format off
  const TransitionRow rows[] = {
      {"down: no adapter", TransitionRow::Down, [](FakeDevice&) {}, 1, TRUE, TRUE, {250}, {"0 list"}, {}},
      {"down: PIPE00 does not open", TransitionRow::Down,
       [](FakeDevice& d) {
         d.plug();
         d.pipe00Fails = true;
       },
       1, TRUE, TRUE, {250}, {"0 list", "0 open PIPE00"}, {}},
      {"down: PIPE01 does not open", TransitionRow::Down,
       [](FakeDevice& d) {
         d.plug();
         d.pipe01Fails = true;
       },
       1, FALSE, TRUE, {250}, {"0 list", "0 open PIPE00", "0 open PIPE01"}, {"close PIPE00"}},
      {"down: both open, good report", TransitionRow::Down, [](FakeDevice& d) { d.plug(); }, 2, FALSE, FALSE,
       {250, 750}, {"0 list", "0 open PIPE00", "0 open PIPE01", "0 discard", "0 write 64", "250 read 64"}, both},
      {"down after a failed exchange: both pipes closed first, the read pipe first", TransitionRow::DownWithPipes,
       [](FakeDevice& d) { d.unplug(); }, 1, TRUE, TRUE, {250}, {"0 close PIPE00", "0 close PIPE01", "0 list"}, {}},
      {"pending: both open now", TransitionRow::Pending, [](FakeDevice& d) { d.pipe01Fails = false; }, 2, FALSE,
       FALSE, {250, 750},
       {"0 close PIPE00", "0 list", "0 open PIPE00", "0 open PIPE01", "0 discard", "0 write 64", "250 read 64"}, both},
      {"pending: adapter gone", TransitionRow::Pending, [](FakeDevice& d) { d.unplug(); }, 1, FALSE, TRUE, {250},
       {"0 close PIPE00", "0 list"}, {}},
      {"up: write fails", TransitionRow::Up, [](FakeDevice& d) { d.failWrite = true; }, 1, TRUE, TRUE, {50},
       {"0 discard", "0 write 0"}, both},
      {"up: write moves 10 bytes", TransitionRow::Up, [](FakeDevice& d) { d.writeCount = 10; }, 1, TRUE, TRUE, {50},
       {"0 discard", "0 write 10"}, both},
      {"up: read of 10 bytes", TransitionRow::Up, [](FakeDevice& d) { d.readCount = 10; }, 2, TRUE, TRUE,
       {250, 50}, {"0 discard", "0 write 64", "250 read 10"}, both},
      {"up: stalled adapter", TransitionRow::Up, [](FakeDevice& d) { d.stall = true; }, 2, TRUE, TRUE, {250, 50},
       {"0 discard", "0 write 64", "250 read 0"}, both},
      {"up: good report", TransitionRow::Up, [](FakeDevice&) {}, 2, FALSE, FALSE, {250, 750},
       {"0 discard", "0 write 64", "250 read 64"}, both},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    [&] {
      Rig w;
      w.device.setWire(WireBytes(Readings()));
      if (row.from != TransitionRow::Down) {
        w.device.plug();
        w.device.pipe01Fails = row.from == TransitionRow::Pending;
        w.RunWorker(row.from == TransitionRow::Pending ? 1 : 2);
        w.HoldPipes(row.from != TransitionRow::Pending);
        if (row.from == TransitionRow::DownWithPipes) w.m_bNoDevice = w.m_bReopen = TRUE;
        w.Forget();
      }
      row.event(w.device);
      EXPECT_EQ(w.RunWorker(row.pauses), 0u);
      EXPECT_EQ(w.m_bNoDevice, row.noDevice);
      EXPECT_EQ(w.m_bReopen, row.reopen);
      EXPECT_EQ(w.clock.sleeps, row.sleeps);
      EXPECT_EQ(w.CycleLog(), row.log);
      EXPECT_EQ(w.ExitCloses(), row.exitCloses);
      EXPECT_EQ(w.device.openHandles(), 0) << "pipes left open after the worker ended";
      EXPECT_EQ(w.m_hReadPipe, INVALID_HANDLE_VALUE);
      EXPECT_EQ(w.m_hWritePipe, INVALID_HANDLE_VALUE);
      // The cycle begins with the status update, before the device is touched.
      ASSERT_EQ(w.renders.size(), 1u);
      EXPECT_EQ(w.renders[0].deviceCalls, 0u);
      // The request is the all-zero record, whatever report was read before it.
      if (!w.device.lastWrite.empty()) {
        EXPECT_EQ(w.device.lastWrite, std::vector<unsigned char>(64, 0));
      }
    }();
  }
}

TEST_F(Worker, StartedWithItsFlagClearItDoesNothing) {
  device.plug();
  EXPECT_EQ(UsbPollThread(&view), 0u);
  EXPECT_TRUE(renders.empty());
  EXPECT_TRUE(device.log.empty());
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST_F(Worker, FirstCycleShowsTheSearchBeforeLookingForTheAdapter) {
  RunWorker(3);
  ASSERT_EQ(renders.size(), 3u);
  EXPECT_EQ(renders[0].deviceCalls, 0u) << "the first status update comes before any device call";
  EXPECT_EQ(renders[0].noDevice, TRUE);
  EXPECT_EQ(renders[0].reopen, TRUE);
  EXPECT_EQ(clock.sleeps, (std::vector<std::uint32_t>{250, 250, 250}));
  for (const auto& call : device.calls()) EXPECT_EQ(call, "list") << "no pipe is opened without an adapter";
}

TEST_F(Worker, ConnectedStateIsShownOneCycleAfterTheFirstReport) {
  device.plug();
  RunWorker(3);  // exchange (250, 750), then the next cycle renders
  ASSERT_EQ(renders.size(), 2u);
  EXPECT_EQ(renders[1].at, 1000);
  EXPECT_EQ(renders[1].noDevice, FALSE);
  EXPECT_EQ(renders[1].reopen, FALSE);
  EXPECT_EQ(renders[1].report.nTemperature, 21);
  EXPECT_EQ(renders[1].report.nHumidity, 45);
  EXPECT_EQ(renders[1].report.wPressure, 757);
}

TEST_F(Worker, ShortReadDecodesWhatCameAndSwapsTheRestOnceMore) {
  SensorReport first;
  first.nHumidity = 1;
  first.nTemperature = 21;  // 0x0015 -> 0x1500 when swapped again
  first.bySerial[0] = 9;
  device.setWire(WireBytes(first));
  LinkUp();
  EXPECT_EQ(m_Report.nHumidity, 1);

  SensorReport next;
  next.nPane2 = 5;
  next.nHumidity = 77;     // bytes 8-9: delivered
  next.nTemperature = -3;  // bytes 10-11: not delivered
  device.setWire(WireBytes(next));
  device.readCount = 10;
  RunWorker(2);
  EXPECT_EQ(m_Report.nPane2, 5);
  EXPECT_EQ(m_Report.nHumidity, 77);
  EXPECT_EQ(m_Report.nTemperature, 0x1500);
  EXPECT_EQ(m_Report.bySerial[1], 9) << "serial word swapped once more";
  EXPECT_EQ(m_bNoDevice, TRUE);
}

TEST_F(Worker, EmptyReadAfterAGoodReportSwapsEveryWord) {
  SensorReport first;
  first.nHumidity = 1;
  first.nTemperature = -1;
  device.setWire(WireBytes(first));
  LinkUp();
  device.readCount = 0;
  RunWorker(2);
  EXPECT_EQ(m_Report.nHumidity, 256);
  EXPECT_EQ(m_Report.nTemperature, -1);
}

// The half-open adapter: a driver killed without unplugging leaves a PIPE00 that opens and a
// PIPE01 that does not.
TEST_F(Worker, ReopenPendingKeepsItsStateWhileTheAdapterIsGone) {
  device.plug();
  device.pipe01Fails = true;
  RunWorker(1);
  ASSERT_EQ(m_bNoDevice, FALSE);
  ASSERT_EQ(m_bReopen, TRUE);
  m_hReadPipe = m_UsbIF.OpenPipe("PIPE00");  // held open, as a running worker holds it
  device.unplug();
  Forget();
  RunWorker(3);
  // The worker hands the status update Reopen pending with the all-zero report, for as long
  // as the adapter cannot be found; the status update shows that as the search state.
  ASSERT_EQ(renders.size(), 3u);
  for (const Render& r : renders) {
    EXPECT_EQ(r.noDevice, FALSE);
    EXPECT_EQ(r.reopen, TRUE);
  }
  EXPECT_EQ(m_bNoDevice, FALSE);
  EXPECT_EQ(m_bReopen, TRUE);
  EXPECT_EQ(device.calls(), (Calls{"close PIPE00", "list", "list", "list"}));
}

TEST_F(Worker, StopIsHonouredInEveryPauseAndTransfer) {
  // Each row stops the worker at one point of a cycle. It must return 0 without another
  // cycle, start no transfer but the one under way, enter every later pause with its flag
  // already clear (the real clock then returns at once; virtual time alone could not show a
  // pause sat out after the stop) and leave no pipe open. A read blocked on a silent pipe is
  // woken by the stop in the real transfer; the FIFO tests show that.
  struct StopRow {
    const char* name;
    bool plugged;
    int atPause;         // stop in this pause (1-based)...
    const char* atCall;  // ...or as the worker makes this call
  };
  const StopRow rows[] = {
      {"search pause", false, 1, nullptr},
      {"pause before the read", true, 1, nullptr},
      {"pause after a good report", true, 2, nullptr},
      {"blocked write", true, 0, "write"},
      {"blocked read", true, 0, "read"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig w;
    if (row.plugged) w.device.plug();
    std::size_t callsAtStop = 0;
    std::size_t pausesAtStop = 0;
    std::size_t rendersAtStop = 0;
    auto stop = [&] {
      w.m_bPollRun.Clear();
      callsAtStop = w.device.log.size();
      pausesAtStop = w.clock.pauses.size();
      rendersAtStop = w.renders.size();
    };
    int pauses = 0;
    w.clock.onSleep = [&](std::uint32_t) {
      if (++pauses == row.atPause) stop();
    };
    w.device.onCall = [&](const std::string& call) {
      if (row.atCall != nullptr && call == row.atCall) stop();
    };
    w.m_bPollRun.Set();
    EXPECT_EQ(UsbPollThread(&w.view), 0u);
    EXPECT_LE(w.CycleLog().size(), callsAtStop + 1) << "the device was used after the stop";
    EXPECT_EQ(w.renders.size(), rendersAtStop) << "no cycle begins after the stop";
    for (std::size_t i = pausesAtStop; i < w.clock.pauses.size(); ++i)
      EXPECT_FALSE(w.clock.pauses[i].runSet) << "pause " << i << " would be sat out after the stop";
    EXPECT_EQ(w.device.openHandles(), 0);
    EXPECT_EQ(w.m_hReadPipe, INVALID_HANDLE_VALUE);
    EXPECT_EQ(w.m_hWritePipe, INVALID_HANDLE_VALUE);
  }
}

TEST_F(Worker, SerialComesFromTheLastReportThatArrivedWhole) {
  SensorReport r;
  r.bySerial[0] = 1;
  r.bySerial[1] = 2;
  r.bySerial[2] = 3;
  r.bySerial[3] = 200;
  device.setWire(WireBytes(r));
  LinkUp();
  // Byte 0 lowest: the About box takes all four of one report in one load.
  EXPECT_EQ(m_SerialSnapshot.load(), 0xC8030201u);
  // A read that delivers nothing, then one that delivers a part: the record is re-swapped
  // garbage both times, and the About box keeps the serial of the whole report.
  for (DWORD count : {0u, 10u}) {
    device.readCount = count;
    RunWorker(2);
    HoldPipes(true);
    m_bNoDevice = FALSE;
    m_bReopen = FALSE;
    EXPECT_EQ(m_SerialSnapshot.load(), 0xC8030201u) << count << " bytes read";
  }
}

}  // namespace
