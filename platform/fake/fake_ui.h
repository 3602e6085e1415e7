// Fakes of the window layer: they record what the logic asked for, in order.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ui.h"

// A status bar with a fixed-pitch fake font: every character is `charWidth` pixels wide,
// a space `spaceWidth`; or a width table per text when a test needs exact widths.
class FakeStatusBar final : public IStatusBarBackend {
 public:
  int charWidth = 7;
  int spaceWidth = 3;
  std::map<CString, int> widthOverride;  // exact widths for whole texts (spaces excluded)
  bool rectFails = false;

  bool SetParts(int count, const int* rightEdges) override;
  bool GetRect(int pane, RECT& rect) override;
  int TextWidth(const CString& text) override;
  bool SetText(int pane, const CString& text) override;

  std::vector<int> parts;
  std::vector<std::pair<int, CString>> texts;  // every SetText, in order
  CString Pane(int pane) const;                // the last text set in `pane`
  int measureCalls = 0;
};

struct PanelOp {
  enum Kind { Fill, Colour, Text, Invalidate } kind;
  int x = 0, y = 0, w = 0, h = 0;
  COLORREF colour = 0;
  CString text;
};

class FakePanelSurface final : public IPanelSurface {
 public:
  int width = 446;
  int height = 127;
  void GetClientSize(int& w, int& h) override {
    w = width;
    h = height;
  }
  void BeginDraw() override;
  void EndDraw() override;
  void FillRect(int x, int y, int w, int h, COLORREF colour) override;
  void SetTextColor(COLORREF colour) override;
  void TextOut(int x, int y, const CString& text) override;
  void Invalidate() override;

  std::vector<PanelOp> ops;
  int depth = 0;  // BeginDraw nesting; drawing outside it is a fault
  bool drewOutside = false;
};

class FakeDialogHost final : public IDialogHost {
 public:
  HWND hwnd = 0x1234;
  bool hasSystemMenu = true;
  bool iconic = false;

  HWND GetSafeHwnd() override { return hwnd; }
  void SetWindowIcon(HICON icon) override { windowIcon = icon; }
  IStatusBarBackend* CreateStatusBar(UINT id) override;
  IPanelSurface* CreatePanelSurface(UINT controlId, int width, int height) override;
  bool HasSystemMenu() override { return hasSystemMenu; }
  void AppendSystemMenuSeparator() override;
  void AppendSystemMenuItem(UINT id, const CString& text) override;
  void ShowWindow(int command) override;
  bool IsIconic() override { return iconic; }
  void SetForegroundWindow() override { calls.push_back("foreground"); }
  POINT GetCursorPos() override {
    calls.push_back("cursor");
    return cursor;
  }
  void TrackPopupMenu(const CMenuItem& popup, UINT flags, POINT pt) override;
  void ShowAboutBox(const CString& serialText) override { aboutTexts.push_back(serialText); }
  void DefaultSysCommand(UINT id) override { defaultSysCommands.push_back(id); }
  void EndDialog(int result) override { endResults.push_back(result); }

  // What was asked, in order ("show:5", "menu:...", "foreground", "cursor").
  std::vector<std::string> calls;
  std::vector<std::pair<UINT, CString>> systemMenu;  // id 0 for a separator
  std::vector<int> shows;
  std::vector<CString> aboutTexts;
  std::vector<UINT> defaultSysCommands;
  std::vector<int> endResults;
  HICON windowIcon = nullptr;
  POINT cursor{100, 200};
  struct Popup {
    std::vector<UINT> ids;
    UINT flags;
    POINT pt;
  };
  std::vector<Popup> popups;
  UINT statusBarId = 0;
  UINT panelId = 0;
  int panelWidth = 0, panelHeight = 0;

  FakeStatusBar statusBar;
  FakePanelSurface panel;
};
