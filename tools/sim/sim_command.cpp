/*
 * Turns a line of text into a checked command and a command into a change of one adapter's state.
 * Bytes arrive in chunks at the line splitter, which hands whole lines to its callback; the caller
 * splits those into words and has them parsed into a SimCommand. Parsing touches no adapter, so a
 * rejected line changes nothing. The last step copies the parsed values into a SimAdapterState
 * with no range checks of its own, and therefore depends on the limits enforced while parsing.
 */
#include "tools/sim/sim_command.h"

#include <limits>

#include "tools/sim/sim_words.h"

namespace {

// Reads the field name at index at and the numbers behind it. For "set temp -5" at is 1, the
// number is taken from index 2, and next ends at 3, where ExpectEnd takes over. On failure c may
// be half filled, so callers use it only after true.
bool ParseSet(const std::vector<std::string>& w, std::size_t at, SimCommand& c, std::string& error) {
  if (at >= w.size()) {
    error = "set: missing field, expected temp, hum, press, pane, error or serial";
    return false;
  }
  const std::string& field = w[at];
  long long v = 0;
  // These limits mirror the casts in ApplyToState: 16-bit signed for temp, hum and pane, 16-bit
  // unsigned for press and error. The 32-bit nValue holds both ranges, -32768 to 65535.
  constexpr long long kMin = std::numeric_limits<std::int16_t>::min();
  constexpr long long kMax = std::numeric_limits<std::int16_t>::max();
  constexpr long long kWordMax = std::numeric_limits<std::uint16_t>::max();
  std::size_t next = at + 1;
  if (field == "temp" || field == "hum") {
    c.field = field == "temp" ? SimField::Temperature : SimField::Humidity;
    if (!TakeNumber(w, next++, field, kMin, kMax, v, error)) return false;
    c.nValue = static_cast<std::int32_t>(v);
  } else if (field == "press" || field == "error") {
    c.field = field == "press" ? SimField::Pressure : SimField::Error;
    if (!TakeNumber(w, next++, field, 0, kWordMax, v, error)) return false;
    c.nValue = static_cast<std::int32_t>(v);
  } else if (field == "pane") {
    c.field = SimField::Pane;
    // The bound 0 to 4 matters beyond the message: ApplyToState uses nPane as an array index
    // without checking it again.
    if (!TakeNumber(w, next++, "pane number", 0, 4, v, error)) return false;
    c.nPane = static_cast<int>(v);
    if (!TakeNumber(w, next++, "pane", kMin, kMax, v, error)) return false;
    c.nValue = static_cast<std::int32_t>(v);
  } else if (field == "serial") {
    c.field = SimField::Serial;
    // The array's size sets how many numbers are read: "set serial 1 2 3 4" takes indexes 2 to 5
    // and leaves next at 6.
    for (auto& b : c.abySerial) {
      if (!TakeNumber(w, next++, "serial byte", 0, 255, v, error)) return false;
      b = static_cast<std::uint8_t>(v);
    }
  } else {
    error = "set: unknown field " + Quoted(field) + ", expected temp, hum, press, pane, error or serial";
    return false;
  }
  return ExpectEnd(w, next, error);
}

}  // namespace

// A line may span several calls, so m_line and m_overlong carry its state between them. The view
// given to onLine points into m_line, which is cleared right after the callback, so a callback
// that needs the text later must copy it.
void CLineSplitter::Feed(std::string_view bytes, const OnLine& onLine, const OnOverlong& onOverlong) {
  while (!bytes.empty()) {
    const std::size_t eol = bytes.find('\n');
    const std::string_view part = bytes.substr(0, eol);
    // Exactly 4096 bytes still pass. If 4096 bytes come first and 904 more follow, the second call
    // drops what was kept, and the flag stays set until the line end, so onOverlong runs once.
    if (!m_overlong && m_line.size() + part.size() > kMaxLine) {
      m_overlong = true;
      m_line.clear();
    }
    if (!m_overlong) m_line.append(part);
    // No line end yet: the part is already stored or dropped, and the next call continues the same
    // line.
    if (eol == std::string_view::npos) return;
    if (m_overlong) {
      onOverlong();
    } else {
      onLine(m_line);
    }
    m_line.clear();
    m_overlong = false;
    bytes.remove_prefix(eol + 1);
  }
}

void CLineSplitter::Finish(const OnLine& onLine, const OnOverlong& onOverlong) {
  // A made-up line end flushes the rest through the normal path. The test keeps input that ended
  // properly from yielding an extra empty line.
  if (m_overlong || !m_line.empty()) Feed("\n", onLine, onOverlong);
}

std::vector<std::string> SplitWords(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    // Trailing blanks leave i equal to start, so no empty word is ever stored; Run relies on that
    // when it looks at words[0][0]. A carriage return separates too, so "stall\r" gives just
    // "stall".
    if (i > start) words.emplace_back(line.substr(start, i - start));
  }
  return words;
}

bool IsValidInstance(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char ch : name) {
    // Spelled-out ranges keep the answer independent of the locale, unlike isalnum. Slash and dot
    // are refused, which matters because the name becomes part of a directory name.
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
    if (!ok) return false;
  }
  return true;
}

