// The status file writer on real files with a fake clock: the bytes, the rhythm of its passes,
// its lock, its claim against other writers, and what it refuses to write into.
//
// A writer that gives up after a partial write passes here: a regular file writes short only
// at a size limit or on a full disk, where the next write fails as well, so the file ends the
// same either way and nothing here can tell the two apart.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_owned_file.h"
#include "platform/posix/posix_owned_file.h"
#include "statusfile/status_file.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

// A dialog whose writer runs on the test's thread with a fake clock; `onSleep` lets a test act
// at a given wait (counted from 1) and stop the writer there.
class StatusFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_tempDir.Made());
    dir = m_tempDir.Path();
    path = (dir / "nimbrel.txt").string();
    m_bFileRun.Set();
  }

  void SetText(const CString& text) {
    CSingleLock lock(m_FileLock);
    m_strFileText = text;
  }
  // Runs the writer; `act(n)` is called at the n-th wait.
  void Run(const std::function<void(std::size_t)>& act) {
    clock.onSleep = [this, act](std::uint32_t) { act(clock.sleeps.size()); };
    EXPECT_EQ(RunStatusFileWriter(view, path), 0u);
  }
  // The same on the fake file.
  void RunOnFake(const std::function<void(std::size_t)>& act) {
    clock.onSleep = [this, act](std::uint32_t) { act(clock.sleeps.size()); };
    EXPECT_EQ(RunStatusFileWriter(fakeView, path), 0u);
  }
  // Descriptors of this process open on the status file.
  int DescriptorsOnFile() const {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(entry.path(), ec) == fs::path(path)) ++count;
    }
    return count;
  }
  Bytes FileBytes() const {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  TempDir m_tempDir{"nimbrel-status"};
  TempDir m_runDir{"nimbrel-run"};  // the user's runtime directory, where the claims are held
  fs::path dir;
  std::string path;
  FakeClock clock;
  CPosixOwnedFile real{m_runDir.Path()};
  FakeOwnedFile fake;
  // The dialog's members the writer uses, and the view the dialog hands it: writing to the real
  // file, and the same members writing through the fake one.
  CRunFlag m_bFileRun;
  CSemaphore m_FileLock;
  CString m_strFileText;
  CStatusFileView ViewOn(IOwnedFile& file) {
    return {.m_bFileRun = m_bFileRun,
            .m_FileLock = m_FileLock,
            .m_strFileText = m_strFileText,
            .clock = clock,
            .file = file};
  }
  CStatusFileView view = ViewOn(real);
  CStatusFileView fakeView = ViewOn(fake);
};

struct BytesCase {
  const char* name;
  CString text;
  std::size_t size;
  Bytes head;
  Bytes tail;
};

TEST_F(StatusFileTest, WritesTheTextAsUtf16LittleEndian) {
  const BytesCase cases[] = {
      {"before the first update: empty", u"", 0, {}, {}},
      {"search text",
       u"USB Nimbrel Search",
       36,
       {0x55, 0x00, 0x53, 0x00, 0x42, 0x00, 0x20, 0x00},
       {0x63, 0x00, 0x68, 0x00}},
      {"connected text ends in the Cyrillic unit",
       u"OK   0oC  0%  0\u043C\u043C\u0420\u0442.\u0441\u0442.",
       46,
       {0x4F, 0x00, 0x4B, 0x00, 0x20, 0x00},
       {0x3C, 0x04, 0x3C, 0x04, 0x20, 0x04, 0x42, 0x04, 0x2E, 0x00, 0x41, 0x04, 0x42, 0x04, 0x2E, 0x00}},
  };
  for (const BytesCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetText(c.text);
    m_bFileRun.Set();
    Run([this](std::size_t) { m_bFileRun.Clear(); });
    ASSERT_TRUE(fs::exists(path));
    const Bytes bytes = FileBytes();
    ASSERT_EQ(bytes.size(), c.size);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(c.head.size())), c.head);
    EXPECT_EQ(Bytes(bytes.end() - static_cast<long>(c.tail.size()), bytes.end()), c.tail);
  }
}

