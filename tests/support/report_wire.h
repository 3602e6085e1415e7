// A report as the adapter sends it: the fields of a decoded SensorReport put back on the wire,
// every 16-bit word high byte first. Written out word by word, apart from the decoder, so that
// a decoding fault cannot hide behind the same fault in the test's own encoding.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "device/records.h"

inline std::array<unsigned char, 64> WireBytes(const SensorReport& decoded) {
  unsigned char host[64];
  std::memcpy(host, &decoded, sizeof host);
  std::array<unsigned char, 64> wire{};
  for (int word = 0; word < 32; ++word) {
    const unsigned value = host[2 * word] | (host[2 * word + 1] << 8);  // host order: little-endian
    wire[2 * word] = static_cast<unsigned char>(value >> 8);
    wire[2 * word + 1] = static_cast<unsigned char>(value & 0xFF);
  }
  return wire;
}
