#include "tools/sim/sim_command.h"

#include <charconv>
#include <cstdio>
#include <limits>

namespace {

constexpr std::string_view kHelp = R"(NAME
    nimbrel-sim - simulated Nimbrel USB weather-sensor adapter

SYNOPSIS
    nimbrel-sim [OPTION]...

DESCRIPTION
    Publishes one or more simulated adapters in the adapter driver's namespace
    (directories and FIFOs) and answers every 64-byte request read from an
    adapter's PIPE01 with one 64-byte report written to its PIPE00. While it
    runs it reads commands, one per line, from standard input. It unplugs
    every adapter and exits 0 on SIGINT, SIGTERM, end of input or "quit".

    Started without options it plugs one adapter, sim01, reporting +21 oC,
    45 %, 757 mm of mercury, panes 0, no RS485 error, serial 0.0.0 - 0.

    Namespace root: $XDG_RUNTIME_DIR/nimbrel when XDG_RUNTIME_DIR is an
    absolute path, otherwise /tmp/nimbrel-<uid>. Adapters appear in
    <root>/interfaces/{3c8f1d2e-5a47-4b9c-9e61-0d2f7b84a5c3}/ as directories
    usb#vid_1209&pid_7a3e#<instance>. The monitor enumerates them in byte
    order of these names, so the instance names set an adapter's index.
    The root, interfaces/ and the class directory must be directories of
    this user (not symbolic links) with no access for group or others; the
    simulator refuses to start otherwise and says which and why. A device
    directory left by a driver that was killed (nobody reads its PIPE01) is
    removed at start and when its name is plugged; a live one never is.

OPTIONS
    --root DIR          use DIR as the namespace root (missing parts are
                        created with mode 0700)
    --instance NAME     plug an adapter named NAME; repeat for several.
                        NAME: 1 to 64 letters, digits and _ (default: sim01)
    --count N           plug N adapters named sim01 ... simNN (1 to 99)
    --foreign NAME      also plug an interface of the adapter's class that is
                        not a Nimbrel: usb#vid_0000&pid_0000#NAME (it answers
                        like an adapter; a monitor must ignore it)
    --no-plug           start with nothing plugged; "plug" plugs the adapters
                        the options name
    --delay MS          plug only after MS milliseconds (0 to 3600000)
    --trace FILE        append one line per request read to FILE (a regular
                        file of this user's, not a symbolic link):
                        "<monotonic microseconds> <instance> <answer>", the
                        answer being "report", "short N", "split N",
                        "extra N", "stall" or "dropped" (PIPE00 full);
                        the clock is CLOCK_MONOTONIC
    --temp N            air temperature, oC (-32768 to 32767; default 21)
    --hum N             relative humidity, % (-32768 to 32767; default 45)
    --press N           pressure, mm of mercury (0 to 65535; default 757)
    --pane I N          number for status pane I (0 to 4), N -32768 to 32767
    --error W           RS485 error word (0 to 65535, e.g. 0x8000)
    --serial A B C D    serial bytes in the order shown, "s/n - A.B.C - D"
    --short N           answer every request with only N bytes (1 to 63)
    --stall             read requests but answer none
    --nopipe01 missing|noreader
                        plug adapters whose PIPE01 cannot be opened
    -h, --help          show this text and exit
    Numbers are decimal or 0x hexadecimal; a one-value option may also be
    written --temp=-5.

COMMANDS
    [@NAME] set temp N | hum N | press N | pane I N | error W | serial A B C D
        change a reading; the next report carries it
    [@NAME] short N [once]
        answer with only the first N bytes (1 to 63) of the report, until
        "resume", or for the next request only with "once"
    [@NAME] split N [once]
        answer with the first N bytes (1 to 63) of the report and write
        the rest just before the next answer, as a driver that lost the
        framing would; until "resume", or once
    [@NAME] extra N [once]
        write N surplus bytes (1 to 64) after each report, in the same
        write; until "resume", or once
    [@NAME] stall
        read requests but answer none, until "resume"
    [@NAME] nopipe01 missing|noreader
        make PIPE01 impossible to open: remove it (ENOENT), or keep it
        but hold no read end (a writer's non-blocking open gets ENXIO)
    [@NAME] resume
        end short, split, extra, stall and nopipe01: answer normally again
    help
        answer "ok" and write this list of commands to standard error
    plug [NAME]
        plug the adapter NAME (a new one if the name is unknown); without
        NAME, plug again every adapter that is unplugged
    unplug [NAME]
        unplug the adapter NAME; without NAME, every plugged adapter
    foreign NAME
        plug an interface of the class without the hardware id
    list
        answer "ok" and, in enumeration order, NAME:STATE:REQUESTS for every
        adapter, STATE being plugged or unplugged
    quit
        unplug everything and exit 0

    With "@NAME" a state command changes that adapter only; without it, it
    changes every adapter, plugged or not, and adapters plugged later.
    A line longer than 4096 bytes is discarded and answered "error".
    Every command line is answered by one line on standard output: "ok"
    (for list, followed by the adapters) once the command has taken effect,
    or "error" with the reason on standard error. Blank lines and lines
    starting with # are ignored and not answered.

EXAMPLES
    nimbrel-sim
    nimbrel-sim --temp -5 --hum 80 --serial 12 34 56 78
    nimbrel-sim --count 3 --trace /tmp/requests.txt
    nimbrel-sim --instance B --no-plug    then "plug B", "unplug B"
    printf 'set error 0x8000\n' | nimbrel-sim    (exits at end of input)

    Commands:
        set temp -5
        set pane 3 -7
        @sim02 set serial 1 2 3 4
        short 10 once
        stall
        resume
        nopipe01 noreader
        unplug
        plug sim01

EXIT STATUS
    0 after a clean stop, 1 when the namespace cannot be set up or is not
    this user's alone, or the trace file cannot be used, 2 for a bad option.
)";

// Whole numbers: an optional sign, then decimal digits or 0x and hexadecimal digits.
bool ParseNumber(std::string_view word, long long lo, long long hi, long long& out) {
  std::string_view s = word;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return false;
  unsigned long long magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  if (magnitude > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return false;
  const long long value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
  if (value < lo || value > hi) return false;
  out = value;
  return true;
}

// Built by appending: GCC 12 warns (-Wrestrict, wrongly) on a literal put in front of a
// temporary string in an optimised build.
std::string Quoted(std::string_view word) {
  std::string quoted;
  quoted.reserve(word.size() + 2);
  quoted += '"';
  quoted += word;
  quoted += '"';
  return quoted;
}

std::string RangeText(long long lo, long long hi) {
  return "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
}

// Parses words[at] into [lo, hi], naming the word and what it is for when it does not fit.
bool TakeNumber(const std::vector<std::string>& words, std::size_t at, std::string_view what, long long lo,
                long long hi, long long& out, std::string& error) {
  if (at >= words.size()) {
    error = std::string(what) + ": missing value, expected " + RangeText(lo, hi);
    return false;
  }
  if (!ParseNumber(words[at], lo, hi, out)) {
    error = "bad value " + Quoted(words[at]) + " for " + std::string(what) + ": expected " + RangeText(lo, hi);
    return false;
  }
  return true;
}

bool ExpectEnd(const std::vector<std::string>& words, std::size_t at, std::string& error) {
  if (at < words.size()) {
    error = "unexpected word " + Quoted(words[at]);
    return false;
  }
  return true;
}

bool TakeName(const std::vector<std::string>& words, std::size_t at, std::string& out, std::string& error) {
  if (!IsValidInstance(words[at])) {
    error = "bad instance name " + Quoted(words[at]) + ": expected 1 to 64 letters, digits and _";
    return false;
  }
  out = words[at];
  return true;
}

bool ParseSet(const std::vector<std::string>& w, std::size_t at, SimCommand& c, std::string& error) {
  if (at >= w.size()) {
    error = "set: missing field, expected temp, hum, press, pane, error or serial";
    return false;
  }
  const std::string& field = w[at];
  long long v = 0;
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
    if (!TakeNumber(w, next++, "pane number", 0, 4, v, error)) return false;
    c.nPane = static_cast<int>(v);
    if (!TakeNumber(w, next++, "pane", kMin, kMax, v, error)) return false;
    c.nValue = static_cast<std::int32_t>(v);
  } else if (field == "serial") {
    c.field = SimField::Serial;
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

void CLineSplitter::Feed(std::string_view bytes, const OnLine& onLine, const OnOverlong& onOverlong) {
  while (!bytes.empty()) {
    const std::size_t eol = bytes.find('\n');
    const std::string_view part = bytes.substr(0, eol);
    if (!m_overlong && m_line.size() + part.size() > kMaxLine) {
      m_overlong = true;
      m_line.clear();
    }
    if (!m_overlong) m_line.append(part);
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
  if (m_overlong || !m_line.empty()) Feed("\n", onLine, onOverlong);
}

std::vector<std::string> SplitWords(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) words.emplace_back(line.substr(start, i - start));
  }
  return words;
}

bool IsValidInstance(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char ch : name) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
    if (!ok) return false;
  }
  return true;
}

