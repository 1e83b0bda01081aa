// The desktop program as the user starts it, twice: a second `zorvane FILE`
// hands the file to the running instance and ends within a second, a second
// `zorvane` shows the running window, a start after the first was killed takes
// the stale socket over, two starts at the same moment leave one instance, and
// the first instance opens its own file. Each run has its own runtime and
// configuration folders; the torrents are checked in the configuration file
// the first instance writes when a termination signal closes it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/torrent_data.h"

using namespace zvtest;

namespace {

using Clock = std::chrono::steady_clock;

// True when something listens at the local socket path (a file left by a
// killed process refuses the connection).
bool Connectable(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class DesktopInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((dir / "run").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "cfg").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "save").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "t").c_str(), 0700), 0);
    env = {"XDG_RUNTIME_DIR=" + (dir / "run"), "XDG_CONFIG_HOME=" + (dir / "cfg"), "ZV_SAVE_DIR=" + (dir / "save"),
           "QT_QPA_PLATFORM=offscreen"};
    socket_path = dir / "run/ZorvaneTorrent/instance.sock";
  }

  // A small torrent whose data is already in the save folder (it verifies
  // complete); its tracker is a closed port on loopback.
  std::string MakeTorrent(const std::string& name) {
    const std::string data = dir / ("save/" + name);
    EXPECT_TRUE(MakeRandomFile(data, 256 * 1024, 7));
    TorrentOptions opt;
    opt.piece_length = 32 * 1024;
    opt.announce = {"http://127.0.0.1:1/announce"};
    const std::string torrent = dir / ("t/" + name + ".torrent");
    EXPECT_TRUE(MakeTorrentMktorrent(data, torrent, opt));
    return torrent;
  }

  bool StartDesktop(ChildProcess& proc, const std::string& log, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {ZV_DESKTOP_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return proc.Start(argv, log, env);
  }

  // The running instance listens once its socket file is there.
  bool WaitListening(int timeout_ms = 15000) {
    return WaitFor(
        [&] {
          struct stat st {};
          return ::lstat(socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
        },
        timeout_ms);
  }

  bool LogHas(const std::string& log, const std::string& text, int timeout_ms = 10000) {
    return WaitFor([&] { return ReadFile(log).find(text) != std::string::npos; }, timeout_ms);
  }

  // A second start: its exit code and how long it took.
  struct SRun {
    CommandResult result;
    long long ms = 0;
  };
  SRun Second(const std::vector<std::string>& args, const std::string& cwd = {}) {
    std::string command = cwd.empty() ? std::string() : "cd '" + cwd + "' && ";
    command += std::string("exec '") + ZV_DESKTOP_PATH + "'";
    for (const std::string& a : args) command += " '" + a + "'";
    const Clock::time_point start = Clock::now();
    SRun run;
    run.result = RunCommand({"/bin/sh", "-c", command}, 15000, env);
    run.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return run;
  }

  // Closes the running instance the way a session does (SIGTERM) and returns
  // the configuration it wrote.
  std::string CloseAndReadConfig(ChildProcess& proc) {
    proc.Signal(SIGTERM);
    EXPECT_EQ(proc.Wait(30000), 0) << "the desktop program did not end cleanly";
    return ReadFile(dir / "cfg/ZorvaneTorrent/ZorvaneTorrent.cfg");
  }

  TempDir dir;
  std::vector<std::string> env;
  std::string socket_path;
};

TEST_F(DesktopInstanceTest, SecondStartWithAFileHandsItToTheFirstAndEnds) {
  const std::string torrent = MakeTorrent("handed.bin");
  ChildProcess first;
  const std::string log = dir / "first.log";
  ASSERT_TRUE(StartDesktop(first, log));
  ASSERT_TRUE(WaitListening()) << ReadFile(log);
  // Given relative to the second start's own folder: the running instance
  // gets it made absolute.
  const SRun second = Second({"handed.bin.torrent"}, dir / "t");
  EXPECT_EQ(second.result.exit_code, 0) << second.result.err;
  EXPECT_LT(second.ms, 1000);
  EXPECT_TRUE(LogHas(log, "Opening " + torrent + " for another start.")) << ReadFile(log);
  EXPECT_TRUE(LogHas(log, "Opened " + torrent)) << ReadFile(log);
  EXPECT_TRUE(first.Running());
  const std::string config = CloseAndReadConfig(first);
  EXPECT_NE(config.find(torrent), std::string::npos) << "the torrent is not in the configuration";
}

TEST_F(DesktopInstanceTest, SecondStartWithoutAFileShowsTheFirstWindow) {
  ChildProcess first;
  const std::string log = dir / "first.log";
  ASSERT_TRUE(StartDesktop(first, log));
  ASSERT_TRUE(WaitListening()) << ReadFile(log);
  const SRun second = Second({});
  EXPECT_EQ(second.result.exit_code, 0) << second.result.err;
  EXPECT_LT(second.ms, 1000);
  EXPECT_TRUE(LogHas(log, "Showing the window for another start.")) << ReadFile(log);
  EXPECT_TRUE(first.Running());
}

TEST_F(DesktopInstanceTest, AStartAfterTheFirstWasKilledTakesTheStaleSocketOver) {
  ChildProcess first;
  ASSERT_TRUE(StartDesktop(first, dir / "first.log"));
  ASSERT_TRUE(WaitListening());
  first.Signal(SIGKILL);
  EXPECT_EQ(first.Wait(10000), -1);
  struct stat st {};
  ASSERT_EQ(::lstat(socket_path.c_str(), &st), 0) << "a killed instance leaves its socket file behind";

  ChildProcess next;
  const std::string log = dir / "next.log";
  ASSERT_TRUE(StartDesktop(next, log));
  // It becomes the running instance: its socket takes connections again.
  ASSERT_TRUE(WaitFor([&] { return Connectable(socket_path) || !next.Running(); }, 15000)) << ReadFile(log);
  const SRun probe = Second({});
  EXPECT_TRUE(next.Running()) << ReadFile(log);
  EXPECT_EQ(probe.result.exit_code, 0) << probe.result.err;
  EXPECT_TRUE(LogHas(log, "Showing the window for another start.")) << ReadFile(log);
}

TEST_F(DesktopInstanceTest, TwoStartsAtTheSameMomentLeaveOneInstance) {
  ChildProcess a, b;
  ASSERT_TRUE(StartDesktop(a, dir / "a.log"));
  ASSERT_TRUE(StartDesktop(b, dir / "b.log"));
  // One of them hands its show request to the other and ends with 0.
  ChildProcess* ended = nullptr;
  int code = -1;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (ChildProcess* p : {&a, &b}) {
          const int c = p->Wait(10);
          if (p->pid() < 0) {
            ended = p;
            code = c;
            return true;
          }
        }
        return false;
      },
      15000))
      << ReadFile(dir / "a.log") << ReadFile(dir / "b.log");
  EXPECT_EQ(code, 0);
  ChildProcess& survivor = ended == &a ? b : a;
  const std::string survivor_log = ended == &a ? dir / "b.log" : dir / "a.log";
  EXPECT_TRUE(LogHas(survivor_log, "Showing the window for another start.")) << ReadFile(survivor_log);
  // A moment later both are not running: the survivor stays.
  usleep(300 * 1000);
  EXPECT_TRUE(survivor.Running());
}

