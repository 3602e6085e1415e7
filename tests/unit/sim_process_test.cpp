// The built nimbrel-sim against a reader that opens its pipes the way the monitor does.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/sim/sim_process.h"

namespace {

using nimbrel_sim::SimProcess;
using Bytes = std::vector<std::uint8_t>;

// Opens without ever blocking in the open, then clears O_NONBLOCK for the transfers. The result
// is the descriptor or -errno.
int OpenLikeMonitor(const std::string& path, int access) {
  int fd = open(path.c_str(), access | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -errno;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// One read, as the monitor's transfer does; empty on end of file or when nothing came in 5 s.
Bytes ReadOnce(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 5000) != 1) return {};
  Bytes buf(128);
  ssize_t n = read(fd, buf.data(), buf.size());
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buf;
}

bool Waiting(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The monitor's ends of one adapter's pipes.
class MonitorPipes {
 public:
  explicit MonitorPipes(const std::string& device)
      : m_reports(OpenLikeMonitor(device + "/PIPE00", O_RDONLY)),
        m_requests(OpenLikeMonitor(device + "/PIPE01", O_WRONLY)) {}
  ~MonitorPipes() {
    if (m_reports >= 0) close(m_reports);
    if (m_requests >= 0) close(m_requests);
  }
  bool Open() const { return m_reports >= 0 && m_requests >= 0; }
  int Reports() const { return m_reports; }

  // Writes a request of 64 zero bytes in the given pieces; the result is the last write's
  // result, -errno on failure.
  ssize_t Request(std::vector<std::size_t> pieces = {64}) {
    const Bytes zeros(64, 0);
    ssize_t n = 0;
    std::size_t at = 0;
    for (std::size_t piece : pieces) {
      n = write(m_requests, zeros.data() + at, piece);
      if (n < 0) return -errno;
      at += piece;
    }
    return n;
  }
  Bytes Exchange(std::vector<std::size_t> pieces = {64}) {
    Request(std::move(pieces));
    return ReadOnce(m_reports);
  }

 private:
  int m_reports;
  int m_requests;
};

class SimProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
};

TEST_F(SimProcessTest, AnswersEachRequestWithTheReportOfTheMoment) {
  SimProcess sim({"--temp", "-5", "--serial", "1", "2", "3", "4", "--pane", "0", "3"});
  ASSERT_TRUE(sim.Started());
  ASSERT_EQ(sim.Command("@sim01 set pane 4 -2"), "ok");
  MonitorPipes pipes(sim.DevicePath());
  ASSERT_TRUE(pipes.Open());

  // A request that arrives in pieces is still one request.
  const Bytes first = pipes.Exchange({10, 30, 24});
  ASSERT_EQ(first.size(), 64u);
  const Bytes expectedHead = {0, 0, 0,    0,    0, 3, 0x02, 0xf5, 0, 45, 0xff, 0xfb,
                              0, 0, 0xff, 0xfe, 0, 0, 0,    0,    2, 1,  4,    3};
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 24), expectedHead);
  EXPECT_EQ(Bytes(first.begin() + 24, first.end()), Bytes(40, 0));

  ASSERT_EQ(sim.Command("set error 0x8000"), "ok");
  ASSERT_EQ(sim.Command("set hum 80"), "ok");
  const Bytes second = pipes.Exchange();
  ASSERT_EQ(second.size(), 64u);
  EXPECT_EQ(second[8], 0);
  EXPECT_EQ(second[9], 80);
  EXPECT_EQ(second[16], 0x80);
  EXPECT_EQ(second[17], 0);
  EXPECT_EQ(sim.Requests(), 2);
}

