/*
 * Checks the report's layout and byte order with no device or worker. Each test fills a 64-byte
 * wire image, passes it through DecodeWire, which copies it over a SensorReport and swaps it in
 * place, and compares the fields. Decode is the shortcut for a report with a single nonzero word.
 * The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "device/records.h"

namespace {

struct DecodeCase {
  const char* name;
  int offset;
  unsigned char hi, lo;
  // Widening to long long keeps each field's own signedness: the bytes 80 00 must read as 32768 in
  // wPressure but as -32768 in nPane3.
  long long (*field)(const SensorReport&);
  long long expected;
};

// The report the worker holds once `wire`, as read, is decoded.
SensorReport DecodeWire(const unsigned char (&wire)[64]) {
  SensorReport r;
  // The raw copy ties field offsets to wire offsets, so moving a member of SensorReport breaks
  // these tests.
  std::memcpy(&r, wire, sizeof wire);
  SwapReportWords(r);
  return r;
}

// The offset must be at most 62, since two bytes are written there.
SensorReport Decode(int offset, unsigned char b0, unsigned char b1) {
  unsigned char wire[64] = {};
  wire[offset] = b0;
  wire[offset + 1] = b1;
  return DecodeWire(wire);
}

TEST(ReportDecoding, FieldsFromWireBytes) {
  const DecodeCase cases[] = {
      {"temperature -20", 10, 0xFF, 0xEC, [](const SensorReport& r) -> long long { return r.nTemperature; }, -20},
      {"temperature 21", 10, 0x00, 0x15, [](const SensorReport& r) -> long long { return r.nTemperature; }, 21},
      {"pressure 757", 6, 0x02, 0xF5, [](const SensorReport& r) -> long long { return r.wPressure; }, 757},
      {"pressure 32768 unsigned", 6, 0x80, 0x00, [](const SensorReport& r) -> long long { return r.wPressure; }, 32768},
      {"pressure 65535", 6, 0xFF, 0xFF, [](const SensorReport& r) -> long long { return r.wPressure; }, 65535},
      {"humidity -1", 8, 0xFF, 0xFF, [](const SensorReport& r) -> long long { return r.nHumidity; }, -1},
      {"error low byte", 16, 0x00, 0x01, [](const SensorReport& r) -> long long { return r.wRs485Error; }, 0x0001},
      {"error high byte", 16, 0x01, 0x00, [](const SensorReport& r) -> long long { return r.wRs485Error; }, 0x0100},
      {"no error", 16, 0x00, 0x00, [](const SensorReport& r) -> long long { return r.wRs485Error; }, 0},
      {"pane 3", 12, 0x80, 0x00, [](const SensorReport& r) -> long long { return r.nPane3; }, -32768},
      {"pane 4", 14, 0x00, 0x07, [](const SensorReport& r) -> long long { return r.nPane4; }, 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.field(Decode(c.offset, c.hi, c.lo)), c.expected) << c.name;
  }
}

TEST(ReportDecoding, PanesInReverseOrderAndSerialInDisplayOrder) {
  unsigned char wire[64] = {0x00, 0x01, 0x00, 0x02, 0x00, 0x03};
  wire[20] = 1;
  wire[21] = 2;
  wire[22] = 3;
  wire[23] = 4;
  const SensorReport r = DecodeWire(wire);
  EXPECT_EQ(r.nPane0, 3);
  EXPECT_EQ(r.nPane1, 2);
  EXPECT_EQ(r.nPane2, 1);
  // The serial is bytes, yet the word swap crosses each pair: wire 1 2 3 4 becomes 2 1 4 3, which
  // PackSerial packs with byte 0 lowest.
  EXPECT_EQ(r.bySerial[0], 2);
  EXPECT_EQ(r.bySerial[1], 1);
  EXPECT_EQ(r.bySerial[2], 4);
  EXPECT_EQ(r.bySerial[3], 3);
  EXPECT_EQ(PackSerial(r), 0x03040102u);
}

TEST(ReportDecoding, EveryWordIsDecodedUpToTheLast) {
  // Wire bytes 0, 1, 2, ... 63: each word high byte first.
  unsigned char wire[64];
  for (int i = 0; i < 64; ++i) wire[i] = static_cast<unsigned char>(i);
  const SensorReport r = DecodeWire(wire);
  EXPECT_EQ(r.nPane2, 0x0001);
  EXPECT_EQ(r.wPressure, 0x0607);
  EXPECT_EQ(r.nTemperature, 0x0A0B);
  EXPECT_EQ(r.wReserved9, 0x1213);
  EXPECT_EQ(PackSerial(r), 0x16171415u);
  EXPECT_EQ(r.awReserved[0], 0x1819);
  // Wire bytes 62 and 63. A swap that stopped one word early would leave 0x3F3E here on a
  // little-endian host.
  EXPECT_EQ(r.awReserved[19], 0x3E3F);
}

TEST(ReportDecoding, ReservedBytesTouchNoField) {
  unsigned char wire[64] = {};
  std::memset(wire + 18, 0xAB, 2);
  // Bytes 20 to 23, between the two fills, stay zero because they hold the serial.
  std::memset(wire + 24, 0xCD, 40);
  const SensorReport r = DecodeWire(wire);
  EXPECT_EQ(r.nTemperature, 0);
  EXPECT_EQ(r.nHumidity, 0);
  EXPECT_EQ(r.wPressure, 0);
  EXPECT_EQ(r.wRs485Error, 0);
  EXPECT_EQ(PackSerial(r), 0u);
  // The OR is zero only if all five panes are zero.
  EXPECT_EQ(r.nPane0 | r.nPane1 | r.nPane2 | r.nPane3 | r.nPane4, 0);
}

}  // namespace
