// The desktop program, built with the thread checker in this tree, through a
// user's whole cycle on a real X server (Xvfb): it starts with fresh
// configuration and runtime folders, a second `zorvane FILE` hands it a
// multi-file torrent, the download from a libtorrent seeder found through
// opentracker runs to the end, and a termination signal closes it the way the
// close box does. Any report of the checker ends the program with its own exit
// code and fails the test; the program's output is searched for reports too.
//
// Qt itself is not built with the checker, so its own hand-overs between
// threads are invisible to it; tests/tsan-desktop-suppressions.txt names those
// (and only those), next to the concurrency tests' own file.
//
// The deadlines add up to less than ctest's limit for the test, so a stuck run
// ends here, where every process is stopped by its own PID, and not by ctest.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/reference_peers.h"
#include "support/torrent_data.h"

using namespace zvtest;

namespace {

using Clock = std::chrono::steady_clock;

// The checker's exit code for a run that reported something, unlike any the
// program uses itself.
constexpr int kTsanExitCode = 66;
constexpr const char* kTsanReport = "WARNING: ThreadSanitizer";

long long SecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
}

// Both suppression files in one: the checker reads a single file.
bool WriteSuppressions(const std::string& path) {
  const std::string common = ReadFile(std::string(ZV_SOURCE_DIR) + "/tests/tsan-suppressions.txt");
  const std::string desktop = ReadFile(std::string(ZV_SOURCE_DIR) + "/tests/tsan-desktop-suppressions.txt");
  if (common.empty() || desktop.empty()) return false;
  return WriteFile(path, common + "\n" + desktop);
}

// An X server of its own on a display number it picks itself (-displayfd):
// no other test's or user's display is touched. The shell only opens the
// file the number goes to and then becomes Xvfb, so the PID is the server's.
class XServer {
 public:
  bool Start(const std::string& dir) {
    const std::string number_file = dir + "/display";
    if (!proc_.Start({"/bin/sh", "-c",
                      "exec Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>'" + number_file + "'"},
                     dir + "/xvfb.log")) {
      return false;
    }
    std::string number;
    const bool up = WaitFor(
        [&] {
          number = ReadFile(number_file);
          return number.find('\n') != std::string::npos || !proc_.Running();
        },
        20000);
    if (!up || !proc_.Running()) return false;
    display_ = ":" + number.substr(0, number.find('\n'));
    return true;
  }
  const std::string& display() const { return display_; }
  void Stop() { proc_.Stop(); }

 private:
  ChildProcess proc_;
  std::string display_;
};

