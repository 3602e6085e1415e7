/*
 * Keeps one adapter's pair of FIFOs in the namespace, cuts the byte stream arriving on PIPE01 into
 * requests and writes reports to PIPE00. Bytes of an unfinished request wait in m_pending between
 * calls. Publishing and unplugging both empty it, so half a request never prefixes the first one
 * of a later publication.
 */
#include "tools/bridge/device_node.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/adapter_ids.h"

bool CDeviceNode::Plug(const std::string& classDir, const std::string& name, std::string& error) {
  // Already plugged counts as success; `classDir` and `name` are then ignored.
  if (Plugged()) return true;
  if (!ClearLeftover(classDir, name, error)) return false;
  if (!m_dir.Publish(classDir, name, HiddenTag(name), nullptr, error)) return false;
  m_pending.clear();
  return true;
}

void CDeviceNode::Unplug() {
  if (!Plugged()) return;
  m_dir.Unpublish();
  m_pending.clear();
}

void CDeviceNode::TakeRequests(std::vector<BridgeRecord>& requests) {
  std::uint8_t buf[4096];
  while (m_dir.Pipe01().Get() >= 0) {
    const ssize_t n = read(m_dir.Pipe01().Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EAGAIN: all read; a read-write end never sees end of file
    m_pending.insert(m_pending.end(), buf, buf + n);
  }
  std::size_t used = 0;
  // With 150 bytes pending, two records are taken, `used` ends at 128 and 22 bytes stay for the
  // next call.
  for (; m_pending.size() - used >= kBridgeRecordSize; used += kBridgeRecordSize) {
    BridgeRecord r;
    std::memcpy(r.data(), m_pending.data() + used, kBridgeRecordSize);
    requests.push_back(r);
  }
  m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(used));
}

bool CDeviceNode::WriteReport(const std::uint8_t* data, std::size_t size) {
  // At most 64 bytes: the pipe takes the write whole or not at all.
  ssize_t n;
  do {
    n = write(m_dir.Pipe00().Get(), data, size);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(size);
}

// The cut to 64 bytes comes first, then the replacement: "3-1.4" ends up as "3_1_4".
std::string DeviceName(const std::string& instance) {
  std::string clean = instance.substr(0, 64);
  for (char& c : clean) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!keep) c = '_';
  }
  return std::string("usb#") + kAdapterHardwareId + "#" + clean;
}