TEST_F(StatusFileTest, EachPassRewritesTheWholeFileAfterOneWaitOfASecond) {
  SetText(u"OK   21oC  40%  760\u043C\u043C\u0420\u0442.\u0441\u0442.");
  Bytes afterFirstPass;
  int openDuringPause = -1;
  Run([&](std::size_t n) {
    if (n == 1) {
      afterFirstPass = FileBytes();
      openDuringPause = DescriptorsOnFile();
      SetText(u"USB Nimbrel Search");
    }
    if (n == 2) m_bFileRun.Clear();
  });
  EXPECT_EQ(afterFirstPass.size(), 2u * 27);
  EXPECT_EQ(openDuringPause, 0) << "the file stays open between passes";
  const Bytes bytes = FileBytes();
  ASSERT_EQ(bytes.size(), 36u) << "nothing of the longer text remains";
  EXPECT_EQ(bytes[0], 0x55);
  // One wait a pass is one wake-up a pass; the stop ends that wait at once.
  EXPECT_EQ(clock.sleeps, std::vector<std::uint32_t>(2, 1000));
}

TEST_F(StatusFileTest, StopDuringThePauseEndsWithoutAnotherOpen) {
  SetText(u"USB Nimbrel Search");
  Run([&](std::size_t n) {
    if (n == 1) {
      fs::remove(path);
      m_bFileRun.Clear();
    }
  });
  EXPECT_EQ(clock.sleeps.size(), 1u);
  EXPECT_FALSE(fs::exists(path)) << "an open after the stop would have created the file again";
}

Bytes Utf16(std::u16string_view text) {
  Bytes out;
  EncodeUtf16Le(text, out);
  return out;
}

// A steady reading gives text of the length the file holds: it is written over in place in one
// write, and a reader never finds the file empty. Any other length empties the file first.
TEST_F(StatusFileTest, TextOfTheSameLengthIsWrittenOverInPlace) {
  struct Case {
    const char* name;
    std::u16string_view held;
    std::u16string_view text;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"same text", u"USB Nimbrel Search", u"USB Nimbrel Search", {"open", "write 36 at 0", "close"}},
      {"new reading of the same length",
       u"OK   21oC  40%  760",
       u"OK   22oC  41%  759",
       {"open", "write 38 at 0", "close"}},
      {"shorter text", u"OK   21oC  40%  760", u"USB Nimbrel Search", {"open", "truncate 0", "write 36 at 0", "close"}},
      {"longer text", u"USB Nimbrel Search", u"Error RS485 Nimbrel", {"open", "truncate 0", "write 38 at 0", "close"}},
      {"empty text into a written file", u"USB Nimbrel Search", u"", {"open", "truncate 0", "close"}},
      {"empty text into an empty file", u"", u"", {"open", "close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.bytes = Utf16(c.held);
    fake.calls.clear();
    SetText(CString(c.text));
    m_bFileRun.Set();
    RunOnFake([this](std::size_t) { m_bFileRun.Clear(); });
    EXPECT_EQ(fake.calls, c.calls);
    EXPECT_EQ(fake.bytes, Utf16(c.text));
  }
}

// A file system that stops answering (a network home directory whose server is gone) holds the
// write. The status update takes the text's lock every cycle and must never wait for that disk.
TEST_F(StatusFileTest, AHangingWriteHoldsNeitherTheTextNorTheStop) {
  SetText(u"OK   21oC  40%  760\u043C\u043C\u0420\u0442.\u0441\u0442.");
  fake.Hold();
  clock.onSleep = [this](std::uint32_t) {
    if (clock.sleeps.size() == 2) m_bFileRun.Clear();
  };
  auto writer = std::async(std::launch::async, [this] { return RunStatusFileWriter(fakeView, path); });
  ASSERT_TRUE(fake.WaitForWrites(1, std::chrono::seconds(10)));

  auto update = std::async(std::launch::async, [this] { SetText(u"USB Nimbrel Search"); });
  const bool updated = update.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(updated) << "the status update waited for the disk";
  if (!updated) fake.Release();
  update.wait();
  EXPECT_TRUE(fake.Bytes().empty()) << "the write ended while held";

  // The held write gets the text it took, whole; the next pass the new one.
  fake.Release();
  ASSERT_TRUE(fake.WaitForWrites(2, std::chrono::seconds(10)));
  EXPECT_EQ(writer.get(), 0u);
  EXPECT_EQ(fake.bytes, Utf16(u"USB Nimbrel Search"));
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"open", "truncate 0", "write 54 at 0", "close", "open", "truncate 0",
                                                  "write 36 at 0", "close"}));

  // A stop while the write hangs: the writer ends once the write returns, without another open.
  fake.calls.clear();
  fake.Hold();
  m_bFileRun.Set();
  clock.onSleep = nullptr;
  writer = std::async(std::launch::async, [this] { return RunStatusFileWriter(fakeView, path); });
  ASSERT_TRUE(fake.WaitForWrites(3, std::chrono::seconds(10)));
  m_bFileRun.Clear();
  fake.Release();
  EXPECT_EQ(writer.get(), 0u);
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"open", "write 36 at 0", "close"}));
}

