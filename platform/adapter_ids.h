// The adapter's USB vendor and product ids, and the hardware-id text made of them that the
// drivers name its device directory with and the monitor looks for. Written here only: the
// build reads the ids from this file for the udev rule and the AppStream metainfo
// (cmake/adapter_ids.cmake), and the Python tests read them from it too.
#pragma once

#include <array>
#include <cstdint>

inline constexpr std::uint16_t kAdapterVendorId = 0x1209;
// Every product id of the adapter: the udev rule lets the seat's user open each, the metainfo
// names each. The first is the one of the hardware-id text, which names every adapter.
inline constexpr std::uint16_t kAdapterProductIds[] = {0x7a3e};
inline constexpr std::uint16_t kAdapterProductId = kAdapterProductIds[0];

namespace adapter_ids_detail {
// "vid_VVVV&pid_PPPP" in lower-case hex: the monitor compares the text case-sensitively.
constexpr std::array<char, 18> HardwareIdText(std::uint16_t vendor, std::uint16_t product) {
  std::array<char, 18> text{'v', 'i', 'd', '_', '0', '0', '0', '0', '&', 'p', 'i', 'd', '_', '0', '0', '0', '0', '\0'};
  constexpr char kHex[] = "0123456789abcdef";
  for (int digit = 0; digit < 4; ++digit) {
    const int shift = 12 - 4 * digit;
    text[4 + digit] = kHex[(vendor >> shift) & 0xF];
    text[13 + digit] = kHex[(product >> shift) & 0xF];
  }
  return text;
}
inline constexpr std::array<char, 18> kHardwareId = HardwareIdText(kAdapterVendorId, kAdapterProductId);
}  // namespace adapter_ids_detail

inline constexpr const char* kAdapterHardwareId = adapter_ids_detail::kHardwareId.data();
