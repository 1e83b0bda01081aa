#include "foundation/timed_cb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

#include "platform/executor.h"
#include "platform/random.h"
#include "platform/tick.h"

namespace {

std::atomic<uint32_t> g_now{0};

// Every test runs on a manual queue with a fake clock: passes happen exactly
// when and at the time the test says.
class TimedCBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 1000000;
    ZVSetTickSource([] { return g_now.load(); });
    ZVSetRandSource([] { return 0; });
    queue = MakeRef<CTimedCBQueue>(CTimedCBQueue::Mode::Manual);
  }
  void TearDown() override {
    queue->Stop();
    queue.reset();
    ZVResetTickSource();
    ZVSetRandSource({});
  }
  int32_t PassAt(uint32_t now) {
    g_now = now;
    return queue->RunPass(now);
  }

  CRefCountPtrT<CTimedCBQueue> queue;
};

// Records each firing: the tick it fired at and its due time when it fired.
class CRecorder : public CTimedCB {
 public:
  CRecorder(uint32_t interval, CRefCountPtrT<CTimedCBQueue> q, std::vector<uint32_t>* log, int* destroyed = nullptr,
            int id = 0)
      : CTimedCB(interval, std::move(q)), m_log(log), m_destroyed(destroyed), m_id(id) {}
  ~CRecorder() override {
    if (m_destroyed) ++*m_destroyed;
  }
  bool OnTimer(uint32_t now) override {
    m_log->push_back(m_id ? static_cast<uint32_t>(m_id) : now);
    ++fired;
    return keep;
  }
  bool keep = true;
  int fired = 0;

 private:
  std::vector<uint32_t>* m_log;
  int* m_destroyed;
  int m_id;
};

TEST_F(TimedCBTest, IntervalZeroNeverFiresUntilScheduled) {
  std::vector<uint32_t> log;
  auto cb = MakeRef<CRecorder>(0, queue, &log);
  EXPECT_EQ(queue->PendingCount(), 0u);
  for (uint32_t t = 1000000; t < 1100000; t += 5000) PassAt(t);
  EXPECT_TRUE(log.empty());
  cb->Schedule(0, 50);  // one shot, 50 ms from now
  PassAt(g_now + 49);
  EXPECT_TRUE(log.empty());
  PassAt(g_now + 1);
  EXPECT_EQ(log.size(), 1u);
  PassAt(g_now + 10000);
  EXPECT_EQ(log.size(), 1u);  // a one-shot leaves the queue after firing
  EXPECT_EQ(queue->DueCount(), 0u);
}

// First due time: now + (r mod interval) + interval / 2, so a 1000 ms callback
// first fires 500 to 1499 ms after construction, then every 1000 ms.
TEST_F(TimedCBTest, FirstFiringIsSpreadOverOneIntervalThenPeriodic) {
  struct SCase {
    int r;
    uint32_t firstAfter;
  };
  const SCase cases[] = {{0, 500}, {999, 1499}, {32767, 1267}, {1000, 500}};
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.r);
    ZVSetRandSource([r = c.r] { return r; });
    const uint32_t born = g_now;
    std::vector<uint32_t> log;
    auto cb = MakeRef<CRecorder>(1000, queue, &log);
    EXPECT_EQ(cb->GetDue(), born + c.firstAfter);
    PassAt(born + c.firstAfter - 1);
    EXPECT_TRUE(log.empty());
    PassAt(born + c.firstAfter);
    PassAt(born + c.firstAfter + 999);
    PassAt(born + c.firstAfter + 1000);
    EXPECT_EQ(log, (std::vector<uint32_t>{born + c.firstAfter, born + c.firstAfter + 1000}));
    cb->keep = false;
    PassAt(born + c.firstAfter + 2000);
    EXPECT_EQ(queue->DueCount(), 0u);
  }
}