TEST_F(StatusFileTest, RetriesEvery50MsWhileTheNameIsADirectory) {
  SetText(u"USB Nimbrel Search");
  fs::create_directory(path);
  Bytes written;
  Run([&](std::size_t n) {
    if (n == 3) fs::remove(path);
    if (n == 4) {
      written = FileBytes();
      m_bFileRun.Clear();
    }
  });
  EXPECT_EQ(clock.sleeps, (std::vector<std::uint32_t>{50, 50, 50, 1000}));
  EXPECT_EQ(written.size(), 36u);
}

// Someone who can write to the start directory plants something at the file's name. The
// writer must leave it and whatever it leads to as they are, retrying, and write once it is
// gone. CI runs as root, so "another user" is a uid nobody has.
TEST_F(StatusFileTest, WhatAnotherUserPlantedIsNeverTruncatedNorWritten) {
  constexpr uid_t kStranger = 54321;
  const std::string victim = (dir / "victim.dat").string();
  const Bytes precious(588, 0x5A);
  struct Plant {
    const char* name;
    std::function<bool()> make;  // false: cannot be made here (not root)
  };
  const auto writeVictim = [&] {
    std::ofstream(victim, std::ios::binary)
        .write(reinterpret_cast<const char*>(precious.data()), static_cast<std::streamsize>(precious.size()));
  };
  const Plant plants[] = {
      {"symbolic link to a file", [&] { return ::symlink(victim.c_str(), path.c_str()) == 0; }},
      {"dangling symbolic link", [&] { return ::symlink((dir / "new.dat").c_str(), path.c_str()) == 0; }},
      {"hard link to a file", [&] { return ::link(victim.c_str(), path.c_str()) == 0; }},
      {"another user's file",
       [&] {
         fs::copy_file(victim, path);
         return ::chown(path.c_str(), kStranger, kStranger) == 0;
       }},
      {"FIFO", [&] { return ::mkfifo(path.c_str(), 0600) == 0; }},
      {"directory", [&] { return ::mkdir(path.c_str(), 0700) == 0; }},
  };
  SetText(u"USB Nimbrel Search");
  for (const Plant& plant : plants) {
    SCOPED_TRACE(plant.name);
    writeVictim();
    if (!plant.make()) {
      ADD_FAILURE() << "cannot plant: " << std::strerror(errno);
      continue;
    }
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    Bytes atName;
    clock.sleeps.clear();
    m_bFileRun.Set();
    Run([&](std::size_t n) {
      if (n == 3) m_bFileRun.Clear();
    });
    EXPECT_EQ(clock.sleeps, std::vector<std::uint32_t>(3, 50)) << "each open counts as failed and is retried";
    std::ifstream in(victim, std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), precious);
    EXPECT_FALSE(fs::exists(dir / "new.dat")) << "nothing is created through a link";
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    // Gone again: the next pass writes the monitor's own file.
    fs::remove(path);
    clock.sleeps.clear();
    m_bFileRun.Set();
    Run([&](std::size_t) { m_bFileRun.Clear(); });
    EXPECT_EQ(FileBytes().size(), 36u);
    fs::remove(path);
  }
}