TEST(DesktopRunTest, DownloadsAHandedOverTorrentAndClosesWithoutAThreadReport) {
  if (!HaveProgram("Xvfb")) ZV_CANNOT_RUN_HERE("Xvfb is not installed");
  if (!HaveProgram("opentracker")) ZV_CANNOT_RUN_HERE("opentracker is not installed");
  if (!HaveProgram("mktorrent")) ZV_CANNOT_RUN_HERE("mktorrent is not installed");
  TempDir dir;
  for (const char* sub : {"run", "cfg", "save", "seed"}) ASSERT_EQ(::mkdir((dir / sub).c_str(), 0700), 0) << sub;

  XServer x;
  ASSERT_TRUE(x.Start(dir.path())) << ReadFile(dir / "xvfb.log");

  // A folder of a few MiB in files of uneven sizes, so pieces straddle files.
  OpentrackerProcess tracker;
  ASSERT_TRUE(tracker.Start()) << tracker.Log();
  const std::vector<TreeFile> files = {
      {"a.bin", 1536 * 1024 + 7}, {"sub/b.bin", 2 << 20}, {"sub/deeper/c.bin", 700 * 1000}, {"d.txt", 3}};
  ASSERT_TRUE(MakeTree(dir / "seed/Payload", files, 18));
  const std::string torrent = dir / "Payload.torrent";
  TorrentOptions opt;
  opt.piece_length = 64 * 1024;
  opt.announce = {tracker.AnnounceUrl()};
  ASSERT_TRUE(MakeTorrentMktorrent(dir / "seed/Payload", torrent, opt));
  const auto info = LibtorrentInfo(torrent);
  ASSERT_TRUE(info && tracker.AddToWhitelist(info->info_hash));
  // Held to a pace that spreads the download over a few of the window's
  // one-second ticks, so the window reads the engine while its threads work.
  LibtorrentPeer::Options seed_opt{torrent, dir / "seed"};
  seed_opt.upload_limit = 1536 * 1024;
  LibtorrentPeer seed;
  ASSERT_TRUE(seed.Start(seed_opt));
  ASSERT_TRUE(seed.WaitSeeding(15000) && seed.WaitAnnounced(15000)) << seed.Log();

  ASSERT_TRUE(WriteSuppressions(dir / "suppressions.txt"));
  std::vector<std::string> env = {
      "DISPLAY=" + x.display(),
      "XDG_RUNTIME_DIR=" + (dir / "run"),
      "XDG_CONFIG_HOME=" + (dir / "cfg"),
      "ZV_SAVE_DIR=" + (dir / "save"),
      // The window on the X server, as users have it.
      "QT_QPA_PLATFORM=xcb",
      "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:exitcode=" + std::to_string(kTsanExitCode) +
          ":suppressions=" + (dir / "suppressions.txt"),
  };

  const Clock::time_point start = Clock::now();
  ChildProcess program;
  const std::string log = dir / "zorvane.log";
  ASSERT_TRUE(program.Start({ZV_DESKTOP_PATH}, log, env));
  const std::string socket_path = dir / "run/ZorvaneTorrent/instance.sock";
  ASSERT_TRUE(WaitFor(
      [&] {
        struct stat st {};
        return (::lstat(socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) || !program.Running();
      },
      30000));
  ASSERT_TRUE(program.Running()) << ReadFile(log);

  // The hand-over: a second start gives the file to the running instance and
  // ends. It is a checked program too.
  const CommandResult second = RunCommand({ZV_DESKTOP_PATH, torrent}, 30000, env);
  EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_EQ(second.err.find(kTsanReport), std::string::npos) << second.err;
  ASSERT_TRUE(WaitFor(
      [&] { return ReadFile(log).find("Opened " + torrent) != std::string::npos || !program.Running(); }, 20000));
  ASSERT_TRUE(program.Running()) << ReadFile(log);

  // The download to its end: every file the same bytes as the seeder's, and
  // the seeder let go of (a complete torrent closes its connections).
  const auto all_same = [&] {
    for (const TreeFile& f : files) {
      if (!SameFileContents(dir / ("seed/Payload/" + f.path), dir / ("save/Payload/" + f.path))) return false;
    }
    return true;
  };
  EXPECT_TRUE(WaitFor([&] { return all_same() || !program.Running(); }, 60000)) << ReadFile(log);
  ASSERT_TRUE(program.Running()) << ReadFile(log);
  ASSERT_TRUE(all_same()) << ReadFile(log) << seed.Log();
  EXPECT_TRUE(WaitFor(
      [&] {
        const PeerStatus s = seed.Status();
        return s.ever_connected > 0 && s.peers == 0;
      },
      20000))
      << seed.Log();
  const long long download_s = SecondsSince(start);

  // The close: the same orderly shutdown as the close box, then a clean exit.
  program.Signal(SIGTERM);
  const int code = program.Wait(45000);
  const std::string output = ReadFile(log);
  EXPECT_NE(code, kTsanExitCode) << "the thread checker reported:\n" << output;
  EXPECT_EQ(code, 0) << output;
  EXPECT_EQ(output.find(kTsanReport), std::string::npos) << output;
  EXPECT_NE(output.find("A termination signal: closing."), std::string::npos) << output;
  // The orderly close wrote the configuration with the torrent in it.
  EXPECT_NE(ReadFile(dir / "cfg/ZorvaneTorrent/ZorvaneTorrent.cfg").find(torrent), std::string::npos);
  std::printf("desktop run: started, downloaded %lld s; closed after %lld s in all\n", download_s,
              SecondsSince(start));
  x.Stop();
}

}  // namespace
