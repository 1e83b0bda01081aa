// The log pages: the box content for each (line limit, pending lines, lines
// already shown), the page controls and captions, lines waiting for a page
// that is not shown, eight threads logging at once (no line lost that the
// limit keeps, one post per batch) and a sheet destroyed while threads log.
#include "ui/log_pages.h"

#include <gtest/gtest.h>
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <atomic>
#include <cstring>
#include <thread>

namespace {

std::vector<std::string> Numbered(const char* prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(std::string(prefix) + std::to_string(i));
  return out;
}

QStringList NewestFirst(const char* prefix, int from, int to) {
  QStringList out;
  for (int i = to; i >= from; --i) out << QString(prefix) + QString::number(i);
  return out;
}

TEST(LogBox, ContentForLimitPendingAndShownLines) {
  struct SCase {
    const char* name;
    uint32_t limit;
    int shown;    // lines s1..sN already in the box (sN on top)
    int pending;  // lines p1..pN taken now
    QStringList expected;
  };
  const SCase cases[] = {
      {"few on top of few", 5, 2, 2, NewestFirst("p", 1, 2) + NewestFirst("s", 1, 2)},
      {"the oldest shown lines go", 5, 4, 3, NewestFirst("p", 1, 3) + NewestFirst("s", 3, 4)},
      {"exactly the limit replaces the box", 3, 2, 3, NewestFirst("p", 1, 3)},
      {"more than the limit keeps the newest", 3, 2, 7, NewestFirst("p", 5, 7)},
      {"nothing pending keeps the box", 4, 3, 0, NewestFirst("s", 1, 3)},
      {"a lowered limit trims the box", 2, 4, 0, NewestFirst("s", 3, 4)},
      {"limit 0 shows nothing new", 0, 0, 5, {}},
      {"into an empty box", 10, 0, 4, NewestFirst("p", 1, 4)},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    ZVLogLinesModel box;
    QAbstractItemModelTester tester(&box, QAbstractItemModelTester::FailureReportingMode::Fatal);
    if (c.shown > 0) box.Flush(Numbered("s", 1, c.shown), 1000);
    box.Flush(c.pending > 0 ? Numbered("p", 1, c.pending) : std::vector<std::string>{}, c.limit);
    EXPECT_EQ(box.Lines(), c.expected);
    EXPECT_EQ(box.rowCount(), c.expected.size());
  }
}

class LogPagesTest : public ::testing::Test {
 protected:
  std::unique_ptr<ZVPPgLogSheet> MakeSheet() {
    auto sheet = std::make_unique<ZVPPgLogSheet>(store_, [this] { return limit_.load(); });
    sheet->resize(700, 400);
    return sheet;
  }
  void Log(unsigned channel, const std::string& line) { store_.AppendLine(channel, line); }