TEST_F(StatusFileTest, AFifoNeverBlocksAndGetsNothing) {
  SetText(u"USB Nimbrel Search");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  for (const bool withReader : {false, true}) {
    SCOPED_TRACE(withReader ? "with a reader" : "without a reader");
    const int reader = withReader ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    clock.sleeps.clear();
    m_bFileRun.Set();
    auto done = std::async(std::launch::async, [&] {
      Run([&](std::size_t n) {
        if (n == 3) m_bFileRun.Clear();
      });
    });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the writer is blocked on the FIFO";
      const int unblock = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      done.wait();
      ::close(unblock);
    }
    EXPECT_EQ(clock.sleeps.size(), 3u) << "each open counts as failed and is retried";
    if (reader >= 0) {
      char buffer[64];
      EXPECT_LE(::read(reader, buffer, sizeof buffer), 0) << "nothing is written into a FIFO";
      ::close(reader);
    }
  }
}

// The file is made for every reader the user's umask allows: readable and writable by all
// but what the umask takes away, never executable.
TEST_F(StatusFileTest, CreatedFileHonoursTheUmask) {
  for (const auto& [mask, mode] : {std::pair<mode_t, mode_t>{027, 0640}, {002, 0664}}) {
    SCOPED_TRACE(mask);
    fs::remove(path);
    const mode_t old = ::umask(mask);
    m_bFileRun.Set();
    Run([this](std::size_t) { m_bFileRun.Clear(); });
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
}

TEST_F(StatusFileTest, ThreadWritesIntoTheStartDirectoryOrNowhere) {
  const fs::path home = fs::current_path();
  SetText(u"Error RS485 Nimbrel");
  clock.onSleep = [this](std::uint32_t) {
    if (clock.sleeps.size() == 2) m_bFileRun.Clear();
  };

  fs::current_path(dir);
  EXPECT_EQ(StatusFileThread(&view), 0u);
  EXPECT_EQ(FileBytes().size(), 38u);

  // A start directory whose name is longer than a first guess at its length is still found.
  const fs::path deep = dir / std::string(200, 'd') / std::string(200, 'e');
  fs::create_directories(deep);
  fs::current_path(deep);
  clock.sleeps.clear();
  m_bFileRun.Set();
  EXPECT_EQ(StatusFileThread(&view), 0u);
  fs::current_path(home);
  EXPECT_EQ(fs::file_size(deep / "nimbrel.txt"), 38u);
  fs::remove_all(dir / std::string(200, 'd'));

  // A current directory that no longer exists cannot be read: the writer only waits, in
  // waits the stop ends, not in a rhythm of its own.
  fs::remove(path);
  const fs::path gone = dir / "gone";
  fs::create_directory(gone);
  fs::current_path(gone);
  fs::remove(gone);
  clock.sleeps.clear();
  m_bFileRun.Set();
  EXPECT_EQ(StatusFileThread(&view), 0u);
  fs::current_path(home);
  ASSERT_EQ(clock.sleeps.size(), 2u);
  EXPECT_GE(clock.sleeps[0], 60'000u);
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(StatusFileTest, WritesOnlyWhileHoldingTheTextsLock) {
  // The status update may be halfway through replacing the text: the writer must wait for the
  // lock before it reads the text, and write nothing meanwhile.
  SetText(u"USB Nimbrel Search");
  m_FileLock.Lock();
  std::atomic<bool> paused{false};
  clock.onSleep = [&](std::uint32_t) {
    paused = true;
    m_bFileRun.Clear();
  };
  auto done = std::async(std::launch::async, [&] { return RunStatusFileWriter(view, path); });
  // The open (which creates the file) comes before the lock; then the writer must wait.
  for (int i = 0; i < 500 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_FALSE(paused) << "the writer went on without the lock";
  EXPECT_EQ(FileBytes().size(), 0u) << "the file was written without the lock";
  m_FileLock.Unlock();
  EXPECT_EQ(done.get(), 0u);
  EXPECT_EQ(FileBytes().size(), 36u);
}

// Another monitor writes the file: the writer leaves it alone, trying the claim as often as a
// failed open, and writes at once when that monitor has gone. Where no claim can be held the
// file is written as it was before claims.
TEST_F(StatusFileTest, AFileAnotherWriterHasIsLeftAloneUntilItGoes) {
  SetText(u"USB Nimbrel Search");
  fake.SetClaim(WriterClaim::Taken);
  std::vector<std::string> callsWhileTaken;
  RunOnFake([&](std::size_t n) {
    if (n == 3) {
      callsWhileTaken = fake.calls;
      fake.SetClaim(WriterClaim::Ours);
    }
    if (n == 4) m_bFileRun.Clear();
  });
  EXPECT_TRUE(callsWhileTaken.empty()) << "the file was touched while another writer had it";
  EXPECT_EQ(clock.sleeps, (std::vector<std::uint32_t>{50, 50, 50, 1000}));
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"open", "truncate 0", "write 36 at 0", "close"}));
  EXPECT_EQ(fake.Claims(), 4);

  fake.SetClaim(WriterClaim::Unguarded);
  fake.calls.clear();
  SetText(u"Error RS485 Nimbrel");
  m_bFileRun.Set();
  RunOnFake([this](std::size_t) { m_bFileRun.Clear(); });
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"open", "truncate 0", "write 38 at 0", "close"}));
}

