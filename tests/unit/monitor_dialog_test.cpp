// The monitor dialog's start, shutdown and window commands against a fake window and a fake
// tray. The workers run for real where the test is about starting and stopping them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/monitor_dialog.h"
#include "app/res/resource.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_device.h"
#include "platform/fake/fake_tray.h"
#include "platform/fake/fake_ui.h"
#include "platform/posix/posix_owned_file.h"
#include "platform/tray_kind.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// One event a worker signals and the test awaits.
class CEvent {
 public:
  void Signal() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_set = true;
    }
    m_cv.notify_all();
  }
  bool Await(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [this] { return m_set; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_set = false;
};

// A clock whose pauses last until the worker's stop, recording whose pause ended in which
// order. A pause of the `stuck` worker does not end at the stop: it is a worker that never
// returns, until the test releases it.
class CStopClock final : public IClock {
 public:
  std::int64_t NowMs() override { return 0; }
  void Sleep(std::uint32_t, const CRunFlag& run) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_waiting;
    }
    m_cv.notify_all();
    if (&run == stuck) m_release.Await(std::chrono::seconds(30));
    run.WaitWhileSet(std::chrono::seconds(30));
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_waiting;
    ended.push_back(&run);
  }
  // Waits until `count` pauses are under way.
  bool AwaitWaiting(int count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(5), [&] { return m_waiting >= count; });
  }
  void Release() { m_release.Signal(); }
  std::vector<const CRunFlag*> Ended() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return ended;
  }

  const CRunFlag* stuck = nullptr;

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  int m_waiting = 0;
  std::vector<const CRunFlag*> ended;
  CEvent m_release;
};

const CString kAbout = u"\u041E Nimbrel";
const CString kExit = u"\u0412\u044B\u0445\u043E\u0434";

class Dialog : public ::testing::Test {
 protected:
  void SetUp() override {
    tray.AddWindow(host.hwnd);
    ASSERT_TRUE(tmp.Made());
    dir = tmp.Path();
    oldCwd = fs::current_path();
    fs::current_path(dir);  // the status file writer writes here
  }
  void TearDown() override {
    dlg.reset();
    fs::current_path(oldCwd);
  }
  // The services the dialog runs on in these tests: the fixture's fakes, unless a row brings its own.
  CNIMBREL_USB_RS485Dlg::Services ServicesFor(IDialogHost& h, IDeviceBackend& dev, IClock& clock, ITrayService& t,
                                              const CResourceModule& resources = ProgramResources()) {
    return {.host = h, .device = dev, .clock = clock, .tray = t, .resources = resources, .statusFile = statusFile};
  }
  CNIMBREL_USB_RS485Dlg& Make(IClock& clock, const CResourceModule& resources = ProgramResources()) {
    dlg = std::make_unique<CNIMBREL_USB_RS485Dlg>(ServicesFor(host, device, clock, tray, resources));
    return *dlg;
  }

  FakeClock fakeClock;
  FakeDevice device{fakeClock};
  FakeDialogHost host;
  FakeTrayService tray;
  CPosixOwnedFile statusFile{""};  // no runtime directory: written unguarded
  std::unique_ptr<CNIMBREL_USB_RS485Dlg> dlg;
  TempDir tmp{"nimbrel-dlg"};
  fs::path dir, oldCwd;
};

TEST_F(Dialog, StartPreparesEveryDisplayThenShutdownStopsBothWorkers) {
  CEvent searching;
  device.onCall = [&](const std::string& call) {
    if (call == "list") searching.Signal();
  };
  auto& d = Make(SystemClock());
  ASSERT_EQ(d.OnInitDialog(), TRUE);
  EXPECT_TRUE(searching.Await()) << "the polling worker runs and looks for the adapter";
  EXPECT_EQ(host.windowIcon, LoadIconW(&ProgramResources(), IDI_APP));
  EXPECT_EQ(host.statusBarId, IDC_STATUSBAR);
  EXPECT_EQ(host.statusBar.parts, (std::vector<int>{35, 70, 105, 165, 225, 365}));
  EXPECT_EQ(host.systemMenu,
            (std::vector<std::pair<UINT, CString>>{{0, u""}, {IDM_ABOUT, kAbout}, {0, u""}, {ID_EXIT, kExit}}));
  EXPECT_EQ(host.panelId, IDC_READINGS);
  ASSERT_TRUE(g_pPollThread && g_pFileThread);
  // The writer's first pass creates the file right away.
  for (int i = 0; i < 100 && !fs::exists(dir / "nimbrel.txt"); ++i) usleep(10000);

  const auto t0 = std::chrono::steady_clock::now();
  d.OnCancel();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(g_pPollThread->HasEnded());
  EXPECT_TRUE(g_pFileThread->HasEnded());
  EXPECT_EQ(g_pPollThread->ExitCode(), 0u);
  EXPECT_FALSE(d.WorkerAbandoned());
  EXPECT_LT(took, std::chrono::milliseconds(500)) << "workers must wake on the stop, not sit out a pause";
  EXPECT_EQ(host.endResults, std::vector<int>{IDOK});
  EXPECT_EQ(device.openHandles(), 0);
  EXPECT_TRUE(fs::exists(dir / "nimbrel.txt"));
  // Read only now: the worker draws on the fake panel while it runs.
  EXPECT_FALSE(host.panel.ops.empty());
}

