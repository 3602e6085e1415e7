// One monitor per session: what a start does with each answer of the session's claim, and the
// claim by a lock in the runtime directory, which must refuse anything another user could
// have put in its way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fake/fake_single_instance.h"
#include "platform/posix/runtime_dir_lock.h"
#include "platform/single_instance.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Held is the one answer that contacts the holder, so both other rows expect zero activation calls
// even though the fake holder would answer. Unavailable still runs, but must report why.
TEST(ClaimSessionOrHandOver, EachAnswerOfTheClaimDecidesTheStart) {
  struct Case {
    const char* name;
    ClaimResult result;
    bool holderAnswers;
    SessionStart start;
    int activateCalls;
    bool reported;
  };
  const Case cases[] = {
      {"ours", ClaimResult::Ours, true, SessionStart::Run, 0, false},
      {"held, the holder answers", ClaimResult::Held, true, SessionStart::HandedOver, 1, false},
      {"held, the holder is silent", ClaimResult::Held, false, SessionStart::Unreached, 1, true},
      {"unavailable", ClaimResult::Unavailable, true, SessionStart::Run, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CFakeSingleInstance claim;
    claim.result = c.result;
    claim.holderAnswers = c.holderAnswers;
    int activated = 0;
    std::vector<std::string> lines;
    const SessionStart start = ClaimSessionOrHandOver(
        claim, {"startup-7_TIME42", "token-7"}, [&](const LaunchActivation&) { ++activated; },
        [&](const std::string& line) { lines.push_back(line); });
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(claim.claims, 1);
    EXPECT_EQ(claim.activateCalls, c.activateCalls);
    // The fake's last timeout and launch are checked only in rows where a hand-over was attempted.
    if (c.activateCalls > 0) {
      EXPECT_LE(claim.lastTimeoutMs, 2000) << "a later start must end within 2 s";
      EXPECT_EQ(claim.lastLaunch.startupId, "startup-7_TIME42") << "the launch is passed on";
      EXPECT_EQ(claim.lastLaunch.activationToken, "token-7");
    }
    // This must be an ASSERT, because lines[0] is read next and an empty vector would make that
    // undefined.
    ASSERT_EQ(lines.size(), c.reported ? 1U : 0U);
    if (c.reported) {
      EXPECT_NE(lines[0].find(claim.problem), std::string::npos) << lines[0];
    }
    // The holder's handler is the one the claim was given.
    ASSERT_TRUE(claim.onActivate);
    // Calling the stored handler by hand and expecting a count of exactly 1 also shows that the
    // start itself never ran it.
    claim.onActivate({});
    EXPECT_EQ(activated, 1);
  }
}

class RuntimeDirLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_tempDir.Made());
    m_base = m_tempDir.Path();
    m_run = m_base / "run";
    // The mode matters: the same directory with 0755 is refused in the last test.
    ASSERT_EQ(mkdir(m_run.c_str(), 0700), 0);
  }

  CRuntimeDirLock Lock(const fs::path& dir) const { return CRuntimeDirLock(dir.string(), "app.lock"); }

  TempDir m_tempDir{"nimbrel-lock"};
  fs::path m_base;
  fs::path m_run;
};

TEST_F(RuntimeDirLockTest, OneHolderAtATimeAndTheLockGoesWithIt) {
  {
    CRuntimeDirLock first = Lock(m_run);
    ASSERT_EQ(first.Claim({}), ClaimResult::Ours) << first.Problem();
    CRuntimeDirLock second = Lock(m_run);
    // Both claims come from one process, so a classic fcntl record lock, which belongs to the
    // process, would not conflict here.
    EXPECT_EQ(second.Claim({}), ClaimResult::Held) << second.Problem();
    // The holder is alive, yet the lock alone cannot reach it. A start given Held and this false
    // ends as Unreached, as in the table above.
    EXPECT_FALSE(second.ActivateHolder(100, {}));
    struct stat st {};
    ASSERT_EQ(lstat((m_run / "app.lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600U);
  }
  // A lock file left from an earlier run is no claim: the holder ended with its descriptor.
  CRuntimeDirLock again = Lock(m_run);
  EXPECT_EQ(again.Claim({}), ClaimResult::Ours) << again.Problem();
}

TEST_F(RuntimeDirLockTest, RefusesWhatAnotherUserCouldHavePlaced) {
  const fs::path open = m_base / "open";
  // mkdir applies the umask, so this row needs one that leaves group or other bits, such as 022.
  // Under 077 the directory would come out as 0700.
  ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
  const fs::path linkedDir = m_base / "linked";
  // The link leads to a directory that is accepted under its own name, so only the link can cause
  // the refusal.
  fs::create_directory_symlink(m_run, linkedDir);

  const fs::path withLink = m_base / "with-link";
  ASSERT_EQ(mkdir(withLink.c_str(), 0700), 0);
  const fs::path victim = m_base / "victim";
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // any claim runs.
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, withLink / "app.lock");

  const fs::path withFifo = m_base / "with-fifo";
  ASSERT_EQ(mkdir(withFifo.c_str(), 0700), 0);
  // A plain blocking open for reading or writing would wait here for the other end, so a claim
  // that did so would hang the test.
  ASSERT_EQ(mkfifo((withFifo / "app.lock").c_str(), 0600), 0);

  const fs::path withDir = m_base / "with-dir";
  ASSERT_EQ(mkdir(withDir.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((withDir / "app.lock").c_str(), 0700), 0);

  struct Case {
    const char* name;
    std::string dir;
  };
  std::vector<Case> cases = {
      {"unset", ""},
      {"relative", "run"},
      {"missing", (m_base / "none").string()},
      {"mode 0755", open.string()},
      {"the directory a symbolic link", linkedDir.string()},
      {"the lock a symbolic link", withLink.string()},
      {"the lock a FIFO", withFifo.string()},
      {"the lock a directory", withDir.string()},
  };
  // Another user's directory, where the tests run as root and can make one.
  const fs::path foreign = m_base / "foreign";
  // Giving a directory away needs root. For other users the row is left out and the later check on
  // this path passes because the directory was never made.
  if (geteuid() == 0) {
    ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    cases.push_back({"another user's", foreign.string()});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CRuntimeDirLock lock(c.dir, "app.lock");
    // Held would be wrong here: it would end the start, while Unavailable lets it run.
    EXPECT_EQ(lock.Claim({}), ClaimResult::Unavailable);
    EXPECT_FALSE(lock.Problem().empty());
  }
  // Nothing was made or changed on the way.
  EXPECT_FALSE(fs::exists(open / "app.lock"));
  // This directory was offered only through the symbolic link, so a lock file here would mean the
  // link was followed.
  EXPECT_FALSE(fs::exists(m_run / "app.lock"));
  EXPECT_FALSE(fs::exists(foreign / "app.lock"));
  std::string text;
  // If a claim had truncated the file through the link, nothing would be read and text would stay
  // empty.
  std::ifstream(victim) >> text;
  EXPECT_EQ(text, "keep");
}

}  // namespace
