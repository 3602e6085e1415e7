// A file in memory that records each call on it, and whose writes a test can hold until it lets
// them go, as a file system that stops answering holds them. Its claim answers what the test
// sets, and the claims asked are counted apart from the calls.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/owned_file.h"

class FakeOwnedFile final : public IOwnedFile {
 public:
  WriterClaim ClaimWriter(const std::string& /*path*/) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_claims;
    return m_claim;
  }
  bool Open(const std::string& /*path*/, std::uint64_t& size) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    calls.push_back(refuseOpen ? "open refused" : "open");
    if (refuseOpen) return false;
    size = bytes.size();
    return true;
  }
  bool Truncate(std::uint64_t size) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    calls.push_back("truncate " + std::to_string(size));
    bytes.resize(size);
    return true;
  }
  long WriteAt(const unsigned char* data, std::size_t count, std::uint64_t offset) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    calls.push_back("write " + std::to_string(count) + " at " + std::to_string(offset));
    ++m_writesEntered;
    m_cv.notify_all();
    m_cv.wait(lock, [this] { return !m_held; });
    if (bytes.size() < offset + count) bytes.resize(offset + count);
    std::copy(data, data + count, bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    return static_cast<long>(count);
  }
  bool Close() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    calls.push_back("close");
    return true;
  }

  // Writes from now on wait until Release().
  void Hold() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held = true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_held = false;
    }
    m_cv.notify_all();
  }
  // Waits until `n` writes have begun in all; false when they have not within `limit`.
  bool WaitForWrites(int n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, limit, [&] { return m_writesEntered >= n; });
  }
  // What every claim answers from now on (Ours at first), as another writer's start or end
  // would change it.
  void SetClaim(WriterClaim claim) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_claim = claim;
  }
  int Claims() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_claims;
  }
  std::vector<unsigned char> Bytes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return bytes;
  }

  // Set before the writer runs; read after it has ended (or through Bytes() meanwhile).
  bool refuseOpen = false;
  std::vector<unsigned char> bytes;
  std::vector<std::string> calls;

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_held = false;
  WriterClaim m_claim = WriterClaim::Ours;
  int m_claims = 0;
  int m_writesEntered = 0;
};
