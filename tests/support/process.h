// Helpers for tests that start real programs (our CLI, trackers, reference peers).
// Every wait has a deadline, and every process a test starts is stopped by its PID.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zvtest {

struct CommandResult {
  int exit_code = -1;  // -1 when killed by a signal or the deadline
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs argv[0] with the given arguments and environment additions ("NAME=value"),
// capturing both streams; kills it (SIGKILL) once timeout_ms has passed.
CommandResult RunCommand(const std::vector<std::string>& argv, int timeout_ms,
                         const std::vector<std::string>& env = {});

// A background process owned by a test; the destructor stops it (SIGTERM, then
// SIGKILL after a grace period) by its own PID. Output goes to log_path.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Stop(); }

  [[nodiscard]] bool Start(const std::vector<std::string>& argv, const std::string& log_path,
                           const std::vector<std::string>& env = {});
  // Sends sig to the process; does not wait.
  void Signal(int sig);
  // Waits up to timeout_ms for the process to exit; returns its exit code, or -1
  // when it did not exit in time or died by a signal.
  int Wait(int timeout_ms);
  // Stops the process: SIGTERM, then SIGKILL after grace_ms.
  void Stop(int grace_ms = 3000);
  bool Running();
  pid_t pid() const { return pid_; }
  int last_signal() const { return last_signal_; }

 private:
  pid_t pid_ = -1;
  int last_signal_ = 0;
};

// A free TCP port on 127.0.0.1, as the kernel hands it out.
uint16_t FreePort(const char* address = "127.0.0.1");

// A fresh directory under $TMPDIR, removed with its contents by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes bytes to path, creating parent folders; returns false on failure.
bool WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);

// Polls pred every 20 ms until it holds or timeout_ms passes.
template <class Pred>
bool WaitFor(Pred pred, int timeout_ms);

// True when the program is found on PATH (or is an existing absolute path).
bool HaveProgram(const std::string& name);

// True when ZV_REQUIRE_TOOLS=1 is in the environment: `./zv test` installs every
// program the tests use, so there a test that finds one missing is broken, not
// excused, and must fail instead of skipping.
bool ToolsRequired();

}  // namespace zvtest

// Ends a test that cannot run on this machine (a tool or locale missing): a
// skip, or a failure under ZV_REQUIRE_TOOLS=1. `what` is streamed, as in
// ZV_CANNOT_RUN_HERE(p << " is not installed").
#define ZV_CANNOT_RUN_HERE(what)                                                  \
  do {                                                                            \
    if (::zvtest::ToolsRequired()) {                                              \
      GTEST_FAIL() << what << " (ZV_REQUIRE_TOOLS=1: everything should be here)"; \
    } else {                                                                      \
      GTEST_SKIP() << what;                                                       \
    }                                                                             \
  } while (0)

#include "support/process_inl.h"
