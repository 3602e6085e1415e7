// What one simulated adapter reports, and its 64 bytes on the wire.
#pragma once

#include <array>
#include <cstdint>

// The numbers a user gives the simulated adapter. The defaults are plausible indoor readings so
// that a monitor started next to a bare `nimbrel-sim` shows something sensible at once.
struct SimReadings {
  std::int16_t nTemperature = 21;           // whole degrees Celsius
  std::int16_t nHumidity = 45;              // whole percent
  std::uint16_t wPressure = 757;            // whole mm of mercury
  std::array<std::int16_t, 5> anPane{};     // status panes 0 to 4
  std::uint16_t wRs485Error = 0;            // nonzero: an RS485 fault
  std::array<std::uint8_t, 4> abySerial{};  // in the order the monitor shows them

  bool operator==(const SimReadings&) const = default;
};

inline constexpr std::size_t kSimRecordSize = 64;
using SimReportBytes = std::array<std::uint8_t, kSimRecordSize>;

// Words high byte first; the serial bytes go out low byte of each word first, which is how the
// monitor's word swap brings them back in display order. Reserved words are zero.
SimReportBytes EncodeReport(const SimReadings& readings);