  CLogStore store_;
  std::atomic<uint32_t> limit_{1000};
};

TEST_F(LogPagesTest, CaptionsControlsAndTheGeneralPageShownFirst) {
  auto sheet = MakeSheet();
  const char* captions[] = {"General", "Tracker", "Pieces", "???", "Socket", "???", "Listener", "Property Page"};
  ASSERT_EQ(sheet->Pages()->count(), 8);
  for (int c = 0; c < 8; ++c) EXPECT_EQ(sheet->Pages()->tabText(c), captions[c]);
  EXPECT_EQ(sheet->Caption(), "Logs");
  EXPECT_EQ(sheet->Pages()->ActivePage(), sheet->Page(0));
  EXPECT_TRUE(store_.IsActive(0));
  for (unsigned c = 1; c < 8; ++c) EXPECT_FALSE(store_.IsActive(c)) << c;

  ZVPPgLogPage* page = sheet->Page(4);
  EXPECT_EQ(page->ClearButton()->text(), "Clear Log");
  EXPECT_EQ(page->EnableBox()->text(), "Enable Logging");
  EXPECT_TRUE(page->EnableBox()->isChecked());
  page->EnableBox()->click();
  EXPECT_FALSE(store_.IsEnabled(4));
  store_.Output(4, "dropped");
  EXPECT_EQ(store_.PendingCount(4), 0u);
  page->EnableBox()->click();
  EXPECT_TRUE(store_.IsEnabled(4));
}

TEST_F(LogPagesTest, ABurstOnTheShownPageKeepsTheNewestLinesOnTop) {
  auto sheet = MakeSheet();
  ZVPPgLogPage* tracker = sheet->Page(1);
  sheet->Pages()->ActivatePage(tracker);
  for (const std::string& line : Numbered("t", 1, 1500)) Log(1, line);
  QTRY_COMPARE_WITH_TIMEOUT(tracker->Model().rowCount(), 1000, 5000);
  EXPECT_EQ(tracker->Model().Lines(), NewestFirst("t", 501, 1500));
  EXPECT_EQ(sheet->Posts(), 1) << "one post for the whole burst";

  // Clear, then new lines: only those.
  tracker->ClearButton()->click();
  EXPECT_EQ(tracker->Model().rowCount(), 0);
  Log(1, "after");
  QTRY_COMPARE_WITH_TIMEOUT(tracker->Model().rowCount(), 1, 5000);
  EXPECT_EQ(tracker->Model().Lines(), QStringList{"after"});

  // With no lines allowed the box gets none.
  limit_ = 0;
  Log(1, "ignored");
  QTest::qWait(50);
  tracker->FlushLines();
  EXPECT_EQ(tracker->Model().rowCount(), 0);
}

TEST_F(LogPagesTest, LinesOfAPageNotShownWaitAndAppearWhenItIsSelected) {
  auto sheet = MakeSheet();
  ZVPPgLogPage* socket = sheet->Page(4);
  for (const std::string& line : Numbered("s", 1, 5)) Log(4, line);
  QTest::qWait(50);
  EXPECT_EQ(socket->Model().rowCount(), 0);
  EXPECT_EQ(sheet->Posts(), 0) << "no post for a page not shown";
  EXPECT_EQ(store_.PendingCount(4), 5u);
  sheet->Pages()->setCurrentWidget(socket);  // as a tab click
  EXPECT_EQ(socket->Model().Lines(), NewestFirst("s", 1, 5));
  EXPECT_FALSE(store_.IsActive(0));
  EXPECT_TRUE(store_.IsActive(4));
}

TEST_F(LogPagesTest, EightThreadsLoseNoLineTheLimitKeepsAndPostOncePerBatch) {
  constexpr int kThreads = 8, kLines = 10000;
  limit_ = kThreads * kLines;
  auto sheet = MakeSheet();
  ZVPPgLogPage* general = sheet->Page(0);
  auto run = [&](const char* round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([this, t, round] {
        const std::string prefix = std::string(round) + std::to_string(t) + ":";
        for (int i = 0; i < kLines; ++i) Log(0, prefix + std::to_string(i));
      });
    }
    return threads;
  };
  // Check that every thread's lines are all there, in their order (newest
  // first), for lines whose text starts with round.
  auto check = [&](const char* round) {
    std::vector<int> next(kThreads, kLines - 1);
    int seen = 0;
    for (const QString& line : general->Model().Lines()) {
      if (!line.startsWith(round)) continue;
      const QStringList parts = line.mid(static_cast<int>(strlen(round))).split(':');
      ASSERT_EQ(parts.size(), 2);
      const int t = parts[0].toInt(), i = parts[1].toInt();
      ASSERT_EQ(i, next[static_cast<size_t>(t)]) << "thread " << t;
      --next[static_cast<size_t>(t)];
      ++seen;
    }
    EXPECT_EQ(seen, kThreads * kLines);
  };

  // The window busy while the threads log: the whole burst is one batch.
  for (std::thread& t : run("a")) t.join();
  QTRY_COMPARE_WITH_TIMEOUT(general->Model().rowCount(), kThreads * kLines, 10000);
  EXPECT_EQ(sheet->Posts(), 1);
  check("a");

  // The window flushing while they log: every post is one batch.
  general->ClearLog();
  const int posts = sheet->Posts(), batches = general->Batches();
  std::vector<std::thread> threads = run("b");
  QElapsedTimer timer;
  timer.start();
  while (store_.PendingCount(0) > 0 || general->Model().rowCount() < kThreads * kLines) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (timer.elapsed() > 20000) break;
  }
  for (std::thread& t : threads) t.join();
  QCoreApplication::processEvents();
  EXPECT_EQ(general->Model().rowCount(), kThreads * kLines);
  check("b");
  EXPECT_EQ(sheet->Posts() - posts, general->Batches() - batches);
  EXPECT_LT(sheet->Posts() - posts, kThreads * kLines);
}

TEST_F(LogPagesTest, ASheetDestroyedWhileThreadsLogGetsNoMorePosts) {
  std::atomic<bool> stop{false};
  std::atomic<int> logged{0};
  std::vector<std::thread> threads;
  auto sheet = MakeSheet();
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      QElapsedTimer timer;
      timer.start();
      while (!stop.load() && timer.elapsed() < 10000) {
        for (unsigned c = 0; c < 8; ++c) Log(c, "line");
        logged.fetch_add(1);
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // Pages come and go under the threads' feet.
    sheet->Pages()->setCurrentIndex(round % 8);
  }
  const int before = logged.load();
  sheet.reset();
  // The flushes posted before the destruction are dropped with the sheet.
  QElapsedTimer timer;
  timer.start();
  while (logged.load() < before + 100 && timer.elapsed() < 5000) QCoreApplication::processEvents();
  stop = true;
  for (std::thread& t : threads) t.join();
  QCoreApplication::processEvents();
  // The lines keep waiting in the store for whoever shows them next.
  EXPECT_GT(store_.PendingCount(3), 0u);
  auto again = MakeSheet();
  EXPECT_GT(again->Page(0)->Model().rowCount(), 0);
}

}  // namespace
