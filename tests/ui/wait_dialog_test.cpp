// The wait dialog: its text from the counters, its single "Done!", its kill
// button, and a close box that does not end the wait.
#include "ui/wait_dialog.h"

#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// Each row gives the counters in the order hashes, pieces, chunks, peers, peer records. The text
// is compared exactly, trailing newline included, and what names the row when a check fails.
struct STextCase {
  const char* what;
  SWaitCounters counters;
  bool worker_running;
  const char* text;
  bool done;
};

// A zero counter leaves its line out, but the two peer numbers share one line that appears when
// either is nonzero: {0, 0, 0, 0, 2} gives "0 / 2". A running worker adds no line of its own, yet
// it alone keeps done false.
TEST(WaitDialogTextTest, FollowsTheCountersAndTheWorker) {
  const STextCase cases[] = {
      {"nothing left", {}, false, "Done!", true},
      {"only the worker runs", {}, true, "Waiting...\n", false},
      {"three hash jobs", {3, 0, 0, 0, 0}, false, "Waiting...\nHashes: 3\n", false},
      {"pieces and chunks", {0, 2, 5, 0, 0}, false, "Waiting...\nPieces: 2\nChunks: 5\n", false},
      {"only peers", {0, 0, 0, 4, 7}, false, "Waiting...\nPeers / PeerInfo: 4 / 7\n", false},
      {"only peer records", {0, 0, 0, 0, 2}, false, "Waiting...\nPeers / PeerInfo: 0 / 2\n", false},
      {"everything",
       {1, 2, 3, 4, 5},
       true,
       "Waiting...\nHashes: 1\nPieces: 2\nChunks: 3\nPeers / PeerInfo: 4 / 5\n",
       false},
      {"peers with the worker", {0, 0, 0, 1, 0}, true, "Waiting...\nPeers / PeerInfo: 1 / 0\n", false},
  };
  for (const STextCase& c : cases) {
    SCOPED_TRACE(c.what);
    const SWaitText t = WaitDialogText(c.counters, c.worker_running);
    EXPECT_EQ(t.text.toStdString(), c.text);
    EXPECT_EQ(t.done, c.done);
  }
}

class WaitDialogTest : public ::testing::Test {
 protected:
  SWaitCounters counters;
  bool worker = false;
  int done_calls = 0;
  int kill_calls = 0;
  // Declared after the values its callbacks read through this, so they exist before the dialog is
  // built and outlive it.
  ZVWaitDlg dialog{nullptr, [this] { return counters; }, [this] { return worker; }};

  void SetUp() override {
    dialog.SetOnDone([this] { ++done_calls; });
    dialog.SetOnKill([this] { ++kill_calls; });
  }
};

TEST_F(WaitDialogTest, CaptionButtonAndTimer) {
  EXPECT_EQ(dialog.windowTitle(), QString("Shutting down..."));
  EXPECT_EQ(dialog.KillButton()->text(), QString("Kill / Crash / Burn / Whatever"));
  EXPECT_EQ(dialog.Timer()->interval(), 200);
  EXPECT_TRUE(dialog.Timer()->isActive());
}

// Zero counters are not enough while the worker runs; the dialog is done at the first refresh that
// finds both at rest.
TEST_F(WaitDialogTest, CountsDownAndSaysDoneOnce) {
  counters.hashes = 3;
  worker = true;
  dialog.Refresh();
  EXPECT_EQ(dialog.StatusText(), QString("Waiting...\nHashes: 3\n"));
  counters.hashes = 0;
  dialog.Refresh();
  EXPECT_EQ(dialog.StatusText(), QString("Waiting...\n"));
  EXPECT_EQ(done_calls, 0);
  worker = false;
  dialog.Refresh();
  EXPECT_EQ(dialog.StatusText(), QString("Done!"));
  EXPECT_EQ(done_calls, 1);
  EXPECT_FALSE(dialog.Timer()->isActive());
  // Later ticks (and counts that come back) change nothing.
  counters.pieces = 1;
  dialog.Refresh();
  dialog.Refresh();
  EXPECT_EQ(done_calls, 1);
  EXPECT_EQ(dialog.StatusText(), QString("Done!"));
}

TEST_F(WaitDialogTest, TheTimerDrivesTheTicks) {
  counters.chunks = 2;
  dialog.show();
  // The dialog ticks every 200 ms, so the first ticks still see 2 chunks and one after 450 ms sees
  // none. No Refresh() is called here, and the loop below gives up after 5 seconds.
  QTimer::singleShot(450, [this] { counters.chunks = 0; });
  const auto start = std::chrono::steady_clock::now();
  while (done_calls == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  EXPECT_EQ(done_calls, 1);
  EXPECT_EQ(dialog.StatusText(), QString("Done!"));
}

TEST_F(WaitDialogTest, KillSetsTheFlagAndAsksOnce) {
  // A peer left over keeps the wait going, so only the button can cause the kill call.
  counters.peers = 1;
  dialog.show();
  EXPECT_FALSE(dialog.KillFlag());
  dialog.KillButton()->click();
  EXPECT_TRUE(dialog.KillFlag());
  EXPECT_EQ(kill_calls, 1);
}

TEST_F(WaitDialogTest, ItsCloseBoxAndEscapeDoNotEndTheWait) {
  counters.hashes = 1;
  dialog.show();
  EXPECT_FALSE(dialog.close());
  EXPECT_TRUE(dialog.isVisible());
  // QDialog turns the Escape key into reject(), so this stands for the key press. Only Dismiss()
  // below hides the dialog while a hash job is still counted.
  dialog.reject();
  EXPECT_TRUE(dialog.isVisible());
  dialog.Dismiss();
  EXPECT_FALSE(dialog.isVisible());
}

}  // namespace