// The same with two real claims in one runtime directory, as two monitors of one user hold
// them: the second writer neither opens nor creates the file while the first holds it.
TEST_F(StatusFileTest, TheSecondWriterOfAPathTakesItOverWhenTheFirstGoes) {
  SetText(u"USB Nimbrel Search");
  auto first = std::make_unique<CPosixOwnedFile>(m_runDir.Path());
  ASSERT_EQ(first->ClaimWriter(path), WriterClaim::Ours);
  bool createdWhileTaken = true;
  Run([&](std::size_t n) {
    if (n == 3) {
      createdWhileTaken = fs::exists(path);
      first.reset();
    }
    if (n == 4) m_bFileRun.Clear();
  });
  EXPECT_FALSE(createdWhileTaken);
  EXPECT_EQ(clock.sleeps, (std::vector<std::uint32_t>{50, 50, 50, 1000}));
  EXPECT_EQ(FileBytes(), Utf16(u"USB Nimbrel Search"));
}

// The claim on real files: one holder of a path at a time, held for the object's life and gone
// with it; another path is another claim; the claim never looks at the status file's disk; and
// without a runtime directory of the user's own there is none to hold.
TEST_F(StatusFileTest, OneClaimPerPathHeldUntilItsHolderGoes) {
  const std::string otherPath = (dir / "elsewhere" / "nimbrel.txt").string();
  auto first = std::make_unique<CPosixOwnedFile>(m_runDir.Path());
  CPosixOwnedFile second(m_runDir.Path());
  EXPECT_EQ(first->ClaimWriter(path), WriterClaim::Ours);
  EXPECT_EQ(first->ClaimWriter(path), WriterClaim::Ours) << "a claim held is held again at each pass";
  EXPECT_EQ(second.ClaimWriter(path), WriterClaim::Taken);
  EXPECT_EQ(second.ClaimWriter(path), WriterClaim::Taken);
  EXPECT_EQ(second.ClaimWriter(otherPath), WriterClaim::Ours) << "another path, another claim";
  EXPECT_FALSE(fs::exists(dir / "elsewhere")) << "the claim went to the status file's disk";
  EXPECT_EQ(second.ClaimWriter(path), WriterClaim::Taken);

  // The claims are regular files of the user's alone, one per path, in the runtime directory.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(m_runDir.Path())) {
    names.push_back(entry.path().filename().string());
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  ASSERT_EQ(names.size(), 2u);
  for (const std::string& name : names) EXPECT_TRUE(name.starts_with("org.nimbrel.Monitor.status-")) << name;

  first.reset();
  EXPECT_EQ(second.ClaimWriter(path), WriterClaim::Ours);

  const fs::path open = dir / "open";
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  for (const std::string& claimDir : {std::string(), open.string(), (dir / "missing").string()}) {
    SCOPED_TRACE(claimDir);
    EXPECT_EQ(CPosixOwnedFile(claimDir).ClaimWriter(path), WriterClaim::Unguarded);
  }
  EXPECT_TRUE(fs::is_empty(open));
}

TEST(StatusFilePath, AppendsOneSeparatorToTheDirectoryAsItIs) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "//nimbrel.txt"},
      {"/home/ann", "/home/ann/nimbrel.txt"},
      {"/tmp/100%s %d&x", "/tmp/100%s %d&x/nimbrel.txt"},
  };
  for (const auto& [directory, expected] : cases) EXPECT_EQ(StatusFilePath(directory), expected);
}

}  // namespace
