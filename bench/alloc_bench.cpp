// Counts the heap allocations the polling worker makes per good cycle, with the real Qt status
// bar and readings panel (offscreen) and the simulated adapter answering.
//
//   nimbrel-alloc-bench [good cycles, default 20] [--where] [--sim PATH]
//
// malloc and its relatives are replaced here and count only on a thread that has marked
// itself; operator new goes through malloc, so it is counted too. The worker marks itself
// through the device backend, which nothing but the polling worker calls. A cycle runs from
// one request write to the next: the 250 ms wait, the read, the 750 ms pause, the status update
// and the next write. The first cycles are warm-up (fonts, glyph caches, first growth of the
// buffers) and are not counted. With --where, the call stack of every allocation of one
// steady-state cycle is printed. It prints figures and asserts nothing.
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/monitor_dialog.h"
#include "app/res/icons.h"
#include "app/res/resource.h"
#include "platform/posix/posix_device_backend.h"
#include "platform/posix/posix_owned_file.h"
#include "platform/qt/qt_dialog_host.h"
#include "platform/qt/qt_panel_surface.h"
#include "platform/qt/qt_status_bar.h"
#include "platform/tray_service.h"
#include "platform/vocab/resources.h"
#include "tools/sim/sim_process.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

thread_local bool t_counting = false;  // set on the polling worker only
std::atomic<std::uint64_t> g_count{0};
std::atomic<std::uint64_t> g_bytes{0};

// Stacks of one cycle's allocations, kept without allocating.
constexpr int kMaxFrames = 24;
constexpr int kMaxStacks = 256;
struct Stack {
  int depth = 0;
  std::size_t size = 0;
  void* frames[kMaxFrames];
};
std::array<Stack, kMaxStacks> g_stacks;
std::atomic<int> g_stackCount{0};
std::atomic<bool> g_recording{false};
thread_local bool t_inHook = false;

void Count(std::size_t size) {
  if (!t_counting || t_inHook) return;
  g_count.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(size, std::memory_order_relaxed);
  if (g_recording.load(std::memory_order_relaxed)) {
    const int i = g_stackCount.fetch_add(1);
    if (i < kMaxStacks) {
      t_inHook = true;
      g_stacks[static_cast<std::size_t>(i)].size = size;
      g_stacks[static_cast<std::size_t>(i)].depth = backtrace(g_stacks[static_cast<std::size_t>(i)].frames, kMaxFrames);
      t_inHook = false;
    }
  }
}

}  // namespace

