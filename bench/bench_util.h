// Small process helpers for the benchmarks: start a program with its output in
// a file, wait for it with a deadline and collect its resource usage (wait4),
// stop it by its PID. Header-only: each benchmark is one executable.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// What one finished child used.
struct SUsage {
  int exit_code = -1;  // -1: killed by a signal (or the deadline)
  bool timed_out = false;
  double wall_s = 0;
  double cpu_s = 0;  // user + system
  // The child's peak, which counts its copy of this process before exec too:
  // never below OwnPeakRssMib() at the fork.
  double max_rss_mib = 0;
};

// This process's own peak RSS (VmHWM), the floor under every child's figure.
inline double OwnPeakRssMib() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::atof(line + 6);
  std::fclose(f);
  return kib / 1024;
}

class CChild {
 public:
  CChild() = default;
  CChild(const CChild&) = delete;
  CChild& operator=(const CChild&) = delete;
  ~CChild() { Kill(); }

  // argv[0] is run as given (no PATH search unless it has no '/'); env are
  // "NAME=value" additions; stdout and stderr go to log_path.
  bool Start(const std::vector<std::string>& argv, const std::string& log_path,
             const std::vector<std::string>& env = {}) {
    const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    m_start = Clock::now();
    m_pid = ::fork();
    if (m_pid == 0) {
      // Gone with the benchmark, should it die without stopping us.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      const int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, 0);
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(fd);
    return m_pid > 0;
  }

  // Waits up to timeout_ms for the exit; on the deadline kills it (SIGKILL).
  SUsage Wait(int timeout_ms) {
    SUsage u;
    if (m_pid <= 0) return u;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    struct rusage ru {};
    for (;;) {
      const pid_t r = ::wait4(m_pid, &status, WNOHANG, &ru);
      if (r == m_pid) break;
      if (Clock::now() >= deadline) {
        ::kill(m_pid, SIGKILL);
        ::wait4(m_pid, &status, 0, &ru);
        u.timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    u.wall_s = Seconds(m_start, Clock::now());
    m_pid = -1;
    u.exit_code = (!u.timed_out && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    u.cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
              static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    u.max_rss_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;  // KiB on Linux
    return u;
  }

  // Still running: not exited, or exited and not yet reaped by Wait() (the
  // exit status is left for it).
  bool Running() const {
    if (m_pid <= 0) return false;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
  }

  void Signal(int sig) {
    if (m_pid > 0) ::kill(m_pid, sig);
  }
  // SIGTERM, then SIGKILL after grace_ms.
  SUsage Stop(int grace_ms = 5000) {
    Signal(SIGTERM);
    return Wait(grace_ms);
  }
  void Kill() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
  }
  pid_t pid() const { return m_pid; }
  Clock::time_point start() const { return m_start; }

 private:
  pid_t m_pid = -1;
  Clock::time_point m_start{};
};

// Runs argv to completion within timeout_ms (killed by its PID past it), its
// output in log_path; its exit status, -1 when it did not finish.
inline int RunTool(const std::vector<std::string>& argv, const std::string& log_path, int timeout_ms) {
  CChild child;
  if (!child.Start(argv, log_path)) return -1;
  return child.Wait(timeout_ms).exit_code;
}

// Runs a shell command to completion; its exit status.
inline int Shell(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline std::string Quote(const std::string& s) { return "'" + s + "'"; }

inline std::string ReadAll(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// This executable's path.
inline std::filesystem::path SelfPath() {
  char exe[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  return std::filesystem::path(std::string(exe, static_cast<size_t>(n)));
}

// The source tree: the nearest folder above this executable that holds rel
// (build/<x>/bench/ sits three levels below it).
inline std::string FindAbove(const std::string& rel) {
  std::filesystem::path p = SelfPath().parent_path();
  for (int i = 0; i < 6 && !p.empty(); ++i, p = p.parent_path()) {
    std::error_code ec;
    if (std::filesystem::exists(p / rel, ec)) return (p / rel).string();
    if (p == p.parent_path()) break;
  }
  return {};
}

// Deterministic pseudo-random file contents (xorshift), written in 1 MiB blocks.
inline bool MakeFile(const std::string& path, uint64_t size, uint64_t seed) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::vector<uint64_t> block(1 << 17);
  uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  for (uint64_t done = 0; done < size; done += block.size() * 8) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size() * 8, size - done));
    if (std::fwrite(block.data(), 1, n, f) != n) {
      std::fclose(f);
      return false;
    }
  }
  return std::fclose(f) == 0;
}

}  // namespace bench
