// The shutdown sequence with the engine's part played by the test: when the
// wait dialog comes, when the quit comes (once), what later close requests do,
// and Kill.
#include "ui/shutdown.h"

#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;

// Checks the condition before each pass, so one that already holds returns without handling any
// event; with no condition the full time is spent. The deadline is only looked at between passes:
// when a handler turns the loop itself, as the fake engine's shutdown does, this call returns only
// after that handler has ended, however small ms is.
void TurnFor(int ms, const std::function<bool()>& until = {}) {
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (until && until()) return;
    QApplication::processEvents(QEventLoop::AllEvents, 5);
  }
}

class ShutdownTest : public ::testing::Test {
 protected:
  // The hooks read these plain fields through the fixture at each call, so a test can change them
  // halfway to play work that drains or a thread that ends.
  SWaitCounters counters;
  int threads = 0;
  int prepares = 0;
  int engine_calls = 0;
  std::vector<int> quits;
  std::vector<int> hard_exits;
  std::vector<int> joins;
  bool engine_clean = true;
  // How the fake engine's shutdown runs: it turns the event loop (as the real
  // one does) until this says it is done, for at most 10 s.
  std::function<bool()> engine_done = [] { return true; };
  QWidget owner;

  // Every hook keeps a pointer to the fixture, which must outlive the ZVShutdown built from them;
  // the tests keep that object local to their body. The grace time is not set here, so the default
  // of the struct holds unless a test changes it.
  SShutdownHooks Hooks() {
    SShutdownHooks h;
    h.prepare = [this] { ++prepares; };
    h.engine_shutdown = [this] {
      ++engine_calls;
      // This inner loop is where the tests' timers fire, while the shutdown still counts as
      // running. A test that sets engine_done has to make it true at some point, or the call lasts
      // the full 10 s.
      TurnFor(10000, [this] { return engine_done(); });
      return engine_clean;
    };
    h.counters = [this] { return counters; };
    h.engine_threads = [this] { return threads; };
    h.quit = [this](int code) { quits.push_back(code); };
    // Notes the time it was given instead of waiting, and reports success only if no thread is
    // left, so a stuck thread costs the test no time.
    h.join_engine = [this](int ms) {
      joins.push_back(ms);
      return threads == 0;
    };
    // Comes back to its caller, so a test can go on after Kill and look at what happened.
    h.hard_exit = [this](int code) { hard_exits.push_back(code); };
    h.dialog_owner = &owner;
    return h;
  }
};

TEST_F(ShutdownTest, NothingPendingQuitsAtOnceWithoutADialog) {
  ZVShutdown shutdown(Hooks());
  shutdown.RequestClose();
  EXPECT_EQ(prepares, 1);
  // The engine's part runs from the event loop, not inside the close request.
  EXPECT_EQ(engine_calls, 0);
  // Leaves as soon as the quit is noted; the 200 ms are only the limit for a failing run.
  TurnFor(200, [&] { return !quits.empty(); });
  EXPECT_EQ(engine_calls, 1);
  // Comparing the whole list checks the code and the number of quits in one go.
  EXPECT_EQ(quits, std::vector<int>{0});
  EXPECT_EQ(shutdown.WaitDialog(), nullptr);
  EXPECT_EQ(shutdown.state(), ZVShutdown::State::Quitting);
  shutdown.RequestClose();
  TurnFor(50);
  EXPECT_EQ(prepares, 1);
  EXPECT_EQ(engine_calls, 1);
  EXPECT_EQ(quits.size(), 1u);
}

// The engine's shutdown turns the event loop itself, so what happens while it
// runs is staged with timers and looked at from them.
TEST_F(ShutdownTest, QueuedHashJobsShowTheDialogUntilTheyHaveDrained) {
  counters.hashes = 3;
  bool drained = false;
  engine_done = [&] { return drained; };
  ZVShutdown shutdown(Hooks());
  bool shown_at_once = false, shown_again = false;
  QString text_at_once;
  // Started before the close request and due while drained is still false, so it runs inside the
  // fake engine's shutdown.
  QTimer::singleShot(50, [&] {
    ZVWaitDlg* d = shutdown.WaitDialog();
    shown_at_once = d && d->isVisible();
    if (d) text_at_once = d->StatusText();
    // Closing again while work is left only shows the dialog again.
    if (d) d->hide();
    shutdown.RequestClose();
    shown_again = d && d->isVisible();
  });
  // Both have to change: the counter empties the dialog's list, and drained lets the fake engine
  // return.
  QTimer::singleShot(300, [&] {
    counters.hashes = 0;
    drained = true;
  });
  shutdown.RequestClose();
  TurnFor(3000, [&] { return !quits.empty(); });
  EXPECT_TRUE(shown_at_once) << "pending hash jobs show the dialog at once";
  EXPECT_EQ(text_at_once, QString("Waiting...\nHashes: 3\n"));
  EXPECT_TRUE(shown_again);
  EXPECT_EQ(prepares, 1);
  EXPECT_EQ(engine_calls, 1);
  EXPECT_EQ(quits, std::vector<int>{0});
  // Keeps the loop turning after the quit so that a second one, from a timer left running, would
  // be caught.
  TurnFor(500);
  EXPECT_EQ(quits.size(), 1u) << "Done! quits once";
  EXPECT_TRUE(hard_exits.empty());
}

