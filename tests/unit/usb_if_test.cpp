// The adapter search against a real namespace of directories in a temporary folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "device/usb_if.h"
#include "platform/posix/posix_device_backend.h"

namespace fs = std::filesystem;

namespace {

// A fixture that builds CUsbIF after the root is known.
class Namespace : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nimbrel-usbif-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    classDir = root + "/interfaces/" + GuidToString(NIMBREL_INTERFACE_CLASS);
    fs::create_directories(classDir);
    backend = std::make_unique<CPosixDeviceBackend>(root);
    usb = std::make_unique<CUsbIF>(*backend);
    usb->SetGuid(NIMBREL_INTERFACE_CLASS);
  }
  void TearDown() override { fs::remove_all(root); }

  std::string Iface(const std::string& name) {
    fs::create_directory(classDir + "/" + name);
    return classDir + "/" + name;
  }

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
  Iface(".usb#vid_1209&pid_7a3e#hidden");                                   // being built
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

TEST_F(Namespace, NoClassDirectoryMeansNoAdapter) {
  fs::remove_all(root + "/interfaces");
  EXPECT_FALSE(usb->FindDevice());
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

}  // namespace
