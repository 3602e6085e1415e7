/*
 * Turns a raw report into host-order fields, then packs its serial bytes for another thread.
 */
#include "device/records.h"

#include <cstring>
#include <utility>

void SwapReportWords(SensorReport& report) {
  unsigned char bytes[sizeof(SensorReport)];
  std::memcpy(bytes, &report, sizeof bytes);
  // Wire bytes 00 17 become 17 00, read here as 23; a second pass would undo it.
  for (std::size_t i = 0; i + 1 < sizeof bytes; i += 2) std::swap(bytes[i], bytes[i + 1]);
  std::memcpy(&report, bytes, sizeof bytes);
}

std::uint32_t PackSerial(const SensorReport& report) {
  return static_cast<std::uint32_t>(report.bySerial[0]) | (static_cast<std::uint32_t>(report.bySerial[1]) << 8) |
         (static_cast<std::uint32_t>(report.bySerial[2]) << 16) |
         (static_cast<std::uint32_t>(report.bySerial[3]) << 24);
}
