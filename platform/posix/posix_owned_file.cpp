#include "platform/posix/posix_owned_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace {

// FNV-1a, 64 bits: the same name for the same path in every build of the monitor, which
// std::hash does not promise. Two paths that meet in one name only keep one of two status
// files unwritten while the other is written, never give one file two writers.
std::string ClaimName(const std::string& path) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : path) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  char name[64];
  std::snprintf(name, sizeof name, "org.nimbrel.Monitor.status-%016llx.lock", static_cast<unsigned long long>(hash));
  return name;
}

}  // namespace

CPosixOwnedFile::CPosixOwnedFile(std::string claimDir) : m_claimDir(std::move(claimDir)) {}

CPosixOwnedFile::~CPosixOwnedFile() { (void)Close(); }

// One monitor writes a status file at a time, whatever decided which monitor runs in a
// session (the session bus, which two logins of one user each have, and which can restart
// under a running monitor, or a start that could not reach the running one): the writer holds
// an exclusive lock (flock) for its whole run, and the kernel lets it go with the process
// however it ends. A second writer of the same path leaves the file alone and asks again at
// each of its retries, 50 ms apart, so it takes over within 50 ms of the first one's end.
//
// The lock is a file named after the path's text in the user's runtime directory, not the
// status file itself:
// - only the user can create, hold or replace anything in that directory (it must be the
//   user's own, mode 0700, not a symbolic link, and the lock a regular file of the user's;
//   CRuntimeDirLock checks), while the status file is readable by others, who could hold a
//   lock on it for ever (flock and read locks need only read access) and keep every monitor
//   from writing;
// - it is in memory (the runtime directory is a tmpfs): taking it never waits for the disk the status file is on, which
//   may be a network home directory that has stopped answering, and never becomes a lock on a
//   server shared with other machines;
// - it outlives the status file being deleted or replaced, which would hand a lock on the
//   file's descriptor to whoever opened the new one.
// The path is the directory's text as the writer read it (the canonical current directory)
// and the file name, so two monitors started in one directory meet in one claim; a directory
// reached through two mounts (a bind mount) would have two. The lock files stay: removing one
// while a second writer waits on it would let a third take a new one beside it.
// Without a runtime directory of the user's own there is no place to hold a claim: the file is
// written as before (Unguarded), as the session's claim lets the monitor start all the same.
WriterClaim CPosixOwnedFile::ClaimWriter(const std::string& path) {
  if (m_claim == nullptr || m_claimedPath != path) {
    m_claimOurs = false;
    m_claim = std::make_unique<CRuntimeDirLock>(m_claimDir, ClaimName(path));
    m_claimedPath = path;
  }
  // Claiming anew would meet this object's own lock and find it held.
  if (m_claimOurs) return WriterClaim::Ours;
  switch (m_claim->Claim({})) {
    case ClaimResult::Ours:
      m_claimOurs = true;
      return WriterClaim::Ours;
    case ClaimResult::Held:
      return WriterClaim::Taken;
    case ClaimResult::Unavailable:
      break;
  }
  return WriterClaim::Unguarded;
}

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
