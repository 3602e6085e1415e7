#include "platform/posix/posix_owned_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

CPosixOwnedFile::~CPosixOwnedFile() { (void)Close(); }

// O_NONBLOCK keeps a FIFO without a reader (or a file under a lease) from holding the caller:
// such an open just fails. The file may sit in a directory others can write to, so it is kept
// only when it is known to be this user's own file: never through a symbolic link
// (O_NOFOLLOW), only a regular file (a FIFO with a reader or a device would not take a text
// whole), owned by this user, and with no second name (a hard link planted to a file of ours
// elsewhere). Nothing is emptied or written before these checks, and the caller empties it
// only when it has to.
bool CPosixOwnedFile::Open(const std::string& path, std::uint64_t& size) {
  (void)Close();
  m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0666);
  if (m_fd < 0) return false;
  struct stat st {};
  if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink > 1) {
    (void)Close();
    return false;
  }
  size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

bool CPosixOwnedFile::Truncate(std::uint64_t size) {
  return m_fd >= 0 && ::ftruncate(m_fd, static_cast<off_t>(size)) == 0;
}

long CPosixOwnedFile::WriteAt(const unsigned char* data, std::size_t count, std::uint64_t offset) {
  if (m_fd < 0) return -1;
  for (;;) {
    const ssize_t n = ::pwrite(m_fd, data, count, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

bool CPosixOwnedFile::Close() {
  if (m_fd < 0) return true;
  const int fd = m_fd;
  m_fd = -1;
  // The descriptor is gone after close() whatever it reports; never close it twice.
  return ::close(fd) == 0;
}
