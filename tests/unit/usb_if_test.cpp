// The adapter search against a real namespace of directories in a temporary folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/ioctl.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/usb_if.h"
#include "platform/posix/posix_device_backend.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A fixture that builds CUsbIF after the root is known.
class Namespace : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.emplace("nimbrel-usbif");
    ASSERT_TRUE(tmp->Made());
    root = tmp->Path();
    classDir = root + "/interfaces/" + GuidToString(NIMBREL_INTERFACE_CLASS);
    fs::create_directories(classDir);
    // As a driver makes them: this user's alone.
    for (const std::string& level : {root, root + "/interfaces", classDir}) chmod(level.c_str(), 0700);
    backend = std::make_unique<CPosixDeviceBackend>(root);
    usb = std::make_unique<CUsbIF>(*backend);
    usb->SetGuid(NIMBREL_INTERFACE_CLASS);
  }
  void TearDown() override { tmp.reset(); }

  std::string Iface(const std::string& name) {
    fs::create_directory(classDir + "/" + name);
    return classDir + "/" + name;
  }

  std::optional<TempDir> tmp;  // made again for each case that needs a fresh namespace
  std::string root, classDir;
  std::unique_ptr<CPosixDeviceBackend> backend;
  std::unique_ptr<CUsbIF> usb;
};

TEST_F(Namespace, FirstMatchInByteOrderWins) {
  Iface("usb#vid_1209&pid_7a3e#B");
  const std::string first = Iface("usb#vid_1209&pid_7a3e#A");
  ASSERT_TRUE(usb->FindDevice());
  EXPECT_EQ(usb->DevicePath(), first);
}

TEST_F(Namespace, EntriesThatAreNotInterfacesAndForeignPathsArePassedOver) {
  Iface(".usb#vid_1209&pid_7a3e#hidden");                                              // being built
  std::FILE* f = std::fopen((classDir + "/usb#vid_1209&pid_7a3e#file").c_str(), "w");  // a file
  std::fclose(f);
  ASSERT_EQ(mkfifo((classDir + "/usb#vid_1209&pid_7a3e#fifo").c_str(), 0600), 0);
  const std::string target = Iface("zz-target");
  fs::create_directory_symlink(target, classDir + "/usb#vid_1209&pid_7a3e#link");
  Iface("usb#VID_1209&PID_7A3E#caps");  // capital letters do not match
  Iface("other#vid_0000&pid_0000#x");
  EXPECT_FALSE(usb->FindDevice());

  const std::string ours = Iface("zzz#vid_1209&pid_7a3e#last");
  ASSERT_TRUE(usb->FindDevice());
  EXPECT_EQ(usb->DevicePath(), ours);
}

TEST_F(Namespace, OnlyTheFirst127InterfacesAreExamined) {
  for (int i = 0; i < 127; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "a%03d", i);
    Iface(name);
  }
  Iface("b#vid_1209&pid_7a3e#128th");
  EXPECT_FALSE(usb->FindDevice());
  EXPECT_EQ(usb->DevicePath(), classDir + "/a126");  // every path examined was stored

  fs::remove(classDir + "/a000");
  ASSERT_TRUE(usb->FindDevice());
  EXPECT_EQ(usb->DevicePath(), classDir + "/b#vid_1209&pid_7a3e#128th");
}

// Nothing published yet is an empty set; a namespace that is not this user's alone is no set.
TEST_F(Namespace, NoClassDirectoryMeansNoAdapter) {
  fs::remove_all(root + "/interfaces");
  EXPECT_FALSE(usb->FindDevice());
  std::vector<std::string> paths = {"left from before"};
  EXPECT_TRUE(backend->ListInterfaces(NIMBREL_INTERFACE_CLASS, paths));
  EXPECT_TRUE(paths.empty());
  chmod(root.c_str(), 0755);
  EXPECT_FALSE(backend->ListInterfaces(NIMBREL_INTERFACE_CLASS, paths));
}

