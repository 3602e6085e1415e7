// Numeric ids of the monitor's resources, commands and messages. The numbers are fixed.
#pragma once

#include "platform/vocab/types.h"

// Nothing reads IDD_MAIN, IDD_ABOUT, IDC_SERIAL: the window layer builds both windows in code.
inline constexpr UINT IDD_MAIN = 102;
inline constexpr UINT IDD_ABOUT = 103;
inline constexpr UINT IDC_STATUSBAR = 104;
inline constexpr UINT IDI_APP = 128;
inline constexpr UINT IDS_ABOUT = 130;
inline constexpr UINT IDI_CONNECTED = 131;
inline constexpr UINT IDS_EXIT = 132;
inline constexpr UINT IDC_SERIAL = 133;
inline constexpr UINT IDR_TRAYMENU = 134;
inline constexpr UINT IDI_SEARCH = 135;
inline constexpr UINT IDC_READINGS = 1000;

inline constexpr UINT IDM_ABOUT = 16;  // system command
inline constexpr UINT ID_EXIT = 32;    // tray command and system command
inline constexpr UINT ID_TRAY_ABOUT = 32772;

inline constexpr UINT WM_TRAYNOTIFY = WM_APP + 1;

// The program's resource module: icons, strings and the tray menu.
struct CResourceModule;
const CResourceModule& ProgramResources();