TEST_F(TimedCBTest, OnTimerFalseStopsItAndTheQueueLetsGo) {
  std::vector<uint32_t> log;
  int destroyed = 0;
  {
    auto cb = MakeRef<CRecorder>(0, queue, &log, &destroyed);
    cb->keep = false;
    cb->Schedule(100, 100);
  }
  EXPECT_EQ(destroyed, 0);  // held by the queue while scheduled
  PassAt(g_now + 100);
  EXPECT_EQ(log.size(), 1u);
  EXPECT_EQ(destroyed, 1);
  PassAt(g_now + 1000);
  EXPECT_EQ(log.size(), 1u);
}

// A periodic callback whose entry lies 600 ms ahead gets SetInterval(0): it
// fires once at the next pass, and its old entry must not fire it again.
TEST_F(TimedCBTest, SetIntervalZeroWithAnEntryInTheMapFiresExactlyOnce) {
  std::vector<uint32_t> log;
  auto cb = MakeRef<CRecorder>(0, queue, &log);
  cb->Schedule(1000, 600);
  PassAt(g_now);  // into the due map, 600 ms ahead
  EXPECT_EQ(queue->DueCount(), 1u);
  cb->SetInterval(0);
  PassAt(g_now + 1);
  EXPECT_EQ(log.size(), 1u);
  for (uint32_t step = 0; step < 5; ++step) PassAt(g_now + 300);
  EXPECT_EQ(log.size(), 1u);
  EXPECT_EQ(queue->DueCount(), 0u);
}

// The same for a one-shot re-armed while its earlier entry is still waiting.
TEST_F(TimedCBTest, RearmingAOneShotLeavesOneEntry) {
  std::vector<uint32_t> log;
  auto cb = MakeRef<CRecorder>(0, queue, &log);
  cb->Schedule(0, 500);
  PassAt(g_now);
  cb->Schedule(0, 100);
  PassAt(g_now);
  EXPECT_EQ(queue->DueCount(), 1u);
  PassAt(g_now + 100);
  PassAt(g_now + 400);
  EXPECT_EQ(log.size(), 1u);
}

TEST_F(TimedCBTest, RescheduledLaterDoesNotFireAtTheOldTime) {
  std::vector<uint32_t> log;
  auto cb = MakeRef<CRecorder>(0, queue, &log);
  const uint32_t t0 = g_now;
  cb->Schedule(1000, 100);
  PassAt(t0);
  cb->Schedule(1000, 700);  // due t0 + 700 now
  PassAt(t0 + 100);
  EXPECT_TRUE(log.empty());
  PassAt(t0 + 700);
  EXPECT_EQ(log, std::vector<uint32_t>{t0 + 700});
}

TEST_F(TimedCBTest, AddingTwiceBeforeThePassGivesOneEntryAndOneFiring) {
  std::vector<uint32_t> log;
  auto cb = MakeRef<CRecorder>(0, queue, &log);
  cb->Schedule(0, 10);
  EXPECT_TRUE(queue->Add(cb));
  EXPECT_EQ(queue->PendingCount(), 1u);
  PassAt(g_now);
  EXPECT_EQ(queue->DueCount(), 1u);
  PassAt(g_now + 10);
  EXPECT_EQ(log.size(), 1u);
}

// 3.5 intervals behind: four firings back to back in one pass, then the
// period continues from the original phase.
TEST_F(TimedCBTest, FallingBehindFiresOncePerMissedIntervalInOnePass) {
  std::vector<uint32_t> log;
  auto cb = MakeRef<CRecorder>(0, queue, &log);
  const uint32_t t0 = g_now;
  cb->Schedule(100, 0);
  PassAt(t0 + 350);
  EXPECT_EQ(log.size(), 4u);
  EXPECT_EQ(cb->GetDue(), t0 + 400);
  PassAt(t0 + 399);
  EXPECT_EQ(log.size(), 4u);
  PassAt(t0 + 400);
  EXPECT_EQ(log.size(), 5u);
}