TEST_F(SimProcessTest, TraceHasALinePerRequestWithRisingTimes) {
  SimProcess sim({"--trace", "{dir}/trace.txt"});
  ASSERT_TRUE(sim.Started());
  {
    MonitorPipes pipes(sim.DevicePath());
    ASSERT_EQ(pipes.Exchange().size(), 64u);
    ASSERT_EQ(sim.Command("short 10 once"), "ok");
    ASSERT_EQ(pipes.Exchange().size(), 10u);
  }
  ASSERT_EQ(sim.Stop(), 0);
  // A later run appends to the same trace, after what is there.
  const std::string trace = sim.RuntimeDir() + "/trace.txt";
  SimProcess again({"--root", sim.Root(), "--trace", trace});
  ASSERT_TRUE(again.Started());
  {
    MonitorPipes pipes(sim.DevicePath());  // the namespace both share
    ASSERT_EQ(pipes.Exchange().size(), 64u);
  }
  ASSERT_EQ(again.Stop(), 0);
  std::ifstream in(trace);
  long long t1 = 0, t2 = 0, t3 = 0;
  std::string name1, answer1, name2, answer2, n2, name3, answer3, rest;
  in >> t1 >> name1 >> answer1 >> t2 >> name2 >> answer2 >> n2 >> t3 >> name3 >> answer3;
  EXPECT_EQ(name1 + " " + answer1, "sim01 report");
  EXPECT_EQ(name2 + " " + answer2 + " " + n2, "sim01 short 10");
  EXPECT_EQ(name3 + " " + answer3, "sim01 report");
  EXPECT_FALSE(in >> rest) << "one line per request";
  EXPECT_GT(t1, 0);
  EXPECT_GE(t2, t1);
  EXPECT_GE(t3, t2);
}

TEST_F(SimProcessTest, ShortAndStalledAnswers) {
  SimProcess sim;
  ASSERT_TRUE(sim.Started());
  MonitorPipes pipes(sim.DevicePath());
  ASSERT_TRUE(pipes.Open());

  ASSERT_EQ(sim.Command("short 10 once"), "ok");
  EXPECT_EQ(pipes.Exchange().size(), 10u);
  EXPECT_EQ(pipes.Exchange().size(), 64u);  // "once": the next is whole again

  ASSERT_EQ(sim.Command("short 1"), "ok");
  EXPECT_EQ(pipes.Exchange().size(), 1u);
  EXPECT_EQ(pipes.Exchange().size(), 1u);  // until resume

  ASSERT_EQ(sim.Command("stall"), "ok");
  ASSERT_EQ(pipes.Request(), 64);
  ASSERT_TRUE(sim.WaitForRequests(5));  // read, and answered with nothing
  EXPECT_FALSE(Waiting(pipes.Reports()));

  ASSERT_EQ(sim.Command("resume"), "ok");
  EXPECT_EQ(pipes.Exchange().size(), 64u);
}