bool ParseCommand(const std::vector<std::string>& w, SimCommand& c, std::string& error) {
  c = SimCommand{};
  std::size_t at = 0;
  if (!w.empty() && w[0].size() > 1 && w[0][0] == '@') {
    if (!IsValidInstance(std::string_view(w[0]).substr(1))) {
      error = "bad adapter " + Quoted(w[0]) + ": expected @ and an instance name";
      return false;
    }
    c.target = w[0].substr(1);
    at = 1;
  }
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
    const long long hi = c.verb == SimVerb::Extra ? kSimRecordSize : kSimRecordSize - 1;
    if (!TakeNumber(w, at++, verb, 1, hi, v, error)) return false;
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
      s.nShortBytes = 0;
      s.bShortOnce = false;
      s.nSplitBytes = 0;
      s.bSplitOnce = false;
      s.nExtraBytes = 0;
      s.bExtraOnce = false;
      s.bStall = false;
      s.pipe01 = SimPipe01Fault::None;
      break;
    default:
      break;
  }
}

std::string DefaultInstance(int number) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "sim%02d", number);
  return buf;
}

std::string_view HelpText() { return kHelp; }

std::string_view CommandsHelpText() {
  const std::size_t start = kHelp.find("COMMANDS\n");
  const std::size_t end = kHelp.find("\nEXAMPLES\n");
  return kHelp.substr(start, end - start);
}

