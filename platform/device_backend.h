// The device layer under the adapter access: enumerate, open, read, write, close.
//
// Real adapters are published by a driver process as directories and FIFOs (see
// posix_device_backend.h); tests use a fake with plug/unplug controls. Transfers are bounded
// and give up early when the worker's run flag is cleared.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/run_flag.h"
#include "platform/vocab/types.h"

struct GUID {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::uint8_t Data4[8] = {};
};

// "{3c8f1d2e-5a47-4b9c-9e61-0d2f7b84a5c3}": lowercase hexadecimal with braces.
std::string GuidToString(const GUID& guid);

enum class PipeAccess { Read, Write };

class IDeviceBackend {
 public:
  virtual ~IDeviceBackend() = default;

  // Device paths of the present interfaces of class `guid`, in enumeration order.
  // False when the set of interfaces cannot be had at all.
  virtual bool ListInterfaces(const GUID& guid, std::vector<std::string>& paths) = 0;

  // Opens a pipe file for reading or for writing; never blocks. INVALID_HANDLE_VALUE when
  // it cannot be opened, is not this user's, or (reports) another monitor is using it.
  virtual HANDLE OpenPipe(const std::string& path, PipeAccess access) = 0;
  virtual void ClosePipe(HANDLE h) = 0;

  // Throws away whatever bytes wait in an open report pipe, without waiting for more: they
  // answer an earlier exchange or come from a faulty driver, and must not pass for the answer
  // to the request about to be written.
  virtual void DiscardWaiting(HANDLE h) = 0;

  // Moves up to `size` bytes; the result is the count moved. A transfer that has not
  // completed within the backend's bound, or while `run` is cleared, counts what it moved.
  virtual DWORD Write(HANDLE h, const void* data, DWORD size, const CRunFlag& run) = 0;
  virtual DWORD Read(HANDLE h, void* data, DWORD size, const CRunFlag& run) = 0;
};
