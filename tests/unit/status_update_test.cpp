/*
 * Drives the dialog's status update and its text helpers on a fake dialog host, with no window or
 * device. The fixture owns the flags, report, texts and lock that the update works on; a test
 * assigns them, calls RunStatusUpdate through the view, then looks at the panes, status text, file
 * text, panel colour and returned tray state. The file text is shared with the file writer, so the
 * tests also check that the update waits for its lock. The rest cover the status text read while
 * another thread replaces it, the startup text, and the centring of pane texts with spaces.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fake_ui.h"
#include "presentation/status_text.h"
#include "presentation/status_update.h"

namespace {

// Right edges of the six panes in pixels, so a width is the difference of neighbours: pane 3 runs
// from 105 to 165 and is 60 wide.
constexpr int kEdges[6] = {35, 70, 105, 165, 225, 365};
const CString kUnit = u"\u043C\u043C\u0420\u0442.\u0441\u0442.";  // capital Er, final point

// Takes the centring spaces off both ends and keeps inner ones, so "USB Nimbrel Search" stays
// whole. Empty or all-space text returns early, because substr would throw with npos as its start.
CString Trim(const CString& s) {
  const auto first = s.find_first_not_of(u' ');
  if (first == CString::npos) return {};
  return s.substr(first, s.find_last_not_of(u' ') - first + 1);
}

constexpr UINT kStatusBarId = 104;
constexpr UINT kReadingsId = 1000;

// The members the dialog owns for the status update, with the status bar and panel set up the
// way its start-up does, on fakes.
class StatusUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_StatusBar.Create(host, kStatusBarId);
    m_StatusBar.SetParts(6, kEdges);
    m_Buf.Init(host, kReadingsId);
  }

  // The last colour set is the one that counts, since a test may run several updates on one host.
  // 0xFFFFFFFF comes back when no colour was recorded.
  COLORREF LastTextColour() const {
    COLORREF colour = 0xFFFFFFFF;
    for (const PanelOp& op : host.panel.ops)
      if (op.kind == PanelOp::Colour) colour = op.colour;
    return colour;
  }

  FakeDialogHost host;
  // With both flags TRUE a test that assigns nothing gets the search state; the lock test below
  // relies on that.
  BOOL m_bNoDevice = TRUE;
  BOOL m_bReopen = TRUE;
  SensorReport m_Report;
  CBUF m_Buf;
  CStatusBarCtrl m_StatusBar;
  CStatusText strStatus;
  CSemaphore m_FileLock;
  CString m_strFileText;
  // Must stay below the members it names, as members are initialised in declaration order. It is
  // built once, so tests change the members themselves and the update has to see the new values
  // through it.
  CStatusView view{.m_bNoDevice = m_bNoDevice,
                   .m_bReopen = m_bReopen,
                   .m_Report = m_Report,
                   .m_Buf = m_Buf,
                   .m_StatusBar = m_StatusBar,
                   .strStatus = strStatus,
                   .m_FileLock = m_FileLock,
                   .m_strFileText = m_strFileText};
};

struct StateCase {
  const char* name;
  BOOL noDevice;
  SensorReport report;
  std::vector<CString> panes;  // 0 to 5, without the centring spaces
  CString status;
  CString fileText;
  COLORREF panelColour;
  TrayImage trayImage;
  BOOL reopen = FALSE;  // with noDevice 0: Reopen pending, the half-open adapter
};

SensorReport Report(std::int16_t t, std::int16_t h, WORD p, WORD err, std::int16_t p0 = 0, std::int16_t p1 = 0,
                    std::int16_t p2 = 0, std::int16_t p3 = 0, std::int16_t p4 = 0) {
  SensorReport r;
  r.nTemperature = t;
  r.nHumidity = h;
  r.wPressure = p;
  r.wRs485Error = err;
  r.nPane0 = p0;
  r.nPane1 = p1;
  r.nPane2 = p2;
  r.nPane3 = p3;
  r.nPane4 = p4;
  return r;
}

// The cases fix an order of precedence: no device or a pending reopen gives the search state
// whatever the report holds, then a nonzero error word gives the error state, and only then are
// readings shown. An error blanks panes 0 to 2 but leaves 3 and 4 with their numbers, here 12 and
// -7. Pressure is unsigned, so 0xFFFF reads 65535, while panes are signed and 0x8000 reads -32768.
TEST_F(StatusUpdateTest, EveryOutputFollowsTheDisplayState) {
  const CString search = u"USB Nimbrel Search";
  const CString error = u"Error RS485 Nimbrel";
  const CString zeroText = u"0oC  0%  0" + kUnit;
  const CString coldText = u"-40oC  100%  65535" + kUnit;
  // clang-format off
  const StateCase cases[] = {
      {"search, empty report", TRUE, Report(0, 0, 0, 0),
       {u"----", u"----", u"----", u"------", u"------", search}, search, search, CBUF::kPlaceholder, TrayImage::Search},
      {"search hides a report with an error word", TRUE, Report(21, 50, 760, 0x8000, 1, 2, 3, 4, 5),
       {u"----", u"----", u"----", u"------", u"------", search}, search, search, CBUF::kPlaceholder, TrayImage::Search},
      {"rs485 error 1 keeps panes 3 and 4", FALSE, Report(21, 50, 760, 1, 1, 2, 3, 12, -7),
       {u"----", u"----", u"----", u"12", u"-7", error}, error, error, CBUF::kPlaceholder, TrayImage::Search},
      {"rs485 error 0x8000", FALSE, Report(0, 0, 0, 0x8000, 0, 0, 0, static_cast<std::int16_t>(0x8000), -1),
       {u"----", u"----", u"----", u"-32768", u"-1", error}, error, error, CBUF::kPlaceholder, TrayImage::Search},
      {"reopen pending hides the old report", FALSE, Report(21, 45, 757, 0, 1, 2, 3, 4, 5),
       {u"----", u"----", u"----", u"------", u"------", search}, search, search, CBUF::kPlaceholder,
       TrayImage::Search, TRUE},
      {"reopen pending hides an old error word", FALSE, Report(0, 0, 0, 0x8000),
       {u"----", u"----", u"----", u"------", u"------", search}, search, search, CBUF::kPlaceholder,
       TrayImage::Search, TRUE},
      {"connected, all zero", FALSE, Report(0, 0, 0, 0),
       {u"0", u"0", u"0", u"0", u"0", u"Nimbrel Connected"}, zeroText, u"OK   " + zeroText, CBUF::kReadings,
       TrayImage::Connected},
      {"connected, extremes", FALSE,
       Report(-40, 100, 0xFFFF, 0, static_cast<std::int16_t>(0x8000), 32767, -1, 5, -5),
       {u"-32768", u"32767", u"-1", u"5", u"-5", u"Nimbrel Connected"}, coldText, u"OK   " + coldText,
       CBUF::kReadings, TrayImage::Connected},
  };
  // clang-format on
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed ASSERT returns from the enclosing function. Inside this lambda it ends one case
    // only, and the remaining ones still run.
    [&] {
      // Texts pile up in the fake, so without this the count of six would include the previous
      // case's panes.
      host.statusBar.texts.clear();
      m_bNoDevice = c.noDevice;
      m_bReopen = c.reopen;
      m_Report = c.report;

      const CTrayState tray = RunStatusUpdate(view);

      ASSERT_EQ(host.statusBar.texts.size(), 6u);
      for (int pane = 0; pane < 6; ++pane) {
        EXPECT_EQ(host.statusBar.texts[static_cast<std::size_t>(pane)].first, pane) << "panes are set in order";
        EXPECT_EQ(Trim(host.statusBar.Pane(pane)), c.panes[static_cast<std::size_t>(pane)]) << "pane " << pane;
      }
      EXPECT_EQ(strStatus.Get(), c.status);
      {
        // The inner block releases the lock before the next case, whose update has to take it.
        CSingleLock lock(m_FileLock);
        EXPECT_EQ(m_strFileText, c.fileText);
      }
      EXPECT_EQ(LastTextColour(), c.panelColour);
      EXPECT_FALSE(host.panel.drewOutside);
      EXPECT_EQ(tray.image, c.trayImage);
      EXPECT_EQ(CString(tray.tip), c.status);
    }();
  }
}

TEST_F(StatusUpdateTest, SetsTheFileTextOnlyUnderItsLock) {
  // While the file writer holds the lock, the update waits for it: the text is not changed,
  // and the update does not return (to set the tray) before the writer lets go.
  m_strFileText = u"before";
  m_FileLock.Lock();
  auto done = std::async(std::launch::async, [&] { return RunStatusUpdate(view).image; });
  // A timeout is the expected result, so a thread that starts late cannot fail this check.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the update went on without the lock";
  EXPECT_EQ(m_strFileText, u"before");
  m_FileLock.Unlock();
  // Waits for the update to end, so the text read below is the finished one.
  EXPECT_EQ(done.get(), TrayImage::Search);
  CSingleLock lock(m_FileLock);
  EXPECT_EQ(m_strFileText, u"USB Nimbrel Search");
}

TEST(StatusText, ReadersGetOneWholeTextWhileItIsReplaced) {
  // The tray reads the status text on the window thread while the worker replaces it.
  CStatusText text;
  const CString a(5, u'a');
  const CString b(300, u'b');  // longer than any storage the short text leaves
  text.Set(a);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Starts with the long text, because the short one is already set, so each call really changes
    // the length.
    for (int i = 0; !stop; ++i) text.Set(i % 2 == 0 ? b : a);
  });
  int torn = 0;
  for (int i = 0; i < 20000; ++i) {
    const CString got = text.Get();
    // A mixture of the two texts, or one cut short, equals neither and counts as torn.
    if (got != a && got != b) ++torn;
  }
  stop = true;
  // Joined before the text goes out of scope, as the thread still uses it until it sees the stop.
  writer.join();
  EXPECT_EQ(torn, 0);
}

TEST(StartupStatusText, UsesItsOwnUnit) {
  // Small Er and no final point, unlike every later text.
  EXPECT_EQ(StartupStatusText(SensorReport{}), u"0oC  0%  0\u043C\u043C.\u0440\u0442.\u0441\u0442");
}

struct CentreCase {
  const char* name;
  CString text;
  int textWidth;  // width of the text in the fake font, spaces excluded
  CString shown;
};

// Spaces go in front first, then behind, in turn, while the width is below the pane's. For 20 px
// that makes three in front and two behind. The last space may overshoot: 33 px is still below 35,
// so one is added and gives 36. Empty text takes twelve spaces, since eleven reach only 33.
TEST_F(StatusUpdateTest, CentresByAlternatingSpaces) {
  // Pane 0 is 35 px wide; a space is 3 px.
  // clang-format off
  const CentreCase cases[] = {
      {"exactly the pane's width", u"abcde", 35, u"abcde"},
      {"20 px text: 23, 26, 29, 32, 35", u"xy", 20, u"   xy  "},
      {"one space short of the width", u"q", 33, u" q"},
      {"wider than the pane", u"-32768", 42, u"-32768"},
      {"empty text", u"", 0, u"      " u"      "},
  };
  // clang-format on
  for (const CentreCase& c : cases) {
    SCOPED_TRACE(c.name);
    host.statusBar.widthOverride[c.text] = c.textWidth;
    CenterPaneText(m_StatusBar, c.text, 0);
    EXPECT_EQ(host.statusBar.Pane(0), c.shown);
  }
}

TEST_F(StatusUpdateTest, WithoutThePaneRectTheTextGoesInUnpadded) {
  // With no rectangle there is no width to centre in, and the text must still reach its pane.
  host.statusBar.rectFails = true;
  CenterPaneText(m_StatusBar, u"----", 2);
  EXPECT_EQ(host.statusBar.Pane(2), u"----");
}

TEST_F(StatusUpdateTest, SpacesWithoutWidthDoNotHangTheUpdate) {
  // Zero-width spaces never bring the text nearer to the pane's width, so a loop that stops on
  // width alone would not end. The bound on measure calls checks that it gives up early; Trim
  // leaves open how many spaces were added by then.
  host.statusBar.spaceWidth = 0;
  CenterPaneText(m_StatusBar, u"x", 5);
  EXPECT_EQ(Trim(host.statusBar.Pane(5)), u"x");
  EXPECT_LT(host.statusBar.measureCalls, 10);
}

}  // namespace
