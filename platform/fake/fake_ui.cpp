/*
 * Stands in for a real window by answering layout questions from stored numbers and appending each
 * request to plain vectors. The host hands out its own status bar and panel members, so what the
 * logic does through those pointers can be read back from the host. Pane rectangles depend on an
 * earlier SetParts. Nothing here takes a lock.
 */
#include "platform/fake/fake_ui.h"

bool FakeStatusBar::SetParts(int count, const int* rightEdges) {
  parts.assign(rightEdges, rightEdges + count);
  return true;
}

bool FakeStatusBar::GetRect(int pane, RECT& rect) {
  if (rectFails || pane < 0 || static_cast<std::size_t>(pane) >= parts.size()) return false;
  // A pane starts where the one before it ends: edges {100, 250} give pane 1 the span 100 to 250.
  rect.left = pane == 0 ? 0 : parts[static_cast<std::size_t>(pane) - 1];
  rect.right = parts[static_cast<std::size_t>(pane)];
  rect.top = 2;
  rect.bottom = 20;
  return true;
}

// Outer spaces are measured apart from the core, and overrides are looked up by the core alone.
// With the default widths " ab " is 2*7 + 2*3 = 20; an override of 50 for "ab" makes it 56.
int FakeStatusBar::TextWidth(const CString& text) {
  ++measureCalls;
  std::size_t first = text.find_first_not_of(u' ');
  if (first == CString::npos) return static_cast<int>(text.size()) * spaceWidth;
  std::size_t last = text.find_last_not_of(u' ');
  CString core = text.substr(first, last - first + 1);
  int spaces = static_cast<int>(text.size() - core.size());
  auto it = widthOverride.find(core);
  int coreWidth = 0;
  if (it != widthOverride.end()) {
    coreWidth = it->second;
  } else {
    for (char16_t c : core) coreWidth += c == u' ' ? spaceWidth : charWidth;
  }
  return coreWidth + spaces * spaceWidth;
}

bool FakeStatusBar::SetText(int pane, const CString& text) {
  texts.emplace_back(pane, text);
  return true;
}

CString FakeStatusBar::Pane(int pane) const {
  // Searches newest first; a pane never set reads as empty.
  for (auto it = texts.rbegin(); it != texts.rend(); ++it)
    if (it->first == pane) return it->second;
  return {};
}

void FakePanelSurface::BeginDraw() { ++depth; }
void FakePanelSurface::EndDraw() { --depth; }

void FakePanelSurface::FillRect(int x, int y, int w, int h, COLORREF colour) {
  // The flag latches, and the operation is still recorded.
  if (depth <= 0) drewOutside = true;
  ops.push_back({PanelOp::Fill, x, y, w, h, colour, {}});
}

void FakePanelSurface::SetTextColor(COLORREF colour) { ops.push_back({PanelOp::Colour, 0, 0, 0, 0, colour, {}}); }

void FakePanelSurface::TextOut(int x, int y, const CString& text) {
  if (depth <= 0) drewOutside = true;
  // The colour stays 0 here; the one in force is in the latest Colour entry before it.
  ops.push_back({PanelOp::Text, x, y, 0, 0, 0, text});
}

void FakePanelSurface::Invalidate() { ops.push_back({PanelOp::Invalidate, 0, 0, 0, 0, 0, {}}); }

IStatusBarBackend* FakeDialogHost::CreateStatusBar(UINT id) {
  statusBarId = id;
  calls.push_back("statusbar");
  // The host keeps ownership, so the pointer is good only while the host lives.
  return &statusBar;
}

IPanelSurface* FakeDialogHost::CreatePanelSurface(UINT controlId, int width, int height) {
  panelId = controlId;
  panelWidth = width;
  panelHeight = height;
  calls.push_back("panel");
  return &panel;
}

void FakeDialogHost::AppendSystemMenuSeparator() { systemMenu.emplace_back(0, CString()); }

void FakeDialogHost::AppendSystemMenuItem(UINT id, const CString& text) { systemMenu.emplace_back(id, text); }

void FakeDialogHost::ShowWindow(int command) {
  shows.push_back(command);
  calls.push_back("show:" + std::to_string(command));
  if (command == SW_MINIMIZE) iconic = true;
  // SW_SHOW leaves a minimized window minimized; only SW_RESTORE clears the state.
  if (command == SW_RESTORE || command == SW_SHOW) iconic = iconic && command != SW_RESTORE;
}

void FakeDialogHost::TrackPopupMenu(const CMenuItem& popup, UINT flags, POINT pt) {
  Popup p{{}, flags, pt};
  // Separators become 0, keeping each item's position.
  for (const auto& item : popup.popup) p.ids.push_back(item.separator ? 0 : item.id);
  popups.push_back(p);
  calls.push_back("popup");
}
