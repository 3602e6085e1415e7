#include "platform/fake/fake_device.h"

#include <algorithm>
#include <cstring>

void FakeDevice::Record(const std::string& call) {
  if (onCall) onCall(call);
  log.push_back(std::to_string(m_clock.now) + " " + call);
}

std::vector<std::string> FakeDevice::calls() const {
  std::vector<std::string> out;
  for (const auto& entry : log) out.push_back(entry.substr(entry.find(' ') + 1));
  return out;
}

bool FakeDevice::ListInterfaces(const GUID&, std::vector<std::string>& paths) {
  Record("list");
  paths.assign(m_present.begin(), m_present.end());
  return !listFails;
}

bool FakeDevice::HandleLive(HANDLE h) const {
  if (m_open.count(h) == 0) return false;
  for (const auto& [handle, path] : m_handlePaths)
    if (handle == h) return m_present.count(path.substr(0, path.rfind('/'))) != 0;
  return false;
}

HANDLE FakeDevice::OpenPipe(const std::string& path, PipeAccess access) {
  const std::string name = path.substr(path.rfind('/') + 1);
  Record("open " + name);
  const std::string dir = path.substr(0, path.rfind('/'));
  if (m_present.count(dir) == 0) return INVALID_HANDLE_VALUE;
  if ((name == "PIPE00") != (access == PipeAccess::Read)) return INVALID_HANDLE_VALUE;
  if (name == "PIPE00" && pipe00Fails) return INVALID_HANDLE_VALUE;
  if (name == "PIPE01" && pipe01Fails) return INVALID_HANDLE_VALUE;
  if (name != "PIPE00" && name != "PIPE01") return INVALID_HANDLE_VALUE;
  HANDLE h = m_next++;
  m_open.insert(h);
  m_handlePaths.emplace_back(h, path);
  return h;
}

void FakeDevice::ClosePipe(HANDLE h) {
  Record("close");
  m_open.erase(h);
}

void FakeDevice::DiscardWaiting(HANDLE) { Record("discard"); }

DWORD FakeDevice::Write(HANDLE h, const void*, DWORD size, const CRunFlag& run) {
  Record("write");
  if (!run || failWrite || !HandleLive(h)) return 0;
  return size;
}

DWORD FakeDevice::Read(HANDLE h, void* data, DWORD size, const CRunFlag& run) {
  if (!run || !HandleLive(h)) {
    Record("read 0");
    return 0;
  }
  if (stall) {
    Record("read 0");
    m_clock.now += transferBoundMs;  // the bound is what ends a stalled transfer
    return 0;
  }
  DWORD n = std::min<DWORD>(size, readCount.value_or(size));
  n = std::min<DWORD>(n, static_cast<DWORD>(m_wire.size()));
  std::memcpy(data, m_wire.data(), n);
  Record("read " + std::to_string(n));
  return n;
}
