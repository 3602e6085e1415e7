/*
 * Takes the claim as a non-blocking flock on a file opened relative to the directory's descriptor.
 * Owner and mode are read through the open descriptors, not the paths, so what was checked is what
 * is used. Only a won lock moves into m_lock, which keeps it held after Claim returns.
 */
#include "platform/posix/runtime_dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

CRuntimeDirLock::CRuntimeDirLock(std::string runtimeDir, std::string fileName)
    : m_dir(std::move(runtimeDir)), m_name(std::move(fileName)) {}

ClaimResult CRuntimeDirLock::Fail(std::string problem) {
  m_problem = std::move(problem);
  return ClaimResult::Unavailable;
}

ClaimResult CRuntimeDirLock::Claim(ActivateHandler /*onActivate*/) {
  if (m_dir.empty() || m_dir.front() != '/') return Fail("XDG_RUNTIME_DIR is not set to an absolute path");
  const std::string where = "runtime directory " + m_dir;
  // O_NOFOLLOW on the directory itself: a link put in its place fails here rather than being
  // checked through.
  CUniqueFd dir(open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.Get() < 0) return Fail(where + ": " + std::strerror(errno));
  struct stat st {};
  if (fstat(dir.Get(), &st) != 0) return Fail(where + ": " + std::strerror(errno));
  if (st.st_uid != geteuid()) return Fail(where + " is not the user's own");
  // The mask takes in the setuid, setgid and sticky bits, so 01700 is refused just as 0750 is.
  if ((st.st_mode & 07777) != 0700) return Fail(where + " is not of mode 0700");

  const std::string lockName = m_dir + "/" + m_name;
  CUniqueFd lock(openat(dir.Get(), m_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (lock.Get() < 0) return Fail(lockName + ": " + std::strerror(errno));
  if (fstat(lock.Get(), &st) != 0) return Fail(lockName + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) return Fail(lockName + " is not a regular file of the user's");
  // The lock belongs to this open of the file, not to the process: a second Claim while m_lock
  // holds it gets Held, even on the same object.
  if (flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      m_problem = "its window can be brought forward only over a session bus";
      return ClaimResult::Held;
    }
    return Fail(lockName + ": " + std::strerror(errno));
  }
  m_lock = std::move(lock);
  return ClaimResult::Ours;
}

bool CRuntimeDirLock::ActivateHolder(int /*timeoutMs*/, const LaunchActivation& /*launch*/) { return false; }
