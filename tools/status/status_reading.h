// What a reader of the monitor's status file makes of it: the file's bytes taken strictly as one
// of the texts the monitor writes, and the file's age judged against the longest pause between
// two rewrites of a running monitor. Nothing here touches the file system or a clock: the
// bytes and the times come in as values, so every case can be tried from a table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum class StatusState {
  kConnected,  // the adapter answers; the readings are those of the text
  kSearch,     // the monitor runs and looks for the adapter (also its empty file at start-up)
  kError,      // the adapter reports an RS485 fault
  kStale,      // a text of the monitor's, but not rewritten within the maximum age
  kAbsent,     // no file at the path
  kInvalid,    // something at the path that is not a status file of the monitor's
};

// The state's name as the outputs give it: "connected", "search", "error", "stale", "absent",
// "invalid".
std::string_view StateName(StatusState state);

// Whole degrees Celsius, whole percent, whole millimetres of mercury, as the monitor prints them.
struct Readings {
  int temperature = 0;
  int humidity = 0;
  unsigned pressure = 0;
  bool operator==(const Readings&) const = default;
};

// The most bytes a status file may hold: the longest text the monitor writes is 37 UTF-16 code
// units. A larger file is refused after reading no more than this.
inline constexpr std::size_t kMaxStatusFileBytes = 256;

// The file's bytes taken as the monitor's text: the state it names (connected, search, error, or
// invalid with the reason in `problem`), the readings of a connected text, and the text in UTF-8.
struct ParsedText {
  StatusState state = StatusState::kInvalid;
  std::optional<Readings> readings;
  std::string text;     // UTF-8; empty unless the bytes were valid UTF-16LE
  std::string problem;  // why the bytes are not a status text; empty otherwise
};
ParsedText ParseStatusBytes(std::string_view bytes);

// The whole judgement: state, readings only when connected and current, the text, the file's
// age when there was a file, and a message for stderr when the state is not a live one.
struct StatusReading {
  StatusState state = StatusState::kAbsent;
  std::optional<Readings> readings;
  std::optional<std::string> text;
  std::optional<double> age_seconds;
  std::optional<double> mtime_seconds;  // the file's modification time, seconds since the epoch
  std::string problem;
  // Same state, readings and text: what a watcher reports again only when it changes (the age
  // moves on every second and is left out).
  bool SameAs(const StatusReading& other) const {
    return state == other.state && readings == other.readings && text == other.text && problem == other.problem;
  }
};

// A parsed text in a file last modified at `mtime` (seconds since the epoch), seen at `now`: a
// valid text older than `max_age` seconds is stale and keeps its text but loses its readings,
// which are no longer current. A file from the future (a clock set back) counts as age 0.
StatusReading Judge(const ParsedText& parsed, double mtime, double now, double max_age);

// The reading for a path that holds no status file, with the reason.
StatusReading Unreadable(StatusState state, std::string problem);

// Exit status by state: 0 connected, 1 search or error, 2 stale or absent, 3 invalid.
inline constexpr int kExitConnected = 0;
inline constexpr int kExitNoReadings = 1;
inline constexpr int kExitNoMonitor = 2;
inline constexpr int kExitInvalid = 3;
inline constexpr int kExitSystem = 4;  // the file cannot be watched or the output not written
inline constexpr int kExitUsage = 64;  // as sysexits.h's EX_USAGE
int ExitStatus(StatusState state);
