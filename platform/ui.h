// What the monitor's logic asks of its windows. The Qt layer (platform/qt) implements these;
// unit tests use the fakes in platform/fake.
//
// Every call here may come from the polling worker as well as from the user-interface thread,
// unless it says otherwise, and none of them waits for the user-interface thread: effects on
// windows are queued to it and carried out there in the order they were asked for.
#pragma once

#include <functional>

#include "platform/vocab/resources.h"
#include "platform/vocab/types.h"

// The status bar's panes, as the status update needs them.
class IStatusBarBackend {
 public:
  virtual ~IStatusBarBackend() = default;
  // Right edges of the panes in the bar's client coordinates; pane 0 starts at 0.
  virtual bool SetParts(int count, const int* rightEdges) = 0;
  // A pane's rectangle in the bar's client coordinates; false when there is no such pane.
  virtual bool GetRect(int pane, RECT& rect) = 0;
  // Width in pixels of `text` drawn in the bar's font.
  virtual int TextWidth(const CString& text) = 0;
  // Shows `text` in `pane`, from the pane's left side, clipped at its right side.
  virtual bool SetText(int pane, const CString& text) = 0;
};

// The readings panel's back buffer and the window it is shown in.
class IPanelSurface {
 public:
  virtual ~IPanelSurface() = default;
  // The panel's client size in pixels.
  virtual void GetClientSize(int& width, int& height) = 0;
  // Drawing happens between BeginDraw and EndDraw; a paint never copies the buffer between
  // the two, so it never shows half a drawing.
  virtual void BeginDraw() = 0;
  virtual void EndDraw() = 0;
  virtual void FillRect(int x, int y, int width, int height, COLORREF colour) = 0;
  virtual void SetTextColor(COLORREF colour) = 0;
  // Draws with the top-left corner of the text's cell at x, y, on an opaque background.
  virtual void TextOut(int x, int y, const CString& text) = 0;
  // Marks the whole panel for repainting, without erasing it.
  virtual void Invalidate() = 0;
};

// The monitor dialog's own window. Called on the user-interface thread only.
class IDialogHost {
 public:
  virtual ~IDialogHost() = default;
  virtual HWND GetSafeHwnd() = 0;
  virtual void SetWindowIcon(HICON icon) = 0;
  // The dialog's status bar, created along its bottom edge; owned by the host.
  virtual IStatusBarBackend* CreateStatusBar(UINT id) = 0;
  // The back buffer of the readings control `controlId`, `width` x `height` pixels.
  virtual IPanelSurface* CreatePanelSurface(UINT controlId, int width, int height) = 0;
  // The window's system menu; false when the window has none.
  virtual bool HasSystemMenu() = 0;
  virtual void AppendSystemMenuSeparator() = 0;
  virtual void AppendSystemMenuItem(UINT id, const CString& text) = 0;
  virtual void ShowWindow(int command) = 0;
  virtual bool IsIconic() = 0;
  virtual void SetForegroundWindow() = 0;
  virtual POINT GetCursorPos() = 0;
  // Shows a popup menu with its corner at `pt` as `flags` say; the chosen command comes back
  // through IDialogEvents::OnCommand. Does not wait for the choice.
  virtual void TrackPopupMenu(const CMenuItem& popup, UINT flags, POINT pt) = 0;
  // Shows the About box with `serialText` in its serial-number line.
  virtual void ShowAboutBox(const CString& serialText) = 0;
  // What the window would do with a system command the dialog does not handle itself.
  virtual void DefaultSysCommand(UINT id) = 0;
  virtual void EndDialog(int result) = 0;
};

// What the window delivers to the dialog's handlers (user-interface thread).
class IDialogEvents {
 public:
  virtual ~IDialogEvents() = default;
  virtual BOOL OnInitDialog() = 0;
  virtual void OnCancel() = 0;  // Esc
  virtual void OnOK() = 0;      // Enter
  virtual void OnSysCommand(UINT id, LPARAM lParam) = 0;
  virtual void OnCommand(UINT id) = 0;
  virtual LRESULT OnTrayNotify(WPARAM wParam, LPARAM lParam) = 0;
  // Bring the window back from the tray: shown, normal, its tray icon dropped. Every way that
  // means it arrives here: the tray's gesture for it, the tray going away under the icon, a
  // later start of the program.
  virtual void OnBringBackFromTray() = 0;
};
