// The simulated adapter's command lines and start-up options.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tools/sim/sim_command.h"
#include "tools/sim/sim_help.h"
#include "tools/sim/sim_options.h"

namespace {

using StateChange = std::function<void(SimAdapterState&)>;

// The check compares whole states, so a row fails both when the named field is wrong and when the
// command disturbs some other field.
struct CommandRow {
  const char* line;
  StateChange expected;  // applied to the default state
};

// Rows sit on the ends of the accepted ranges: -32768 and +32767 for signed readings, 65535 for
// pressure, 255 for a serial byte. The row with leading blanks, a tab and a trailing blank shows
// that SplitWords yields no empty words from them, and 0x8000 that hexadecimal is read as well as
// decimal.
TEST(SimCommand, StateCommandsChangeWhatTheyName) {
  // clang-format off
  const CommandRow rows[] = {
      {"set temp -5", [](SimAdapterState& s) { s.readings.nTemperature = -5; }},
      {"set temp -32768", [](SimAdapterState& s) { s.readings.nTemperature = -32768; }},
      {"  set\thum 40 ", [](SimAdapterState& s) { s.readings.nHumidity = 40; }},
      {"set press 65535", [](SimAdapterState& s) { s.readings.wPressure = 65535; }},
      {"set pane 3 -7", [](SimAdapterState& s) { s.readings.anPane[3] = -7; }},
      {"set pane 0 +32767", [](SimAdapterState& s) { s.readings.anPane[0] = 32767; }},
      {"set error 0x8000", [](SimAdapterState& s) { s.readings.wRs485Error = 0x8000; }},
      {"set serial 1 2 3 255", [](SimAdapterState& s) { s.readings.abySerial = {1, 2, 3, 255}; }},
      {"short 10", [](SimAdapterState& s) { s.nShortBytes = 10; }},
      {"short 63 once",
       [](SimAdapterState& s) {
         // 63 is the longest short count that is taken; 64 is refused in the bad-line table below.
         // The plain "short 10" row expects bShortOnce at its default, so only the word "once" may
         // set it.
         s.nShortBytes = 63;
         s.bShortOnce = true;
       }},
      {"split 63 once",
       [](SimAdapterState& s) {
         s.nSplitBytes = 63;
         s.bSplitOnce = true;
       }},
      {"extra 64", [](SimAdapterState& s) { s.nExtraBytes = 64; }},
      {"stall", [](SimAdapterState& s) { s.bStall = true; }},
      {"nopipe01 missing", [](SimAdapterState& s) { s.pipe01 = SimPipe01Fault::Missing; }},
      {"nopipe01 noreader", [](SimAdapterState& s) { s.pipe01 = SimPipe01Fault::NoReader; }},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    // ASSERT_TRUE returns from the function it stands in. Inside this lambda, called on the spot,
    // it gives up one row only and the loop goes on to the next.
    [&] {
      SimCommand c;
      std::string error;
      ASSERT_TRUE(ParseCommand(SplitWords(row.line), c, error)) << error;
      EXPECT_TRUE(c.target.empty());
      SimAdapterState actual;
      ApplyToState(c, actual);
      // Both sides start from a default state, so a changed default needs no edit in the rows
      // unless a row's value depends on it.
      SimAdapterState expected;
      row.expected(expected);
      EXPECT_EQ(actual, expected);
    }();
  }
}

// One state takes the commands in turn, so each fault is set on top of what the earlier ones left,
// and "resume" comes last. The error word is set by "set" and counts as a reading, which is why 7
// must survive while the faults and their "once" marks go back to the defaults.
TEST(SimCommand, ResumeEndsEveryFaultButKeepsTheReadings) {
  SimAdapterState s;
  for (const char* line :
       {"set error 7", "short 5 once", "split 3", "extra 2 once", "stall", "nopipe01 missing", "resume"}) {
    SimCommand c;
    std::string error;
    // No lambda here: a refused line ends the whole test, since the final state depends on every
    // command having been applied.
    ASSERT_TRUE(ParseCommand(SplitWords(line), c, error)) << line;
    ApplyToState(c, s);
  }
  SimAdapterState expected;
  expected.readings.wRs485Error = 7;
  EXPECT_EQ(s, expected);
}

// Target and name are separate: the target is the word after @ and picks the adapter for a state
// command, while the name is the argument of plug, unplug or foreign. Whichever the line does not
// give must come out empty.
TEST(SimCommand, AdapterAndNameCommands) {
  struct Row {
    const char* line;
    SimVerb verb;
    const char* target;
    const char* name;
  };
  // clang-format off
  const Row rows[] = {
      {"@sim02 set hum 1", SimVerb::Set, "sim02", ""}, {"@A_1 stall", SimVerb::Stall, "A_1", ""},
      {"plug", SimVerb::Plug, "", ""},                 {"plug B7", SimVerb::Plug, "", "B7"},
      {"unplug", SimVerb::Unplug, "", ""},             {"unplug sim01", SimVerb::Unplug, "", "sim01"},
      {"foreign X", SimVerb::Foreign, "", "X"},        {"list", SimVerb::List, "", ""},
      {"help", SimVerb::Help, "", ""},                 {"quit", SimVerb::Quit, "", ""},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    [&] {
      SimCommand c;
      std::string error;
      ASSERT_TRUE(ParseCommand(SplitWords(row.line), c, error)) << error;
      EXPECT_EQ(c.verb, row.verb);
      EXPECT_EQ(c.target, row.target);
      EXPECT_EQ(c.name, row.name);
    }();
  }
}

// Where the named text carries quotation marks they are part of the search, so "5" must appear
// quoted as a word and not merely as a digit somewhere in the message. Rows about a missing
// argument look for bare text instead.
struct ErrorRow {
  const char* input;
  const char* named;  // the message must quote or name this
};

// Many rows lie one step outside a range: 32768 and -32769, -1 and 65536 for pressure, 256 for a
// serial byte, 0 and 64 for short. Others have trailing junk, too few or too many words, or an @
// prefix on a command that takes none.
TEST(SimCommand, BadLinesAreRefusedNamingTheBadWord) {
  // clang-format off
  const ErrorRow rows[] = {
      {"set temp 32768", "\"32768\""},     {"set temp -32769", "\"-32769\""},
      {"set hum 1e3", "\"1e3\""},          {"set temp 12abc", "\"12abc\""},
      {"set temp --5", "\"--5\""},         {"set temp", "temp"},
      {"set press -1", "\"-1\""},          {"set press 65536", "\"65536\""},
      {"set error 0x10000", "\"0x10000\""}, {"set pane 5 1", "\"5\""},
      {"set pane 3", "pane"},              {"set serial 1 2 3 256", "\"256\""},
      {"set serial 1 2 3", "serial"},      {"set wind 3", "\"wind\""},
      {"set temp 1 2", "\"2\""},           {"short 0", "\"0\""},
      {"short 64", "\"64\""},              {"short 10 twice", "\"twice\""},
      {"nopipe01 maybe", "\"maybe\""},     {"nopipe01", "missing or noreader"},
      {"fly", "\"fly\""},                  {"plug bad-name", "\"bad-name\""},
      {"foreign", "foreign"},              {"@a-b set temp 1", "\"@a-b\""},
      {"@sim01 plug", "\"plug\""},         {"@sim01", "\"@sim01\""},
      {"list extra", "\"extra\""},         {"stall now", "\"now\""},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    SimCommand c;
    // Fresh for each row, so a message left from the row before cannot satisfy the search.
    std::string error;
    EXPECT_FALSE(ParseCommand(SplitWords(row.input), c, error));
    EXPECT_NE(error.find(row.named), std::string::npos) << error;
  }
}

struct OptionRow {
  std::vector<std::string> args;
  std::function<void(SimOptions&)> expected;  // applied to the options of an empty command line
};

// A value may follow its option as the next word or after an equals sign, and -5 or -7 after an
// option is its value, not another option.
TEST(SimOptions, OptionsSetTheStartingState) {
  // clang-format off
  const OptionRow rows[] = {
      {{}, [](SimOptions&) {}},
      {{"--temp", "-5", "--hum=80", "--press", "0x2f5", "--pane", "3", "-7", "--error", "1", "--serial", "1", "2",
        "3", "4"},
       [](SimOptions& o) {
         // The pressure is missing from this list because 0x2f5 is 757, which is already the
         // default; if that default changes, this row needs its own line for it.
         o.state.readings.nTemperature = -5;
         o.state.readings.nHumidity = 80;
         o.state.readings.anPane[3] = -7;
         o.state.readings.wRs485Error = 1;
         o.state.readings.abySerial = {1, 2, 3, 4};
       }},
      {{"--count", "3"}, [](SimOptions& o) { o.instances = {"sim01", "sim02", "sim03"}; }},
      {{"--instance", "B", "--instance", "A", "--foreign", "X"},
       [](SimOptions& o) {
         // Names stay in the order given, B before A, and replace the sim01 that stands when none
         // is named.
         o.instances = {"B", "A"};
         o.foreign = {"X"};
       }},
      {{"--no-plug", "--delay", "250", "--root", "/r", "--trace", "/t"},
       [](SimOptions& o) {
         o.bPlug = false;
         o.nDelayMs = 250;
         o.root = "/r";
         o.trace = "/t";
       }},
      {{"--stall", "--short", "10", "--nopipe01", "noreader"},
       [](SimOptions& o) {
         o.state.bStall = true;
         o.state.nShortBytes = 10;
         o.state.pipe01 = SimPipe01Fault::NoReader;
       }},
      {{"--help"}, [](SimOptions& o) { o.bHelp = true; }},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    [&] {
      SimOptions actual;
      std::string error;
      ASSERT_TRUE(ParseOptions(row.args, actual, error)) << error;
      SimOptions expected;
      // With no adapter options there is one adapter, sim01. It is set before the row's change so
      // that the --count and --instance rows can overwrite it.
      expected.instances = {"sim01"};
      row.expected(expected);
      // Compared member by member, so that a failure shows which option went wrong.
      EXPECT_EQ(actual.state, expected.state);
      EXPECT_EQ(actual.instances, expected.instances);
      EXPECT_EQ(actual.foreign, expected.foreign);
      EXPECT_EQ(actual.bPlug, expected.bPlug);
      EXPECT_EQ(actual.nDelayMs, expected.nDelayMs);
      EXPECT_EQ(actual.root, expected.root);
      EXPECT_EQ(actual.trace, expected.trace);
      EXPECT_EQ(actual.bHelp, expected.bHelp);
    }();
  }
}

// The message names the value when that is what is wrong, as in "70000", and the option when its
// values are missing, too few or not allowed, as in --serial with three numbers or --stall=1.
// Options that are fine alone can also clash: --count with --instance, or one name used for both
// an instance and a foreign adapter.
TEST(SimOptions, BadOptionsAreRefusedNamingTheBadWord) {
  struct Row {
    std::vector<std::string> args;
    const char* named;
  };
  // clang-format off
  const Row rows[] = {
      {{"--temp"}, "\"--temp\""},
      {{"--temp", "x"}, "\"x\""},
      {{"--pane", "7", "1"}, "\"7\""},
      {{"--serial", "1", "2", "3"}, "\"--serial\""},
      {{"--serial=1"}, "\"--serial\""},
      {{"--press=70000"}, "\"70000\""},
      {{"--bogus"}, "\"--bogus\""},
      {{"temp"}, "\"temp\""},
      {{"--count", "0"}, "\"0\""},
      {{"--count", "100"}, "\"100\""},
      {{"--delay", "-1"}, "\"-1\""},
      {{"--count", "2", "--instance", "A"}, "\"--count\""},
      {{"--instance", "a.b"}, "\"a.b\""},
      {{"--instance", "A", "--foreign", "A"}, "\"A\""},
      {{"--stall=1"}, "\"--stall\""},
      {{"--help=x"}, "\"--help\""},
      {{"--root", ""}, "\"--root\""},
      {{"--nopipe01", "sometimes"}, "\"sometimes\""},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    SimOptions o;
    std::string error;
    EXPECT_FALSE(ParseOptions(row.args, o, error));
    EXPECT_NE(error.find(row.named), std::string::npos) << error;
  }
}

// Input comes in reads of any size: lines are cut wherever they end, and a line longer than
// 4096 bytes is dropped with one report however it arrives.
TEST(SimLines, CutAtLineEndsAndOverlongLinesDropped) {
  struct Row {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> expected;  // "!" for an overlong line
  };
  // The limit counts the line without its newline: max is accepted with one after it, and over is
  // a single byte longer.
  const std::string max(CLineSplitter::kMaxLine, 'a');
  const std::string over(CLineSplitter::kMaxLine + 1, 'b');
  const Row rows[] = {
      {"two lines in one read", {"list\nquit\n"}, {"list", "quit"}},
      {"a line in pieces", {"se", "t temp", " 5\nli", "st"}, {"set temp 5", "list"}},
      {"empty lines", {"\n\nlist\n"}, {"", "", "list"}},
      {"the longest line", {max + "\n"}, {max}},
      {"one byte over, in one read", {over + "\nlist\n"}, {"!", "list"}},
      {"over by pieces", {max, "b", std::string(100000, 'c'), "\nlist"}, {"!", "list"}},
      {"over at the end of input", {over}, {"!"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new splitter for each row, because it carries an unfinished line from one Feed to the
    // next.
    CLineSplitter lines;
    std::vector<std::string> got;
    // The text is copied into a string during the callback, so the results do not depend on how
    // long the view stays valid.
    const auto onLine = [&](std::string_view line) { got.emplace_back(line); };
    // The mark goes into the same list as the lines, which checks when the report comes relative
    // to them as well as how often.
    const auto onOverlong = [&] { got.emplace_back("!"); };
    // For "se", "t temp", " 5\nli", "st" the third read completes "set temp 5" and leaves "li",
    // which the fourth turns into "list". In the row over by pieces, "b" is byte 4097; the 100000
    // bytes after it belong to the same dropped line and must not add a second mark.
    for (const auto& r : row.reads) lines.Feed(r, onLine, onOverlong);
    // Hands over a last line that has no newline, such as that "list". Input that ended in a
    // newline must gain nothing here, or the first row would show an extra empty line.
    lines.Finish(onLine, onOverlong);
    EXPECT_EQ(got, row.expected);
  }
}

}  // namespace
