#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <sstream>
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
        ZVLog(SLogCategory{static_cast<uint32_t>(t)}, "thread %i line %ld", t, calls.fetch_add(1));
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
    while (store->PendingCount(0) + store->PendingCount(1) + store->PendingCount(2) + store->PendingCount(3) == 0 &&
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
      for (int i = 0; i < kLines; ++i) ZVLog(kLogTracker, "t%i %i", t, i);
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

// Several threads logging through the descriptor sink at once (the CLI's
// --verbose): every line arrives whole on the pipe, with its own newline, and
// none is lost, merged with another or split by a stray blank line.
TEST(LogConcurrency, TheDescriptorSinkKeepsEveryLineWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
  });
  constexpr int kThreads = 6;
  constexpr int kLines = 1500;
  {
    CFdLineSink sink(fds[1]);
    SetCurrentLogger(&sink);
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; ++t) {
      loggers.emplace_back([t] {
        // Lines of different lengths, up to most of the message limit.
        for (int i = 0; i < kLines; ++i) {
          const std::string body(static_cast<size_t>((i * 37 + t * 101) % 900), static_cast<char>('a' + t));
          ZVLog(kLogGeneral, "t%d n%d %s|", t, i, body.c_str());
        }
      });
    }
    for (auto& th : loggers) th.join();
    SetCurrentLogger(nullptr);
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::istringstream in(received);
  std::string line;
  std::set<std::pair<int, int>> seen;
  size_t bad = 0;
  while (std::getline(in, line)) {
    int t = -1, i = -1, hh, mm, ss, used = 0;
    const bool parsed =
        std::sscanf(line.c_str(), "%2d:%2d:%2d, t%d n%d %n", &hh, &mm, &ss, &t, &i, &used) == 5 && t >= 0 &&
        t < kThreads &&
        line.size() == static_cast<size_t>(used) + static_cast<size_t>((i * 37 + t * 101) % 900) + 1 &&
        line.back() == '|' && line.find_first_not_of(static_cast<char>('a' + t), used) == line.size() - 1;
    if (!parsed) {
      if (++bad < 5) ADD_FAILURE() << "a line not whole: " << line.substr(0, 120);
      continue;
    }
    seen.insert({t, i});
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
