// The shutdown sequence over a real engine: closing while a large torrent is
// still being verified shows the wait dialog with its hash jobs, ends with
// every engine thread gone and the torrent in the configuration; Kill with a
// shutdown worker stuck in a torrent's close ends the process within 2 s.
#include "ui/shutdown.h"

#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/engine.h"
#include "core/torrent_wiring.h"
#include "foundation/log.h"
#include "peer/peer.h"
#include "peer/peer_info.h"
#include "platform/event.h"
#include "platform/executor.h"
#include "platform/thread.h"
#include "support/process.h"
#include "support/torrent_data.h"
#include "torrent/save_location.h"

namespace {

using Clock = std::chrono::steady_clock;

int ThreadsOfThisProcess() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

void TurnUntil(const std::function<bool()>& done, int timeout_ms) {
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done() && Clock::now() < end) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

// A torrent whose data lies complete in dir/save, with many pieces to verify.
// sparse: the data is a file of zeros with no blocks on disk (quick to make
// however large, and still read and hashed piece by piece).
std::string MakeTorrent(const zvtest::TempDir& dir, const std::string& name, int64_t size, bool sparse = false) {
  if (sparse) {
    EXPECT_TRUE(zvtest::WriteFile(dir / ("save/" + name), ""));
    EXPECT_EQ(::truncate((dir / ("save/" + name)).c_str(), size), 0);
  } else {
    EXPECT_TRUE(zvtest::MakeRandomFile(dir / ("save/" + name), size, 11));
  }
  zvtest::TorrentOptions opt;
  opt.piece_length = 32 * 1024;
  opt.announce = {"http://127.0.0.1:1/announce"};
  const std::string torrent = dir / (name + ".torrent");
  EXPECT_TRUE(zvtest::MakeTorrentMktorrent(dir / ("save/" + name), torrent, opt));
  return torrent;
}

struct SEngine {
  CRefCountPtrT<ZVEngineWiring> wiring;
  CRefCountPtrT<ZVEngine> engine;
};

SEngine StartEngine(const std::string& dir, const std::function<void(ZVEngine&)>& adjust = {}) {
  SWiringOptions wiring_options;
  wiring_options.bind_address = "127.0.0.1";
  wiring_options.port_min = wiring_options.port_max = zvtest::FreePort();
  SEngine e;
  e.wiring = MakeRef<ZVEngineWiring>(wiring_options);
  e.engine = MakeRef<ZVEngine>();
  e.wiring->Install(*e.engine);
  if (adjust) adjust(*e.engine);
  SEngineOptions options;
  options.config_folder = dir + "/cfg";
  options.location = MakeRef<ZVHeadlessLocation>(dir + "/save");
  options.pump = [] { QCoreApplication::processEvents(QEventLoop::AllEvents); };
  EXPECT_TRUE(e.engine->Start(options));
  return e;
}

SShutdownHooks RealHooks(ZVEngine& engine, QWidget* owner) {
  SShutdownHooks h;
  h.dialog_owner = owner;
  h.prepare = [&engine] {
    (void)engine.Prefs().SavePrefs();
    engine.Prefs().SetSavingEnabled(false);
  };
  h.engine_shutdown = [&engine] { return engine.Shutdown(); };
  return h;
}

TEST(ShutdownEngineTest, ClosingWhileHashJobsAreQueuedShowsTheWaitDialogAndEndsEveryEngineThread) {
  const int threads_before = ThreadsOfThisProcess();
  zvtest::TempDir dir;
  // Enough pieces that their check is still under way when the close comes
  // (the close's save alone waits for the disk).
  const std::string torrent = MakeTorrent(dir, "big.bin", int64_t{512} << 20, true);
  SEngine e = StartEngine(dir.path());
  CRefCountPtrT<ZVTorrent> opened = e.engine->OpenTorrent(torrent);
  ASSERT_TRUE(opened);
  // The verification thread queues the pieces in blocks.
  TurnUntil([] { return ZVTorrent::HashJobCount() > 0; }, 5000);

  QWidget owner;
  int quits = 0;
  SShutdownHooks hooks = RealHooks(*e.engine, &owner);
  hooks.quit = [&](int code) {
    EXPECT_EQ(code, 0);
    ++quits;
  };
  // The first look at the counts, at the close.
  int hashes_at_close = -1;
  hooks.counters = [&] {
    const SWaitCounters c = LiveWaitCounters();
    if (hashes_at_close < 0) hashes_at_close = c.hashes;
    return c;
  };
  ZVShutdown shutdown(std::move(hooks));
  // The dialog's first text, taken as soon as the dialog exists (the loop
  // turns inside the engine's shutdown, so from a timer).
  bool dialog_shown = false;
  QString first_text;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, [&] {
    ZVWaitDlg* d = shutdown.WaitDialog();
    if (!d || !d->isVisible()) return;
    if (!dialog_shown) first_text = d->StatusText();
    dialog_shown = true;
  });
  look.start(5);
  ASSERT_GT(ZVTorrent::HashJobCount(), 0) << "the verification should still be under way";
  shutdown.RequestClose();
  TurnUntil([&] { return quits > 0; }, 60000);
  look.stop();
  EXPECT_EQ(quits, 1);
  // The close cut the verification short, and the dialog was up while the
  // rest drained; hash jobs queued at the close are on it from the start (on
  // a loaded machine the queue can be empty for a moment between two runs).
  EXPECT_LT(opened->CheckedCount(), opened->piece_count()) << "the close should come during the verification";
  EXPECT_TRUE(dialog_shown);
  if (hashes_at_close > 0) {
    EXPECT_TRUE(first_text.startsWith(QString("Waiting...\nHashes: %1\n").arg(hashes_at_close)) ||
                first_text == QString("Done!"))
        << first_text.toStdString();
  }
  opened.reset();
  EXPECT_TRUE(shutdown.EngineClean());
  EXPECT_EQ(shutdown.WaitDialog() && shutdown.WaitDialog()->isVisible(), false);

