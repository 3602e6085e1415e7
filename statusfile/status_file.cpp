#include "statusfile/status_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "platform/thread_name.h"

namespace {

constexpr std::uint32_t kRetryMs = 50;        // after a failed open, or a claim another writer has
constexpr std::uint32_t kPassPauseMs = 1000;  // between passes: one wait, ended by a stop at once
// Without a file to write there is nothing to do but wait for the stop, which ends the wait.
constexpr std::uint32_t kIdleMs = 60 * 60 * 1000;

// Writes all of `data` from offset 0; false when the system refused part of it.
bool WriteAll(IOwnedFile& file, const std::vector<unsigned char>& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const long n = file.WriteAt(data.data() + done, data.size() - done, done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Puts `data` into the open file, whose length is `size`, in place of what it holds. Text of
// the same length, as a steady reading gives, is written over the old in one write, so a
// reader never finds the file empty and the file system has no blocks to free and take
// again. Otherwise the file is emptied first, so that nothing of a longer text remains.
bool Replace(IOwnedFile& file, std::uint64_t size, const std::vector<unsigned char>& data) {
  if (size != data.size() && !file.Truncate(0)) return false;
  return WriteAll(file, data);
}

}  // namespace

std::string StatusFilePath(std::string_view directory) {
  std::string path(directory);
  path.push_back('/');
  path.append(kStatusFileName);
  return path;
}

std::optional<std::string> CurrentDirectory() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::char_traits<char>::length(buffer.c_str()));
      return buffer;
    }
    if (errno != ERANGE || buffer.size() >= (std::size_t{1} << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

void EncodeUtf16Le(std::u16string_view text, std::vector<unsigned char>& out) {
  out.clear();
  out.reserve(text.size() * 2);
  for (char16_t unit : text) {
    out.push_back(static_cast<unsigned char>(unit & 0xFF));
    out.push_back(static_cast<unsigned char>((unit >> 8) & 0xFF));
  }
}

UINT RunStatusFileWriter(CStatusFileView& view, const std::optional<std::string>& path) {
  IOwnedFile& file = view.file;
  if (!path) {
    // No current directory to write into, and no other place the readers of the file would
    // look: write nothing and just stay stoppable until shutdown.
    while (view.m_bFileRun) view.clock.Sleep(kIdleMs, view.m_bFileRun);
    return 0;
  }
  std::vector<unsigned char> bytes;
  while (view.m_bFileRun) {
    // Another monitor (in another session of this user's, or one that this session's claim did
    // not keep out) writes this file: it is left alone, untouched, and taken over once that
    // monitor has gone: its claim is asked for again as often as a failed open is retried.
    if (file.ClaimWriter(*path) == WriterClaim::Taken) {
      view.clock.Sleep(kRetryMs, view.m_bFileRun);
      continue;
    }
    std::uint64_t size = 0;
    if (!file.Open(*path, size)) {
      view.clock.Sleep(kRetryMs, view.m_bFileRun);
      continue;
    }
    {
      // Only the copy is made under the lock. The write may hang for as long as the file
      // system does (a network home directory whose server is gone), and the status update
      // takes this lock every cycle: holding it there would freeze every display.
      CSingleLock lock(view.m_FileLock);
      EncodeUtf16Le(view.m_strFileText, bytes);
    }
    // A failed write (a full disk) leaves what it leaves; the next pass rewrites it whole.
    (void)Replace(file, size, bytes);
    (void)file.Close();
    view.clock.Sleep(kPassPauseMs, view.m_bFileRun);
  }
  return 0;
}

UINT StatusFileThread(void* pParam) {
  if (pParam == nullptr) return 0;
  NameThisThread("nimbrel-file");
  auto& view = *static_cast<CStatusFileView*>(pParam);
  // Read once: a later change of the current directory does not move the file.
  std::optional<std::string> directory = CurrentDirectory();
  std::optional<std::string> path;
  if (directory) path = StatusFilePath(*directory);
  return RunStatusFileWriter(view, path);
}