TEST_F(DesktopInstanceTest, TheFirstInstanceOpensItsOwnFile) {
  const std::string torrent = MakeTorrent("own.bin");
  ChildProcess first;
  const std::string log = dir / "first.log";
  ASSERT_TRUE(StartDesktop(first, log, {torrent}));
  ASSERT_TRUE(LogHas(log, "Opened " + torrent, 15000)) << ReadFile(log);
  const std::string config = CloseAndReadConfig(first);
  EXPECT_NE(config.find(torrent), std::string::npos) << "the torrent is not in the configuration";
}

TEST_F(DesktopInstanceTest, AHandedOverFileThatIsNoTorrentDisturbsNothing) {
  const std::string torrent = MakeTorrent("kept.bin");
  ChildProcess first;
  const std::string log = dir / "first.log";
  ASSERT_TRUE(StartDesktop(first, log, {torrent}));
  ASSERT_TRUE(LogHas(log, "Opened " + torrent, 15000)) << ReadFile(log);
  ASSERT_TRUE(WriteFile(dir / "t/broken.torrent", "d8:announce3:abce"));
  const SRun second = Second({dir / "t/broken.torrent"});
  EXPECT_EQ(second.result.exit_code, 0) << second.result.err;
  const SRun missing = Second({dir / "t/missing.torrent"});
  EXPECT_EQ(missing.result.exit_code, 0) << missing.result.err;
  EXPECT_TRUE(LogHas(log, "Opening " + (dir / "t/missing.torrent"))) << ReadFile(log);
  EXPECT_TRUE(first.Running());
  const std::string config = CloseAndReadConfig(first);
  EXPECT_NE(config.find(torrent), std::string::npos);
  EXPECT_EQ(config.find("broken.torrent"), std::string::npos);
}

TEST_F(DesktopInstanceTest, AClosingRightAtStartUpKeepsTheStoredTorrents) {
  const std::string torrent = MakeTorrent("stored.bin");
  {
    ChildProcess first;
    const std::string log = dir / "first.log";
    ASSERT_TRUE(StartDesktop(first, log, {torrent}));
    ASSERT_TRUE(LogHas(log, "Opened " + torrent, 15000)) << ReadFile(log);
    ASSERT_NE(CloseAndReadConfig(first).find(torrent), std::string::npos);
  }
  // Closed before, while or just after the configuration is read: whatever
  // the moment, the next start still finds the torrent.
  for (int delay_ms : {0, 30, 120}) {
    SCOPED_TRACE(delay_ms);
    ChildProcess next;
    const std::string log = dir / ("next-" + std::to_string(delay_ms) + ".log");
    ASSERT_TRUE(StartDesktop(next, log));
    usleep(static_cast<useconds_t>(delay_ms) * 1000);
    next.Signal(SIGTERM);
    const int code = next.Wait(30000);
    // A signal before the program could take it ends the process outright,
    // which is just as harmless here.
    EXPECT_TRUE(code == 0 || next.last_signal() == SIGTERM) << code << "\n" << ReadFile(log);
    const std::string config = ReadFile(dir / "cfg/ZorvaneTorrent/ZorvaneTorrent.cfg");
    EXPECT_NE(config.find(torrent), std::string::npos) << ReadFile(log);
  }
}

}  // namespace
