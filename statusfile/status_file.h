// The status file writer: rewrites nimbrel.txt in the start-up directory about once a second
// with the dialog's m_strFileText, as UTF-16LE without byte-order mark or line end.
//
// It sees the dialog only through CStatusFileView: the text, its lock, its run flag, the
// clock of its pauses and the file it writes through.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/owned_file.h"
#include "platform/run_flag.h"
#include "platform/vocab/semaphore.h"
#include "platform/vocab/types.h"

// The dialog's members the writer uses; the dialog owns them.
struct CStatusFileView {
  const CRunFlag& m_bFileRun;
  CSemaphore& m_FileLock;
  const CString& m_strFileText;  // read only while m_FileLock is held
  IClock& clock;
  IOwnedFile& file;  // the file system the text goes to
};

inline constexpr char kStatusFileName[] = "nimbrel.txt";

// The directory's text, one separator and the file name. The separator is added even when
// the directory already ends with one ("/" gives "//nimbrel.txt", which still names the file
// in the root directory); nothing in the directory's text is interpreted.
std::string StatusFilePath(std::string_view directory);

// The process's current directory, or nothing when it cannot be read.
std::optional<std::string> CurrentDirectory();

// Replaces `out` with the UTF-16 code units of `text`, two bytes each, low byte first.
void EncodeUtf16Le(std::u16string_view text, std::vector<unsigned char>& out);

// The writer's loop on a fixed path until view.m_bFileRun is clear; returns 0. Each pass claims
// the file (IOwnedFile::ClaimWriter), opens it, copies the text under m_FileLock, writes it
// after the lock is released, closes the file and waits a second; a claim another writer holds
// or a failed open is tried again after 50 ms. Without a path (the current directory could not
// be read) it writes nowhere and only waits for the stop.
UINT RunStatusFileWriter(CStatusFileView& view, const std::optional<std::string>& path);

// The thread procedure; pParam is the CStatusFileView the dialog hands it. The file goes into
// the current directory as it is when the thread starts.
UINT StatusFileThread(void* pParam);
