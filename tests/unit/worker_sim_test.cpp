// The polling worker in real time against the simulated adapter process: the link comes up,
// follows the readings, goes down on unplug and comes back under a new device path.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "app/monitor_dialog.h"
#include "app/res/resource.h"
#include "platform/fake/fake_tray.h"
#include "platform/fake/fake_ui.h"
#include "platform/posix/posix_device_backend.h"
#include "platform/posix/posix_owned_file.h"
#include "platform/text.h"
#include "tools/sim/sim_process.h"

namespace {

using namespace std::chrono;

const CString kSearch = u"USB Nimbrel Search";
CString Connected(const char16_t* readings) {
  return CString(u"OK   ") + readings + u"\u043C\u043C\u0420\u0442.\u0441\u0442.";
}

class WorkerWithSim : public ::testing::Test {
 protected:
  // `transferBound` limits every read and write of the real backend, as in the program.
  explicit WorkerWithSim(milliseconds transferBound = milliseconds(1000)) : transferBound(transferBound) {}

  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(sim.Started());
    backend = std::make_unique<CPosixDeviceBackend>(sim.Root(), transferBound);
    dlg = std::make_unique<CNIMBREL_USB_RS485Dlg>(CNIMBREL_USB_RS485Dlg::Services{.host = host,
                                                                                  .device = *backend,
                                                                                  .clock = SystemClock(),
                                                                                  .tray = tray,
                                                                                  .resources = ProgramResources(),
                                                                                  .statusFile = statusFile});
    dlg->m_bNoDevice = TRUE;
    dlg->m_bReopen = TRUE;
    dlg->m_UsbIF.SetGuid(NIMBREL_INTERFACE_CLASS);
    dlg->m_bPollRun.Set();
    worker = CWinThread::BeginSuspended(UsbPollThread, &dlg->m_PollView);
    ASSERT_TRUE(worker);
    worker->Resume();
  }
  void TearDown() override {
    if (dlg) dlg->m_bPollRun.Clear();
    if (worker) worker->Wait(2000);
  }

  CString FileText() {
    CSingleLock lock(dlg->m_FileLock);
    return dlg->m_strFileText;
  }
  // Waits until the status the worker renders is `want`.
  bool WaitFor(const CString& want, milliseconds timeout = milliseconds(5000)) {
    const auto deadline = steady_clock::now() + timeout;
    while (steady_clock::now() < deadline) {
      if (FileText() == want) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }

  const milliseconds transferBound;
  nimbrel_sim::SimProcess sim{{"--instance", "A"}};
  std::unique_ptr<CPosixDeviceBackend> backend;
  FakeDialogHost host;
  FakeTrayService tray;
  CPosixOwnedFile statusFile{""};  // no runtime directory: written unguarded
  std::unique_ptr<CNIMBREL_USB_RS485Dlg> dlg;
  std::unique_ptr<CWinThread> worker;
};

TEST_F(WorkerWithSim, PlugExchangeUnplugAndPlugUnderANewPath) {
  ASSERT_TRUE(WaitFor(Connected(u"21oC  45%  757"))) << Utf16ToUtf8(FileText());
  const std::string firstPath = dlg->m_UsbIF.DevicePath();

  ASSERT_EQ(sim.Command("set temp -5"), "ok");
  ASSERT_TRUE(WaitFor(Connected(u"-5oC  45%  757"), milliseconds(3000)));

  ASSERT_EQ(sim.Command("unplug A"), "ok");
  ASSERT_TRUE(WaitFor(kSearch, milliseconds(3000)));

  ASSERT_EQ(sim.Command("plug B"), "ok");
  ASSERT_TRUE(WaitFor(Connected(u"-5oC  45%  757"), milliseconds(4000)));
  EXPECT_NE(dlg->m_UsbIF.DevicePath(), firstPath);
  EXPECT_NE(dlg->m_UsbIF.DevicePath().find("#B"), std::string::npos);

  // A stop request ends the worker at once, pipes closed, wherever it is in its cycle.
  const auto t0 = steady_clock::now();
  dlg->m_bPollRun.Clear();
  ASSERT_TRUE(worker->Wait(500));
  EXPECT_LT(steady_clock::now() - t0, milliseconds(100));
  EXPECT_EQ(dlg->m_hReadPipe, INVALID_HANDLE_VALUE);
  EXPECT_EQ(dlg->m_hWritePipe, INVALID_HANDLE_VALUE);
}

// A stalled adapter is noticed when a read outlasts the transfer bound; a short bound shows the
// same path without waiting out the program's second.
class WorkerWithSimShortBound : public WorkerWithSim {
 protected:
  WorkerWithSimShortBound() : WorkerWithSim(milliseconds(150)) {}
};

TEST_F(WorkerWithSimShortBound, StalledAdapterTakesTheLinkDownAndResumeBringsItBack) {
  ASSERT_TRUE(WaitFor(Connected(u"21oC  45%  757")));
  ASSERT_EQ(sim.Command("stall"), "ok");
  ASSERT_TRUE(WaitFor(kSearch, milliseconds(4000)));
  ASSERT_EQ(sim.Command("resume"), "ok");
  ASSERT_TRUE(WaitFor(Connected(u"21oC  45%  757"), milliseconds(5000)));
}

}  // namespace
