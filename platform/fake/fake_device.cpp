/*
 * Plays the adapter driver in memory: a path the test has plugged in can be listed and opened, and
 * transfers on its handles move bytes only while it stays plugged in. Listing, opening and
 * transfers run the onCall hook before they look at the device state, so a hook can unplug or set
 * a fault that the same call then meets. Each call leaves a log entry stamped with virtual time,
 * which a stalled read moves forward.
 */
#include "platform/fake/fake_device.h"

#include <algorithm>
#include <cstring>

void FakeDevice::Record(const std::string& call) {
  if (onCall) onCall(call);
  Log(call);
}

void FakeDevice::Log(const std::string& call) { log.push_back(std::to_string(m_clock.now) + " " + call); }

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

// An open handle goes dead once its directory is unplugged: "/ns/x/PIPE00" needs "/ns/x" to be
// present.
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
  std::string name = "?";
  for (const auto& [handle, path] : m_handlePaths)
    if (handle == h) name = path.substr(path.rfind('/') + 1);
  Record("close " + name);
  m_open.erase(h);
}

void FakeDevice::DiscardWaiting(HANDLE) { Record("discard"); }

DWORD FakeDevice::Write(HANDLE h, const void* data, DWORD size, const CRunFlag& run) {
  if (onCall) onCall("write");
  const auto* bytes = static_cast<const unsigned char*>(data);
  lastWrite.assign(bytes, bytes + size);
  DWORD n = 0;
  if (run && !failWrite && HandleLive(h)) n = std::min<DWORD>(size, writeCount.value_or(size));
  // Logged last, since the entry carries the count.
  Log("write " + std::to_string(n));
  return n;
}

DWORD FakeDevice::Read(HANDLE h, void* data, DWORD size, const CRunFlag& run) {
  if (onCall) onCall("read");
  if (!run || !HandleLive(h)) {
    Log("read 0");
    return 0;
  }
  if (stall) {
    // Logged before the clock moves, so the entry bears the time the read began: at 1250 with a
    // bound of 1000 it says "1250 read 0" and the clock ends at 2250.
    Log("read 0");
    m_clock.now += transferBoundMs;  // the bound is what ends a stalled transfer
    return 0;
  }
  DWORD n = std::min<DWORD>(size, readCount.value_or(size));
  n = std::min<DWORD>(n, static_cast<DWORD>(m_wire.size()));
  std::memcpy(data, m_wire.data(), n);
  Log("read " + std::to_string(n));
  return n;
}
