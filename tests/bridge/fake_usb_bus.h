// A scripted USB bus for the bridge's tests: adapters are attached and detached by the test,
// every bulk transfer is recorded, and the answers of the in endpoint are queued beforehand.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tools/bridge/usb_port.h"

namespace nimbrel_test {

// Plays a scripted USB bus in memory. The test, the bus's map and an open link share one device
// object, so the test can change statuses or queue answers while a link is in use and read the
// recorded transfers afterwards. Attaching or detaching bumps an event counter that the code under
// test polls, drains, and then follows with a new listing.
struct FakeTransfer {
  std::uint8_t endpoint;
  std::vector<std::uint8_t> data;  // out: what was sent; in: what was answered
};

struct FakeAnswer {
  UsbStatus status = UsbStatus::Ok;
  std::vector<std::uint8_t> data;
  bool pulled = false;  // the adapter is pulled out during this transfer (give it status Failed: an I/O error)
};

struct FakeUsbDevice {
  UsbCandidate candidate;
  std::string serial;
  UsbStatus openStatus = UsbStatus::Ok;
  bool attached = true;
  bool claimed = false;
  UsbStatus outStatus = UsbStatus::Ok;  // what every bulk transfer out returns
  int outMoved = -1;                    // the bytes a bulk transfer out moves; -1: all
  std::deque<FakeAnswer> answers;       // one per bulk transfer in; none left: a time-out
  std::set<std::uint8_t> halted;        // endpoints that stall until their halt is cleared
  UsbStatus clearStatus = UsbStatus::Ok;
  bool haltsAgain = false;            // a cleared endpoint is halted again at once
  std::vector<std::uint8_t> cleared;  // endpoints whose halt was cleared, in order
  std::vector<FakeTransfer> transfers;
};

class FakeUsbBus final : public IUsbBus {
 public:
  FakeUsbBus() : m_event(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~FakeUsbBus() override { close(m_event); }
  FakeUsbBus(const FakeUsbBus&) = delete;
  FakeUsbBus& operator=(const FakeUsbBus&) = delete;

  // Attaches an adapter and announces it as a hot-plug event.
  std::shared_ptr<FakeUsbDevice> Attach(const std::string& key, const std::string& location,
                                        const std::string& serial = {}) {
    auto dev = std::make_shared<FakeUsbDevice>();
    dev->candidate = {key, location};
    dev->serial = serial;
    m_devices[key] = dev;
    Announce();
    return dev;
  }

  // An open link keeps its own reference, so the device outlives its map entry and the link's next
  // transfer reports NoDevice. An unknown key raises no event.
  void Detach(const std::string& key) {
    auto it = m_devices.find(key);
    if (it == m_devices.end()) return;
    it->second->attached = false;
    m_devices.erase(it);
    Announce();
  }

  // Candidates come in key order, not in the order they were attached.
  bool List(std::vector<UsbCandidate>& found, std::string&) override {
    found.clear();
    for (const auto& [key, dev] : m_devices) found.push_back(dev->candidate);
    return true;
  }

  std::unique_ptr<IUsbLink> Open(const UsbCandidate& candidate, UsbStatus& status, std::string& error) override {
    auto it = m_devices.find(candidate.key);
    status = it == m_devices.end() ? UsbStatus::NoDevice : it->second->openStatus;
    // The iterator is dereferenced only while the status is Ok, which rules out the end of the
    // map. A second open is Busy until the first link is destroyed.
    if (status == UsbStatus::Ok && it->second->claimed) status = UsbStatus::Busy;
    if (status != UsbStatus::Ok) {
      error = "fake open refused";
      return nullptr;
    }
    return std::make_unique<Link>(it->second);
  }

  std::vector<pollfd> EventFds() override { return {{m_event, POLLIN, 0}}; }

  bool TakeHotplug() override {
    std::uint64_t n = 0;
    // Reading an eventfd returns the whole count and resets it, so three attachments before one
    // call give a single true. With nothing pending the non-blocking read fails, giving false.
    return read(m_event, &n, sizeof n) == static_cast<ssize_t>(sizeof n);
  }

 private:
  class Link final : public IUsbLink {
   public:
    explicit Link(std::shared_ptr<FakeUsbDevice> dev) : m_dev(std::move(dev)) { m_dev->claimed = true; }
    ~Link() override { m_dev->claimed = false; }
    std::string Serial() const override { return m_dev->serial; }
    UsbStatus Transfer(std::uint8_t endpoint, std::uint8_t* data, int length, unsigned, int& transferred,
                       std::string& error) override {
      transferred = 0;
      FakeTransfer t{endpoint, {}};
      UsbStatus st = UsbStatus::NoDevice;
      if (!m_dev->attached) {
      } else if (m_dev->halted.count(endpoint) != 0) {
        st = UsbStatus::Stall;
      } else if ((endpoint & 0x80) == 0) {
        st = m_dev->outStatus;
        if (st == UsbStatus::Ok) {
          transferred = m_dev->outMoved < 0 ? length : std::min(length, m_dev->outMoved);
          t.data.assign(data, data + transferred);
        }
      } else if (m_dev->answers.empty()) {
        st = UsbStatus::Timeout;
      } else {
        FakeAnswer a = m_dev->answers.front();
        m_dev->answers.pop_front();
        st = a.status;
        if (a.pulled) m_dev->attached = false;
        transferred = static_cast<int>(std::min<std::size_t>(a.data.size(), static_cast<std::size_t>(length)));
        if (transferred > 0) std::memcpy(data, a.data.data(), static_cast<std::size_t>(transferred));
        t.data.assign(data, data + transferred);
      }
      if (st != UsbStatus::Ok) error = "fake transfer failed";
      m_dev->transfers.push_back(std::move(t));
      return st;
    }
    UsbStatus ClearHalt(std::uint8_t endpoint, std::string& error) override {
      if (!m_dev->attached) return UsbStatus::NoDevice;
      if (m_dev->clearStatus != UsbStatus::Ok) {
        error = "fake clear refused";
        return m_dev->clearStatus;
      }
      if (!m_dev->haltsAgain) m_dev->halted.erase(endpoint);
      m_dev->cleared.push_back(endpoint);
      return UsbStatus::Ok;
    }
    bool Gone() override { return !m_dev->attached; }

   private:
    std::shared_ptr<FakeUsbDevice> m_dev;
  };

  void Announce() {
    // An eventfd takes exactly eight bytes, hence the 64-bit type.
    const std::uint64_t one = 1;
    (void)!write(m_event, &one, sizeof one);
  }

  int m_event;
  std::map<std::string, std::shared_ptr<FakeUsbDevice>> m_devices;
};

}  // namespace nimbrel_test
