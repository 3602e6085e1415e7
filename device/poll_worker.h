// The polling worker and what it works on.
//
// The dialog owns every member named here; the worker sees them only through this view, so it
// depends on nothing else of the dialog and its tests need no dialog at all.
#pragma once

#include <atomic>
#include <cstdint>

#include "device/records.h"
#include "device/usb_if.h"
#include "platform/clock.h"
#include "platform/device_backend.h"
#include "platform/run_flag.h"
#include "platform/vocab/types.h"

// What the worker calls at the start of every cycle, on its own thread: the status update,
// which renders the link state and the report the previous cycle left.
class IStatusRenderer {
 public:
  virtual ~IStatusRenderer() = default;
  virtual void UpdateStatus() = 0;
};

// The members of the dialog the worker reads and writes. Once the worker runs it is the only
// writer of the link flags, the pipe handles, the report and the serial snapshot. Build it by
// name ({.m_bNoDevice = ..., ...}): several members share a type, and a member left out or two
// named out of order does not compile.
struct CPollView {
  IStatusRenderer& renderer;
  IDeviceBackend& device;
  IClock& clock;
  CUsbIF& m_UsbIF;
  SensorReport& m_Report;
  const SensorRequest& m_Request;
  HANDLE& m_hReadPipe;
  HANDLE& m_hWritePipe;
  const CRunFlag& m_bPollRun;
  BOOL& m_bNoDevice;
  BOOL& m_bReopen;
  // Serial bytes of the report last decoded, published whole for the About box.
  std::atomic<std::uint32_t>& m_SerialSnapshot;
};

// The thread procedure; pParam is the CPollView the dialog hands it. Returns 0 once it finds
// m_bPollRun clear, with both pipes closed.
UINT UsbPollThread(void* pParam);
