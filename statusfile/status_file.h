// The status file writer: rewrites nimbrel.txt in the start-up directory about once a second
// with the dialog's m_strFileText, as UTF-16LE without byte-order mark or line end.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

class CNIMBREL_USB_RS485Dlg;

inline constexpr char kStatusFileName[] = "nimbrel.txt";

// The directory's text, one separator and the file name. The separator is added even when
// the directory already ends with one ("/" gives "//nimbrel.txt", which still names the file
// in the root directory); nothing in the directory's text is interpreted.
std::string StatusFilePath(std::string_view directory);

// The process's current directory, or nothing when it cannot be read.
std::optional<std::string> CurrentDirectory();

// Replaces `out` with the UTF-16 code units of `text`, two bytes each, low byte first.
void EncodeUtf16Le(std::u16string_view text, std::vector<unsigned char>& out);

// The writer's loop on a fixed path until dlg.m_bFileRun is clear; returns 0. Without a path
// (the current directory could not be read) it writes nowhere and only waits for the stop.
UINT RunStatusFileWriter(CNIMBREL_USB_RS485Dlg& dlg, const std::optional<std::string>& path);
