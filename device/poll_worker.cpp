// The polling worker: the monitor's heartbeat. Each cycle renders the state the previous cycle
// left, reconnects when the link needs it, and exchanges one request and one report.
//
// Link states (m_bNoDevice, m_bReopen):   Link down (1,1)   Reopen pending (0,1)   Link up (0,0)
//
//   from                 event                          flags written        to              pause
//   down / pending       no adapter found               -                    unchanged       250
//   down / pending       PIPE00 does not open           -                    unchanged       250
//   down / pending       PIPE00 opens, PIPE01 does not  NoDevice=0 Reopen=1  Reopen pending  250
//   down / pending       both pipes open                NoDevice=0 Reopen=0  Link up         (exchange)
//   up                   write moved fewer than 64      Reopen=1 NoDevice=1  Link down       50
//   up                   read delivered fewer than 64   NoDevice=1 Reopen=1  Link down       250 + 50
//   up                   read delivered 64              -                    Link up         250 + 750
//
// Every pause and transfer also ends early when m_bPollRun is cleared, so a stop request is
// honoured within a few milliseconds wherever the worker is.
#include "device/poll_worker.h"

namespace {

constexpr std::uint32_t kPauseSearch = 250;  // no adapter, or a pipe that did not open
constexpr std::uint32_t kPauseFailed = 50;   // after a failed exchange
constexpr std::uint32_t kPauseBeforeRead = 250;
constexpr std::uint32_t kPauseGood = 750;  // after a good report
constexpr DWORD kRecordSize = 64;

void CloseOpenPipes(CPollView& view) {
  if (view.m_hReadPipe != INVALID_HANDLE_VALUE) {
    view.m_UsbIF.ClosePipe(view.m_hReadPipe);
    view.m_hReadPipe = INVALID_HANDLE_VALUE;
  }
  if (view.m_hWritePipe != INVALID_HANDLE_VALUE) {
    view.m_UsbIF.ClosePipe(view.m_hWritePipe);
    view.m_hWritePipe = INVALID_HANDLE_VALUE;
  }
}

// Brings the link up when it is down or pending. Returns the pause that ends the cycle, or 0
// when both pipes are open and the exchange follows at once.
std::uint32_t Reconnect(CPollView& view) {
  CloseOpenPipes(view);
  if (!view.m_UsbIF.FindDevice()) return kPauseSearch;
  view.m_hReadPipe = view.m_UsbIF.OpenPipe("PIPE00");
  if (view.m_hReadPipe == INVALID_HANDLE_VALUE) return kPauseSearch;
  view.m_bNoDevice = FALSE;
  view.m_hWritePipe = view.m_UsbIF.OpenPipe("PIPE01");
  if (view.m_hWritePipe == INVALID_HANDLE_VALUE) {
    view.m_bReopen = TRUE;
    return kPauseSearch;
  }
  view.m_bReopen = FALSE;
  return 0;
}

std::uint32_t Exchange(CPollView& view) {
  IDeviceBackend& device = view.device;
  // Whatever waits in PIPE00 now is no answer to this request (a surplus or late part of an
  // earlier report): read with it, one bad report would shift every report after it.
  device.DiscardWaiting(view.m_hReadPipe);
  DWORD count = device.Write(view.m_hWritePipe, &view.m_Request, kRecordSize, view.m_bPollRun);
  if (count != kRecordSize) {
    view.m_bReopen = TRUE;
    view.m_bNoDevice = TRUE;
    return kPauseFailed;
  }
  view.clock.Sleep(kPauseBeforeRead, view.m_bPollRun);
  count = device.Read(view.m_hReadPipe, &view.m_Report, kRecordSize, view.m_bPollRun);
  // Decoded whatever the count: the bytes this read did not deliver keep the previous content
  // with each pair exchanged once more, which nothing shows while the link is down.
  SwapReportWords(view.m_Report);
  if (count == kRecordSize) {
    // Only a report that arrived whole names the adapter: a short read leaves a record that
    // is part old report, part re-swapped bytes, and its serial never existed.
    view.m_SerialSnapshot.store(PackSerial(view.m_Report), std::memory_order_release);
    return kPauseGood;
  }
  view.m_bNoDevice = TRUE;
  view.m_bReopen = TRUE;
  return kPauseFailed;
}

}  // namespace

UINT UsbPollThread(void* pParam) {
  auto& view = *static_cast<CPollView*>(pParam);
  while (view.m_bPollRun) {
    view.renderer.UpdateStatus();
    std::uint32_t pause = 0;
    if (view.m_bNoDevice == TRUE || view.m_bReopen == TRUE) pause = Reconnect(view);
    if (pause == 0) pause = Exchange(view);
    view.clock.Sleep(pause, view.m_bPollRun);
  }
  CloseOpenPipes(view);
  return 0;
}
