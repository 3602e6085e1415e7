#include "tools/sim/sim_adapter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

CSimAdapter::CSimAdapter(std::string instance, bool foreign, SimAdapterState state)
    : m_instance(std::move(instance)), m_foreign(foreign), m_state(state) {}

std::string CSimAdapter::DirName() const {
  return std::string("usb#") + (m_foreign ? "vid_0000&pid_0000" : kSimHardwareId) + "#" + m_instance;
}

bool CSimAdapter::Plug(const std::string& classDir, std::string& error) {
  if (Plugged()) return true;
  // A leftover of a killed driver under this name gives way; a live interface does not.
  if (!ClearLeftover(classDir, DirName(), error)) return false;
  // A PIPE01 fault is in place before the directory comes into view: a monitor never sees the
  // adapter without it.
  const auto applyPipe01 = [this](const std::string& dir, std::string& err) { return ApplyPipe01At(dir, err); };
  if (!m_dir.Publish(classDir, DirName(), m_instance, applyPipe01, error)) return false;
  m_pending.clear();
  return true;
}

void CSimAdapter::Unplug() {
  if (!Plugged()) return;
  m_dir.Unpublish();
  m_pending.clear();
  m_tail.clear();
}

bool CSimAdapter::ApplyPipe01(std::string& error) { return !Plugged() || ApplyPipe01At(m_dir.Path(), error); }

bool CSimAdapter::ApplyPipe01At(const std::string& dir, std::string& error) {
  const std::string path = dir + "/PIPE01";
  const SimPipe01Fault fault = m_state.pipe01;
  if (fault != SimPipe01Fault::None) {
    m_dir.Pipe01().Reset();
    m_pending.clear();
  }
  struct stat st {};
  const bool present = lstat(path.c_str(), &st) == 0;
  if (fault == SimPipe01Fault::Missing) {
    if (present && unlink(path.c_str()) != 0) {
      error = ErrnoText("cannot remove", path);
      return false;
    }
    return true;
  }
  if (!present && !MakeFifo(path, error)) return false;
  if (fault == SimPipe01Fault::None && m_dir.Pipe01().Get() < 0) {
    if (!OpenFifo(path, m_dir.Pipe01(), error)) return false;
    // What waits now was written while nobody read: those writers got EPIPE, so it is no request.
    unsigned char scratch[512];
    while (read(m_dir.Pipe01().Get(), scratch, sizeof scratch) > 0) {
    }
  }
  return true;
}

namespace {

// Takes the count of a fault that may be for one answer only.
int TakeCount(int& count, bool& once) {
  const int n = count;
  if (once) {
    count = 0;
    once = false;
  }
  return n;
}

}  // namespace

bool CSimAdapter::WriteReport(const unsigned char* data, std::size_t size) {
  // One write per piece, at most PIPE_BUF bytes, so the pipe takes it whole or not at all.
  ssize_t n;
  do {
    n = write(m_dir.Pipe00().Get(), data, size);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(size);
}

std::string CSimAdapter::Answer() {
  if (m_state.bStall) return "stall";
  // The rest of a split report goes first, late, where the monitor expects the next report.
  if (!m_tail.empty()) {
    (void)WriteReport(m_tail.data(), m_tail.size());
    m_tail.clear();
  }
  const SimReportBytes report = EncodeReport(m_state.readings);
  std::vector<unsigned char> bytes(report.begin(), report.end());
  std::string answer = "report";
  if (m_state.nShortBytes > 0) {
    bytes.resize(static_cast<std::size_t>(TakeCount(m_state.nShortBytes, m_state.bShortOnce)));
    answer = "short " + std::to_string(bytes.size());
  } else if (m_state.nSplitBytes > 0) {
    const std::size_t head = static_cast<std::size_t>(TakeCount(m_state.nSplitBytes, m_state.bSplitOnce));
    m_tail.assign(bytes.begin() + static_cast<std::ptrdiff_t>(head), bytes.end());
    bytes.resize(head);
    answer = "split " + std::to_string(head);
  } else if (m_state.nExtraBytes > 0) {
    const int extra = TakeCount(m_state.nExtraBytes, m_state.bExtraOnce);
    bytes.insert(bytes.end(), static_cast<std::size_t>(extra), 0xA5);
    answer = "extra " + std::to_string(extra);
  }
  return WriteReport(bytes.data(), bytes.size()) ? answer : "dropped";
}

void CSimAdapter::Serve(const std::function<void(const std::string& answer)>& onRequest) {
  unsigned char buf[4096];
  while (m_dir.Pipe01().Get() >= 0) {
    ssize_t n = read(m_dir.Pipe01().Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EAGAIN: all read; a read-write end never sees end of file
    m_pending.insert(m_pending.end(), buf, buf + n);
  }
  std::size_t used = 0;
  while (m_pending.size() - used >= kSimRecordSize) {
    used += kSimRecordSize;
    ++m_requests;
    const std::string answer = Answer();
    if (onRequest) onRequest(answer);
  }
  m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(used));
}