  // Nothing of the engine is left running.
  EXPECT_EQ(EngineThreads().Count(), 0);
  EXPECT_EQ(HashExecutor().Pending(), 0u);
  EXPECT_EQ(WorkExecutor().Pending(), 0u);
  EXPECT_EQ(ZVEngine::LiveObjects(), 0);
  EXPECT_EQ(ZVPeer::LiveCount(), 0);
  EXPECT_EQ(ZVPeerInfo::LiveCount(), 0);
  HashExecutor().Stop();
  WorkExecutor().Stop();
  EXPECT_LE(ThreadsOfThisProcess(), threads_before);

  // The configuration written at the close lists the torrent for the next start.
  const std::string config = zvtest::ReadFile(dir / "cfg/ZorvaneTorrent.cfg");
  EXPECT_NE(config.find(torrent), std::string::npos) << config;
}

// A tracker whose "stopped" never comes back: the shutdown worker hangs in
// the torrent's close, as it would on a hung disk or network.
class CStuckTracker final : public ITorrentTracker {
 public:
  void Stop() override { (void)m_never.Wait(20000); }

 private:
  CAutoResetEvent m_never;
};

// Runs in a child process: closes with a stuck worker and presses Kill as
// soon as the wait dialog is up (which must be within a few seconds: the
// window stays responsive while the engine waits); writes the moment of the
// press into stamp. stuck: "close" (the shutdown worker hangs in a torrent's
// close) or "thread" (an engine thread never ends).
[[noreturn]] void CloseWithAStuckWorkerAndKill(const std::string& dir, const std::string& torrent,
                                               const std::string& stamp, const std::string& stuck) {
  // The log to standard error, which the parent reads.
  static CFdLineSink log(STDERR_FILENO);
  SetCurrentLogger(&log);
  SEngine e = StartEngine(dir, [&stuck](ZVEngine& engine) {
    if (stuck != "close") return;
    STorrentEnv env = engine.TorrentEnv();
    // The real network, with a tracker whose close never ends in place of
    // the torrent's own.
    env.make_network = [make = env.make_network](ZVTorrent& torrent, const CBEncode& doc) {
      STorrentNetwork network = make(torrent, doc);
      network.tracker = MakeRef<CStuckTracker>();
      return network;
    };
    engine.SetTorrentHooks(env);
  });
  if (!e.engine->OpenTorrent(torrent)) std::exit(3);
  static CAutoResetEvent never;
  if (stuck == "thread" && !EngineThreads().Start([] { (void)never.Wait(20000); })) std::exit(3);
  QWidget owner;
  ZVShutdown shutdown(RealHooks(*e.engine, &owner));
  QTimer look;
  const Clock::time_point closed = Clock::now();
  QObject::connect(&look, &QTimer::timeout, [&] {
    ZVWaitDlg* d = shutdown.WaitDialog();
    if (!d || !d->isVisible()) return;
    look.stop();
    if (Clock::now() - closed > std::chrono::seconds(5)) std::exit(7);  // the window was held up
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    if (!zvtest::WriteFile(stamp, std::to_string(now))) std::exit(4);
    d->KillButton()->click();
    std::exit(5);  // Kill came back: it must not
  });
  look.start(10);
  shutdown.RequestClose();
  TurnUntil([] { return false; }, 30000);
  std::exit(6);  // no dialog within the time
}

