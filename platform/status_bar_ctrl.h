// The status bar control as the dialog holds it: created on the user-interface thread, then
// used from the polling worker through its backend, which never waits for the UI thread.
#pragma once

#include "platform/ui.h"

class CStatusBarCtrl {
 public:
  BOOL Create(IDialogHost& parent, UINT id) {
    m_pBackend = parent.CreateStatusBar(id);
    return m_pBackend != nullptr ? TRUE : FALSE;
  }
  BOOL SetParts(int count, const int* rightEdges) {
    return m_pBackend != nullptr && m_pBackend->SetParts(count, rightEdges) ? TRUE : FALSE;
  }
  BOOL GetRect(int pane, RECT* rect) {
    return m_pBackend != nullptr && rect != nullptr && m_pBackend->GetRect(pane, *rect) ? TRUE : FALSE;
  }
  int GetTextExtent(const CString& text) { return m_pBackend != nullptr ? m_pBackend->TextWidth(text) : 0; }
  BOOL SetText(const CString& text, int pane, int /*drawingType*/) {
    return m_pBackend != nullptr && m_pBackend->SetText(pane, text) ? TRUE : FALSE;
  }

 private:
  IStatusBarBackend* m_pBackend = nullptr;  // owned by the window
};
