#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/timed_cb.h"
#include "platform/executor.h"
#include "platform/tick.h"
#include "support/process.h"

namespace {

using zvtest::WaitFor;

class CCounter : public CTimedCB {
 public:
  CCounter(uint32_t interval, CRefCountPtrT<CTimedCBQueue> q, std::atomic<int>* destroyed)
      : CTimedCB(interval, std::move(q)), m_destroyed(destroyed) {}
  ~CCounter() override { ++*m_destroyed; }
  bool OnTimer(uint32_t now) override {
    lastNow.store(now);
    ++fired;
    return true;
  }
  std::atomic<int> fired{0};
  std::atomic<uint32_t> lastNow{0};

 private:
  std::atomic<int>* m_destroyed;
};

// The real worker on a tick that wraps 150 ms into the test: callbacks keep
// firing across the wrap instead of stalling until the next idle wait.
TEST(TimedCBQueueThread, KeepsFiringAcrossTheTickWrap) {
  ZVResetTickSource();
  ZVSetTickOffset(0u - ZVGetTick() - 150u);
  std::atomic<int> destroyed{0};
  {
    auto queue = MakeRef<CTimedCBQueue>(CTimedCBQueue::Mode::Threaded);
    auto cb = MakeRef<CCounter>(0, queue, &destroyed);
    cb->Schedule(20, 0);
    EXPECT_TRUE(WaitFor(
        [&] { return ZVGetTick() < 0x80000000u && cb->fired.load() > 0 && cb->lastNow.load() < 0x80000000u; },
        3000));
    const int afterWrap = cb->fired.load();
    EXPECT_TRUE(WaitFor([&] { return cb->fired.load() >= afterWrap + 5; }, 3000));
    queue->Stop();
  }
  EXPECT_EQ(destroyed.load(), 1);
  ZVResetTickSource();
}

// Stop returns only once the worker has ended: nothing fires afterwards, and the
// callbacks that only the queue held are gone.
TEST(TimedCBQueueThread, StopJoinsTheWorkerAndReleasesCallbacks) {
  ZVResetTickSource();
  std::atomic<int> destroyed{0};
  auto queue = MakeRef<CTimedCBQueue>(CTimedCBQueue::Mode::Threaded);
  EXPECT_EQ(CTimedCBQueue::Default(), queue);
  auto watched = MakeRef<CCounter>(0, queue, &destroyed);
  watched->Schedule(1, 0);
  for (int i = 0; i < 20; ++i) MakeRef<CCounter>(0, queue, &destroyed)->Schedule(1, i);
  EXPECT_TRUE(WaitFor([&] { return watched->fired.load() > 10; }, 3000));
  queue->Stop();
  EXPECT_FALSE(CTimedCBQueue::Default());
  EXPECT_EQ(destroyed.load(), 20);
  const int fired = watched->fired.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(watched->fired.load(), fired);
  EXPECT_FALSE(queue->Add(watched));
}

// Other threads schedule while the worker fires; everything scheduled fires.
TEST(TimedCBQueueThread, SchedulingFromManyThreadsWhileTheWorkerRuns) {
  ZVResetTickSource();
  std::atomic<int> destroyed{0};
  auto queue = MakeRef<CTimedCBQueue>(CTimedCBQueue::Mode::Threaded);
  std::vector<CRefCountPtrT<CCounter>> cbs;
  for (int i = 0; i < 16; ++i) cbs.push_back(MakeRef<CCounter>(0, queue, &destroyed));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 200; ++n) {
        auto& cb = cbs[(t * 4 + n) % cbs.size()];
        if (n % 2)
          cb->Schedule(0, n % 7);
        else
          cb->SetInterval(1 + n % 5);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(WaitFor(
      [&] { return std::all_of(cbs.begin(), cbs.end(), [](const auto& cb) { return cb->fired.load() > 0; }); },
      3000));
  queue->Stop();
}

// The worker sleeps up to the idle wait and is woken only for callbacks due
// before it would wake by itself. While another thread keeps adding callbacks
// due far out (no wake-up), each callback due at once still fires within a
// fraction of the idle wait: an Add that lands between a pass and the worker's
// next plan is not lost.
TEST(TimedCBQueueThread, AnEarlierCallbackWakesTheIdleWorkerALaterOneDoesNot) {
  ZVResetTickSource();
  std::atomic<int> destroyed{0};
  auto queue = MakeRef<CTimedCBQueue>(CTimedCBQueue::Mode::Threaded);
  std::vector<CRefCountPtrT<CCounter>> later;
  for (int i = 0; i < 64; ++i) later.push_back(MakeRef<CCounter>(0, queue, &destroyed));
  std::atomic<bool> done{false};
  std::thread adder([&] {
    for (int n = 0; !done.load(); ++n) {
      later[n % later.size()]->Schedule(0, 20000);
      if (n % 64 == 63) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto now = MakeRef<CCounter>(0, queue, &destroyed);
  for (int round = 1; round <= 60; ++round) {
    // Let the worker finish its pass and go back to sleep some of the time.
    if (round % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    now->Schedule(0, 0);
    ASSERT_TRUE(WaitFor([&] { return now->fired.load() >= round; }, 1500)) << "round " << round;
  }
  done.store(true);
  adder.join();
  for (const auto& cb : later) EXPECT_EQ(cb->fired.load(), 0);
  queue->Stop();
}

// A callback stops the queue from the worker itself: the worker lets go of
// every callback and ends; dropping the queue then joins it.
TEST(TimedCBQueueThread, StopFromACallbackOnTheWorker) {
  ZVResetTickSource();
  struct CStopper : CTimedCB {
    using CTimedCB::CTimedCB;
    bool OnTimer(uint32_t) override {
      GetQueue()->Stop();
      return true;
    }
  };
  std::atomic<int> destroyed{0};
  auto queue = MakeRef<CTimedCBQueue>(CTimedCBQueue::Mode::Threaded);
  for (int i = 0; i < 5; ++i) MakeRef<CCounter>(0, queue, &destroyed)->Schedule(1000, 1000);
  MakeRef<CStopper>(0, queue)->Schedule(0, 20);
  EXPECT_TRUE(WaitFor([&] { return destroyed.load() == 5; }, 3000));
  EXPECT_FALSE(queue->IsRunning());
  EXPECT_FALSE(CTimedCBQueue::Default());
  queue.reset();  // the last reference: joins the worker
}

class CSlowRun : public CTimedCBThread {
 public:
  CSlowRun(CRefCountPtrT<CTimedCBQueue> q, CExecutor* ex) : CTimedCBThread(0, std::move(q)), m_ex(ex) {}
  int Run() override {
    const int now = ++inRun;
    int seen = maxInRun.load();
    while (now > seen && !maxInRun.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    --inRun;
    ++runs;
    return 0;
  }
  CExecutor& GetExecutor() override { return *m_ex; }
  std::atomic<int> inRun{0};
  std::atomic<int> maxInRun{0};
  std::atomic<int> runs{0};

 private:
  CExecutor* m_ex;
};

// Ticking every millisecond with a run that takes three, on a pool of four
// threads: the runs of one object never overlap.
TEST(TimedCBThreadRun, NeverRunsTwiceAtOnce) {
  ZVResetTickSource();
  CExecutor ex("test-work", 4);
  auto queue = MakeRef<CTimedCBQueue>(CTimedCBQueue::Mode::Threaded);
  auto w = MakeRef<CSlowRun>(queue, &ex);
  w->Schedule(1, 0);
  EXPECT_TRUE(WaitFor([&] { return w->runs.load() >= 20; }, 5000));
  queue->Stop();
  EXPECT_TRUE(ex.Drain(5000));
  EXPECT_EQ(w->maxInRun.load(), 1);
  EXPECT_FALSE(w->IsBusy());
  ex.Stop();
}

}  // namespace
