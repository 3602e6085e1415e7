// The adapter search with a crowded class directory: CPU time of one search, and what four
// searches a second (the monitor's pace while no adapter answers) cost of one core.
//
//   nimbrel-enum-bench [ENTRIES [SEARCHES]]     (default 20000 entries, 40 searches)
//
// The entries are directories without the hardware id, as a namespace full of other interfaces
// would be, so every search reads them all and finds nothing.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "device/usb_if.h"
#include "platform/posix/posix_device_backend.h"

namespace {

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int searches = argc > 2 ? std::atoi(argv[2]) : 40;
  char pattern[] = "/tmp/nimbrel-enum-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string root = pattern;
  const std::string classDir = root + "/interfaces/" + GuidToString(NIMBREL_INTERFACE_CLASS);
  std::filesystem::create_directories(classDir);
  for (const std::string& level : {root + "/interfaces", classDir}) chmod(level.c_str(), 0700);
  for (int i = 0; i < entries; ++i) mkdir((classDir + "/other#" + std::to_string(i)).c_str(), 0700);

  CPosixDeviceBackend backend(root);
  CUsbIF usb(backend);
  usb.SetGuid(NIMBREL_INTERFACE_CLASS);
  usb.FindDevice();  // the directory in the page cache, the storage grown
  const double start = CpuSeconds();
  int found = 0;
  for (int i = 0; i < searches; ++i) found += usb.FindDevice() == TRUE ? 1 : 0;
  const double perSearch = (CpuSeconds() - start) / searches;
  std::printf("entries %d, searches %d, found %d\n", entries, searches, found);
  std::printf("CPU per search: %.2f ms; four searches a second: %.1f %% of one core\n", perSearch * 1e3,
              perSearch * 4 * 100);
  std::filesystem::remove_all(root);
  return 0;
}