// The looks are placed around two moments: 150 ms lies before the grace of 300 ms, and 600 ms lies
// between it and the engine's end at 900 ms.
TEST_F(ShutdownTest, ASlowShutdownShowsTheDialogAfterItsGrace) {
  const Clock::time_point start = Clock::now();
  engine_done = [&] { return Clock::now() - start > std::chrono::milliseconds(900); };
  SShutdownHooks h = Hooks();
  h.grace_ms = 300;
  ZVShutdown shutdown(std::move(h));
  // Both start at the failing value, so a timer that never fires fails the test.
  bool early = true, late = false;
  QString late_text;
  QTimer::singleShot(150, [&] { early = shutdown.WaitDialog() != nullptr; });
  QTimer::singleShot(600, [&] {
    late = shutdown.WaitDialog() && shutdown.WaitDialog()->isVisible();
    if (late) late_text = shutdown.WaitDialog()->StatusText();
  });
  shutdown.RequestClose();
  TurnFor(3000, [&] { return !quits.empty(); });
  EXPECT_FALSE(early) << "no dialog for a shutdown that is quick";
  EXPECT_TRUE(late);
  EXPECT_EQ(late_text, QString("Waiting...\n")) << "the worker still runs";
  EXPECT_EQ(quits, std::vector<int>{0});
}

TEST_F(ShutdownTest, PeersLeftAfterTheEngineKeepTheDialogWaiting) {
  counters.pieces = 1;
  counters.peers = 2;
  counters.peer_infos = 2;
  bool drained = false;
  engine_done = [&] { return drained; };
  ZVShutdown shutdown(Hooks());
  // The engine returns at about 100 ms with the piece gone but the peers still counted. From then
  // on only the counters hold back the quit, and the pieces line has left the text.
  QTimer::singleShot(100, [&] {
    counters.pieces = 0;
    drained = true;
  });
  shutdown.RequestClose();
  TurnFor(700);
  ASSERT_NE(shutdown.WaitDialog(), nullptr);
  EXPECT_EQ(shutdown.state(), ZVShutdown::State::Draining);
  EXPECT_EQ(shutdown.WaitDialog()->StatusText(), QString("Waiting...\nPeers / PeerInfo: 2 / 2\n"));
  EXPECT_TRUE(quits.empty());
  counters.peers = 0;
  counters.peer_infos = 0;
  TurnFor(1000, [&] { return !quits.empty(); });
  EXPECT_EQ(quits, std::vector<int>{0});
}

TEST_F(ShutdownTest, AnEngineThatDidNotWindDownWaitsForItsThreadsOrKill) {
  // engine_done keeps its default, so the shutdown returns at once with false. All counters are
  // zero, which leaves the one thread as the only reason to wait.
  engine_clean = false;
  threads = 1;
  ZVShutdown shutdown(Hooks());
  shutdown.RequestClose();
  TurnFor(600);
  ASSERT_NE(shutdown.WaitDialog(), nullptr);
  EXPECT_TRUE(shutdown.WaitDialog()->isVisible());
  EXPECT_TRUE(quits.empty()) << "a thread still runs";
  EXPECT_EQ(shutdown.WaitDialog()->StatusText(), QString("Waiting...\n"));
  threads = 0;
  TurnFor(1000, [&] { return !quits.empty(); });
  EXPECT_EQ(quits, std::vector<int>{0});
}

TEST_F(ShutdownTest, KillEndsTheProcessAfterABoundedJoin) {
  counters.chunks = 4;
  threads = 1;  // stuck
  bool stop_engine = false;
  engine_done = [&] { return stop_engine; };
  ZVShutdown shutdown(Hooks());
  bool had_dialog = false, dialog_gone = false;
  size_t exits_after_second_press = 0;
  QTimer::singleShot(100, [&] {
    ZVWaitDlg* d = shutdown.WaitDialog();
    had_dialog = d != nullptr;
    // The click runs its handler before it returns, so the dialog and the recorded exits can be
    // checked on the next lines.
    if (d) d->KillButton()->click();
    dialog_gone = !shutdown.WaitDialog() || !shutdown.WaitDialog()->isVisible();
    shutdown.Kill();
    exits_after_second_press = hard_exits.size();
    // Lets the fake engine return after Kill, so the rest of the sequence gets its chance to quit,
    // which it must not take. Without this the inner loop would run for 10 s.
    stop_engine = true;
  });
  shutdown.RequestClose();
  TurnFor(1000);
  ASSERT_TRUE(had_dialog);
  EXPECT_EQ(hard_exits, std::vector<int>{0});
  EXPECT_EQ(exits_after_second_press, 1u) << "a second press does nothing more";
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_GT(joins[0], 0);
  EXPECT_LE(joins[0], 1500) << "Kill must end the process within 2 s";
  EXPECT_TRUE(dialog_gone);
  EXPECT_TRUE(quits.empty()) << "after Kill only the hard exit ends the process";
}

}  // namespace
