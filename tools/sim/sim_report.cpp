/*
 * Builds the 64-byte record from the readings, placing numbers by word index through PutWord and
 * serial bytes by direct offset.
 */
#include "tools/sim/sim_report.h"

namespace {

void PutWord(SimReportBytes& out, std::size_t word, std::uint16_t value) {
  // Pressure 757 (0x02F5) in word 3 puts 0x02 in byte 6 and 0xF5 in byte 7.
  out[2 * word] = static_cast<std::uint8_t>(value >> 8);
  out[2 * word + 1] = static_cast<std::uint8_t>(value & 0xFF);
}

// Two's complement, as the monitor reads signed words.
std::uint16_t Bits(std::int16_t value) { return static_cast<std::uint16_t>(value); }

}  // namespace

SimReportBytes EncodeReport(const SimReadings& r) {
  // The braces zero bytes 18, 19 and 24 to 63, which nothing below writes.
  SimReportBytes out{};
  PutWord(out, 0, Bits(r.anPane[2]));
  PutWord(out, 1, Bits(r.anPane[1]));
  PutWord(out, 2, Bits(r.anPane[0]));
  PutWord(out, 3, r.wPressure);
  PutWord(out, 4, Bits(r.nHumidity));
  PutWord(out, 5, Bits(r.nTemperature));
  PutWord(out, 6, Bits(r.anPane[3]));
  PutWord(out, 7, Bits(r.anPane[4]));
  PutWord(out, 8, r.wRs485Error);
  // Serial 1, 2, 3, 4 leaves as 2, 1, 4, 3.
  out[20] = r.abySerial[1];
  out[21] = r.abySerial[0];
  out[22] = r.abySerial[3];
  out[23] = r.abySerial[2];
  return out;
}
