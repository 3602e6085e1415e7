// Basic value types of the monitor's platform layer.
//
// The monitor's logic was designed around a desktop API with 32-bit flags, small integer
// handles and UTF-16 text. These aliases keep that vocabulary in the logic while the layer
// underneath is POSIX and Qt.
#pragma once

#include <cstdint>
#include <string>

using BOOL = std::int32_t;  // 32-bit flag holding 0 or 1
inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

using UINT = std::uint32_t;
using DWORD = std::uint32_t;
using WORD = std::uint16_t;
using BYTE = std::uint8_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

// A pipe handle is a POSIX file descriptor; "not open" is -1.
using HANDLE = int;
inline constexpr HANDLE INVALID_HANDLE_VALUE = -1;

// Window identity as the tray service knows it: a nonzero number per live window.
using HWND = std::uintptr_t;

// Text is UTF-16 throughout, as the status file and the tray tooltips are.
using CString = std::u16string;

struct CResourceModule;
struct CIconResource;
struct CMenuResource;
using HINSTANCE = const CResourceModule*;
using HICON = const CIconResource*;
using HMENU = const CMenuResource*;

struct POINT {
  int x = 0;
  int y = 0;
};

struct RECT {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

// 0x00BBGGRR, as colour values were given for the readings panel.
using COLORREF = std::uint32_t;
constexpr COLORREF RGB(int r, int g, int b) {
  return static_cast<COLORREF>(r) | (static_cast<COLORREF>(g) << 8) | (static_cast<COLORREF>(b) << 16);
}

// Window messages and commands the monitor's handlers are keyed on.
inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_APP = 0x8000;
inline constexpr UINT WM_COMMAND = 0x0111;  // a command chosen in a menu; its id in the low word
inline constexpr UINT WM_LBUTTONDOWN = 0x0201;
inline constexpr UINT WM_LBUTTONUP = 0x0202;
inline constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
inline constexpr UINT WM_RBUTTONDOWN = 0x0204;
inline constexpr UINT WM_RBUTTONUP = 0x0205;

inline constexpr UINT SC_MINIMIZE = 0xF020;
inline constexpr UINT SC_CLOSE = 0xF060;
inline constexpr UINT SC_RESTORE = 0xF120;

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_MINIMIZE = 6;
inline constexpr int SW_RESTORE = 9;

inline constexpr UINT TPM_LEFTALIGN = 0x0000;
inline constexpr UINT TPM_CENTERALIGN = 0x0004;
inline constexpr UINT TPM_BOTTOMALIGN = 0x0020;
