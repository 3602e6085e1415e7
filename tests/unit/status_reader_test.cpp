/*
 * Checks the status reader in the order its data flows: bytes go through ParseStatusBytes to a
 * ParsedText, Judge adds the file's age to make a StatusReading, and FormatReading and ExitStatus
 * turn that into output. The parsing, judging and formatting tests work in memory with times
 * passed in, so nothing there depends on the clock. The StatusFileReadTest cases use a temporary
 * directory to cover ReadStatusFile, ReadStatus, which also judges age, and the replacing of the
 * output file. A rule runs through them all: readings appear only for a connected text that is
 * fresh enough.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "presentation/status_text.h"
#include "statusfile/status_file.h"
#include "tests/support/temp_dir.h"
#include "tools/status/status_output.h"
#include "tools/status/status_reading.h"
#include "tools/status/status_source.h"

namespace {

// Bytes from hex, "4f 00 4b 00" -> "O\0K\0".
std::string Hex(std::string_view hex) {
  std::string bytes;
  // Spaces are skipped one at a time and digits taken in pairs: in "3c 04", i goes 0, 2, 3, 5 and
  // yields the bytes 3C and 04. The bound i + 1 keeps substr on a whole pair, so a single digit
  // left at the end is dropped.
  for (std::size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return bytes;
}

// ASCII text as UTF-16LE, for the parts of a case that need no Cyrillic.
std::string Ascii16(std::string_view text) {
  std::string bytes;
  // Appending an initializer list adds both chars by count, so the zero high byte is kept;
  // appended as a C string it would be lost. "OK" becomes 4F 00 4B 00.
  for (char c : text) bytes += {c, '\0'};
  return bytes;
}

// "ммРт.ст." as the monitor writes it: 3C 04 3C 04 20 04 42 04 2E 00 41 04 42 04 2E 00.
const std::string kUnit = Hex("3c 04 3c 04 20 04 42 04 2e 00 41 04 42 04 2e 00");
// The same eight characters in UTF-8, the encoding in which parsed text and outputs are compared.
// Each full stop also ends the hex escape before it, as it is no hex digit.
const std::string kUnitUtf8 = "\xd0\xbc\xd0\xbc\xd0\xa0\xd1\x82.\xd1\x81\xd1\x82.";

struct ParseCase {
  // Becomes the last part of the test's name, so it must be unique among the cases and hold only
  // letters, digits and underscores, as GoogleTest demands.
  const char* name;
  std::string bytes;
  StatusState state;
  std::optional<Readings> readings;
  std::string text;    // UTF-8, for a valid text
  std::string reason;  // for bytes that are none: what the problem must name
  // GoogleTest finds this by argument-dependent lookup and prints the case name in place of a dump
  // of the raw bytes.
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
};

// Bytes that are no text of the monitor's.
ParseCase Bad(const char* name, std::string bytes, std::string reason = "not a text of the monitor's") {
  // With no readings and an empty text here, the shared checks in the test also prove that refused
  // bytes yield neither.
  return {name, std::move(bytes), StatusState::kInvalid, std::nullopt, "", std::move(reason)};
}

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, TakesTheMonitorsTextsAndNothingElse) {
  const ParseCase& c = GetParam();
  const ParsedText parsed = ParseStatusBytes(c.bytes);
  // Compared by name, so that a failure prints words instead of enum numbers.
  EXPECT_EQ(StateName(parsed.state), StateName(c.state));
  EXPECT_EQ(parsed.readings, c.readings);
  if (c.state == StatusState::kInvalid) {
    // A substring search: the problem may say more than the reason, but must contain it.
    EXPECT_NE(parsed.problem.find(c.reason), std::string::npos) << parsed.problem;
    EXPECT_TRUE(parsed.text.empty());
  } else {
    EXPECT_EQ(parsed.text, c.text);
    EXPECT_TRUE(parsed.problem.empty()) << parsed.problem;
  }
}

const Readings kSunny{21, 45, 757};

// The near misses differ from a good text in one respect each, so a refusal points at one rule.
// The numeric limits are tested on both sides: -32768 and 32767 pass while 32768 fails, and 65535
// passes while 65536 fails. Byte counts stay even except in odd_byte_count, so that parity does
// not hide the rule meant: unit_cut_short drops a whole two-byte unit, and too_long adds two bytes
// to the limit. The search case spells "USB " in hex, which checks Ascii16 against literal bytes
// too.
INSTANTIATE_TEST_SUITE_P(
    Bytes, ParseTest,
    ::testing::Values(
        ParseCase{"connected", Ascii16("OK   21oC  45%  757") + kUnit, StatusState::kConnected, kSunny,
                  "OK   21oC  45%  757" + kUnitUtf8, ""},
        ParseCase{"extremes", Ascii16("OK   -32768oC  32767%  65535") + kUnit, StatusState::kConnected,
                  Readings{-32768, 32767, 65535}, "OK   -32768oC  32767%  65535" + kUnitUtf8, ""},
        ParseCase{"all_zero", Ascii16("OK   0oC  0%  0") + kUnit, StatusState::kConnected, Readings{0, 0, 0},
                  "OK   0oC  0%  0" + kUnitUtf8, ""},
        ParseCase{"search", Hex("55 00 53 00 42 00 20 00") + Ascii16("Nimbrel Search"), StatusState::kSearch,
                  std::nullopt, "USB Nimbrel Search", ""},
        ParseCase{"before_first_update", "", StatusState::kSearch, std::nullopt, "", ""},
        ParseCase{"rs485", Ascii16("Error RS485 Nimbrel"), StatusState::kError, std::nullopt, "Error RS485 Nimbrel",
                  ""},
        // Near misses of the connected text: none may give a reading.
        Bad("startup_unit", Ascii16("OK   21oC  45%  757") + Hex("3c 04 3c 04 2e 00 40 04 42 04 2e 00 41 04 42 04")),
        Bad("latin_P_for_Er", Ascii16("OK   21oC  45%  757") + Hex("3c 04 3c 04 50 00 42 04 2e 00 41 04 42 04 2e 00")),
        Bad("unit_cut_short", Ascii16("OK   21oC  45%  757") + kUnit.substr(0, 14)),
        Bad("two_spaces_after_OK", Ascii16("OK  21oC  45%  757") + kUnit),
        Bad("leading_zero", Ascii16("OK   021oC  45%  757") + kUnit),
        Bad("minus_zero", Ascii16("OK   -0oC  45%  757") + kUnit),
        Bad("plus_sign", Ascii16("OK   +21oC  45%  757") + kUnit),
        Bad("temperature_beyond_16_bits", Ascii16("OK   32768oC  45%  757") + kUnit),
        Bad("negative_pressure", Ascii16("OK   21oC  45%  -1") + kUnit),
        Bad("pressure_beyond_16_bits", Ascii16("OK   21oC  45%  65536") + kUnit),
        Bad("no_humidity", Ascii16("OK   21oC  %  757") + kUnit),
        Bad("line_end_after", Ascii16("OK   21oC  45%  757") + kUnit + Ascii16("\n")),
        Bad("byte_order_mark", Hex("ff fe") + Ascii16("USB Nimbrel Search")),
        Bad("nul_after_search", Ascii16("USB Nimbrel Search") + Hex("00 00")),
        Bad("utf8_instead", "USB Nimbrel Search"), Bad("utf16_big_endian", Hex("00 55 00 53 00 42")),
        Bad("odd_byte_count", Ascii16("USB Nimbrel Search") + "x", "odd number of bytes"),
        Bad("lone_high_surrogate", Ascii16("OK") + Hex("3d d8") + Ascii16("x"), "invalid UTF-16"),
        Bad("lone_low_surrogate", Hex("00 dc"), "invalid UTF-16"), Bad("someone_elses_text", Ascii16("hello")),
        Bad("too_long", std::string(kMaxStatusFileBytes + 2, 'A'), "more than 256 bytes")),
    [](const auto& info) { return std::string(info.param.name); });

// What the monitor's own status update and file writer produce reads back as the same report.
TEST(StatusReaderTest, ReadsBackWhatTheMonitorWrites) {
  // The sets include a zero, the lowest temperature and a negative humidity, where a sign or a
  // width lost on the way would show.
  for (const Readings& r : {Readings{-40, 100, 65535}, Readings{0, 0, 0}, Readings{-32768, -1, 1}, kSunny}) {
    SensorReport report;
    report.nTemperature = static_cast<std::int16_t>(r.temperature);
    report.nHumidity = static_cast<std::int16_t>(r.humidity);
    // Pressure is unsigned: 65535 would come back as -1 if it passed through a signed 16-bit
    // field.
    report.wPressure = static_cast<WORD>(r.pressure);
    std::vector<unsigned char> bytes;
    // The file's text is the prefix plus the readings text, so both are needed for the parser to
    // see a connected report.
    EncodeUtf16Le(CString(kFileOkPrefix) + ReadingsStatusText(report), bytes);
    // Built from iterators because each ASCII character has a zero high byte; a C string
    // constructor would stop after the "O".
    const ParsedText parsed = ParseStatusBytes(std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(parsed.state, StatusState::kConnected);
    EXPECT_EQ(parsed.readings, r);
  }
}

struct AgeCase {
  // Seconds from the file's modification time to the moment of judging; negative when the file is
  // dated in the future.
  double age;
  StatusState state;
};

TEST(StatusReaderTest, AFileNotRewrittenWithinTheMaximumAgeIsStaleAndGivesNoReadings) {
  const ParsedText connected = ParseStatusBytes(Ascii16("OK   21oC  45%  757") + kUnit);
  const ParsedText search = ParseStatusBytes(Ascii16("USB Nimbrel Search"));
  const double mtime = 1'000'000;
  // The limit itself still counts as fresh: 5 passes and 5.001 does not. An age of -30, as after a
  // clock set back, is not stale either.
  for (const AgeCase& c : {AgeCase{0, StatusState::kConnected}, AgeCase{5, StatusState::kConnected},
                           AgeCase{5.001, StatusState::kStale}, AgeCase{-30, StatusState::kConnected}}) {
    const StatusReading reading = Judge(connected, mtime, mtime + c.age, 5);
    EXPECT_EQ(reading.state, c.state) << c.age;
    EXPECT_EQ(reading.readings.has_value(), c.state == StatusState::kConnected) << c.age;
    // The age must be present, since it is dereferenced here, and a future date must not show as a
    // negative age.
    EXPECT_GE(*reading.age_seconds, 0) << c.age;
    // The text survives staleness while the readings do not, so a consumer must go by the state
    // and not by the text alone.
    EXPECT_EQ(reading.text, connected.text);
    EXPECT_EQ(reading.problem.empty(), c.state != StatusState::kStale);
  }
  // Staleness is not just for readings: a search text 60 seconds old says nothing about now.
  EXPECT_EQ(Judge(search, mtime, mtime + 60, 5).state, StatusState::kStale);
  // A single byte is no UTF-16 text, and a fresh file time does not make up for that.
  EXPECT_EQ(Judge(ParseStatusBytes("x"), mtime, mtime, 5).state, StatusState::kInvalid);
}

// 0 means readings, 1 a valid text without them, 2 a file too old or not there, and 3 content that
// is no status text.
TEST(StatusReaderTest, ExitStatusSaysTheKindOfState) {
  EXPECT_EQ(ExitStatus(StatusState::kConnected), 0);
  EXPECT_EQ(ExitStatus(StatusState::kSearch), 1);
  EXPECT_EQ(ExitStatus(StatusState::kError), 1);
  EXPECT_EQ(ExitStatus(StatusState::kStale), 2);
  EXPECT_EQ(ExitStatus(StatusState::kAbsent), 2);
  EXPECT_EQ(ExitStatus(StatusState::kInvalid), 3);
}

StatusReading Connected() { return Judge(ParseStatusBytes(Ascii16("OK   -5oC  45%  757") + kUnit), 100, 100.25, 5); }

TEST(StatusReaderTest, OutputsOfAConnectedReading) {
  const StatusReading r = Connected();
  EXPECT_EQ(FormatReading(r, OutputFormat::kText), "OK   -5oC  45%  757" + kUnitUtf8 + "\n");
  // The whole line is compared, which fixes the order of the keys, the raw UTF-8 in the text and a
  // null problem instead of a missing key.
  EXPECT_EQ(FormatReading(r, OutputFormat::kJson),
            "{\"state\":\"connected\",\"temperature_celsius\":-5,\"humidity_percent\":45,\"pressure_mmhg\":757,"
            "\"text\":\"OK   -5oC  45%  757" +
                kUnitUtf8 + "\",\"age_seconds\":0.250,\"problem\":null}\n");
  // The literal is split after \xb0 because the "C" that follows is a hex digit and would be taken
  // into the escape.
  EXPECT_EQ(FormatReading(r, OutputFormat::kWaybar),
            "{\"text\":\"-5\xc2\xb0"
            "C 45% 757 mmHg\",\"tooltip\":\"OK   -5oC  45%  757" +
                kUnitUtf8 + "\",\"class\":\"connected\",\"alt\":\"connected\"}\n");
  const std::string metrics = FormatReading(r, OutputFormat::kPrometheus);
  // Each expected piece ends in a newline, so a longer value such as 10 cannot match a 1. The
  // state series has a line for the current state with 1 and for another with 0.
  for (const char* line : {"# TYPE nimbrel_temperature_celsius gauge\nnimbrel_temperature_celsius -5\n",
                           "nimbrel_humidity_percent 45\n", "nimbrel_pressure_mmhg 757\n", "nimbrel_connected 1\n",
                           "nimbrel_state{state=\"connected\"} 1\n", "nimbrel_state{state=\"stale\"} 0\n",
                           "nimbrel_status_file_age_seconds 0.250\n", "nimbrel_status_file_mtime_seconds 100.000\n"})
    EXPECT_NE(metrics.find(line), std::string::npos) << line << " in\n" << metrics;
}

// A stale or unreadable file gives no reading in any form, and the plain text shows nothing
// that could pass for current.
TEST(StatusReaderTest, OutputsWithoutReadings) {
  // The age is 100 against a limit of 5, so a text that parses well still loses its readings.
  const StatusReading stale = Judge(ParseStatusBytes(Ascii16("OK   -5oC  45%  757") + kUnit), 100, 200, 5);
  const StatusReading invalid = Unreadable(StatusState::kInvalid, "a FIFO, \"not\" a status file");
  for (const StatusReading& r : {stale, invalid}) {
    EXPECT_EQ(FormatReading(r, OutputFormat::kText), "\n");
    const std::string json = FormatReading(r, OutputFormat::kJson);
    EXPECT_NE(json.find("\"temperature_celsius\":null,\"humidity_percent\":null,\"pressure_mmhg\":null"),
              std::string::npos)
        << json;
    const std::string metrics = FormatReading(r, OutputFormat::kPrometheus);
    // Searching for the bare name rules out the TYPE line as well as a sample; a 0 in its place
    // would read as a real temperature.
    EXPECT_EQ(metrics.find("nimbrel_temperature_celsius"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("nimbrel_connected 0\n"), std::string::npos) << metrics;
    const std::string state = std::string("nimbrel_state{state=\"") + std::string(StateName(r.state)) + "\"} 1\n";
    EXPECT_NE(metrics.find(state), std::string::npos) << metrics;
    EXPECT_NE(FormatReading(r, OutputFormat::kWaybar).find("\"class\":\"" + std::string(StateName(r.state))),
              std::string::npos);
  }
  // The quotes inside the problem must arrive escaped, or the JSON would end the string early.
  EXPECT_NE(FormatReading(invalid, OutputFormat::kJson).find("\"problem\":\"a FIFO, \\\"not\\\" a status file\""),
            std::string::npos);
}

TEST(StatusReaderTest, JsonStringsEscapeQuotesBackslashesAndControls) {
  EXPECT_EQ(JsonString("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u0001\"");
}

// Real files, FIFOs and devices at the path.
class StatusFileReadTest : public ::testing::Test {
 protected:
  std::string Put(const std::string& name, const std::string& bytes) {
    const std::string path = dir.Path() + "/" + name;
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before the path is returned. An existing file is truncated, which the rewrite test relies
    // on.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  TempDir dir{"nimbrel-status"};
};

TEST_F(StatusFileReadTest, BadThingsAtThePathAreRefusedWithoutBlocking) {
  // A FIFO with no writer: a plain blocking open for reading would hang the test here.
  const std::string fifo = dir.Path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    FileSnapshot::Kind kind;
    const char* says;
  };
  // The size in the message follows from the file made here: 1 << 20 is 1048576.
  for (const Case& c :
       {Case{fifo, FileSnapshot::kInvalid, "FIFO"}, Case{dir.Path(), FileSnapshot::kInvalid, "directory"},
        Case{"/dev/null", FileSnapshot::kInvalid, "character device"},
        Case{Put("big", std::string(1 << 20, 'A')), FileSnapshot::kInvalid, "1048576 bytes"},
        Case{dir.Path() + "/none", FileSnapshot::kAbsent, "no such file"}}) {
    const FileSnapshot snapshot = ReadStatusFile(c.path);
    EXPECT_EQ(snapshot.kind, c.kind) << c.path;
    EXPECT_NE(snapshot.problem.find(c.says), std::string::npos) << c.path << ": " << snapshot.problem;
    // Even the oversized regular file hands back no partial content.
    EXPECT_TRUE(snapshot.bytes.empty());
  }
}

TEST_F(StatusFileReadTest, ReadsTheFileAndItsModificationTime) {
  const std::string path = Put("nimbrel.txt", Ascii16("USB Nimbrel Search"));
  // The first entry is the access time, left alone; the second sets the modification time to half
  // a second past 1'700'000'000, which shows whether the nanoseconds are kept.
  const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 500'000'000}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const FileSnapshot snapshot = ReadStatusFile(path);
  EXPECT_EQ(snapshot.kind, FileSnapshot::kRead);
  EXPECT_EQ(snapshot.bytes, Ascii16("USB Nimbrel Search"));
  EXPECT_DOUBLE_EQ(snapshot.mtime, 1'700'000'000.5);
  // ReadStatus takes no time argument, so the file's date decides: the one set above is long past,
  // the one just written is within 5 seconds.
  EXPECT_EQ(ReadStatus(path, 5).state, StatusState::kStale);
  EXPECT_EQ(ReadStatus(Put("fresh.txt", Ascii16("USB Nimbrel Search")), 5).state, StatusState::kSearch);
}

// The emptied file of a rewrite of another length is read again after a pause rather than taken
// for the monitor's start-up.
TEST_F(StatusFileReadTest, ARewriteInProgressIsReadAgain) {
  const std::string path = Put("nimbrel.txt", "");
  int pauses = 0;
  // The callback runs between two reads in place of a real pause. The first read finds the file
  // empty, the callback fills it, and the second read gets the text, hence exactly one pause.
  FileSnapshot snapshot = ReadStatusFile(path, [&] {
    if (++pauses == 1) Put("nimbrel.txt", Ascii16("Error RS485 Nimbrel"));
  });
  EXPECT_EQ(snapshot.bytes, Ascii16("Error RS485 Nimbrel"));
  EXPECT_EQ(pauses, 1);
  // An empty file that stays empty is what the monitor leaves before its first update.
  pauses = 0;
  snapshot = ReadStatusFile(Put("empty.txt", ""), [&] { ++pauses; });
  EXPECT_EQ(snapshot.kind, FileSnapshot::kRead);
  EXPECT_TRUE(snapshot.bytes.empty());
  EXPECT_EQ(pauses, 4);  // five reads in all, then it is believed
  // A steady file is read once, without a pause.
  pauses = 0;
  snapshot = ReadStatusFile(Put("steady.txt", Ascii16("USB Nimbrel Search")), [&] { ++pauses; });
  EXPECT_EQ(pauses, 0);
}

// The output is replaced by rename: a link planted at its name is replaced, not followed, and
// nothing but the output is left in the directory.
TEST_F(StatusFileReadTest, OutputReplacesAPlantedLinkWithoutFollowingIt) {
  const std::string victim = Put("victim", "keep");
  const std::string out = dir.Path() + "/nimbrel.prom";
  ASSERT_EQ(symlink(victim.c_str(), out.c_str()), 0);
  CAtomicOutput output;
  std::string problem;
  ASSERT_TRUE(output.Open(out, problem)) << problem;
  // Two writes, because the first replaces the link and the second replaces the regular file the
  // first put there.
  ASSERT_TRUE(output.Write("nimbrel_connected 1\n", problem)) << problem;
  ASSERT_TRUE(output.Write("nimbrel_connected 0\n", problem)) << problem;
  std::ifstream in(out);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "nimbrel_connected 0\n");
  std::ifstream kept(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
  struct stat st {};
  // lstat looks at the name itself; stat would follow a surviving link and report the victim as a
  // regular file.
  ASSERT_EQ(lstat(out.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  output.Remove();
  EXPECT_NE(lstat(out.c_str(), &st), 0);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);  // the victim alone
}

TEST_F(StatusFileReadTest, OutputRefusesADirectoryOthersMayWriteTo) {
  CAtomicOutput output;
  std::string problem;
  // Set with chmod because the umask would trim a mode given at creation.
  ASSERT_EQ(chmod(dir.Path().c_str(), 0777), 0);
  EXPECT_FALSE(output.Open(dir.Path() + "/nimbrel.prom", problem));
  EXPECT_NE(problem.find("writable by others"), std::string::npos) << problem;
  ASSERT_EQ(chmod(dir.Path().c_str(), 01777), 0);  // as /tmp: others may not replace our file
  // The same object opens after a refusal, so a failed Open must leave it usable.
  EXPECT_TRUE(output.Open(dir.Path() + "/nimbrel.prom", problem)) << problem;
  // A missing directory is an error; Open does not create it.
  EXPECT_FALSE(output.Open(dir.Path() + "/none/nimbrel.prom", problem));
}

}  // namespace