TEST_F(Dialog, StopEndsThePollingWorkerFirstThenTheFileWriter) {
  // The file writer must outlive the worker that sets its text.
  CStopClock clock;
  auto& d = Make(clock);
  d.OnInitDialog();
  ASSERT_TRUE(clock.AwaitWaiting(2)) << "both workers in their pauses";
  d.OnCancel();
  EXPECT_EQ(clock.Ended(), (std::vector<const CRunFlag*>{&d.m_bPollRun, &d.m_bFileRun}));
  EXPECT_FALSE(d.WorkerAbandoned());
}

TEST_F(Dialog, AWorkerThatNeverReturnsIsGivenUpAfterItsTwoWaits) {
  // Each row leaves one worker stuck in a pause that ignores its flag. The stop waits 500 ms
  // and 500 ms more for it, still stops the other, records the worker as abandoned and does
  // not close pipes under a polling worker that may still use them.
  struct Row {
    const char* name;
    bool pollStuck;
  } rows[] = {{"polling worker", true}, {"file writer", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    [&] {
      FakeDevice dev{fakeClock};
      dev.plug();
      CStopClock clock;
      auto d = std::make_unique<CNIMBREL_USB_RS485Dlg>(ServicesFor(host, dev, clock, tray));
      clock.stuck = row.pollStuck ? &d->m_bPollRun : &d->m_bFileRun;
      d->OnInitDialog();
      // The polling worker waits before its read with both pipes open; the writer after a pass.
      ASSERT_TRUE(clock.AwaitWaiting(2));

      const auto t0 = std::chrono::steady_clock::now();
      d->StopThreads();
      const auto took = std::chrono::steady_clock::now() - t0;
      EXPECT_TRUE(d->WorkerAbandoned());
      EXPECT_GE(took, std::chrono::milliseconds(1000)) << "two waits of 500 ms for the stuck worker";
      EXPECT_LT(took, std::chrono::milliseconds(1800)) << "and no more";
      EXPECT_NE(g_pPollThread->HasEnded(), row.pollStuck);
      EXPECT_EQ(g_pFileThread->HasEnded(), row.pollStuck) << "the other worker is stopped all the same";
      EXPECT_EQ(dev.openHandles(), row.pollStuck ? 2 : 0) << "pipes are the stuck worker's own";

      clock.Release();
      EXPECT_TRUE(g_pPollThread->Wait(5000));
      EXPECT_TRUE(g_pFileThread->Wait(5000));
      EXPECT_EQ(dev.openHandles(), 0) << "the released worker closes its pipes itself";
      d.reset();
      g_pPollThread.reset();
      g_pFileThread.reset();
    }();
  }
}

TEST_F(Dialog, ShutdownWithTheAdapterConnectedLeavesNoPipeOpen) {
  device.plug();
  CEvent reading;
  device.onCall = [&](const std::string& call) {
    if (call == "read") reading.Signal();
  };
  auto& d = Make(SystemClock());
  d.OnInitDialog();
  // By its first read the worker has both pipes open.
  ASSERT_TRUE(reading.Await());
  d.OnOK();  // Enter ends the dialog the same way
  EXPECT_EQ(d.m_hReadPipe, INVALID_HANDLE_VALUE);
  EXPECT_EQ(d.m_hWritePipe, INVALID_HANDLE_VALUE);
  EXPECT_EQ(device.openHandles(), 0);
  EXPECT_EQ(host.endResults, std::vector<int>{IDOK});
}

TEST_F(Dialog, SystemCommands) {
  struct Row {
    UINT id;
    const char* expect;  // "about", "exit", "tray", "default"
  } rows[] = {{16, "about"},    {31, "about"},       {32, "exit"},          {47, "exit"},
              {0xF020, "tray"}, {0xF021, "default"}, {SC_CLOSE, "default"}, {SC_RESTORE, "default"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    FakeDialogHost h;
    FakeTrayService t;
    t.AddWindow(h.hwnd);
    CNIMBREL_USB_RS485Dlg d(ServicesFor(h, device, fakeClock, t));
    d.OnSysCommand(row.id, 0);
    const std::string expect = row.expect;
    EXPECT_EQ(h.aboutTexts.size(), expect == "about" ? 1u : 0u);
    EXPECT_EQ(h.endResults.size(), expect == "exit" ? 1u : 0u);
    EXPECT_EQ(t.IconCount(), expect == "tray" ? 1u : 0u);
    EXPECT_EQ(h.defaultSysCommands, expect == "default" ? std::vector<UINT>{row.id} : std::vector<UINT>{});
    if (expect == "tray") {
      EXPECT_EQ(h.shows, (std::vector<int>{SW_MINIMIZE, SW_HIDE}));
    }
    EXPECT_EQ(tray.IconCount(), 0u) << "the row's own tray, not the fixture's";
  }
}

TEST_F(Dialog, MinimiseSendsTheWindowToTheTrayAndDoubleClickBringsItBack) {
  auto& d = Make(fakeClock);
  g_strStatus.Set(u"USB Nimbrel Search");
  d.OnSysCommand(SC_MINIMIZE, 0);
  auto icon = tray.IconOf(host.hwnd, IDI_CONNECTED);
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->tip, u"USB Nimbrel Search");
  EXPECT_EQ(icon->uCallbackMessage, WM_TRAYNOTIFY);
  EXPECT_EQ(icon->hIcon, LoadIconW(&ProgramResources(), IDI_CONNECTED));

  EXPECT_EQ(d.OnTrayNotify(IDI_CONNECTED, WM_LBUTTONUP), 0) << "a single click does nothing";
  EXPECT_EQ(tray.IconCount(), 1u);

  // The way back, named, and the double-click message that means it.
  for (const bool byMessage : {false, true}) {
    SCOPED_TRACE(byMessage ? "double-click message" : "bring back");
    if (byMessage) {
      d.OnSysCommand(SC_MINIMIZE, 0);
      ASSERT_EQ(tray.IconCount(), 1u);
    }
    host.shows.clear();
    if (byMessage)
      EXPECT_EQ(d.OnTrayNotify(IDI_CONNECTED, WM_LBUTTONDBLCLK), 1);
    else
      d.OnBringBackFromTray();
    EXPECT_EQ(host.shows, (std::vector<int>{SW_SHOW, SW_RESTORE}));
    EXPECT_EQ(tray.IconCount(), 0u);
    EXPECT_EQ(d.m_pNotifyIcon, nullptr);
  }
}

// What each kind of tray's gestures do to the dialog: on XEmbed a single click does nothing and
// a double-click restores; on a StatusNotifierItem host its single Activate restores. The menu
// opens on the right button's release (XEmbed) or the host's ContextMenu call.
TEST_F(Dialog, EachKindOfTrayRestoresTheWindowAndOpensTheMenuWithItsOwnGestures) {
  using G = TrayGesture;
  // The kind is chosen by whether a StatusNotifierItem host is registered on the session bus.
  constexpr bool kXEmbed = false;
  constexpr bool kHost = true;
  const struct {
    bool hostRegistered;
    std::vector<G> gestures;
    bool restored;
    bool menu;
  } rows[] = {
      {kXEmbed, {G::Trigger}, false, false}, {kXEmbed, {G::Trigger, G::DoubleClick}, true, false},
      {kXEmbed, {G::Context}, false, false}, {kXEmbed, {G::Context, G::ContextRelease}, false, true},
      {kHost, {G::Trigger}, true, false},    {kHost, {G::Trigger, G::Trigger}, true, false},  // a host's double-click
      {kHost, {G::Context}, false, true},
  };
  for (const auto& row : rows) {
    const TrayKind kind = ChooseTrayKind(row.hostRegistered);
    FakeDialogHost rowHost;
    tray.AddWindow(rowHost.hwnd);
    CNIMBREL_USB_RS485Dlg d(ServicesFor(rowHost, device, fakeClock, tray));
    d.OnSysCommand(SC_MINIMIZE, 0);
    ASSERT_NE(d.m_pNotifyIcon, nullptr);
    rowHost.shows.clear();
    // As the tray service delivers each meaning.
    for (G gesture : row.gestures) {
      switch (TrayGestureIntent(kind, gesture)) {
        case TrayIntent::BringBack:
          d.OnBringBackFromTray();
          break;
        case TrayIntent::OpenMenu:
          d.OnTrayNotify(IDI_CONNECTED, WM_RBUTTONUP);
          break;
        case TrayIntent::None:
          break;
      }
    }
    const std::string what = std::string(TrayKindName(kind)) + " row of " + std::to_string(row.gestures.size());
    EXPECT_EQ(d.m_pNotifyIcon == nullptr, row.restored) << what;
    EXPECT_EQ(!rowHost.shows.empty() && rowHost.shows.back() == SW_RESTORE, row.restored) << what;
    EXPECT_EQ(rowHost.popups.size(), row.menu ? 1u : 0u) << what;
    d.OnCancel();
  }
}

TEST_F(Dialog, RefusedTrayIconLeavesTheWindowShownAndALaterCycleAddsIt) {
  auto& d = Make(fakeClock);
  // From the window's own menu the window is not minimised yet: it is left as it is.
  tray.RefuseNextAdd();
  d.OnSysCommand(SC_MINIMIZE, 0);
  EXPECT_TRUE(host.shows.empty());
  EXPECT_EQ(tray.IconCount(), 0u);

  tray.RefuseNextAdd();
  host.iconic = true;  // the window manager minimised the window before telling us
  d.OnSysCommand(SC_MINIMIZE, 0);
  EXPECT_EQ(host.shows, std::vector<int>{SW_RESTORE});
  EXPECT_EQ(tray.IconCount(), 0u);
  ASSERT_NE(d.m_pNotifyIcon, nullptr);

  // Minimising again replaces the refused object; exactly one icon results.
  host.shows.clear();
  host.iconic = false;
  d.OnSysCommand(SC_MINIMIZE, 0);
  EXPECT_EQ(tray.IconCount(), 1u);
  EXPECT_EQ(host.shows, (std::vector<int>{SW_MINIMIZE, SW_HIDE}));
}

TEST_F(Dialog, TrayIconComesBackAfterTheTrayHostRestarts) {
  auto& d = Make(fakeClock);
  d.m_bNoDevice = TRUE;
  d.OnSysCommand(SC_MINIMIZE, 0);
  tray.RestartHost();
  d.UpdateStatus();  // the first change fails: the tray no longer knows the icon
  EXPECT_EQ(tray.IconCount(), 0u);
  d.UpdateStatus();  // the next one adds it again, with the image of the state
  auto icon = tray.IconOf(host.hwnd, IDI_CONNECTED);
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->hIcon, LoadIconW(&ProgramResources(), IDI_SEARCH));
  EXPECT_EQ(icon->tip, u"USB Nimbrel Search");
}

