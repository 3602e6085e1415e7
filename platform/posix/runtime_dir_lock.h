// The session's claim where there is no session bus: an exclusive lock on a file in the user's
// runtime directory ($XDG_RUNTIME_DIR), held by an open descriptor, so the kernel lets it go
// with the process however it ends. The directory must be the user's own, mode 0700 and not a
// symbolic link, and the lock a regular file of the user's, opened without following a link:
// anything another user could have placed there is refused, never written to.
#pragma once

#include <string>

#include "platform/posix/unique_fd.h"
#include "platform/single_instance.h"

class CRuntimeDirLock final : public ISingleInstance {
 public:
  // `runtimeDir` as the environment gives it (empty when unset); `fileName` the lock's name in it.
  CRuntimeDirLock(std::string runtimeDir, std::string fileName);

  ClaimResult Claim(ActivateHandler onActivate) override;
  // A lock has no way to reach the holder's window.
  bool ActivateHolder(int timeoutMs, const LaunchActivation& launch) override;
  std::string Problem() const override { return m_problem; }

 private:
  ClaimResult Fail(std::string problem);

  std::string m_dir;
  std::string m_name;
  std::string m_problem;
  CUniqueFd m_lock;
};
