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
  const std::string final = classDir + "/" + DirName();
  struct stat st {};
  if (lstat(final.c_str(), &st) == 0) {
    error = final + " is present already (another driver, or left over from one)";
    return false;
  }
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
}

bool CSimAdapter::ApplyPipe01(std::string& error) {
  return !Plugged() || ApplyPipe01At(m_dir.Path(), error);
}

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

std::string CSimAdapter::Answer() {
  if (m_state.bStall) return "stall";
  const SimReportBytes report = EncodeReport(m_state.readings);
  std::size_t size = kSimRecordSize;
  if (m_state.nShortBytes > 0) {
    size = static_cast<std::size_t>(m_state.nShortBytes);
    if (m_state.bShortOnce) {
      m_state.nShortBytes = 0;
      m_state.bShortOnce = false;
    }
  }
  // One write per report; at most 64 bytes, so the pipe takes it whole or not at all.
  ssize_t n;
  do {
    n = write(m_dir.Pipe00().Get(), report.data(), size);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(size)) return "dropped";
  return size == kSimRecordSize ? "report" : "short " + std::to_string(size);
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
