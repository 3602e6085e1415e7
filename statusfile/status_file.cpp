#include "statusfile/status_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>


namespace {

constexpr std::uint32_t kRetryMs = 50;
constexpr int kPauseSteps = 20;  // twenty waits of 50 ms between passes

// One open status file; closed when it goes out of scope unless Close() was called.
class CStatusFile {
 public:
  CStatusFile() = default;
  ~CStatusFile() { Close(); }
  CStatusFile(const CStatusFile&) = delete;
  CStatusFile& operator=(const CStatusFile&) = delete;

  // Opens the file, creating it, and empties it. Never waits: O_NONBLOCK keeps a FIFO without
  // a reader (or a file under a lease) from holding the writer, and such an open just fails
  // and is retried. The file may sit in a directory others can write to, so nothing is
  // truncated before it is known to be this user's own file: never through a symbolic link
  // (O_NOFOLLOW), only a regular file (a FIFO with a reader or a device would not take the text
  // whole), owned by this user, and with no second name (a hard link planted to a file of ours
  // elsewhere). Anything else counts as a failed open and loses nothing.
  bool Open(const std::string& path) {
    Close();
    m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0666);
    if (m_fd < 0) return false;
    struct stat st {};
    if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink > 1 ||
        ::ftruncate(m_fd, 0) != 0) {
      Close();
      return false;
    }
    return true;
  }

  // Writes all of `data` from offset 0; false when the system refused part of it.
  bool WriteAll(const std::vector<unsigned char>& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::pwrite(m_fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  bool Close() {
    if (m_fd < 0) return true;
    const int fd = m_fd;
    m_fd = -1;
    // The descriptor is gone after close() whatever it reports; never close it twice.
    return ::close(fd) == 0;
  }

 private:
  int m_fd = -1;
};

// Waits up to twenty times 50 ms, checking the run flag before each wait.
void PauseBetweenPasses(CStatusFileView& view) {
  for (int i = 0; i < kPauseSteps; ++i) {
    if (!view.m_bFileRun) return;
    view.clock.Sleep(kRetryMs, view.m_bFileRun);
  }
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
  if (!path) {
    // No current directory to write into, and no other place the readers of the file would
    // look: write nothing and just stay stoppable until shutdown.
    while (view.m_bFileRun) view.clock.Sleep(kRetryMs, view.m_bFileRun);
    return 0;
  }
  CStatusFile file;
  std::vector<unsigned char> bytes;
  while (view.m_bFileRun) {
    // The open truncates and happens outside the lock, so the status update never waits on it.
    if (!file.Open(*path)) {
      view.clock.Sleep(kRetryMs, view.m_bFileRun);
      continue;
    }
    {
      CSingleLock lock(view.m_FileLock);
      EncodeUtf16Le(view.m_strFileText, bytes);
      // A failed write (a full disk) leaves what it leaves; the next pass rewrites it whole.
      (void)file.WriteAll(bytes);
    }
    (void)file.Close();
    PauseBetweenPasses(view);
  }
  return 0;
}

UINT StatusFileThread(void* pParam) {
  if (pParam == nullptr) return 0;
  auto& view = *static_cast<CStatusFileView*>(pParam);
  // Read once: a later change of the current directory does not move the file.
  std::optional<std::string> directory = CurrentDirectory();
  std::optional<std::string> path;
  if (directory) path = StatusFilePath(*directory);
  return RunStatusFileWriter(view, path);
}
