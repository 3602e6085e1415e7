/*
 * Keeps a tray's state in memory, with icons keyed by window and icon id, and decides each icon
 * request against that state and the refusals a test has armed. Requests go into typed lists and,
 * for most calls, also into one shared trace that shows their order across kinds. One mutex per
 * instance guards all of this, and the inspectors return copies, so a test can look while another
 * thread still calls. Registered message numbers sit apart, under a process-wide mutex.
 */
#include "platform/fake/fake_tray.h"

#include <algorithm>

namespace {

// Stops at the terminator or at the end of the array, so a tip that fills the whole field without
// a terminator is still read within bounds.
CString TipText(const NOTIFYICONDATAW& data) {
  std::size_t n = 0;
  while (n < std::size(data.szTip) && data.szTip[n] != u'\0') ++n;
  return CString(data.szTip, n);
}

// Takes over only the fields whose flag is set; the others keep what earlier requests left, so a
// modify with NIF_TIP alone does not disturb the icon handle.
void ApplyFields(FakeTrayService::Icon& icon, const NOTIFYICONDATAW& data) {
  if (data.uFlags & NIF_MESSAGE) icon.uCallbackMessage = data.uCallbackMessage;
  if (data.uFlags & NIF_ICON) icon.hIcon = data.hIcon;
  if (data.uFlags & NIF_TIP) {
    icon.tip = TipText(data);
    icon.hasTip = true;
  }
}

// One registration table per process, like the desktop's.
std::mutex g_messagesMutex;
std::map<CString, UINT> g_messages;

}  // namespace

BOOL FakeTrayService::NotifyIcon(DWORD message, const NOTIFYICONDATAW& data) {
  std::lock_guard lock(m_mutex);
  const auto key = std::make_pair(data.hWnd, data.uID);
  const auto found = m_icons.find(key);
  BOOL result = FALSE;
  switch (message) {
    case NIM_ADD:
      m_trace.push_back("add");
      // The exchange comes first so that an armed refusal is used up by this add even when the
      // icon already exists and the add would fail anyway. With the operands swapped, the refusal
      // would linger and hit a later add.
      if (std::exchange(m_refuseAdd, false) || found != m_icons.end()) break;
      ApplyFields(m_icons[key], data);
      result = TRUE;
      break;
    case NIM_MODIFY:
      m_trace.push_back("modify");
      if (std::exchange(m_refuseModify, false) || found == m_icons.end()) break;
      ApplyFields(found->second, data);
      result = TRUE;
      break;
    case NIM_DELETE:
      m_trace.push_back("delete");
      if (std::exchange(m_refuseDelete, false) || found == m_icons.end()) break;
      m_icons.erase(found);
      result = TRUE;
      break;
    default:
      m_trace.push_back("?");
      break;
  }
  // Reached on refusal too, because the cases break instead of returning; the recorded result
  // tells the two apart.
  m_calls.push_back(Call{message, data, result});
  return result;
}

UINT FakeTrayService::RegisterWindowMessage(const CString& name) {
  std::lock_guard lock(g_messagesMutex);
  // The size is read before the insertion, so the first name gets 0xC000 and the second 0xC001. A
  // known name inserts nothing and keeps its number; entries must not be erased, or a number could
  // be given out twice.
  const auto [it, inserted] = g_messages.try_emplace(name, 0xC000u + static_cast<UINT>(g_messages.size()));
  return it->second;
}

BOOL FakeTrayService::IsWindow(HWND hWnd) {
  std::lock_guard lock(m_mutex);
  return std::find(m_windows.begin(), m_windows.end(), hWnd) != m_windows.end() ? TRUE : FALSE;
}

POINT FakeTrayService::GetCursorPos() {
  std::lock_guard lock(m_mutex);
  m_trace.push_back("cursor");
  return m_cursor;
}

void FakeTrayService::SetForegroundWindow(HWND hWnd) {
  std::lock_guard lock(m_mutex);
  m_trace.push_back("foreground");
  m_foreground.push_back(hWnd);
}

void FakeTrayService::PostMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
  std::lock_guard lock(m_mutex);
  m_trace.push_back("post");
  m_posted.push_back(Posted{hWnd, message, wParam, lParam});
}

void FakeTrayService::TrackPopupMenuEx(const CMenuItem& popup, UINT flags, POINT pt, HWND owner) {
  std::lock_guard lock(m_mutex);
  m_trace.push_back("popup");
  m_popups.push_back(Popup{popup, flags, pt, owner});
}

void FakeTrayService::RefuseNextAdd() {
  std::lock_guard lock(m_mutex);
  m_refuseAdd = true;
}

void FakeTrayService::RefuseNextModify() {
  std::lock_guard lock(m_mutex);
  m_refuseModify = true;
}

void FakeTrayService::RefuseNextDelete() {
  std::lock_guard lock(m_mutex);
  m_refuseDelete = true;
}

// Only the icons go; windows, armed refusals and the recorded calls survive.
void FakeTrayService::RestartHost() {
  std::lock_guard lock(m_mutex);
  m_icons.clear();
}

void FakeTrayService::AddWindow(HWND hWnd) {
  std::lock_guard lock(m_mutex);
  m_windows.push_back(hWnd);
}

void FakeTrayService::RemoveWindow(HWND hWnd) {
  std::lock_guard lock(m_mutex);
  // Removes every copy, since AddWindow does not check for duplicates.
  m_windows.erase(std::remove(m_windows.begin(), m_windows.end(), hWnd), m_windows.end());
}

void FakeTrayService::SetCursorPos(POINT pt) {
  std::lock_guard lock(m_mutex);
  m_cursor = pt;
}

std::vector<FakeTrayService::Call> FakeTrayService::Calls() const {
  std::lock_guard lock(m_mutex);
  return m_calls;
}

// Clears the icon requests and the shared trace only. Popups, posted messages and foreground
// requests keep accumulating, and the icons stay registered.
void FakeTrayService::ClearCalls() {
  std::lock_guard lock(m_mutex);
  m_calls.clear();
  m_trace.clear();
}

std::optional<FakeTrayService::Icon> FakeTrayService::IconOf(HWND hWnd, UINT uID) const {
  std::lock_guard lock(m_mutex);
  const auto found = m_icons.find(std::make_pair(hWnd, uID));
  if (found == m_icons.end()) return std::nullopt;
  return found->second;
}

std::size_t FakeTrayService::IconCount() const {
  std::lock_guard lock(m_mutex);
  return m_icons.size();
}

std::vector<FakeTrayService::Popup> FakeTrayService::Popups() const {
  std::lock_guard lock(m_mutex);
  return m_popups;
}

std::vector<FakeTrayService::Posted> FakeTrayService::PostedMessages() const {
  std::lock_guard lock(m_mutex);
  return m_posted;
}

std::vector<HWND> FakeTrayService::ForegroundRequests() const {
  std::lock_guard lock(m_mutex);
  return m_foreground;
}

std::vector<const char*> FakeTrayService::Trace() const {
  std::lock_guard lock(m_mutex);
  return m_trace;
}
