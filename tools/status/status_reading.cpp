/*
 * Turns the raw bytes of a status file into a state, judges that state against the file's age, and
 * maps it to a name and an exit status. ParseStatusBytes decodes the bytes strictly and compares
 * the whole text with the fixed messages before it tries the form that carries readings. Its
 * result goes to Judge, which adds the times and may turn a valid text stale, while an invalid one
 * leaves through Unreadable with only its reason. The functions share no state, so a result
 * depends on the arguments alone.
 */
#include "tools/status/status_reading.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "platform/text.h"
#include "presentation/status_text.h"

namespace {

// The code units of UTF-16LE bytes, or the reason they are none.
std::optional<std::u16string> DecodeUtf16Le(std::string_view bytes, std::string& problem) {
  // Keeps bytes[i + 1] below in range. Zero bytes pass and give an empty text, not a failure.
  if (bytes.size() % 2 != 0) {
    problem = "odd number of bytes (" + std::to_string(bytes.size()) + "): not UTF-16";
    return std::nullopt;
  }
  std::u16string units;
  units.reserve(bytes.size() / 2);
  // Low byte first: 0x3C 0x04 gives 0x043C. Without the unsigned casts, a byte such as 0xB0 would
  // be negative where char is signed and would overwrite the high byte with ones.
  for (std::size_t i = 0; i < bytes.size(); i += 2)
    units.push_back(
        static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    const bool high = u >= 0xD800 && u <= 0xDBFF;
    const bool low = u >= 0xDC00 && u <= 0xDFFF;
    if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // Steps over the low half too, which would otherwise be reported as unpaired on the next
      // turn.
      ++i;
    } else if (high || low) {
      problem = "invalid UTF-16: unpaired surrogate at byte " + std::to_string(i * 2);
      return std::nullopt;
    }
  }
  return units;
}

// The text as it may be quoted in a message on a terminal: controls shown as '?', cut short.
std::string Quoted(std::string_view utf8) {
  constexpr std::size_t kMost = 60;
  std::string out = "\"";
  for (std::size_t i = 0; i < utf8.size() && i < kMost; ++i) {
    // Compared as a signed char, UTF-8 bytes from 0x80 up would be negative and come out as '?'.
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    out.push_back(c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c));
  }
  if (utf8.size() > kMost) out += "...";
  return out + "\"";
}

// One decimal as the monitor's "%d" prints it: an optional minus, no plus, no leading zeros, no
// "-0", within [low, high]. Consumes it from the front of `rest`.
bool TakeDecimal(std::u16string_view& rest, long low, long high, long& value) {
  std::size_t n = 0;
  std::string digits;
  if (n < rest.size() && rest[n] == u'-') digits.push_back(static_cast<char>(rest[n++]));
  const std::size_t first = n;
  // Six digits always fit a long, and one more than 65535 needs lets the range check refuse a
  // number that is too long.
  while (n < rest.size() && rest[n] >= u'0' && rest[n] <= u'9' && n - first < 6)
    digits.push_back(static_cast<char>(rest[n++]));
  if (n == first) return false;
  // `first` is 1 after a minus, so "0" passes while "-0" and "007" fail.
  if (rest[first] == u'0' && (n - first > 1 || first > 0)) return false;  // "007", "-0"
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value < low || value > high) return false;
  // Reached only on success: a refused number leaves `rest` as it was.
  rest.remove_prefix(n);
  return true;
}

bool TakeLiteral(std::u16string_view& rest, std::u16string_view literal) {
  if (!rest.starts_with(literal)) return false;
  rest.remove_prefix(literal.size());
  return true;
}

// "OK   " <temperature> "oC  " <humidity> "%  " <pressure> "ммРт.ст.", nothing before or after.
std::optional<Readings> ParseConnected(std::u16string_view text) {
  long temperature = 0, humidity = 0, pressure = 0;
  // Each step consumes its part, so the order is that of the text: "21oC  45%  " gives 21, then
  // 45. The final empty() refuses anything trailing, even a line end.
  if (TakeLiteral(text, kFileOkPrefix) && TakeDecimal(text, -32768, 32767, temperature) && TakeLiteral(text, u"oC  ") &&
      TakeDecimal(text, -32768, 32767, humidity) && TakeLiteral(text, u"%  ") &&
      TakeDecimal(text, 0, 65535, pressure) && TakeLiteral(text, kPressureUnit) && text.empty())
    return Readings{static_cast<int>(temperature), static_cast<int>(humidity), static_cast<unsigned>(pressure)};
  return std::nullopt;
}

}  // namespace

std::string_view StateName(StatusState state) {
  switch (state) {
    case StatusState::kConnected:
      return "connected";
    case StatusState::kSearch:
      return "search";
    case StatusState::kError:
      return "error";
    case StatusState::kStale:
      return "stale";
    case StatusState::kAbsent:
      return "absent";
    case StatusState::kInvalid:
      break;
  }
  return "invalid";
}

ParsedText ParseStatusBytes(std::string_view bytes) {
  // Starts as kInvalid, so the early returns need only a reason.
  ParsedText parsed;
  if (bytes.size() > kMaxStatusFileBytes) {
    parsed.problem = "more than " + std::to_string(kMaxStatusFileBytes) + " bytes: not a status file of the monitor's";
    return parsed;
  }
  const std::optional<std::u16string> units = DecodeUtf16Le(bytes, parsed.problem);
  if (!units) return parsed;
  parsed.text = Utf16ToUtf8(*units);  // every surrogate is paired by now
  // The monitor's file is empty from its start until its first status update, within a second.
  if (units->empty() || *units == kSearchText) {
    parsed.state = StatusState::kSearch;
  } else if (*units == kRs485ErrorText) {
    parsed.state = StatusState::kError;
  } else if ((parsed.readings = ParseConnected(*units))) {
    // The condition stored the parse result as well as testing it, so only this state carries
    // readings.
    parsed.state = StatusState::kConnected;
  } else {
    // Quotes the text before it is cleared.
    parsed.problem = "not a text of the monitor's: " + Quoted(parsed.text);
    parsed.text.clear();
  }
  return parsed;
}

StatusReading Judge(const ParsedText& parsed, double mtime, double now, double max_age) {
  if (parsed.state == StatusState::kInvalid) return Unreadable(StatusState::kInvalid, parsed.problem);
  StatusReading reading;
  reading.state = parsed.state;
  reading.readings = parsed.readings;
  reading.text = parsed.text;
  reading.mtime_seconds = mtime;
  reading.age_seconds = std::max(0.0, now - mtime);
  // An age equal to the maximum is still current. With a maximum of 10, an age of 12.7 is stale
  // and reported as 12 s. Search and error texts turn stale too.
  if (*reading.age_seconds > max_age) {
    reading.state = StatusState::kStale;
    reading.readings.reset();
    reading.problem = "not rewritten for " + std::to_string(static_cast<long long>(*reading.age_seconds)) +
                      " s: the monitor is gone or hung";
  }
  return reading;
}

StatusReading Unreadable(StatusState state, std::string problem) {
  StatusReading reading;
  reading.state = state;
  reading.problem = std::move(problem);
  return reading;
}

int ExitStatus(StatusState state) {
  switch (state) {
    case StatusState::kConnected:
      return kExitConnected;
    case StatusState::kSearch:
    case StatusState::kError:
      return kExitNoReadings;
    case StatusState::kStale:
    case StatusState::kAbsent:
      return kExitNoMonitor;
    case StatusState::kInvalid:
      break;
  }
  return kExitInvalid;
}