// Keys just before and just after the 2^32 wrap compare as times, not as
// numbers: 0xFFFFFF00 fires before 0x00000005.
TEST_F(TimedCBTest, CallbacksFireInTimeOrderAcrossTheTickWrap) {
  std::vector<uint32_t> order;
  const uint32_t dues[] = {0x00000005u, 0xFFFFFFFFu, 0x00000000u, 0xFFFFFF00u, 0x00000010u};
  std::vector<CRefCountPtrT<CRecorder>> cbs;
  g_now = 0xFFFFFE00u;
  for (size_t i = 0; i < std::size(dues); ++i) {
    cbs.push_back(MakeRef<CRecorder>(0, queue, &order, nullptr, static_cast<int>(i) + 1));
    cbs.back()->Schedule(0, dues[i] - g_now);
  }
  PassAt(0xFFFFFE00u);
  EXPECT_TRUE(order.empty());
  PassAt(0x00000010u);
  EXPECT_EQ(order, (std::vector<uint32_t>{4, 2, 3, 1, 5}));
}

// A stall of more than an hour: the overdue callback still fires although a
// fresh, not yet due entry sits in the map.
TEST_F(TimedCBTest, ACallbackOverAnHourLateStillFiresNextToAFreshEntry) {
  std::vector<uint32_t> log;
  const uint32_t t0 = g_now;
  auto late = MakeRef<CRecorder>(0, queue, &log, nullptr, 1);
  late->Schedule(0, 0);
  PassAt(t0 - 1);  // in the map, not yet due
  const uint32_t after = t0 + 2 * 3600 * 1000;
  auto fresh = MakeRef<CRecorder>(0, queue, &log, nullptr, 2);
  g_now = after;
  fresh->Schedule(0, 1000);
  EXPECT_EQ(PassAt(after), 1005);
  EXPECT_EQ(log, std::vector<uint32_t>{1});
  PassAt(after + 1000);
  EXPECT_EQ(log, (std::vector<uint32_t>{1, 2}));
}

// A key exactly half the tick ring away reads as the future: it must neither
// fire nor hide the due entries behind it.
TEST_F(TimedCBTest, AnEntryHalfTheRingAwayDoesNotBlockDueOnes) {
  std::vector<uint32_t> log;
  const uint32_t now = 0x90000000u;
  g_now = now;
  auto far = MakeRef<CRecorder>(0, queue, &log, nullptr, 1);
  far->Schedule(0, 0x80000000u);  // key now - 2^31 == now + 2^31
  auto due = MakeRef<CRecorder>(0, queue, &log, nullptr, 2);
  due->Schedule(0, 0);
  PassAt(now);
  EXPECT_EQ(log, std::vector<uint32_t>{2});
}

TEST_F(TimedCBTest, NextWaitIsTheEarliestDueTimePlusFiveClampedToTheIdleWait) {
  std::vector<uint32_t> log;
  EXPECT_EQ(PassAt(g_now), CTimedCBQueue::kIdleWait);  // empty queue
  auto far = MakeRef<CRecorder>(0, queue, &log);
  far->Schedule(0, 10u * 24 * 3600 * 1000);  // ten days: beyond any wait
  EXPECT_EQ(PassAt(g_now), CTimedCBQueue::kIdleWait);
  auto nearer = MakeRef<CRecorder>(0, queue, &log);
  nearer->Schedule(0, 100);
  EXPECT_EQ(PassAt(g_now), 105);
  auto soon = MakeRef<CRecorder>(0, queue, &log);
  nearer->Schedule(0, 0x7FFFFFFEu);  // "key - now + 5" would overflow 32 bits
  EXPECT_EQ(PassAt(g_now), CTimedCBQueue::kIdleWait);
}

