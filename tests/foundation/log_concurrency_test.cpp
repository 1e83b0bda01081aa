#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "foundation/log_store.h"

namespace {

// The main window's shutdown in miniature: threads keep logging while the
// logger and sink are switched and the old store is destroyed right after each
// switch. The switch waits for calls in flight, so no thread is left inside a
// destroyed store (ASan/TSan would see it).
TEST(LogConcurrency, SwitchingAndDestroyingTheLoggerWhileThreadsLog) {
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t) {
    loggers.emplace_back([&, t] {
      while (!stop.load()) {
        ZVLog(static_cast<uint32_t>(t), "thread %i line %ld", t, calls.fetch_add(1));
      }
    });
  }
  size_t seen = 0;
  for (int round = 0; round < 200; ++round) {
    auto store = std::make_unique<CLogStore>(100);
    if (round % 2) {
      SetCurrentLogger(store.get());
    } else {
      SetDefaultSink(store.get());
    }
    // Switch away only once the loggers have reached this store.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (store->PendingCount(0) + store->PendingCount(1) + store->PendingCount(2) +
                   store->PendingCount(3) ==
               0 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    if (round % 2)
      SetCurrentLogger(nullptr);
    else
      SetDefaultSink(nullptr);
    for (unsigned ch = 0; ch < kLogChannels; ++ch) seen += store->TakeAll(ch).size();
    store.reset();
  }
  stop.store(true);
  for (auto& t : loggers) t.join();
  EXPECT_GT(calls.load(), 0);
  EXPECT_GE(seen, 200u);  // every store was reached
  EXPECT_EQ(GetCurrentLogger(), &DiscardingLogger());
}

// Two threads on one channel: every line is kept, each thread's in its order.
TEST(LogConcurrency, TwoThreadsOnOneChannelBothGetEveryLineQueued) {
  CLogStore store(100000);
  SetCurrentLogger(&store);
  constexpr int kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) ZVLog(1, "t%i %i", t, i);
    });
  }
  for (auto& th : threads) th.join();
  SetCurrentLogger(nullptr);
  const auto lines = store.TakeAll(1);
  ASSERT_EQ(lines.size(), 2u * kLines);
  int next[2] = {0, 0};
  for (const auto& line : lines) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + 10, "t%d %d", &t, &i), 2) << line;
    ASSERT_TRUE(t == 0 || t == 1);
    EXPECT_EQ(i, next[t]);
    next[t] = i + 1;
  }
}

}  // namespace
