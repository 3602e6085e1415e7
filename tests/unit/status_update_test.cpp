#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/monitor_dialog.h"
#include "app/res/resource.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_device.h"
#include "platform/fake/fake_tray.h"
#include "platform/fake/fake_ui.h"
#include "presentation/status_text.h"

namespace {

constexpr int kEdges[6] = {35, 70, 105, 165, 225, 365};
const CString kUnit = u"\u043C\u043C\u0420\u0442.\u0441\u0442.";  // capital Er, final point

CString Trim(const CString& s) {
  const auto first = s.find_first_not_of(u' ');
  if (first == CString::npos) return {};
  return s.substr(first, s.find_last_not_of(u' ') - first + 1);
}

// A dialog with its status bar and panel set up the way its start-up does, on fakes.
class StatusUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProgramModule(&ProgramResources());
    SetTrayService(&tray);
    tray.AddWindow(host.hwnd);
    dlg.m_StatusBar.Create(host, IDC_STATUSBAR);
    dlg.m_StatusBar.SetParts(6, kEdges);
    dlg.m_Buf.Init(host, IDC_READINGS);
  }
  void TearDown() override {
    dlg.m_pNotifyIcon.reset();
    SetTrayService(nullptr);
  }
  // The window in the tray, as minimising leaves it.
  void PutInTray() {
    dlg.m_pNotifyIcon = std::make_unique<CNotifyIcon>(host.hwnd, IDI_CONNECTED, WM_TRAYNOTIFY, nullptr, u"start");
    ASSERT_EQ(dlg.m_pNotifyIcon->IsAdded(), TRUE);
    tray.ClearCalls();
  }

  COLORREF LastTextColour() const {
    COLORREF colour = 0xFFFFFFFF;
    for (const PanelOp& op : host.panel.ops)
      if (op.kind == PanelOp::Colour) colour = op.colour;
    return colour;
  }

  FakeTrayService tray;
  FakeDialogHost host;
  FakeClock clock;
  FakeDevice device{clock};
  CNIMBREL_USB_RS485Dlg dlg{{host, device, clock}};
};

struct StateCase {
  const char* name;
  BOOL noDevice;
  SensorReport report;
  std::vector<CString> panes;  // 0 to 5, without the centring spaces
  CString status;
  CString fileText;
  COLORREF panelColour;
  UINT trayImage;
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

TEST_F(StatusUpdateTest, EveryOutputFollowsTheDisplayState) {
  const CString search = u"USB Nimbrel Search";
  const CString error = u"Error RS485 Nimbrel";
  const CString zeroText = u"0oC  0%  0" + kUnit;
  const CString coldText = u"-40oC  100%  65535" + kUnit;
  const StateCase cases[] = {
      {"search, empty report", TRUE, Report(0, 0, 0, 0),
       {u"----", u"----", u"----", u"------", u"------", search}, search, search, CBUF::kPlaceholder, IDI_SEARCH},
      {"search hides a report with an error word", TRUE, Report(21, 50, 760, 0x8000, 1, 2, 3, 4, 5),
       {u"----", u"----", u"----", u"------", u"------", search}, search, search, CBUF::kPlaceholder, IDI_SEARCH},
      {"rs485 error 1 keeps panes 3 and 4", FALSE, Report(21, 50, 760, 1, 1, 2, 3, 12, -7),
       {u"----", u"----", u"----", u"12", u"-7", error}, error, error, CBUF::kPlaceholder, IDI_SEARCH},
      {"rs485 error 0x8000", FALSE, Report(0, 0, 0, 0x8000, 0, 0, 0, static_cast<std::int16_t>(0x8000), -1),
       {u"----", u"----", u"----", u"-32768", u"-1", error}, error, error, CBUF::kPlaceholder, IDI_SEARCH},
      {"connected, all zero", FALSE, Report(0, 0, 0, 0),
       {u"0", u"0", u"0", u"0", u"0", u"Nimbrel Connected"}, zeroText, u"OK   " + zeroText, CBUF::kReadings,
       IDI_CONNECTED},
      {"connected, extremes", FALSE,
       Report(-40, 100, 0xFFFF, 0, static_cast<std::int16_t>(0x8000), 32767, -1, 5, -5),
       {u"-32768", u"32767", u"-1", u"5", u"-5", u"Nimbrel Connected"}, coldText, u"OK   " + coldText,
       CBUF::kReadings, IDI_CONNECTED},
  };
  PutInTray();
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    host.statusBar.texts.clear();
    dlg.m_bNoDevice = c.noDevice;
    dlg.m_Report = c.report;

    dlg.UpdateStatus();

    ASSERT_EQ(host.statusBar.texts.size(), 6u);
    for (int pane = 0; pane < 6; ++pane) {
      EXPECT_EQ(host.statusBar.texts[static_cast<std::size_t>(pane)].first, pane) << "panes are set in order";
      EXPECT_EQ(Trim(host.statusBar.Pane(pane)), c.panes[static_cast<std::size_t>(pane)]) << "pane " << pane;
    }
    EXPECT_EQ(g_strStatus.Get(), c.status);
    {
      CSingleLock lock(dlg.m_FileLock);
      EXPECT_EQ(dlg.m_strFileText, c.fileText);
    }
    EXPECT_EQ(LastTextColour(), c.panelColour);
    EXPECT_FALSE(host.panel.drewOutside);
    // The tray keeps the id it was created with; only its image and tooltip follow the state.
    const auto icon = tray.IconOf(host.hwnd, IDI_CONNECTED);
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->hIcon, LoadIconW(&ProgramResources(), c.trayImage));
    EXPECT_EQ(icon->tip, c.status);
  }
}

TEST_F(StatusUpdateTest, OutOfTheTrayNothingGoesToTheTray) {
  dlg.m_bNoDevice = FALSE;
  dlg.UpdateStatus();
  EXPECT_TRUE(tray.Calls().empty());
  EXPECT_EQ(g_strStatus.Get(), u"0oC  0%  0" + kUnit);
  EXPECT_EQ(host.statusBar.texts.size(), 6u);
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

TEST_F(StatusUpdateTest, CentresByAlternatingSpaces) {
  // Pane 0 is 35 px wide; a space is 3 px.
  const CentreCase cases[] = {
      {"exactly the pane's width", u"abcde", 35, u"abcde"},
      {"20 px text: 23, 26, 29, 32, 35", u"xy", 20, u"   xy  "},
      {"one space short of the width", u"q", 33, u" q"},
      {"wider than the pane", u"-32768", 42, u"-32768"},
      {"empty text", u"", 0, u"      " u"      "},
  };
  for (const CentreCase& c : cases) {
    SCOPED_TRACE(c.name);
    host.statusBar.widthOverride[c.text] = c.textWidth;
    dlg.SetPaneTextCentered(c.text, BYTE{0});
    EXPECT_EQ(host.statusBar.Pane(0), c.shown);
  }
}

TEST_F(StatusUpdateTest, WithoutThePaneRectTheTextGoesInUnpadded) {
  host.statusBar.rectFails = true;
  dlg.SetPaneTextCentered(u"----", 2);
  EXPECT_EQ(host.statusBar.Pane(2), u"----");
}

TEST_F(StatusUpdateTest, SpacesWithoutWidthDoNotHangTheUpdate) {
  host.statusBar.spaceWidth = 0;
  dlg.SetPaneTextCentered(u"x", 5);
  EXPECT_EQ(Trim(host.statusBar.Pane(5)), u"x");
  EXPECT_LT(host.statusBar.measureCalls, 10);
}

}  // namespace