extern "C" {
void* malloc(size_t n) {
  Count(n);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
  Count(n * m);
  return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
  Count(n);
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
void* memalign(size_t a, size_t n) {
  Count(n);
  return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n) {
  Count(n);
  return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n) {
  Count(n);
  void* p = __libc_memalign(a, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}

namespace {

constexpr std::size_t kMaxCycles = 4096;
constexpr std::size_t kWarmUp = 5;
std::atomic<bool> g_where{false};

// The real namespace; marks the calling thread (the polling worker) and notes where each
// cycle begins. Its own bookkeeping is in fixed arrays, so it adds no allocation.
class CountingBackend final : public IDeviceBackend {
 public:
  explicit CountingBackend(std::string root) : m_real(std::move(root)) {}
  bool ListInterfaces(const GUID& g, std::vector<std::string>& p) override {
    t_counting = true;
    return m_real.ListInterfaces(g, p);
  }
  HANDLE OpenPipe(const std::string& path, PipeAccess a) override { return m_real.OpenPipe(path, a); }
  void ClosePipe(HANDLE h) override { m_real.ClosePipe(h); }
  void DiscardWaiting(HANDLE h) override { m_real.DiscardWaiting(h); }
  DWORD Write(HANDLE h, const void* d, DWORD n, const CRunFlag& run) override {
    t_counting = true;
    const std::size_t i = m_writes.load();
    if (g_where) {
      // One whole cycle after warm-up, from this write to the next.
      if (i == kWarmUp + 2) g_recording = true;
      if (i == kWarmUp + 3) g_recording = false;
    }
    if (i < kMaxCycles) {
      m_countAtWrite[i] = g_count.load();
      m_bytesAtWrite[i] = g_bytes.load();
      m_goodBefore[i] = m_lastGood;
      m_writes.store(i + 1);
    }
    return m_real.Write(h, d, n, run);
  }
  DWORD Read(HANDLE h, void* d, DWORD n, const CRunFlag& run) override {
    const DWORD c = m_real.Read(h, d, n, run);
    m_lastGood = c == 64;
    if (m_lastGood) m_good.fetch_add(1);
    return c;
  }

  std::atomic<std::size_t> m_writes{0};
  std::atomic<int> m_good{0};
  std::array<std::uint64_t, kMaxCycles> m_countAtWrite{};
  std::array<std::uint64_t, kMaxCycles> m_bytesAtWrite{};
  std::array<bool, kMaxCycles> m_goodBefore{};

 private:
  bool m_lastGood = false;
  CPosixDeviceBackend m_real;
};

}  // namespace

int main(int argc, char** argv) {
  int cycles = 20;
  bool where = false;
  std::string sim = NIMBREL_SIM_PATH;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--where") == 0) {
      where = true;
    } else if (std::strcmp(argv[i], "--sim") == 0 && i + 1 < argc) {
      sim = argv[++i];
    } else {
      cycles = std::max(3, std::atoi(argv[i]));
    }
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  signal(SIGPIPE, SIG_IGN);
  {
    void* frames[4];
    backtrace(frames, 4);  // loads the unwinder now, not inside a counted allocation
  }

  nimbrel_sim::SimProcess simulated({}, sim);
  if (!simulated.Started()) return 1;
  // The status file goes into the simulator's temporary directory, and away with it.
  if (chdir(simulated.RuntimeDir().c_str()) != 0) return 1;

  g_where = where;
  int qargc = 1;
  QApplication app(qargc, argv);
  CountingBackend device(simulated.Root());
  std::printf("worker with the Qt status bar and panel against nimbrel-sim: %zu warm-up and %d counted cycles...\n",
              kWarmUp, cycles);
  std::fflush(stdout);
  {
    CQtDialogHost host(QtDialogIds{IDC_READINGS, WM_TRAYNOTIFY}, ProgramIconFolder(),
                       {MakeQtStatusBar, MakeQtPanelSurface});
    CNoTrayService noTray;           // the window is never minimised here
    CPosixOwnedFile statusFile{""};  // no runtime directory: written unguarded
    CNIMBREL_USB_RS485Dlg dlg({.host = host,
                               .device = device,
                               .clock = SystemClock(),
                               .tray = noTray,
                               .resources = ProgramResources(),
                               .statusFile = statusFile});
    host.SetEvents(&dlg);
    host.show();  // runs OnInitDialog, which starts the workers
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
      if (device.m_good.load() >= static_cast<int>(kWarmUp) + cycles + 1) app.quit();
    });
    check.start(100);
    app.exec();
    dlg.StopThreads();
    host.SetEvents(nullptr);
  }
  simulated.Stop(0);  // end of input: the simulated adapter unplugs and ends

  std::vector<std::uint64_t> counts;
  std::vector<std::uint64_t> bytes;
  const std::size_t writes = std::min(device.m_writes.load(), kMaxCycles);
  for (std::size_t i = kWarmUp + 1; i + 1 < writes; ++i) {
    // Only a cycle between two good reads is a steady-state good cycle.
    if (!device.m_goodBefore[i] || !device.m_goodBefore[i + 1]) continue;
    counts.push_back(device.m_countAtWrite[i + 1] - device.m_countAtWrite[i]);
    bytes.push_back(device.m_bytesAtWrite[i + 1] - device.m_bytesAtWrite[i]);
  }
  if (counts.empty()) {
    std::printf("no steady-state good cycles measured\n");
    return 1;
  }
  std::sort(counts.begin(), counts.end());
  std::sort(bytes.begin(), bytes.end());
  std::printf("allocations per good cycle on the polling worker: median %llu min %llu max %llu (%zu cycles)\n",
              static_cast<unsigned long long>(counts[counts.size() / 2]),
              static_cast<unsigned long long>(counts.front()), static_cast<unsigned long long>(counts.back()),
              counts.size());
  std::printf("bytes allocated per good cycle: median %llu\n",
              static_cast<unsigned long long>(bytes[bytes.size() / 2]));

  const int stacks = std::min(g_stackCount.load(), kMaxStacks);
  if (stacks > 0) {
    std::printf("\ncall stacks of the %d allocations of one cycle (after warm-up):\n", stacks);
    std::fflush(stdout);
    for (int i = 0; i < stacks; ++i) {
      const Stack& s = g_stacks[static_cast<std::size_t>(i)];
      std::printf("--- allocation %d, %zu bytes\n", i + 1, s.size);
      std::fflush(stdout);
      // Skips Count and malloc themselves.
      backtrace_symbols_fd(s.frames + 2, std::max(0, s.depth - 2), STDOUT_FILENO);
    }
  }
  return 0;
}