TEST_F(Namespace, PipesOpenBelowTheDevicePathAndThePathStays) {
  const std::string dev = Iface("usb#vid_1209&pid_7a3e#P");
  ASSERT_EQ(mkfifo((dev + "/PIPE00").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((dev + "/PIPE01").c_str(), 0600), 0);
  ASSERT_TRUE(usb->FindDevice());

  HANDLE rd = usb->OpenPipe("PIPE00");
  ASSERT_NE(rd, INVALID_HANDLE_VALUE);
  // Nobody reads PIPE01: the open fails at once instead of waiting for a reader.
  EXPECT_EQ(usb->OpenPipe("PIPE01"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(usb->DevicePath(), dev);

  // With a reader (the driver's own read-write open) it opens, closed on exec.
  int driverEnd = open((dev + "/PIPE01").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(driverEnd, 0);
  HANDLE wr = usb->OpenPipe("PIPE01");
  ASSERT_NE(wr, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(fcntl(wr, F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(fcntl(wr, F_GETFL) & O_NONBLOCK);
  usb->ClosePipe(wr);
  usb->ClosePipe(rd);
  close(driverEnd);
}

TEST_F(Namespace, AFileWhereAPipeShouldBeIsNotOpened) {
  const std::string dev = Iface("usb#vid_1209&pid_7a3e#F");
  std::FILE* f = std::fopen((dev + "/PIPE00").c_str(), "w");
  std::fclose(f);
  ASSERT_TRUE(usb->FindDevice());
  EXPECT_EQ(usb->OpenPipe("PIPE00"), INVALID_HANDLE_VALUE);
}

// The namespace is one user's: whatever another user could have made or changed hides the
// adapter (the monitor keeps searching), and a pipe that is not this user's FIFO, or is
// reached through a link, does not open. CI runs as root: "another user" is a uid nobody has.
TEST_F(Namespace, WhatAnotherUserCouldHaveMadeIsNotTrusted) {
  constexpr uid_t kStranger = 54321;
  // The real directory moves out of the way (out of the class directory, where it would be
  // found itself) and a link takes its name.
  const auto linkInstead = [](const std::string& path) {
    const std::string moved = path.substr(0, path.find("/interfaces")) + ".moved";
    fs::rename(path, moved);
    fs::create_directory_symlink(moved, path);
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& root, const std::string& cls, const std::string& dev)> change;
    bool found;
    bool pipe00, pipe01;
  };
  // clang-format off
  const Case cases[] = {
      {"all this user's, mode 0700", [](auto&, auto&, auto&) {}, true, true, true},
      {"root of another user", [](auto& r, auto&, auto&) { ASSERT_EQ(chown(r.c_str(), kStranger, kStranger), 0); },
       false, false, false},
      {"root mode 0755", [](auto& r, auto&, auto&) { chmod(r.c_str(), 0755); }, false, false, false},
      {"root mode 0777", [](auto& r, auto&, auto&) { chmod(r.c_str(), 0777); }, false, false, false},
      {"interfaces/ mode 0710", [](auto& r, auto&, auto&) { chmod((r + "/interfaces").c_str(), 0710); }, false,
       false, false},
      {"class directory of another user",
       [](auto&, auto& c, auto&) { ASSERT_EQ(chown(c.c_str(), kStranger, kStranger), 0); }, false, false, false},
      {"class directory mode 0701", [](auto&, auto& c, auto&) { chmod(c.c_str(), 0701); }, false, false, false},
      {"root a symbolic link", [&](auto& r, auto&, auto&) { linkInstead(r); }, false, false, false},
      {"interfaces/ a symbolic link", [&](auto& r, auto&, auto&) { linkInstead(r + "/interfaces"); }, false, false,
       false},
      {"class directory a symbolic link", [&](auto&, auto& c, auto&) { linkInstead(c); }, false, false, false},
      {"device directory a symbolic link", [&](auto&, auto&, auto& d) { linkInstead(d); }, false, false, false},
      {"PIPE00 of another user",
       [](auto&, auto&, auto& d) { ASSERT_EQ(chown((d + "/PIPE00").c_str(), kStranger, kStranger), 0); }, true,
       false, true},
      {"PIPE01 of another user",
       [](auto&, auto&, auto& d) { ASSERT_EQ(chown((d + "/PIPE01").c_str(), kStranger, kStranger), 0); }, true,
       true, false},
      {"PIPE00 a symbolic link to a FIFO",
       [](auto&, auto&, auto& d) {
         fs::rename(d + "/PIPE00", d + "/other");
         fs::create_symlink(d + "/other", d + "/PIPE00");
       },
       true, false, true},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      TearDown();
      fs::remove_all(root + ".moved");
      SetUp();
      const std::string dev = Iface("usb#vid_1209&pid_7a3e#T");
      ASSERT_EQ(mkfifo((dev + "/PIPE00").c_str(), 0600), 0);
      ASSERT_EQ(mkfifo((dev + "/PIPE01").c_str(), 0600), 0);
      // The driver's read end of PIPE01, so that only trust decides whether it opens.
      const int driverEnd = open((dev + "/PIPE01").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(driverEnd, 0);
      c.change(root, classDir, dev);

      EXPECT_EQ(usb->FindDevice() == TRUE, c.found);
      if (!c.found) {
        close(driverEnd);
        return;
      }
      HANDLE rd = usb->OpenPipe("PIPE00");
      HANDLE wr = usb->OpenPipe("PIPE01");
      EXPECT_EQ(rd != INVALID_HANDLE_VALUE, c.pipe00);
      EXPECT_EQ(wr != INVALID_HANDLE_VALUE, c.pipe01);
      if (rd != INVALID_HANDLE_VALUE) usb->ClosePipe(rd);
      if (wr != INVALID_HANDLE_VALUE) usb->ClosePipe(wr);
      close(driverEnd);
    }();
  }
}

// Two monitors on one adapter would each take every other report: the second finds PIPE00
// taken, as a pipe that does not open, until the first lets go of it. Refused, it leaves the
// report that waits for the first monitor where it is.
TEST_F(Namespace, OneMonitorPerAdapter) {
  const std::string dev = Iface("usb#vid_1209&pid_7a3e#L");
  ASSERT_EQ(mkfifo((dev + "/PIPE00").c_str(), 0600), 0);
  const int driverEnd = open((dev + "/PIPE00").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(driverEnd, 0);
  CPosixDeviceBackend second(root);
  HANDLE first = backend->OpenPipe(dev + "/PIPE00", PipeAccess::Read);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  const std::vector<unsigned char> report(64, 0x5A);
  ASSERT_EQ(write(driverEnd, report.data(), report.size()), static_cast<ssize_t>(report.size()));
  EXPECT_EQ(second.OpenPipe(dev + "/PIPE00", PipeAccess::Read), INVALID_HANDLE_VALUE);
  int waiting = 0;
  ASSERT_EQ(ioctl(first, FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, static_cast<int>(report.size())) << "the refused monitor took the first one's report";
  backend->ClosePipe(first);
  close(driverEnd);
  HANDLE later = second.OpenPipe(dev + "/PIPE00", PipeAccess::Read);
  EXPECT_NE(later, INVALID_HANDLE_VALUE);
  second.ClosePipe(later);
}

// What waits in PIPE00 before a request is written goes, all of it and at once, and a pipe
// with nothing in it does not hold the worker.
TEST_F(Namespace, DiscardTakesWhatWaitsWithoutWaitingForMore) {
  const std::string dev = Iface("usb#vid_1209&pid_7a3e#D");
  ASSERT_EQ(mkfifo((dev + "/PIPE00").c_str(), 0600), 0);
  const int driverEnd = open((dev + "/PIPE00").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(driverEnd, 0);
  HANDLE rd = backend->OpenPipe(dev + "/PIPE00", PipeAccess::Read);
  ASSERT_NE(rd, INVALID_HANDLE_VALUE);
  const std::vector<unsigned char> surplus(1000, 0xA5);
  for (std::size_t size : {std::size_t{1}, std::size_t{63}, surplus.size()}) {
    ASSERT_EQ(write(driverEnd, surplus.data(), size), static_cast<ssize_t>(size));
    backend->DiscardWaiting(rd);
    int waiting = -1;
    ASSERT_EQ(ioctl(rd, FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 0) << size << " bytes waited";
  }
  backend->DiscardWaiting(rd);  // empty: returns at once (a blocking read would hang here)
  backend->ClosePipe(rd);
  close(driverEnd);
}

}  // namespace
