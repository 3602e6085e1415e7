// Runs the polling worker against the simulated adapter in real time and prints its timing:
// the gap from the end of each request write to the start of the report read, the period
// between requests, the time from a stop request to the worker's end, and CPU time per cycle.
// It prints figures and asserts nothing about them.
//
//   nimbrel-worker-bench [good cycles, default 30] [path of nimbrel-sim]
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/monitor_dialog.h"
#include "app/res/resource.h"
#include "platform/fake/fake_tray.h"
#include "platform/fake/fake_ui.h"
#include "platform/posix/posix_device_backend.h"
#include "platform/posix/posix_owned_file.h"
#include "tools/sim/sim_process.h"

namespace {

double NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The real namespace underneath, with a timestamp on every transfer.
class TimedBackend final : public IDeviceBackend {
 public:
  explicit TimedBackend(std::string root) : m_real(std::move(root)) {}
  bool ListInterfaces(const GUID& g, std::vector<std::string>& p) override { return m_real.ListInterfaces(g, p); }
  HANDLE OpenPipe(const std::string& path, PipeAccess a) override { return m_real.OpenPipe(path, a); }
  void ClosePipe(HANDLE h) override { m_real.ClosePipe(h); }
  void DiscardWaiting(HANDLE h) override { m_real.DiscardWaiting(h); }
  DWORD Write(HANDLE h, const void* d, DWORD n, const CRunFlag& run) override {
    const double start = NowMs();
    const double cpu = ThreadCpuMs();
    DWORD c = m_real.Write(h, d, n, run);
    std::lock_guard<std::mutex> lock(m_mutex);
    writeStarts.push_back(start);
    writeEnds.push_back(NowMs());
    cpuAtWrite.push_back(cpu);
    return c;
  }
  DWORD Read(HANDLE h, void* d, DWORD n, const CRunFlag& run) override {
    const double start = NowMs();
    DWORD c = m_real.Read(h, d, n, run);
    std::lock_guard<std::mutex> lock(m_mutex);
    readStarts.push_back(start);
    readCounts.push_back(c);
    return c;
  }
  std::mutex m_mutex;
  std::vector<double> writeStarts, writeEnds, readStarts, cpuAtWrite;
  std::vector<DWORD> readCounts;

 private:
  CPosixDeviceBackend m_real;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::max(3, std::atoi(argv[1])) : 30;
  const std::string sim = argc > 2 ? argv[2] : NIMBREL_SIM_PATH;
  signal(SIGPIPE, SIG_IGN);

  nimbrel_sim::SimProcess simulated({}, sim);
  if (!simulated.Started()) return 1;
  // The status file goes into the simulator's temporary directory, and away with it.
  if (chdir(simulated.RuntimeDir().c_str()) != 0) return 1;

  TimedBackend device(simulated.Root());
  FakeDialogHost host;
  FakeTrayService tray;
  CPosixOwnedFile statusFile{""};  // no runtime directory: written unguarded
  const CNIMBREL_USB_RS485Dlg::Services services{.host = host,
                                                 .device = device,
                                                 .clock = SystemClock(),
                                                 .tray = tray,
                                                 .resources = ProgramResources(),
                                                 .statusFile = statusFile};
  std::vector<double> stops;
  {
    CNIMBREL_USB_RS485Dlg dlg(services);
    dlg.OnInitDialog();
    std::printf("worker against nimbrel-sim: waiting for %d good cycles...\n", cycles);
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::lock_guard<std::mutex> lock(device.m_mutex);
      int good = static_cast<int>(std::count(device.readCounts.begin(), device.readCounts.end(), 64u));
      if (good >= cycles + 1) break;
    }
    dlg.StopThreads();
  }

  std::vector<double> gaps, periods, cpu;
  {
    std::lock_guard<std::mutex> lock(device.m_mutex);
    const std::size_t n = std::min(device.writeEnds.size(), device.readStarts.size());
    for (std::size_t i = 0; i < n; ++i) gaps.push_back(device.readStarts[i] - device.writeEnds[i]);
    for (std::size_t i = 1; i < device.writeStarts.size(); ++i) {
      periods.push_back(device.writeStarts[i] - device.writeStarts[i - 1]);
      cpu.push_back(device.cpuAtWrite[i] - device.cpuAtWrite[i - 1]);
    }
  }

  // Stop latency: start the worker afresh and stop it at spread-out points of its cycle.
  for (int round = 0; round < 9; ++round) {
    CNIMBREL_USB_RS485Dlg dlg(services);
    dlg.OnInitDialog();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500 + round * 111));
    const double t0 = NowMs();
    dlg.m_bPollRun.Clear();
    g_pPollThread->Wait(2000);
    stops.push_back(NowMs() - t0);
    dlg.StopThreads();
  }

  simulated.Stop(0);  // end of input: the simulated adapter unplugs and ends

  std::printf("%-44s %10s %10s\n", "figure", "median", "p99");
  std::printf("%-44s %10.2f %10.2f ms\n", "gap write end -> read start (target 250)", Percentile(gaps, 0.5),
              Percentile(gaps, 0.99));
  std::printf("%-44s %10.2f %10.2f ms\n", "period between requests (target 1000)", Percentile(periods, 0.5),
              Percentile(periods, 0.99));
  std::printf("%-44s %10.2f %10.2f ms\n", "stop request -> worker ended (target <50)", Percentile(stops, 0.5),
              Percentile(stops, 0.99));
  std::printf("%-44s %10.3f %10.3f ms\n", "worker CPU time per cycle", Percentile(cpu, 0.5), Percentile(cpu, 0.99));
  std::printf("cycles measured: %zu, stop rounds: %zu\n", periods.size(), stops.size());
  return 0;
}
