// The fixed texts of the status displays and the start-up status text.
#pragma once

#include "device/records.h"
#include "platform/vocab/types.h"

// The pressure unit of every text the status update builds: small em, small em, capital Er.
inline constexpr char16_t kPressureUnit[] = u"\u043C\u043C\u0420\u0442.\u0441\u0442.";
// The unit of the start-up text only: small Er and no final point. The two differ on purpose.
inline constexpr char16_t kStartupPressureUnit[] = u"\u043C\u043C.\u0440\u0442.\u0441\u0442";

inline constexpr char16_t kSearchText[] = u"USB Nimbrel Search";
inline constexpr char16_t kRs485ErrorText[] = u"Error RS485 Nimbrel";
inline constexpr char16_t kConnectedText[] = u"Nimbrel Connected";
inline constexpr char16_t kFileOkPrefix[] = u"OK   ";

// The status text before the first status update, from the (still all-zero) report.
CString StartupStatusText(const SensorReport& report);

// The readings text of the connected state: temperature, humidity and pressure run together.
CString ReadingsStatusText(const SensorReport& report);