// The child's part, run only when the test below starts this program again
// with the folder, the torrent and the stamp file in its environment.
TEST(ShutdownKillChild, DISABLED_CloseWithAStuckWorkerAndKill) {
  const char* dir = std::getenv("ZV_KILL_CHILD_DIR");
  const char* torrent = std::getenv("ZV_KILL_CHILD_TORRENT");
  const char* stamp = std::getenv("ZV_KILL_CHILD_STAMP");
  const char* stuck = std::getenv("ZV_KILL_CHILD_STUCK");
  if (!dir || !torrent || !stamp || !stuck) GTEST_SKIP() << "only as the child of KillWithAStuckWorker...";
  CloseWithAStuckWorkerAndKill(dir, torrent, stamp, stuck);
}

class ShutdownEngineKillTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ShutdownEngineKillTest, KillWithAStuckWorkerEndsTheProcessWithinTwoSeconds) {
  zvtest::TempDir dir;
  const std::string torrent = MakeTorrent(dir, "small.bin", 1 << 20);
  const std::string stamp = dir / "kill-pressed";
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  zvtest::ChildProcess child;
  ASSERT_TRUE(child.Start(
      {self, "--gtest_filter=ShutdownKillChild.*", "--gtest_also_run_disabled_tests"}, dir / "child.log",
      {"ZV_KILL_CHILD_DIR=" + dir.path(), "ZV_KILL_CHILD_TORRENT=" + torrent, "ZV_KILL_CHILD_STAMP=" + stamp,
       std::string("ZV_KILL_CHILD_STUCK=") + GetParam(), "QT_QPA_PLATFORM=offscreen"}));
  const int code = child.Wait(40000);
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  EXPECT_EQ(code, 0) << zvtest::ReadFile(dir / "child.log");
  const std::string pressed = zvtest::ReadFile(stamp);
  ASSERT_FALSE(pressed.empty()) << "the wait dialog never came up: " << zvtest::ReadFile(dir / "child.log");
  const long long ms = (now - std::stoll(pressed)) / 1000000;
  EXPECT_LT(ms, 2000) << "Kill took " << ms << " ms";
  // The worker really was stuck when Kill came.
  EXPECT_NE(zvtest::ReadFile(dir / "child.log").find("Engine threads still ran at Kill."), std::string::npos)
      << zvtest::ReadFile(dir / "child.log");
}

INSTANTIATE_TEST_SUITE_P(Stuck, ShutdownEngineKillTest, ::testing::Values("close", "thread"));

}  // namespace
