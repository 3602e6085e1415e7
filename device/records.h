// The two 64-byte records exchanged with the adapter.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/vocab/types.h"

// A request is 64 zero bytes; it has no fields.
struct SensorRequest {
  BYTE abyData[64] = {};
};

// A report: 32 words of 16 bits, each sent high byte first. Decoding swaps the bytes of every
// word in place, which on this little-endian host leaves the fields below in host order and
// the serial bytes in display order.
struct SensorReport {
  std::int16_t nPane2 = 0;        // word 0
  std::int16_t nPane1 = 0;        // word 1
  std::int16_t nPane0 = 0;        // word 2
  WORD wPressure = 0;             // word 3: whole mm of mercury, unsigned
  std::int16_t nHumidity = 0;     // word 4: whole percent
  std::int16_t nTemperature = 0;  // word 5: whole degrees Celsius
  std::int16_t nPane3 = 0;        // word 6
  std::int16_t nPane4 = 0;        // word 7
  WORD wRs485Error = 0;           // word 8: nonzero means an RS485 fault
  WORD wReserved9 = 0;            // word 9
  BYTE bySerial[4] = {};          // words 10 and 11, in display order once decoded
  WORD awReserved[20] = {};       // words 12 to 31
};

static_assert(sizeof(SensorRequest) == 64, "a request is 64 bytes on the wire");
static_assert(sizeof(SensorReport) == 64, "a report is 64 bytes on the wire");
static_assert(offsetof(SensorReport, bySerial) == 20, "serial bytes are wire bytes 20-23");
static_assert(offsetof(SensorReport, awReserved) == 24, "reserved words follow the serial bytes");

// Exchanges the two bytes of each of the 32 words, in place: the decoding of a report just
// read, whatever the read delivered.
void SwapReportWords(SensorReport& report);

// The report's four serial bytes packed into one value (byte 0 lowest), so that another thread
// can take all four of one report at once.
std::uint32_t PackSerial(const SensorReport& report);
