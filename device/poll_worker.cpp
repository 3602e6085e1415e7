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
#include "app/monitor_dialog.h"

namespace {

constexpr std::uint32_t kPauseSearch = 250;   // no adapter, or a pipe that did not open
constexpr std::uint32_t kPauseFailed = 50;    // after a failed exchange
constexpr std::uint32_t kPauseBeforeRead = 250;
constexpr std::uint32_t kPauseGood = 750;     // after a good report
constexpr DWORD kRecordSize = 64;

void CloseOpenPipes(CNIMBREL_USB_RS485Dlg& dlg) {
  if (dlg.m_hReadPipe != INVALID_HANDLE_VALUE) {
    dlg.m_UsbIF.ClosePipe(dlg.m_hReadPipe);
    dlg.m_hReadPipe = INVALID_HANDLE_VALUE;
  }
  if (dlg.m_hWritePipe != INVALID_HANDLE_VALUE) {
    dlg.m_UsbIF.ClosePipe(dlg.m_hWritePipe);
    dlg.m_hWritePipe = INVALID_HANDLE_VALUE;
  }
}

// Brings the link up when it is down or pending. Returns the pause that ends the cycle, or 0
// when both pipes are open and the exchange follows at once.
std::uint32_t Reconnect(CNIMBREL_USB_RS485Dlg& dlg) {
  CloseOpenPipes(dlg);
  if (!dlg.m_UsbIF.FindDevice()) return kPauseSearch;
  dlg.m_hReadPipe = dlg.m_UsbIF.OpenPipe("PIPE00");
  if (dlg.m_hReadPipe == INVALID_HANDLE_VALUE) return kPauseSearch;
  dlg.m_bNoDevice = FALSE;
  dlg.m_hWritePipe = dlg.m_UsbIF.OpenPipe("PIPE01");
  if (dlg.m_hWritePipe == INVALID_HANDLE_VALUE) {
    dlg.m_bReopen = TRUE;
    return kPauseSearch;
  }
  dlg.m_bReopen = FALSE;
  return 0;
}

std::uint32_t Exchange(CNIMBREL_USB_RS485Dlg& dlg) {
  IDeviceBackend& device = dlg.Device();
  DWORD count = device.Write(dlg.m_hWritePipe, &dlg.m_Request, kRecordSize, dlg.m_bPollRun);
  if (count != kRecordSize) {
    dlg.m_bReopen = TRUE;
    dlg.m_bNoDevice = TRUE;
    return kPauseFailed;
  }
  dlg.Clock().Sleep(kPauseBeforeRead, dlg.m_bPollRun);
  count = device.Read(dlg.m_hReadPipe, &dlg.m_Report, kRecordSize, dlg.m_bPollRun);
  // Decoded whatever the count: the bytes this read did not deliver keep the previous content
  // with each pair exchanged once more, which nothing shows while the link is down.
  SwapReportWords(dlg.m_Report);
  dlg.m_SerialSnapshot.store(PackSerial(dlg.m_Report), std::memory_order_release);
  if (count == kRecordSize) return kPauseGood;
  dlg.m_bNoDevice = TRUE;
  dlg.m_bReopen = TRUE;
  return kPauseFailed;
}

}  // namespace

UINT UsbPollThread(void* pParam) {
  auto& dlg = *static_cast<CNIMBREL_USB_RS485Dlg*>(pParam);
  while (dlg.m_bPollRun) {
    dlg.UpdateStatus();
    std::uint32_t pause = 0;
    if (dlg.m_bNoDevice == TRUE || dlg.m_bReopen == TRUE) pause = Reconnect(dlg);
    if (pause == 0) pause = Exchange(dlg);
    dlg.Clock().Sleep(pause, dlg.m_bPollRun);
  }
  CloseOpenPipes(dlg);
  return 0;
}
