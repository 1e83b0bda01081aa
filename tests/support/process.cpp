/*
 * Starts programs with posix_spawnp and collects their output, either through pipes until they end
 * or in a log file while they run on. ChildProcess holds a positive pid_ only while its child has
 * not been reaped; whichever method reaps the child sets pid_ to -1, so that no later signal hits
 * a process that was given the same number. The remaining functions provide free ports, temporary
 * folders, whole-file access and program lookup.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace zvtest {
namespace {

// The result points into the strings of v, so v must outlive it and stay unchanged. The closing
// null pointer marks the end for the exec family.
std::vector<char*> MakeArgv(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The current environment with the given "NAME=value" entries added or replaced.
std::vector<std::string> MergeEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (auto& x : extra) {
      auto eq = x.find('=');
      // Compares the name together with its '=', so "PATH=x" replaces "PATH=..." but leaves
      // "PATHEXT=..." alone. Each extra entry therefore needs an '='.
      if (entry.compare(0, eq + 1, x, 0, eq + 1) == 0) replaced = true;
    }
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The child reads /dev/null, so it cannot wait for input from the terminal. dup2 leaves
// descriptors 1 and 2 open across exec, while the originals, opened close-on-exec by the callers,
// disappear. Returns -1 when the program cannot be started.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd, int err_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  auto args = MakeArgv(argv);
  // Needs a name of its own: envp points into these strings until the spawn is done.
  auto merged = MergeEnv(env);
  auto envp = MakeArgv(merged);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, int timeout_ms,
                         const std::vector<std::string>& env) {
  CommandResult r;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return r;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return r;
  }
  pid_t pid = Spawn(argv, env, out[1], err[1]);
  // The parent must drop its write ends, or the reads below would never see the end of the output.
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(out[0]);
    close(err[0]);
    r.err = "cannot start " + argv[0];
    return r;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  // Both pipes are drained in the same loop. Reading one to its end first could block for ever
  // once the child has filled the other.
  while (open_fds > 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      r.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // poll ignores negative descriptors, so a finished stream just drops out. A hang-up is read
      // as well, since data may remain before the end is reported.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  // Reaps the child, also after SIGKILL, so that no zombie is left.
  waitpid(pid, &status, 0);
  if (!r.timed_out && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& log_path,
                         const std::vector<std::string>& env) {
  Stop();
  int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // Both streams share one descriptor and so one file position; they follow each other in the log
  // and do not overwrite one another.
  pid_ = Spawn(argv, env, fd, fd);
  close(fd);
  last_signal_ = 0;
  return pid_ > 0;
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

int ChildProcess::Wait(int timeout_ms) {
  if (pid_ <= 0) return -1;
  int status = 0;
  bool done = WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout_ms);
  if (!done) return -1;
  pid_ = -1;
  if (WIFSIGNALED(status)) last_signal_ = WTERMSIG(status);
  // -1 has two meanings, which pid_ tells apart: after a timeout it still holds the process, after
  // a death by signal it is -1. Stop relies on this.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ChildProcess::Stop(int grace_ms) {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  pid_t p = pid_;
  // Still the same pid means that the grace period ran out. SIGKILL cannot be caught, so the wait
  // that follows needs no deadline.
  if (Wait(grace_ms) == -1 && pid_ == p) {
    kill(p, SIGKILL);
    int status = 0;
    waitpid(p, &status, 0);
    pid_ = -1;
  }
}

// Not a mere query: when the child has ended, this reaps it and drops the exit code, and a later
// Wait returns -1.
bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    if (WIFSIGNALED(status)) last_signal_ = WTERMSIG(status);
    pid_ = -1;
    return false;
  }
  return true;
}

// Binds to port 0, reads back the number the kernel chose and releases it. The port is not
// reserved, so another process can take it before the caller does. Returns 0 on failure.
uint16_t FreePort(const char* address) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, address, &a.sin_addr);
  a.sin_port = 0;
  uint16_t port = 0;
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/zvtest-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // mkdtemp writes the final name into the buffer. On failure path_ stays empty, which callers can
  // test and the destructor respects.
  if (mkdtemp(buf.data())) path_ = buf.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code form does not throw on a file system error, which matters in a destructor.
  std::filesystem::remove_all(path_, ec);
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::error_code ec;
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

// A missing file reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool HaveProgram(const std::string& name) {
  // A name with a slash is tested as a path, without a search through PATH.
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':'))
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

bool ToolsRequired() {
  const char* v = std::getenv("ZV_REQUIRE_TOOLS");
  return v && std::string(v) == "1";
}

}  // namespace zvtest
