// The readings panel: three lines of large text drawn into a 475 x 150 back buffer, which
// painting only copies to the screen.
#pragma once

#include "device/records.h"
#include "platform/ui.h"

class CBUF {
 public:
  static constexpr int kBufferWidth = 475;
  static constexpr int kBufferHeight = 150;
  static constexpr COLORREF kBackground = RGB(0, 0, 0);
  static constexpr COLORREF kPlaceholder = RGB(255, 0, 0);
  static constexpr COLORREF kReadings = RGB(0, 0, 255);

  CBUF() = default;
  // Takes the back buffer of the readings control; before any DrawValues.
  void Init(IDialogHost& host, UINT controlId);
  // Mode 1 draws the red placeholders; any other mode the blue readings of `report`.
  // Does nothing before Init.
  void DrawValues(int mode, const SensorReport* report);

 private:
  IPanelSurface* m_pSurface = nullptr;  // owned by the window
  CString m_strLine;                    // reused for each line, once a second
};
