// Engine threads log while the window's thread flushes the shown log page:
// each flush a logging thread posts must reach the window's thread through a
// hand-over the thread checker can follow (CI runs this under it), and no line
// the limit keeps may go missing.
#include <gtest/gtest.h>
#include <QApplication>
#include <QElapsedTimer>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log_store.h"
#include "ui/log_pages.h"

namespace {

TEST(LogPagesConcurrency, ThreadsLogWhileTheWindowFlushesAndEveryLineArrives) {
  constexpr int kThreads = 4, kLines = 3000;
  CLogStore store;
  auto sheet = std::make_unique<ZVPPgLogSheet>(store, [] { return uint32_t{kThreads * kLines}; });
  sheet->resize(700, 400);
  ZVPPgLogPage* general = sheet->Page(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      // Small bursts with pauses, so the page is flushed many times over.
      for (int i = 0; i < kLines; ++i) {
        store.AppendLine(0, std::to_string(t) + ":" + std::to_string(i));
        if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  QElapsedTimer timer;
  timer.start();
  while (general->Model().rowCount() < kThreads * kLines && timer.elapsed() < 30000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  for (std::thread& t : threads) t.join();
  QCoreApplication::processEvents();
  EXPECT_EQ(general->Model().rowCount(), kThreads * kLines);
  EXPECT_GT(sheet->Posts(), 1) << "the page was flushed while the threads logged";
  // Lines still pending when the sheet goes stay in the store; the posted
  // flushes find the sheet gone.
  store.AppendLine(0, "after");
  sheet.reset();
  QCoreApplication::processEvents();
  EXPECT_EQ(store.PendingCount(0), 1u);
}

}  // namespace