// However far behind a callback is, one pass does a bounded amount of work
// and asks for the next pass at once.
TEST_F(TimedCBTest, APassFiresABoundedNumberOfEntries) {
  std::vector<uint32_t> log;
  auto cb = MakeRef<CRecorder>(0, queue, &log);
  const uint32_t t0 = g_now;
  cb->Schedule(1, 0);
  const uint32_t behind = CTimedCBQueue::kMaxFiringsPerPass + 50;
  EXPECT_EQ(PassAt(t0 + behind - 1), 0);
  EXPECT_EQ(log.size(), CTimedCBQueue::kMaxFiringsPerPass);
  EXPECT_EQ(PassAt(t0 + behind - 1), 6);
  EXPECT_EQ(log.size(), behind);
}

// A callback whose Check keeps it while its due time lies ahead (the idle-close
// pattern: activity pushes the due time on without re-adding).
TEST_F(TimedCBTest, CheckMayKeepAnEntryWhoseDueTimeMovedOn) {
  struct CIdleCloser : CTimedCB {
    using CTimedCB::CTimedCB;
    int closed = 0;
    bool Check(uint32_t now) override {
      if (!ZVTickDue(GetDue(), now)) return true;
      ++closed;
      return false;
    }
  };
  auto file = MakeRef<CIdleCloser>(0, queue);
  const uint32_t t0 = g_now;
  file->Schedule(20000, 20000);
  PassAt(t0);
  file->SetDue(t0 + 30000);  // used again at t0 + 10000
  PassAt(t0 + 20000);
  EXPECT_EQ(file->closed, 0);
  EXPECT_EQ(queue->DueCount(), 1u);
  PassAt(t0 + 30000);
  EXPECT_EQ(file->closed, 1);
  EXPECT_EQ(queue->DueCount(), 0u);
}

TEST_F(TimedCBTest, StopReleasesEveryCallbackAndRefusesNewOnes) {
  std::vector<uint32_t> log;
  int destroyed = 0;
  MakeRef<CRecorder>(0, queue, &log, &destroyed)->Schedule(100, 100);  // pending set
  MakeRef<CRecorder>(0, queue, &log, &destroyed)->Schedule(100, 0);
  PassAt(g_now);  // the second fired and sits in the map; the first waits
  MakeRef<CRecorder>(0, queue, &log, &destroyed)->Schedule(100, 50);  // pending again
  EXPECT_EQ(destroyed, 0);
  queue->Stop();
  EXPECT_EQ(destroyed, 3);
  auto late = MakeRef<CRecorder>(0, queue, &log, &destroyed);
  EXPECT_FALSE(queue->Add(late));
  EXPECT_EQ(queue->RunPass(g_now + 1000), CTimedCBQueue::kIdleWait);
  EXPECT_EQ(log.size(), 1u);
}

// A callback that stops its own queue: the pass ends early, nothing else fires,
// and the queue lets go of every callback once the pass is over.
TEST_F(TimedCBTest, StopFromInsideACallbackEndsThePass) {
  struct CStopper : CTimedCB {
    using CTimedCB::CTimedCB;
    bool OnTimer(uint32_t) override {
      GetQueue()->Stop();
      return true;
    }
  };
  std::vector<uint32_t> log;
  int destroyed = 0;
  const uint32_t t0 = g_now;
  MakeRef<CRecorder>(0, queue, &log, &destroyed, 1)->Schedule(10, 0);
  MakeRef<CStopper>(0, queue)->Schedule(10, 1);
  MakeRef<CRecorder>(0, queue, &log, &destroyed, 3)->Schedule(10, 2);
  EXPECT_EQ(PassAt(t0 + 5), CTimedCBQueue::kIdleWait);
  EXPECT_EQ(log, std::vector<uint32_t>{1});
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(queue->DueCount(), 0u);
}

