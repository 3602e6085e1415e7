/*
 * Draws the readings panel on a fake dialog host and compares the operations that host records
 * with the expected ones. Init ties a CBUF to the host and asks for the panel; DrawValues then
 * paints one frame from a mode and a report, and the tests read the result from host.panel.ops.
 * The first test runs a table of modes and extreme values, the second covers a draw before Init
 * and a null report.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/fake/fake_ui.h"
#include "platform/vocab/types.h"
#include "presentation/buf.h"

namespace {

constexpr UINT kReadingsId = 1000;  // any control id: the panel takes the one it is given

struct Line {
  int x, y;
  CString text;
};

// The checks read lines[0] to lines[2], so a case needs three lines, in drawing order.
struct PanelCase {
  const char* name;
  int mode;
  SensorReport report;
  COLORREF colour;
  std::vector<Line> lines;
};

// Signedness matters here: the same sixteen set bits print as -1 for humidity and as 65535 for
// pressure.
SensorReport Readings(std::int16_t t, std::int16_t h, WORD p) {
  SensorReport r;
  r.nTemperature = t;
  r.nHumidity = h;
  r.wPressure = p;
  return r;
}

// Values that would show if mode 1 let anything of the report through to the placeholders.
SensorReport Busy() {
  SensorReport r = Readings(21, 55, 760);
  r.wRs485Error = 0xFFFF;
  r.nPane0 = r.nPane1 = r.nPane2 = r.nPane3 = r.nPane4 = 9;
  return r;
}

const CString kUnit = u" \u043C\u043C\u0420\u0442.\u0441\u0442.";

TEST(ReadingsPanel, DrawsOneWholeFrameInsideOneDrawing) {
  const std::vector<Line> placeholders = {
      {3, 5, u"Temperature ----"}, {4, 40, u"Humidity -----"}, {4, 75, u"Pressure -----"}};
  // clang-format off
  const PanelCase cases[] = {
      {"placeholders", 1, SensorReport{}, CBUF::kPlaceholder, placeholders},
      {"placeholders ignore the report", 1, Busy(), CBUF::kPlaceholder, placeholders},
      {"zero carries a plus sign", 0, Readings(0, 0, 0), CBUF::kReadings,
       {{3, 5, u"Temperature +0 oC"}, {4, 40, u"Humidity 0 %"}, {4, 75, u"Pressure 0" + kUnit}}},
      {"positive, all-ones words", 0, Readings(21, -1, 0xFFFF), CBUF::kReadings,
       {{3, 5, u"Temperature +21 oC"}, {4, 40, u"Humidity -1 %"}, {4, 75, u"Pressure 65535" + kUnit}}},
      {"mode 2 draws readings", 2, Readings(-5, 100, 760), CBUF::kReadings,
       {{3, 5, u"Temperature -5 oC"}, {4, 40, u"Humidity 100 %"}, {4, 75, u"Pressure 760" + kUnit}}},
      {"most negative temperature", 0, Readings(static_cast<std::int16_t>(0x8000), 0, 0), CBUF::kReadings,
       {{3, 5, u"Temperature -32768 oC"}, {4, 40, u"Humidity 0 %"}, {4, 75, u"Pressure 0" + kUnit}}},
  };
  // clang-format on
  for (const PanelCase& c : cases) {
    SCOPED_TRACE(c.name);
    // An ASSERT returns from this lambda alone, so the remaining cases still run.
    [&] {
      FakeDialogHost host;
      host.panel.width = 446;
      host.panel.height = 127;
      CBUF buf;
      buf.Init(host, kReadingsId);
      EXPECT_EQ(host.panelId, kReadingsId);
      // Init asks for 475 by 150, but the fill below must cover the 446 by 127 the panel really
      // has.
      EXPECT_EQ(host.panelWidth, 475);
      EXPECT_EQ(host.panelHeight, 150);

      buf.DrawValues(c.mode, &c.report);

      const auto& ops = host.panel.ops;
      // Fill, colour, three texts, invalidate: the indexes below rely on this count.
      ASSERT_EQ(ops.size(), 6u);
      EXPECT_EQ(ops[0].kind, PanelOp::Fill);
      EXPECT_EQ((std::vector<int>{ops[0].x, ops[0].y, ops[0].w, ops[0].h}), (std::vector<int>{0, 0, 446, 127}));
      EXPECT_EQ(ops[0].colour, CBUF::kBackground);
      EXPECT_EQ(ops[1].kind, PanelOp::Colour);
      EXPECT_EQ(ops[1].colour, c.colour);
      for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(ops[2 + i].kind, PanelOp::Text);
        EXPECT_EQ(ops[2 + i].x, c.lines[i].x);
        EXPECT_EQ(ops[2 + i].y, c.lines[i].y);
        EXPECT_EQ(ops[2 + i].text, c.lines[i].text);
      }
      EXPECT_EQ(ops[5].kind, PanelOp::Invalidate);
      EXPECT_FALSE(host.panel.drewOutside);
      EXPECT_EQ(host.panel.depth, 0) << "every BeginDraw has its EndDraw";
    }();
  }
}

TEST(ReadingsPanel, WithoutAReportItShowsThePlaceholders) {
  FakeDialogHost host;
  CBUF buf;
  const SensorReport report = Readings(21, 45, 757);
  buf.DrawValues(0, &report);  // before Init there is nothing to draw on: it must not crash
  buf.Init(host, kReadingsId);
  buf.DrawValues(0, nullptr);
  const auto& ops = host.panel.ops;
  // Six operations are one frame, so the draw before Init left nothing behind.
  ASSERT_EQ(ops.size(), 6u);
  EXPECT_EQ(ops[1].colour, CBUF::kPlaceholder);
  EXPECT_EQ(ops[2].text, u"Temperature ----");
}

}  // namespace
