// A fake adapter driver for the polling worker's tests: plug/unplug controls, scripted
// faults, and a log of every call the worker made, stamped with the fake clock's time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/device_backend.h"
#include "platform/fake/fake_clock.h"

class FakeDevice final : public IDeviceBackend {
 public:
  static constexpr char kPath[] = "/ns/usb#vid_1209&pid_7a3e#A1";

  explicit FakeDevice(FakeClock& clock) : m_clock(clock) {}

  // Test controls.
  void plug(const std::string& path = kPath) { m_present.insert(path); }
  void unplug(const std::string& path = kPath) { m_present.erase(path); }
  // The 64 bytes the adapter answers every request with, as they go over the wire.
  void setWire(const std::array<unsigned char, 64>& wire) { m_wire = wire; }
  std::optional<DWORD> readCount;   // deliver only this many bytes (once per read while set)
  std::optional<DWORD> writeCount;  // take only this many bytes of each write while set
  bool stall = false;               // reads deliver nothing, after the transfer bound
  bool failWrite = false;
  bool pipe00Fails = false;
  bool pipe01Fails = false;
  bool listFails = false;
  std::uint32_t transferBoundMs = 1000;
  // Runs before each call is served, on the caller's thread: "list", "open <name>",
  // "close <name>", "discard", "write", "read".
  std::function<void(const std::string& call)> onCall;

  // What the worker did: "list", "open <name>", "close <name>", "discard", "write <count>",
  // "read <count>", each prefixed with the fake time in ms ("1250 read 64").
  std::vector<std::string> log;
  std::vector<std::string> calls() const;  // the log without the times
  int openHandles() const { return static_cast<int>(m_open.size()); }
  std::vector<unsigned char> lastWrite;  // the bytes the last write offered

  bool ListInterfaces(const GUID& guid, std::vector<std::string>& paths) override;
  HANDLE OpenPipe(const std::string& path, PipeAccess access) override;
  void ClosePipe(HANDLE h) override;
  void DiscardWaiting(HANDLE h) override;
  DWORD Write(HANDLE h, const void* data, DWORD size, const CRunFlag& run) override;
  DWORD Read(HANDLE h, void* data, DWORD size, const CRunFlag& run) override;

 private:
  void Record(const std::string& call);  // onCall, then Log
  void Log(const std::string& call);
  bool HandleLive(HANDLE h) const;

  FakeClock& m_clock;
  std::set<std::string> m_present;
  std::set<HANDLE> m_open;
  std::vector<std::pair<HANDLE, std::string>> m_handlePaths;
  HANDLE m_next = 100;
  std::array<unsigned char, 64> m_wire{};
};
