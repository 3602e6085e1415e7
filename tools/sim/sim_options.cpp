/*
 * Turns the program's arguments into a SimOptions, going through them once from left to right. A
 * reader separates each option from its values; options about the simulator itself are tried
 * first, and the rest are rewritten as commands and run through the ordinary command parser, so
 * both spellings share the same checks. The list of adapters is settled last, because it depends
 * on options that may come in any order.
 */
#include "tools/sim/sim_options.h"

#include <cstdio>
#include <string_view>

#include "tools/sim/sim_words.h"

namespace {

// One option and the values that follow it, or the one joined to it ("--temp=-5").
class COptionReader {
 public:
  // Keeps a reference, so the argument vector must outlive the reader.
  explicit COptionReader(const std::vector<std::string>& args) : m_args(args) {}

  // The next option; false at the end.
  bool Next() {
    // m_at starts at the largest size_t, so the first increment wraps to 0. Later it rests on the
    // last value taken, and the increment moves to the next option.
    if (++m_at >= m_args.size()) return false;
    m_option = m_args[m_at];
    m_values.clear();
    m_joined = false;
    // Splits at the first "=" only: "--trace=a=b" has the value "a=b". The value is copied out
    // before resize cuts it off.
    if (auto eq = m_option.find('='); m_option.rfind("--", 0) == 0 && eq != std::string::npos) {
      m_values.push_back(m_option.substr(eq + 1));
      m_option.resize(eq);
      m_joined = true;
    }
    return true;
  }
  const std::string& Option() const { return m_option; }
  const std::vector<std::string>& Values() const { return m_values; }

  // Takes the option's `n` values; false with a message when they are not there.
  bool Take(std::size_t n, std::string& error) {
    // A joined value was stored by Next already, which suits options with exactly one value.
    // "--stall=1" and "--pane=3" are refused here, since those take 0 and 2.
    if (m_joined) {
      if (n == 1) return true;
      error = "option " + Quoted(m_option) + " takes " + std::to_string(n) + " values, not \"=\"";
      return false;
    }
    for (std::size_t k = 0; k < n; ++k) {
      if (m_at + 1 >= m_args.size()) {
        error = "option " + Quoted(m_option) + " needs " + std::to_string(n) + (n == 1 ? " value" : " values");
        return false;
      }
      // The next argument is taken whatever it looks like. That lets "--temp -5" work, and it also
      // makes "--trace --stall" name a file "--stall".
      m_values.push_back(m_args[++m_at]);
    }
    return true;
  }

 private:
  const std::vector<std::string>& m_args;
  std::size_t m_at = static_cast<std::size_t>(-1);
  std::string m_option;
  std::vector<std::string> m_values;
  bool m_joined = false;
};

// Options that set an adapter's state are commands in disguise: "--pane 3 -7" is "set pane 3 -7".
struct StateOption {
  std::string_view option;
  std::string_view command;
  // How many arguments Take consumes; it must match what ParseCommand expects after the command
  // words.
  std::size_t values;
};
constexpr StateOption kStateOptions[] = {
    {"--temp", "set temp", 1}, {"--hum", "set hum", 1},     {"--press", "set press", 1},
    {"--pane", "set pane", 2}, {"--error", "set error", 1}, {"--serial", "set serial", 4},
    {"--short", "short", 1},   {"--stall", "stall", 0},     {"--nopipe01", "nopipe01", 1},
};

bool ApplyStateOption(COptionReader& in, SimAdapterState& state, std::string& error) {
  const StateOption* so = nullptr;
  for (const auto& s : kStateOptions) {
    if (in.Option() == s.option) so = &s;
  }
  if (so == nullptr) {
    error = "unknown option " + Quoted(in.Option()) + " (see --help)";
    return false;
  }
  if (!in.Take(so->values, error)) return false;
  std::vector<std::string> words = SplitWords(so->command);
  // Values are appended unsplit, so one containing a blank stays a single word. "--pane 3 -7"
  // becomes set, pane, 3, -7.
  words.insert(words.end(), in.Values().begin(), in.Values().end());
  SimCommand c;
  if (!ParseCommand(words, c, error)) return false;
  ApplyToState(c, state);
  return true;
}

// The options about the simulator itself (help, where, which adapters, when); false with
// `handled` false for one that is not among them.
bool ApplyProgramOption(COptionReader& in, SimOptions& o, int& count, bool& handled, std::string& error) {
  const std::string& opt = in.Option();
  // Set up front so that a failing return below means "known option, bad value". ParseOptions
  // reads false with handled still true as an error, and false with handled false as "try the
  // state options".
  handled = true;
  if (opt == "-h" || opt == "--help") {
    if (!in.Take(0, error)) return false;
    o.bHelp = true;
    return true;
  }
  if (opt == "--no-plug") {
    if (!in.Take(0, error)) return false;
    o.bPlug = false;
    return true;
  }
  if (opt == "--root" || opt == "--trace") {
    if (!in.Take(1, error)) return false;
    if (in.Values()[0].empty()) {
      error = "option " + Quoted(opt) + " needs a non-empty path";
      return false;
    }
    (opt == "--root" ? o.root : o.trace) = in.Values()[0];
    return true;
  }
  if (opt == "--instance" || opt == "--foreign") {
    if (!in.Take(1, error)) return false;
    std::string name;
    if (!TakeName(in.Values(), 0, name, error)) return false;
    (opt == "--instance" ? o.instances : o.foreign).push_back(name);
    return true;
  }
  if (opt == "--count" || opt == "--delay") {
    if (!in.Take(1, error)) return false;
    long long v = 0;
    const bool isCount = opt == "--count";
    // The lower limit of 1 lets a count of 0 stand for "not given" in SettleInstances.
    if (!TakeNumber(in.Values(), 0, opt, isCount ? 1 : 0, isCount ? 99 : 3600000, v, error)) return false;
    (isCount ? count : o.nDelayMs) = static_cast<int>(v);
    return true;
  }
  handled = false;
  return false;
}

// The adapters to plug: those named, or `count` (at least one) of the default names; every name
// once, since one name is one directory.
bool SettleInstances(SimOptions& o, int count, std::string& error) {
  if (count > 0 && !o.instances.empty()) {
    error = "options \"--count\" and \"--instance\" exclude each other";
    return false;
  }
  if (o.instances.empty()) {
    // Foreign names do not count here: "--foreign X" alone still adds sim01.
    for (int n = 1; n <= (count > 0 ? count : 1); ++n) o.instances.push_back(DefaultInstance(n));
  }
  std::vector<std::string> all = o.instances;
  // Foreign names join the check because Find looks adapters up by instance name alone. "--count 3
  // --foreign sim02" is therefore refused.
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

}  // namespace

std::string DefaultInstance(int number) {
  char buf[16];
  // Two digits keep byte order equal to numeric order, sim02 before sim10, for counts up to 99.
  // Even the longest int fits the 16 bytes.
  std::snprintf(buf, sizeof buf, "sim%02d", number);
  return buf;
}

bool ParseOptions(const std::vector<std::string>& args, SimOptions& o, std::string& error) {
  o = SimOptions{};
  int count = 0;
  COptionReader in(args);
  while (in.Next()) {
    bool handled = false;
    if (ApplyProgramOption(in, o, count, handled, error)) continue;
    if (handled) return false;
    if (!ApplyStateOption(in, o.state, error)) return false;
  }
  // Runs after the loop because "--count" and "--instance" conflict in either order.
  return SettleInstances(o, count, error);
}