bool ParseCommand(const std::vector<std::string>& w, SimCommand& c, std::string& error) {
  // Starting from defaults keeps a reused SimCommand from carrying over an old target, name or
  // "once".
  c = SimCommand{};
  std::size_t at = 0;
  // A lone "@" is not a target: it falls through and is reported as an unknown command.
  if (!w.empty() && w[0].size() > 1 && w[0][0] == '@') {
    if (!IsValidInstance(std::string_view(w[0]).substr(1))) {
      error = "bad adapter " + Quoted(w[0]) + ": expected @ and an instance name";
      return false;
    }
    c.target = w[0].substr(1);
    at = 1;
  }
  // Reached with no words at all, or with a target alone such as "@sim02", where at is 1 and so is
  // the size.
  if (at >= w.size()) {
    error = "missing command after " + Quoted(w.empty() ? "" : w[0]);
    return false;
  }
  const std::string& verb = w[at++];
  const bool targetable = verb == "set" || verb == "short" || verb == "split" || verb == "extra" || verb == "stall" ||
                          verb == "resume" || verb == "nopipe01";
  if (!c.target.empty() && !targetable) {
    error = Quoted(verb) + " takes no @adapter; name the adapter after it";
    return false;
  }
  long long v = 0;
  if (verb == "set") {
    c.verb = SimVerb::Set;
    return ParseSet(w, at, c, error);
  }
  if (verb == "short" || verb == "split" || verb == "extra") {
    c.verb = verb == "short" ? SimVerb::Short : verb == "split" ? SimVerb::Split : SimVerb::Extra;
    // A short or split answer must lack at least one byte of the record, hence 63 of 64; surplus
    // bytes may fill a whole record.
    const long long hi = c.verb == SimVerb::Extra ? kSimRecordSize : kSimRecordSize - 1;
    if (!TakeNumber(w, at++, verb, 1, hi, v, error)) return false;
    // One field carries the count for three verbs; ApplyToState picks the destination from the
    // verb.
    c.nShortBytes = static_cast<int>(v);
    if (at < w.size() && w[at] == "once") {
      c.bOnce = true;
      ++at;
    }
    return ExpectEnd(w, at, error);
  }
  if (verb == "nopipe01") {
    c.verb = SimVerb::NoPipe01;
    if (at >= w.size()) {
      error = "nopipe01: missing kind, expected missing or noreader";
      return false;
    }
    if (w[at] == "missing") {
      c.pipe01 = SimPipe01Fault::Missing;
    } else if (w[at] == "noreader") {
      c.pipe01 = SimPipe01Fault::NoReader;
    } else {
      error = "nopipe01: bad kind " + Quoted(w[at]) + ", expected missing or noreader";
      return false;
    }
    return ExpectEnd(w, at + 1, error);
  }
  if (verb == "plug" || verb == "unplug" || verb == "foreign") {
    c.verb = verb == "plug" ? SimVerb::Plug : verb == "unplug" ? SimVerb::Unplug : SimVerb::Foreign;
    // Without a name, plug and unplug leave c.name empty, which Execute takes as "all of them";
    // foreign has no such meaning and insists on one.
    if (at < w.size()) {
      if (!TakeName(w, at++, c.name, error)) return false;
    } else if (c.verb == SimVerb::Foreign) {
      error = "foreign: missing instance name";
      return false;
    }
    return ExpectEnd(w, at, error);
  }
  struct Bare {
    std::string_view word;
    SimVerb verb;
  };
  static constexpr Bare kBare[] = {{"stall", SimVerb::Stall},
                                   {"resume", SimVerb::Resume},
                                   {"list", SimVerb::List},
                                   {"help", SimVerb::Help},
                                   {"quit", SimVerb::Quit}};
  for (const auto& b : kBare) {
    if (verb == b.word) {
      c.verb = b.verb;
      return ExpectEnd(w, at, error);
    }
  }
  error = "unknown command " + Quoted(verb) + " (help lists the commands)";
  return false;
}

void ApplyToState(const SimCommand& c, SimAdapterState& s) {
  switch (c.verb) {
    case SimVerb::Set:
      switch (c.field) {
        case SimField::Temperature:
          // The narrowing loses nothing for a command that ParseSet accepted.
          s.readings.nTemperature = static_cast<std::int16_t>(c.nValue);
          break;
        case SimField::Humidity:
          s.readings.nHumidity = static_cast<std::int16_t>(c.nValue);
          break;
        case SimField::Pressure:
          s.readings.wPressure = static_cast<std::uint16_t>(c.nValue);
          break;
        case SimField::Error:
          s.readings.wRs485Error = static_cast<std::uint16_t>(c.nValue);
          break;
        case SimField::Pane:
          s.readings.anPane[static_cast<std::size_t>(c.nPane)] = static_cast<std::int16_t>(c.nValue);
          break;
        case SimField::Serial:
          s.readings.abySerial = c.abySerial;
          break;
      }
      break;
    case SimVerb::Short:
      s.nShortBytes = c.nShortBytes;
      s.bShortOnce = c.bOnce;
      break;
    case SimVerb::Split:
      s.nSplitBytes = c.nShortBytes;
      s.bSplitOnce = c.bOnce;
      break;
    case SimVerb::Extra:
      s.nExtraBytes = c.nShortBytes;
      s.bExtraOnce = c.bOnce;
      break;
    case SimVerb::Stall:
      s.bStall = true;
      break;
    case SimVerb::NoPipe01:
      s.pipe01 = c.pipe01;
      break;
    case SimVerb::Resume:
      // Resume resets the faults but leaves readings alone, so an earlier "set temp -5" still
      // holds afterwards. It is also the only command that clears bStall.
      s.nShortBytes = 0;
      s.bShortOnce = false;
      s.nSplitBytes = 0;
      s.bSplitOnce = false;
      s.nExtraBytes = 0;
      s.bExtraOnce = false;
      s.bStall = false;
      s.pipe01 = SimPipe01Fault::None;
      break;
    // The remaining verbs act on plugging, output or the loop, and leave the state as it is.
    default:
      break;
  }
}
