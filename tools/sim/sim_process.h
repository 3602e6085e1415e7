// A running nimbrel-sim for tests and benchmarks: started in its own temporary directory,
// driven by command lines, stopped and cleaned up on destruction. Header-only, no Qt.
//
//   nimbrel_sim::SimProcess sim({"--temp", "-5"});
//   ASSERT_TRUE(sim.Started());
//   // a monitor under test: XDG_RUNTIME_DIR=sim.RuntimeDir(), or open sim.DevicePath() directly
//   ASSERT_EQ(sim.Command("set hum 80"), "ok");   // the next report carries 80
//   ASSERT_TRUE(sim.WaitForRequests(3));          // sim01 has read three requests
//   ASSERT_EQ(sim.Command("unplug"), "ok");       // the device directory is gone now
//
// "{dir}" in an argument stands for RuntimeDir(), so files the sim writes go away with it:
//   nimbrel_sim::SimProcess sim({"--trace", "{dir}/trace.txt"});
//
// Every command line gets one answer line: "ok" (list: "ok NAME:STATE:REQUESTS ...") once the
// command has taken effect, "error" otherwise (the reason goes to the test's stderr).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/adapter_ids.h"

extern char** environ;

namespace nimbrel_sim {

class SimProcess {
 public:
  using Ms = std::chrono::milliseconds;

  // Starts `simPath` (default: the NIMBREL_SIM_PATH compile definition) with
  // "--root RuntimeDir()/nimbrel" and `args`, and waits for its first answer, so the adapters it
  // plugs at start are in place on return (unless --delay or --no-plug says otherwise).
#ifdef NIMBREL_SIM_PATH
  explicit SimProcess(std::vector<std::string> args = {}, std::string simPath = NIMBREL_SIM_PATH)
#else
  SimProcess(std::vector<std::string> args, std::string simPath)
#endif
  {
    std::string pattern = TempBase() + "/nimbrel-sim-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    m_runtimeDir = pattern;

    // The command channel is a socket so that writing to a sim that has died fails with EPIPE
    // (MSG_NOSIGNAL) instead of killing the test with SIGPIPE.
    int in[2];
    int out[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    std::vector<std::string> argv = {simPath, "--root", Root()};
    for (std::string a : args) {
      for (auto at = a.find("{dir}"); at != std::string::npos; at = a.find("{dir}", at + m_runtimeDir.size())) {
        a.replace(at, 5, m_runtimeDir);
      }
      argv.push_back(a);
    }
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The child starts with default signal dispositions whatever the test process has set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const bool spawned = posix_spawn(&pid, simPath.c_str(), &actions, &attr, cargv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(in[1]);
    close(out[1]);
    m_in = in[0];
    m_out = out[0];
    if (!spawned) return;
    m_pid = pid;
    // Commands are served after the start-up plugging, so this answer means it is done.
    m_started = Command("list").rfind("ok", 0) == 0;
  }

  ~SimProcess() {
    Stop();
    if (m_in >= 0) close(m_in);
    if (m_out >= 0) close(m_out);
    if (!m_runtimeDir.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(m_runtimeDir, ignored);
    }
  }

  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // True when the process runs and answered its first command.
  bool Started() const { return m_started; }
  pid_t Pid() const { return m_pid; }

  // The temporary directory: XDG_RUNTIME_DIR for a monitor that should find these adapters.
  const std::string& RuntimeDir() const { return m_runtimeDir; }
  std::string Root() const { return m_runtimeDir + "/nimbrel"; }
  std::string ClassDir() const { return Root() + "/interfaces/{3c8f1d2e-5a47-4b9c-9e61-0d2f7b84a5c3}"; }
  std::string DevicePath(const std::string& instance = "sim01") const {
    return ClassDir() + "/usb#" + kAdapterHardwareId + "#" + instance;
  }

  // Sends one command line and returns its answer line without the line end; empty when the
  // process has gone or did not answer within `timeout`.
  std::string Command(const std::string& line, Ms timeout = Ms(5000)) {
    if (m_in < 0 || m_pid < 0) return {};
    const std::string text = line + "\n";
    std::size_t sent = 0;
    while (sent < text.size()) {
      ssize_t n = send(m_in, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {};
      sent += static_cast<std::size_t>(n);
    }
    return ReadLine(timeout);
  }

  // Requests the adapter `instance` has read so far, by "list"; -1 when it is unknown.
  long Requests(const std::string& instance = "sim01") {
    const std::string answer = " " + Command("list") + " ";
    for (const char* state : {":plugged:", ":unplugged:"}) {
      const std::string key = " " + instance + state;
      if (auto at = answer.find(key); at != std::string::npos) return std::atol(answer.c_str() + at + key.size());
    }
    return -1;
  }

  // Waits until `instance` has read at least `count` requests.
  bool WaitForRequests(long count, const std::string& instance = "sim01", Ms timeout = Ms(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Requests(instance) < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(Ms(5));
    }
    return true;
  }

  // Ends the process with `signal` (0: by end of its input) and reaps it. The result is its exit
  // code, 128 + the signal that killed it, or -1 when it had to be killed after `timeout`.
  // Once reaped, further calls return the same result.
  int Stop(int signal = SIGTERM, Ms timeout = Ms(5000)) {
    if (m_pid < 0) return m_status;
    if (signal == 0) {
      shutdown(m_in, SHUT_WR);
    } else {
      kill(m_pid, signal);
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
      pid_t r = waitpid(m_pid, &status, WNOHANG);
      if (r == m_pid) break;
      if (r < 0 && errno != EINTR) {
        m_pid = -1;
        return m_status = -1;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return m_status = -1;
      }
      std::this_thread::sleep_for(Ms(5));
    }
    m_pid = -1;
    m_started = false;
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m_status;
  }

 private:
  static std::string TempBase() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  }

  std::string ReadLine(Ms timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto eol = m_buffer.find('\n'); eol != std::string::npos) {
        std::string line = m_buffer.substr(0, eol);
        m_buffer.erase(0, eol + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return {};
      pollfd p{m_out, POLLIN, 0};
      int n = poll(&p, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {};
      char buf[1024];
      ssize_t got = read(m_out, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return {};
      m_buffer.append(buf, static_cast<std::size_t>(got));
    }
  }

  std::string m_runtimeDir;
  int m_in = -1;
  int m_out = -1;
  pid_t m_pid = -1;
  bool m_started = false;
  int m_status = -1;
  std::string m_buffer;
};

}  // namespace nimbrel_sim