TEST_F(SimProcessTest, UnplugEndsTheOpenPipesAndPlugBringsTheAdapterBack) {
  SimProcess sim;
  ASSERT_TRUE(sim.Started());
  MonitorPipes pipes(sim.DevicePath());
  ASSERT_TRUE(pipes.Open());
  ASSERT_EQ(sim.Command("stall"), "ok");
  ASSERT_EQ(pipes.Request(), 64);
  ASSERT_TRUE(sim.WaitForRequests(1));

  // In the middle of an exchange: the request was taken, the report never comes.
  ASSERT_EQ(sim.Command("unplug"), "ok");
  EXPECT_EQ(pipes.Request(), -EPIPE);
  pollfd p{pipes.Reports(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  char byte = 0;
  EXPECT_EQ(read(pipes.Reports(), &byte, 1), 0);  // end of file
  EXPECT_EQ(Entries(sim.ClassDir()), std::vector<std::string>{});

  ASSERT_EQ(sim.Command("resume"), "ok");
  ASSERT_EQ(sim.Command("plug sim01"), "ok");
  MonitorPipes again(sim.DevicePath());
  ASSERT_TRUE(again.Open());
  EXPECT_EQ(again.Exchange().size(), 64u);
  struct stat st {};
  ASSERT_EQ(stat((sim.DevicePath() + "/PIPE00").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SimProcessTest, Pipe01ThatCannotBeOpened) {
  struct Row {
    const char* command;
    int error;
  };
  for (const Row& row : {Row{"nopipe01 missing", ENOENT}, Row{"nopipe01 noreader", ENXIO}}) {
    SCOPED_TRACE(row.command);
    SimProcess sim;
    ASSERT_TRUE(sim.Started());
    ASSERT_EQ(sim.Command(row.command), "ok");
    EXPECT_EQ(OpenLikeMonitor(sim.DevicePath() + "/PIPE01", O_WRONLY), -row.error);
    ASSERT_EQ(sim.Command("resume"), "ok");
    MonitorPipes pipes(sim.DevicePath());
    ASSERT_TRUE(pipes.Open());
    EXPECT_EQ(pipes.Exchange().size(), 64u);
  }
  // From the start, on an adapter plugged later: never seen with a working PIPE01.
  SimProcess sim({"--nopipe01", "noreader", "--no-plug"});
  ASSERT_EQ(sim.Command("plug B"), "ok");
  EXPECT_EQ(OpenLikeMonitor(sim.DevicePath("B") + "/PIPE01", O_WRONLY), -ENXIO);
}

TEST_F(SimProcessTest, AdaptersInEnumerationOrderAndNothingLeftAfterStop) {
  for (int how : {SIGTERM, SIGINT, 0}) {
    SCOPED_TRACE(how);
    SimProcess sim({"--count", "3", "--foreign", "Z"});
    ASSERT_TRUE(sim.Started());
    ASSERT_EQ(sim.Command("list"), "ok Z:plugged:0 sim01:plugged:0 sim02:plugged:0 sim03:plugged:0");
    const std::vector<std::string> expected = {"usb#vid_0000&pid_0000#Z", "usb#vid_1209&pid_7a3e#sim01",
                                               "usb#vid_1209&pid_7a3e#sim02", "usb#vid_1209&pid_7a3e#sim03"};
    EXPECT_EQ(Entries(sim.ClassDir()), expected);
    MonitorPipes pipes(sim.DevicePath("sim02"));  // held open across the stop
    ASSERT_TRUE(pipes.Open());
    EXPECT_EQ(sim.Stop(how), 0);
    EXPECT_EQ(Entries(sim.ClassDir()), std::vector<std::string>{});
  }
}

TEST_F(SimProcessTest, CommandErrorsKeepItRunningAndBadOptionsExitWithTwo) {
  SimProcess sim;
  ASSERT_TRUE(sim.Started());
  EXPECT_EQ(sim.Command("set temp 99999"), "error");
  EXPECT_EQ(sim.Command("unplug nosuch"), "error");
  EXPECT_EQ(sim.Command("plug sim01"), "error");  // plugged already
  MonitorPipes pipes(sim.DevicePath());
  EXPECT_EQ(pipes.Exchange().size(), 64u);
  EXPECT_EQ(sim.Command("quit"), "ok");
  EXPECT_EQ(sim.Stop(0), 0);

  SimProcess bad({"--press", "-3"});
  EXPECT_FALSE(bad.Started());
  EXPECT_EQ(bad.Stop(), 2);
}

// Runs the sim to its end with `args` and `input` (plain words and line ends) as its standard
// input; the result is its exit code, and `output` gets all it wrote.
int RunSimOnce(const std::string& args, std::string& output, const std::string& input = "") {
  const std::string feed = input.empty() ? "</dev/null" : "<<'EOF'\n" + input + "EOF\n";
  const std::string command = std::string(NIMBREL_SIM_PATH) + " " + args + " 2>&1 " + feed;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[512];
  output.clear();
  while (std::fgets(buf, sizeof buf, p) != nullptr) output += buf;
  const int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SimProcessTest, HelpIsACommandAsWellAsAnOption) {
  std::string output;
  {
    const TempDir tmp{"nimbrel-ns"};
    ASSERT_TRUE(tmp.Made());
    EXPECT_EQ(
        RunSimOnce("--no-plug --root " + tmp.Path() + "/nimbrel", output, "help\n# a note, not answered\n\nquit\n"), 0);
  }
  EXPECT_EQ(output.find("unknown command"), std::string::npos) << output;
  int answers = 0;
  for (std::size_t at = output.find("ok\n"); at != std::string::npos; at = output.find("ok\n", at + 1)) ++answers;
  EXPECT_EQ(answers, 2) << "help and quit each answered with one line: " << output;
  EXPECT_NE(output.find("COMMANDS"), std::string::npos) << output;
  EXPECT_NE(output.find("unplug [NAME]"), std::string::npos) << output;

  EXPECT_EQ(RunSimOnce("--help", output), 0);
  EXPECT_NE(output.find("OPTIONS"), std::string::npos);
}

// A driver publishes only into a namespace that is the user's alone, and names the path and
// what is wrong with it when it is not. CI runs as root: "another user" is a uid nobody has.
TEST_F(SimProcessTest, RefusesANamespaceThatIsNotThisUsersAlone) {
  constexpr uid_t kStranger = 54321;
  struct Row {
    const char* name;
    const char* level;  // below the root: "", "/interfaces", "/interfaces/{class}"
    std::function<void(const std::string& path)> change;
    const char* reason;
  };
  const std::string cls = "/interfaces/{3c8f1d2e-5a47-4b9c-9e61-0d2f7b84a5c3}";
  const Row rows[] = {
      {"root of another user", "", [](const std::string& p) { ASSERT_EQ(chown(p.c_str(), kStranger, 0), 0); },
       "belongs to user 54321"},
      {"root mode 0777", "", [](const std::string& p) { chmod(p.c_str(), 0777); }, "has mode 0777"},
      {"interfaces/ mode 0750", "/interfaces", [](const std::string& p) { chmod(p.c_str(), 0750); }, "has mode 0750"},
      {"interfaces/ a symbolic link to an empty directory", "/interfaces",
       [](const std::string& p) {
         std::filesystem::remove_all(p);
         std::filesystem::create_directory(p + ".elsewhere");
         std::filesystem::create_directory_symlink(p + ".elsewhere", p);
       },
       "is a symbolic link"},
      {"class directory of another user", cls.c_str(),
       [](const std::string& p) { ASSERT_EQ(chown(p.c_str(), kStranger, 0), 0); }, "belongs to user 54321"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    [&] {
      const TempDir tmp{"nimbrel-ns"};
      ASSERT_TRUE(tmp.Made());
      const std::string root = tmp.Path() + "/nimbrel";
      std::string output;
      ASSERT_EQ(RunSimOnce("--root " + root, output), 0) << output;  // made as it should be
      row.change(root + row.level);
      EXPECT_EQ(RunSimOnce("--root " + root, output), 1);
      EXPECT_NE(output.find(root + row.level + " " + row.reason), std::string::npos) << output;
      EXPECT_EQ(Entries(root + cls), std::vector<std::string>{}) << "nothing was published";
      EXPECT_EQ(Entries(root + "/interfaces.elsewhere"), std::vector<std::string>{}) << "nothing made through the link";
    }();
  }
}

// A driver killed without unplugging leaves its device directory; the next driver clears it
// away (at start, and when it plugs that name), but never one whose driver is alive.
TEST_F(SimProcessTest, LeftoversOfAKilledDriverGoButALiveInterfaceStays) {
  SimProcess first({"--count", "2"});
  ASSERT_TRUE(first.Started());
  EXPECT_EQ(first.Stop(SIGKILL), 128 + SIGKILL);
  EXPECT_EQ(Entries(first.ClassDir()).size(), 2u) << "left behind";

  SimProcess second({"--root", first.Root(), "--no-plug"});
  ASSERT_TRUE(second.Started());
  EXPECT_EQ(Entries(first.ClassDir()), std::vector<std::string>{}) << "cleared at start";
  // What a killed run left while building under this pid (pids come round again) gives way.
  const std::string ours = first.ClassDir() + "/.plug." + std::to_string(second.Pid()) + ".sim01";
  ASSERT_EQ(mkdir(ours.c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((ours + "/PIPE00").c_str(), 0600), 0);
  ASSERT_EQ(second.Command("plug sim01"), "ok");
  EXPECT_EQ(second.Stop(SIGKILL), 128 + SIGKILL);

  SimProcess third({"--root", first.Root(), "--no-plug"});
  ASSERT_TRUE(third.Started());
  ASSERT_EQ(third.Command("plug sim01"), "ok") << "a leftover under the name plugged";
  SimProcess fourth({"--root", first.Root()});
  ASSERT_TRUE(fourth.Started());
  EXPECT_EQ(fourth.Command("plug sim01"), "error") << "the third's interface is alive";
  MonitorPipes pipes(first.DevicePath());  // the namespace all four share
  ASSERT_TRUE(pipes.Open());
  EXPECT_EQ(pipes.Exchange().size(), 64u);
  EXPECT_EQ(third.Requests(), 1);

  // Only a PIPE01 that nobody reads (ENXIO) marks a dead driver: a live adapter whose PIPE01 is
  // missing, and a hidden directory another driver is still building (its FIFOs made, not yet
  // opened), are nobody's leftovers.
  ASSERT_EQ(third.Command("nopipe01 missing"), "ok");
  const std::string building = first.ClassDir() + "/.plug.1.x";
  ASSERT_EQ(mkdir(building.c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((building + "/PIPE00").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((building + "/PIPE01").c_str(), 0600), 0);
  SimProcess fifth({"--root", first.Root(), "--no-plug"});
  ASSERT_TRUE(fifth.Started());
  EXPECT_EQ(Entries(first.ClassDir()), (std::vector<std::string>{".plug.1.x", "usb#vid_1209&pid_7a3e#sim01"}));
}

// --trace may name a shared place: no link is followed, no open waits, and only a regular file
// of this user's is appended to. Whatever is refused stays as it was.
TEST_F(SimProcessTest, TraceFileIsOnlyARegularFileOfThisUser) {
  const TempDir tmp{"nimbrel-trace"};
  ASSERT_TRUE(tmp.Made());
  const std::string dir = tmp.Path();
  const std::string victim = dir + "/victim";
  std::ofstream(victim) << "precious";
  struct Row {
    const char* name;
    std::function<void(const std::string& path)> make;
  };
  const Row rows[] = {
      {"symbolic link", [&](const std::string& p) { ASSERT_EQ(symlink(victim.c_str(), p.c_str()), 0); }},
      {"FIFO without a reader", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"another user's file",
       [](const std::string& p) {
         std::ofstream(p) << "theirs";
         ASSERT_EQ(chown(p.c_str(), 54321, 0), 0);
       }},
      {"directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string trace = dir + "/trace";
    row.make(trace);
    std::string output;
    EXPECT_EQ(RunSimOnce("--root " + dir + "/ns --trace " + trace, output), 1);
    EXPECT_NE(output.find(trace), std::string::npos) << output;
    std::filesystem::remove_all(trace);
  }
  std::ifstream in(victim);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "precious");
}

// A line longer than 4 KiB is no command: dropped with one "error", and the next line is
// served as if it had not been there.
TEST_F(SimProcessTest, OverlongInputLinesAreDroppedWithAnError) {
  SimProcess sim;
  ASSERT_TRUE(sim.Started());
  EXPECT_EQ(sim.Command("set temp 5 " + std::string(5000, 'x')), "error");
  EXPECT_EQ(sim.Command("set temp 7"), "ok");
  std::string longest = "set temp 9";
  longest.resize(4096, ' ');
  EXPECT_EQ(sim.Command(longest), "ok") << "4096 bytes is still a line";
}

// Framing faults on demand: a report split in two (the rest comes late, just before the next
// answer) and surplus bytes after a report.
TEST_F(SimProcessTest, SplitAndSurplusReports) {
  SimProcess sim;
  ASSERT_TRUE(sim.Started());
  MonitorPipes pipes(sim.DevicePath());
  ASSERT_TRUE(pipes.Open());

  ASSERT_EQ(sim.Command("split 63 once"), "ok");
  EXPECT_EQ(pipes.Exchange().size(), 63u);
  ASSERT_EQ(pipes.Request(), 64);
  ASSERT_TRUE(sim.WaitForRequests(2));
  Bytes late;
  while (Waiting(pipes.Reports())) {
    const Bytes part = ReadOnce(pipes.Reports());
    late.insert(late.end(), part.begin(), part.end());
  }
  EXPECT_EQ(late.size(), 1u + 64u) << "the late byte, then the next report";

  ASSERT_EQ(sim.Command("extra 3 once"), "ok");
  EXPECT_EQ(pipes.Exchange().size(), 67u);
  EXPECT_EQ(pipes.Exchange().size(), 64u);
}

}  // namespace