TEST_F(Dialog, StatusUpdateReachesTheTrayIconOnlyInTheTrayAndUnderItsLock) {
  auto& d = Make(fakeClock);
  d.m_bNoDevice = FALSE;  // connected, all-zero report
  d.UpdateStatus();
  EXPECT_TRUE(tray.Calls().empty()) << "out of the tray nothing goes to the tray";

  d.OnSysCommand(SC_MINIMIZE, 0);
  tray.ClearCalls();
  // The window thread deletes the icon object under m_TrayLock; the update must wait for it.
  std::unique_lock<std::mutex> held(d.m_TrayLock);
  auto done = std::async(std::launch::async, [&] { d.UpdateStatus(); });
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the tray icon was used without its lock";
  held.unlock();
  done.get();
  const auto icon = tray.IconOf(host.hwnd, IDI_CONNECTED);
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->hIcon, LoadIconW(&ProgramResources(), IDI_CONNECTED)) << "the connected state's image";
  EXPECT_EQ(icon->tip, u"0oC  0%  0\u043C\u043C\u0420\u0442.\u0441\u0442.");
}

TEST_F(Dialog, RightClickOnTheTrayIconShowsTheMenuAtTheCursor) {
  auto& d = Make(fakeClock);
  host.cursor = {640, 470};
  EXPECT_EQ(d.OnTrayNotify(IDI_CONNECTED, WM_RBUTTONUP), 1);
  ASSERT_EQ(host.popups.size(), 1u);
  EXPECT_EQ(host.popups[0].ids, (std::vector<UINT>{ID_TRAY_ABOUT, 0, ID_EXIT}));
  EXPECT_EQ(host.popups[0].flags, 0u);
  EXPECT_EQ(host.popups[0].pt.x, 640);
  EXPECT_EQ(host.popups[0].pt.y, 470);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"foreground", "cursor", "popup"}));

  d.OnCommand(ID_TRAY_ABOUT);
  EXPECT_EQ(host.aboutTexts.size(), 1u);
  d.OnCommand(ID_EXIT);
  EXPECT_EQ(host.endResults, std::vector<int>{IDOK});
}