bool ParseOptions(const std::vector<std::string>& args, SimOptions& o, std::string& error) {
  o = SimOptions{};
  // Options that set an adapter's state are commands in disguise: "--pane 3 -7" is "set pane 3 -7".
  struct StateOption {
    std::string_view option;
    std::string_view command;
    std::size_t values;
  };
  static constexpr StateOption kStateOptions[] = {
      {"--temp", "set temp", 1}, {"--hum", "set hum", 1},     {"--press", "set press", 1},
      {"--pane", "set pane", 2}, {"--error", "set error", 1}, {"--serial", "set serial", 4},
      {"--short", "short", 1},   {"--stall", "stall", 0},     {"--nopipe01", "nopipe01", 1},
  };
  int count = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string opt = args[i];
    std::vector<std::string> values;
    // "--temp=-5": the value joined to the option.
    if (auto eq = opt.find('='); opt.rfind("--", 0) == 0 && eq != std::string::npos) {
      values.push_back(opt.substr(eq + 1));
      opt.resize(eq);
    }
    const bool joined = !values.empty();
    auto take = [&](std::size_t n) {
      if (joined) {
        if (n == 1) return true;
        error = "option " + Quoted(opt) + " takes " + std::to_string(n) + " values, not \"=\"";
        return false;
      }
      for (std::size_t k = 0; k < n; ++k) {
        if (i + 1 >= args.size()) {
          error = "option " + Quoted(opt) + " needs " + std::to_string(n) + (n == 1 ? " value" : " values");
          return false;
        }
        values.push_back(args[++i]);
      }
      return true;
    };
    if (opt == "-h" || opt == "--help") {
      if (joined) return take(0);
      o.bHelp = true;
      continue;
    }
    if (opt == "--no-plug") {
      if (!take(0)) return false;
      o.bPlug = false;
      continue;
    }
    if (opt == "--root" || opt == "--trace") {
      if (!take(1)) return false;
      if (values[0].empty()) {
        error = "option " + Quoted(opt) + " needs a non-empty path";
        return false;
      }
      (opt == "--root" ? o.root : o.trace) = values[0];
      continue;
    }
    if (opt == "--instance" || opt == "--foreign") {
      if (!take(1)) return false;
      std::string name;
      if (!TakeName(values, 0, name, error)) return false;
      (opt == "--instance" ? o.instances : o.foreign).push_back(name);
      continue;
    }
    if (opt == "--count" || opt == "--delay") {
      if (!take(1)) return false;
      long long v = 0;
      const long long hi = opt == "--count" ? 99 : 3600000;
      if (!TakeNumber(values, 0, opt, opt == "--count" ? 1 : 0, hi, v, error)) return false;
      (opt == "--count" ? count : o.nDelayMs) = static_cast<int>(v);
      continue;
    }
    const StateOption* so = nullptr;
    for (const auto& s : kStateOptions) {
      if (opt == s.option) so = &s;
    }
    if (so == nullptr) {
      error = "unknown option " + Quoted(opt) + " (see --help)";
      return false;
    }
    if (!take(so->values)) return false;
    std::vector<std::string> words = SplitWords(so->command);
    words.insert(words.end(), values.begin(), values.end());
    SimCommand c;
    if (!ParseCommand(words, c, error)) return false;
    ApplyToState(c, o.state);
  }
  if (count > 0 && !o.instances.empty()) {
    error = "options \"--count\" and \"--instance\" exclude each other";
    return false;
  }
  if (o.instances.empty()) {
    for (int n = 1; n <= (count > 0 ? count : 1); ++n) o.instances.push_back(DefaultInstance(n));
  }
  // One name, one directory: a repeated name would plug the same adapter twice.
  std::vector<std::string> all = o.instances;
  all.insert(all.end(), o.foreign.begin(), o.foreign.end());
  for (std::size_t a = 0; a < all.size(); ++a) {
    for (std::size_t b = a + 1; b < all.size(); ++b) {
      if (all[a] == all[b]) {
        error = "instance name " + Quoted(all[a]) + " given twice";
        return false;
      }
    }
  }
  return true;
}
