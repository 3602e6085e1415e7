// The simulated adapter's small language: command lines on standard input (the start-up
// options, in sim_options.h, are the same commands spelled as options).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/sim/sim_report.h"

// How an adapter keeps the monitor from opening its request pipe.
enum class SimPipe01Fault {
  None,
  Missing,   // PIPE01 is not in the device directory: the open fails with ENOENT
  NoReader,  // PIPE01 is there but nobody reads it: a non-blocking open for writing fails with ENXIO
};

// Everything a command can change about one adapter besides plugging it.
struct SimAdapterState {
  SimReadings readings;
  int nShortBytes = 0;      // 1..63: answer with only that many bytes; 0: full reports
  bool bShortOnce = false;  // the short answer is for the next request only
  int nSplitBytes = 0;      // 1..63: answer with that many bytes, the rest just before the next answer
  bool bSplitOnce = false;
  int nExtraBytes = 0;  // 1..64: that many surplus bytes follow the report in its write
  bool bExtraOnce = false;
  bool bStall = false;  // requests are read and never answered
  SimPipe01Fault pipe01 = SimPipe01Fault::None;

  bool operator==(const SimAdapterState&) const = default;
};

enum class SimVerb { Set, Short, Split, Extra, Stall, Resume, NoPipe01, Plug, Unplug, Foreign, List, Help, Quit };
enum class SimField { Temperature, Humidity, Pressure, Pane, Error, Serial };

struct SimCommand {
  SimVerb verb = SimVerb::List;
  // "@NAME" in front of a state command: only that adapter. Without it the command applies to
  // every adapter, plugged or not, and to adapters plugged later.
  std::string target;
  SimField field = SimField::Temperature;        // set
  int nPane = 0;                                 // set pane
  std::int32_t nValue = 0;                       // set temp/hum/press/pane/error
  std::array<std::uint8_t, 4> abySerial{};       // set serial, display order
  int nShortBytes = 0;                           // short, split, extra: the byte count
  bool bOnce = false;                            // short/split/extra ... once
  SimPipe01Fault pipe01 = SimPipe01Fault::None;  // nopipe01
  std::string name;                              // plug/unplug/foreign: the instance; empty: all
};

// Cuts the bytes of standard input into command lines. A line longer than kMaxLine bytes is
// no command: it is dropped as it streams by (what is kept never exceeds kMaxLine), and
// reported once. The work per byte is constant, however long the line.
class CLineSplitter {
 public:
  static constexpr std::size_t kMaxLine = 4096;
  using OnLine = std::function<void(std::string_view line)>;
  using OnOverlong = std::function<void()>;

  void Feed(std::string_view bytes, const OnLine& onLine, const OnOverlong& onOverlong);
  // End of input: a last line without its line end still counts.
  void Finish(const OnLine& onLine, const OnOverlong& onOverlong);

 private:
  std::string m_line;
  bool m_overlong = false;  // the current line has passed kMaxLine and is being dropped
};

// Splits on blanks and tabs; an empty result is a blank line.
std::vector<std::string> SplitWords(std::string_view line);

// An instance name: 1 to 64 ASCII letters, digits and '_'.
bool IsValidInstance(std::string_view name);

// False with a one-line message naming the offending word.
bool ParseCommand(const std::vector<std::string>& words, SimCommand& out, std::string& error);

// The state part of set/short/stall/resume/nopipe01 (what needs no files).
void ApplyToState(const SimCommand& cmd, SimAdapterState& state);