TEST_F(TimedCBTest, WithoutAnyQueueACallbackStaysUnscheduled) {
  ASSERT_FALSE(CTimedCBQueue::Default());  // manual queues never become the default
  std::vector<uint32_t> log;
  auto cb = MakeRef<CRecorder>(1000, CRefCountPtrT<CTimedCBQueue>{}, &log);
  EXPECT_FALSE(cb->GetQueue());
  cb->SetInterval(100);  // nothing to add to; must not crash
  EXPECT_EQ(cb->GetInterval(), 100u);
}

// An executor that only collects work, so a test decides when it runs.
class CHeldExecutor : public CExecutor {
 public:
  CHeldExecutor() : CExecutor("held", 1) {}
  bool Submit(std::function<void()> fn) override {
    if (refuse) return false;
    items.push_back(std::move(fn));
    return true;
  }
  void RunAll() {
    auto run = std::move(items);
    items.clear();
    for (auto& fn : run) fn();
  }
  bool refuse = false;
  std::vector<std::function<void()>> items;
};

class CWorker : public CTimedCBThread {
 public:
  CWorker(CHeldExecutor* ex, CRefCountPtrT<CTimedCBQueue> q, int* destroyed)
      : CTimedCBThread(0, std::move(q)), m_ex(ex), m_destroyed(destroyed) {}
  ~CWorker() override { ++*m_destroyed; }
  int Run() override {
    ++runs;
    return 0;
  }
  CExecutor& GetExecutor() override { return *m_ex; }
  int runs = 0;

 private:
  CHeldExecutor* m_ex;
  int* m_destroyed;
};

TEST_F(TimedCBTest, ThreadCallbackSkipsTicksWhileItsRunIsQueuedOrRunning) {
  CHeldExecutor ex;
  int destroyed = 0;
  auto w = MakeRef<CWorker>(&ex, queue, &destroyed);
  const uint32_t t0 = g_now;
  w->Schedule(1000, 0);
  PassAt(t0);
  EXPECT_EQ(ex.items.size(), 1u);
  EXPECT_TRUE(w->IsBusy());
  PassAt(t0 + 1000);
  PassAt(t0 + 2000);
  EXPECT_EQ(ex.items.size(), 1u);  // both ticks skipped
  ex.RunAll();
  EXPECT_EQ(w->runs, 1);
  EXPECT_FALSE(w->IsBusy());
  PassAt(t0 + 3000);
  EXPECT_EQ(ex.items.size(), 1u);
  ex.RunAll();
  EXPECT_EQ(w->runs, 2);
  // The queue still holds the worker; stopping it here lets the worker go while
  // the executor and counter it points at are still alive.
  w.reset();
  queue->Stop();
  EXPECT_EQ(destroyed, 1);
}

TEST_F(TimedCBTest, ThreadCallbackTriesAgainWhenTheExecutorRefused) {
  CHeldExecutor ex;
  int destroyed = 0;
  auto w = MakeRef<CWorker>(&ex, queue, &destroyed);
  const uint32_t t0 = g_now;
  w->Schedule(1000, 0);
  ex.refuse = true;
  PassAt(t0);
  EXPECT_FALSE(w->IsBusy());
  ex.refuse = false;
  PassAt(t0 + 1000);
  EXPECT_EQ(ex.items.size(), 1u);
  ex.RunAll();
  EXPECT_EQ(w->runs, 1);
  w.reset();
  queue->Stop();
  EXPECT_EQ(destroyed, 1);
}

// The queued run holds the object: dropping every other reference (the owner
// and the queue) leaves it alive until its run has finished.
TEST_F(TimedCBTest, AQueuedRunKeepsItsObjectAlive) {
  CHeldExecutor ex;
  int destroyed = 0;
  {
    auto w = MakeRef<CWorker>(&ex, queue, &destroyed);
    w->Schedule(0, 0);  // one shot: the queue lets go after this firing
    PassAt(g_now);
  }
  EXPECT_EQ(queue->DueCount(), 0u);
  EXPECT_EQ(destroyed, 0);
  ex.RunAll();
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
