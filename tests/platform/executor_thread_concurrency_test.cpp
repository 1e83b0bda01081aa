#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatcher.h"
#include "platform/event.h"
#include "platform/executor.h"
#include "platform/thread.h"
#include "support/process.h"

namespace {

using zvtest::WaitFor;

TEST(Executor, DrainWaitsForQueuedAndRunningWork) {
  CExecutor ex("test", 3);
  std::atomic<int> done{0};
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(ex.Submit([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ++done;
    }));
  }
  EXPECT_TRUE(ex.Drain(10000));
  EXPECT_EQ(done.load(), 50);
  EXPECT_EQ(ex.Pending(), 0u);
}

TEST(Executor, DrainTimesOutWhileAnItemIsBlocked) {
  CExecutor ex("test", 1);
  CAutoResetEvent release;
  ASSERT_TRUE(ex.Submit([&] { release.Wait(5000); }));
  EXPECT_FALSE(ex.Drain(30));
  release.Set();
  EXPECT_TRUE(ex.Drain(5000));
}

TEST(Executor, NeverStartsMoreThreadsThanItsLimit) {
  CExecutor ex("test", 2);
  std::atomic<int> inside{0}, most{0};
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(ex.Submit([&] {
      const int n = ++inside;
      int seen = most.load();
      while (n > seen && !most.compare_exchange_weak(seen, n)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --inside;
    }));
  }
  EXPECT_TRUE(ex.Drain(10000));
  EXPECT_LE(most.load(), 2);
  EXPECT_GE(HashExecutor().MaxThreads(), 2u);
  EXPECT_GE(WorkExecutor().MaxThreads(), 4u);
}

// A work item owns what it captures until it has run; Stop lets queued items
// finish, then refuses new ones and releases them unrun.
TEST(Executor, ItemsHoldTheirCapturesAndStopRefusesNewWork) {
  CExecutor ex("test", 1);
  auto obj = std::make_shared<int>(7);
  CAutoResetEvent gate;
  std::atomic<int> ran{0};
  ASSERT_TRUE(ex.Submit([&gate] { gate.Wait(5000); }));
  ASSERT_TRUE(ex.Submit([obj, &ran] { ran += *obj; }));
  EXPECT_EQ(obj.use_count(), 2);
  std::thread stopper([&] { ex.Stop(); });
  // Open the gate only once Stop has begun: until then probes are accepted,
  // and every one accepted must still run.
  std::atomic<int> probes_accepted{0}, probes_ran{0};
  const bool stopping = WaitFor(
      [&] {
        if (!ex.Submit([&probes_ran] { ++probes_ran; })) return true;
        ++probes_accepted;
        return false;
      },
      5000);
  gate.Set();
  stopper.join();
  ASSERT_TRUE(stopping);
  EXPECT_EQ(probes_ran.load(), probes_accepted.load());
  EXPECT_EQ(ran.load(), 7);
  EXPECT_EQ(obj.use_count(), 1);
  EXPECT_FALSE(ex.Submit([obj, &ran] { ran += 100; }));
  EXPECT_EQ(obj.use_count(), 1);
  EXPECT_EQ(ran.load(), 7);
}

TEST(ThreadCounter, CountsRunningThreadsAndWaitsForThem) {
  CThreadCounter counter;
  CAutoResetEvent gates[3];
  auto captured = std::make_shared<int>(0);
  for (auto& g : gates) ASSERT_TRUE(counter.Start([&g, captured] { g.Wait(5000); }));
  EXPECT_EQ(counter.Count(), 3);
  EXPECT_FALSE(counter.WaitIdle(20));
  for (auto& g : gates) g.Set();
  EXPECT_TRUE(counter.WaitIdle(5000));
  EXPECT_EQ(counter.Count(), 0);
  // What the threads captured was released before they stopped counting.
  EXPECT_EQ(captured.use_count(), 1);
  counter.Close();
  EXPECT_FALSE(counter.Start([captured] {}));
  EXPECT_EQ(captured.use_count(), 1);
}

// Above-normal priority is raised when allowed; otherwise it is refused,
// the thread still runs, and the refusal is logged once.
std::mutex g_logLock;
std::vector<std::string> g_platformLines;
void CaptureLog(const char* text) {
  std::lock_guard<std::mutex> guard(g_logLock);
  g_platformLines.push_back(text);
}

TEST(StartThread, AboveNormalPriorityIsRaisedOrRefusedAndLoggedOnce) {
  SetPlatformLog(&CaptureLog);
  std::vector<int> nice;
  for (int i = 0; i < 3; ++i) {
    int value = 99;
    std::thread t = StartThread([&value] { value = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); }, true);
    ASSERT_TRUE(t.joinable());
    t.join();
    nice.push_back(value);
  }
  int normal = 99;
  StartThread([&normal] { normal = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); }, false).join();
  SetPlatformLog(nullptr);
  // Whether this process may give a thread the above-normal nice value (-5) at
  // all, asked of a throwaway thread so the test's own threads are untouched.
  bool can_raise = false;
  std::thread([&can_raise] { can_raise = setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -5) == 0; }).join();
  std::lock_guard<std::mutex> guard(g_logLock);
  if (normal <= -5) {
    // Already running above normal: nothing to raise, nothing to report.
    EXPECT_EQ(nice[0], normal);
    EXPECT_TRUE(g_platformLines.empty());
  } else if (can_raise) {
    EXPECT_LT(nice[0], normal) << "the thread was allowed a higher priority and did not take it";
    EXPECT_TRUE(g_platformLines.empty());
  } else {
    EXPECT_EQ(nice[0], normal);
    // Three refusals, one line: no other test of this program asks for a raise.
    EXPECT_EQ(g_platformLines.size(), 1u);
  }
  for (int n : nice) EXPECT_EQ(n, nice[0]);
}

// Work posted from engine threads runs on the main thread when the Qt loop
// wakes it, in each thread's posting order.
TEST(DispatcherThreads, PostsFromOtherThreadsRunOnTheMainThreadThroughTheLoop) {
  ProcessPosted();
  constexpr int kThreads = 4, kPosts = 200;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> offMain{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) {
        PostToMain([&, t, i] {
          if (!IsMainThread()) ++offMain;
          seen[t].push_back(i);
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  // Only the event loop runs them here, not ProcessPosted.
  EXPECT_TRUE(WaitFor(
      [&] {
        QCoreApplication::processEvents();
        size_t n = 0;
        for (auto& s : seen) n += s.size();
        return n == kThreads * kPosts;
      },
      5000));
  EXPECT_EQ(offMain.load(), 0);
  for (auto& s : seen) {
    ASSERT_EQ(s.size(), static_cast<size_t>(kPosts));
    for (int i = 0; i < kPosts; ++i) EXPECT_EQ(s[i], i);
  }
}

}  // namespace