// The commands of the tray menu and the dialog's buttons, with the window shown and in the tray:
// About keeps the window where it is, the others end the dialog; ids of no command do nothing.
TEST_F(Dialog, CommandsFromTheTrayMenuAndTheButtons) {
  const struct {
    UINT id;
    bool about;
    bool ends;
  } rows[] = {{ID_TRAY_ABOUT, true, false}, {ID_EXIT, false, true},    {IDOK, false, true},
              {IDCANCEL, false, true},      {IDM_ABOUT, false, false}, {SC_MINIMIZE, false, false}};
  for (const bool inTray : {false, true}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::to_string(row.id) + (inTray ? " in the tray" : " shown"));
      [&] {
        FakeDialogHost rowHost;
        tray.AddWindow(rowHost.hwnd);
        CNIMBREL_USB_RS485Dlg d(ServicesFor(rowHost, device, fakeClock, tray));
        if (inTray) d.OnSysCommand(SC_MINIMIZE, 0);
        ASSERT_EQ(tray.IconCount(), inTray ? 1u : 0u);
        rowHost.shows.clear();
        d.OnCommand(row.id);
        EXPECT_EQ(rowHost.aboutTexts.size(), row.about ? 1u : 0u);
        EXPECT_EQ(rowHost.endResults, row.ends ? std::vector<int>{IDOK} : std::vector<int>{});
        EXPECT_TRUE(rowHost.shows.empty()) << "no command but the restore moves the window";
        EXPECT_EQ(tray.IconCount(), inTray && !row.ends ? 1u : 0u);
        d.OnCancel();
      }();
    }
  }
}

