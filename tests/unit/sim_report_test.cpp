// The simulated adapter's report bytes against hand-made wire images.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "device/records.h"
#include "tools/sim/sim_report.h"

namespace {

// Readings are encoded into a 64-byte report, which is checked in two ways: as hex text against
// written-out bytes, and by decoding it with the monitor's own SensorReport and SwapReportWords.
// Hex prints the bytes from `from` up to but not including `to`, so a mismatch shows up as a
// readable wire image.
std::string Hex(const SimReportBytes& bytes, std::size_t from, std::size_t to) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) s += ' ';
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

struct EncodeRow {
  const char* name;
  std::function<void(SimReadings&)> change;
  const char* first24;  // wire bytes 0-23; 24-63 must stay zero
};

// Each row changes default readings, so untouched fields keep their default bytes: 02 f5 is
// pressure 757, 00 2d humidity 45 and 00 15 temperature 21.
TEST(SimReport, EncodesEveryFieldHighByteFirst) {
  // clang-format off
  const EncodeRow rows[] = {
      // panes 2 1 0 | press | hum | temp | pane3 pane4 | error | reserved | serial
      {"defaults", [](SimReadings&) {},
       "00 00 00 00 00 00 02 f5 00 2d 00 15 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"negative temperature and humidity",
       [](SimReadings& r) {
         // Negative values go out in two's complement: 65536 - 20 is 65516, or ff ec, and -1 is ff
         // ff.
         r.nTemperature = -20;
         r.nHumidity = -1;
       },
       "00 00 00 00 00 00 02 f5 ff ff ff ec 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"pressure above 32767 stays unsigned", [](SimReadings& r) { r.wPressure = 32768; },
       "00 00 00 00 00 00 80 00 00 2d 00 15 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"pressure at its top", [](SimReadings& r) { r.wPressure = 65535; },
       "00 00 00 00 00 00 ff ff 00 2d 00 15 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"panes: the first three words in reverse pane order",
       [](SimReadings& r) { r.anPane = {3, 2, 1, -7, 300}; },
       "00 01 00 02 00 03 02 f5 00 2d 00 15 ff f9 01 2c 00 00 00 00 00 00 00 00"},
      {"RS485 error in the high byte", [](SimReadings& r) { r.wRs485Error = 0x8000; },
       "00 00 00 00 00 00 02 f5 00 2d 00 15 00 00 00 00 80 00 00 00 00 00 00 00"},
      {"serial 2.1.4 - 3 goes out as 1 2 3 4", [](SimReadings& r) { r.abySerial = {2, 1, 4, 3}; },
       "00 00 00 00 00 00 02 f5 00 2d 00 15 00 00 00 00 00 00 00 00 01 02 03 04"},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SimReadings r;
    row.change(r);
    const SimReportBytes bytes = EncodeReport(r);
    EXPECT_EQ(Hex(bytes, 0, 24), row.first24);
    // SimReportBytes{} is all zeros, so this checks the 40 bytes after the fields.
    EXPECT_EQ(Hex(bytes, 24, 64), Hex(SimReportBytes{}, 24, 64));
  }
}

// The monitor's own decoding must give back every value the simulated adapter was given.
TEST(SimReport, MonitorDecodingGivesBackTheReadings) {
  SimReadings r;
  r.nTemperature = -32768;
  r.nHumidity = 32767;
  r.wPressure = 65535;
  // Every pane has a different value, so two panes exchanged on the way would show.
  r.anPane = {-1, 2, -3, 4, -5};
  r.wRs485Error = 1;
  r.abySerial = {255, 0, 7, 128};
  const SimReportBytes bytes = EncodeReport(r);
  SensorReport report;
  std::memcpy(&report, bytes.data(), sizeof report);
  // The copied words are still high byte first, so the swap has to come before any field is read.
  // It also restores the serial, whose bytes travel exchanged in pairs: 255, 0, 7, 128 goes out as
  // 00 ff 80 07.
  SwapReportWords(report);
  EXPECT_EQ(report.nTemperature, -32768);
  EXPECT_EQ(report.nHumidity, 32767);
  EXPECT_EQ(report.wPressure, 65535);
  EXPECT_EQ(report.nPane0, -1);
  EXPECT_EQ(report.nPane1, 2);
  EXPECT_EQ(report.nPane2, -3);
  EXPECT_EQ(report.nPane3, 4);
  EXPECT_EQ(report.nPane4, -5);
  EXPECT_EQ(report.wRs485Error, 1);
  EXPECT_EQ(report.bySerial[0], 255);
  EXPECT_EQ(report.bySerial[1], 0);
  EXPECT_EQ(report.bySerial[2], 7);
  EXPECT_EQ(report.bySerial[3], 128);
}

}  // namespace