TEST_F(Dialog, MissingResourcesShrinkTheMenus) {
  static const CResourceModule bare{{}, {{IDS_EXIT, u"Exit"}}, {}};
  auto& d = Make(SystemClock(), bare);
  d.OnInitDialog();
  EXPECT_EQ(host.windowIcon, nullptr);
  EXPECT_EQ(host.systemMenu, (std::vector<std::pair<UINT, CString>>{{0, u""}, {ID_EXIT, u"Exit"}}));
  EXPECT_EQ(d.OnTrayNotify(IDI_CONNECTED, WM_RBUTTONUP), 1);
  EXPECT_TRUE(host.popups.empty());
  d.OnCancel();
}

TEST_F(Dialog, AboutBoxShowsTheSerialBytesOfOneReport) {
  struct Row {
    std::uint32_t packed;
    const char16_t* text;
  } rows[] = {
      {0x04030201u, u"s/n - 1.2.3 - 4"},
      {0u, u"s/n - 0.0.0 - 0"},
      {0xC8000000u, u"s/n - 0.0.0 - 200"},
      {0xFFFFFFFFu, u"s/n - 255.255.255 - 255"},
  };
  auto& d = Make(fakeClock);
  for (const auto& row : rows) {
    d.m_SerialSnapshot.store(row.packed);
    d.OnSysCommand(IDM_ABOUT, 0);
    EXPECT_EQ(host.aboutTexts.back(), row.text);
  }
}

TEST_F(Dialog, ShutdownFromTheTrayRemovesTheIcon) {
  auto& d = Make(fakeClock);
  d.OnSysCommand(SC_MINIMIZE, 0);
  ASSERT_EQ(tray.IconCount(), 1u);
  d.OnCancel();
  EXPECT_EQ(tray.IconCount(), 0u);
  EXPECT_EQ(d.m_pNotifyIcon, nullptr);
  EXPECT_EQ(host.endResults, std::vector<int>{IDOK});
}

}  // namespace
