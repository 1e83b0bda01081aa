#include "foundation/timed_cb.h"

#include <vector>

#include "platform/executor.h"
#include "platform/random.h"
#include "platform/thread.h"
#include "platform/tick.h"

namespace {

// The process default queue. Never destroyed: a queue that was not stopped
// must not be joined by static destruction at exit.
struct SDefaultQueue {
  std::mutex lock;
  CRefCountPtrT<CTimedCBQueue> queue;
};
SDefaultQueue& DefaultQueue() {
  static SDefaultQueue* d = new SDefaultQueue;
  return *d;
}

}  // namespace

// ---------------------------------------------------------------- CTimedCB

CTimedCB::CTimedCB(uint32_t interval, CRefCountPtrT<CTimedCBQueue> queue)
    : m_queue(queue ? std::move(queue) : CTimedCBQueue::Default()), m_interval(interval), m_due(0) {
  if (interval != 0) {
    // Spread the first firings of callbacks made together over one interval.
    const uint32_t r = static_cast<uint32_t>(ZVRand());
    m_due.store(ZVGetTick() + r % interval + interval / 2, std::memory_order_relaxed);
  }
}

CTimedCB::~CTimedCB() = default;

void CTimedCB::FinalConstruct() {
  CRefCountT<>::FinalConstruct();
  // Joining the queue here rather than in the constructor: the worker may call
  // Check and OnTimer as soon as the callback is in the queue, and by now every
  // constructor of the object has run.
  if (GetInterval() != 0) (void)AddToQueue();
}

bool CTimedCB::AddToQueue() {
  if (!m_queue) return false;
  return m_queue->Add(CRefCountPtrT<CTimedCB>(this));
}

void CTimedCB::Schedule(uint32_t interval, uint32_t delay) {
  m_interval.store(interval, std::memory_order_relaxed);
  m_due.store(ZVGetTick() + delay, std::memory_order_relaxed);
  (void)AddToQueue();
}

void CTimedCB::SetInterval(uint32_t interval) {
  m_interval.store(interval, std::memory_order_relaxed);
  m_due.store(ZVGetTick() + interval, std::memory_order_relaxed);
  (void)AddToQueue();
}

bool CTimedCB::OnTimer(uint32_t) { return false; }

bool CTimedCB::Check(uint32_t now) {
  const uint32_t due = m_due.load(std::memory_order_relaxed);
  if (!ZVTickDue(due, now)) return false;  // rescheduled to later: not this entry's turn
  const uint32_t interval = m_interval.load(std::memory_order_relaxed);
  // One interval per firing, so a callback that fell behind fires once for
  // every interval it missed.
  // A Schedule from another thread between the load and here wins: its due
  // time stays, and its Add moves the entry there.
  uint32_t expected = due;
  m_due.compare_exchange_strong(expected, due + interval, std::memory_order_relaxed);
  const bool keep = OnTimer(now);
  return keep && GetInterval() != 0;
}

// ----------------------------------------------------------- CTimedCBQueue

CTimedCBQueue::CTimedCBQueue(Mode mode) : m_mode(mode) {}

CTimedCBQueue::~CTimedCBQueue() {
  // Only reached without Stop() in tests, or when the worker itself dropped the
  // last reference at the end of a pass (then it must not join itself).
  m_running.store(false, std::memory_order_release);
  m_wake.Set();
  if (m_worker.joinable()) {
    if (m_worker.get_id() == std::this_thread::get_id())
      m_worker.detach();
    else
      m_worker.join();
  }
}

void CTimedCBQueue::FinalConstruct() {
  CRefCountT<>::FinalConstruct();
  if (m_mode != Mode::Threaded) return;
  m_worker = StartThread([this] { WorkerMain(); }, true);
  SDefaultQueue& d = DefaultQueue();
  std::lock_guard<std::mutex> guard(d.lock);
  if (!d.queue) d.queue = this;
}

CRefCountPtrT<CTimedCBQueue> CTimedCBQueue::Default() {
  SDefaultQueue& d = DefaultQueue();
  std::lock_guard<std::mutex> guard(d.lock);
  return d.queue;
}

bool CTimedCBQueue::Add(CRefCountPtrT<CTimedCB> cb) {
  if (!cb) return false;
  bool wake;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stopped) return false;
    // Due before the planned wake-up (equal would fire in that pass anyway).
    wake = m_mode == Mode::Threaded &&
           static_cast<int32_t>(cb->GetDue() - m_nextWake.load(std::memory_order_relaxed)) < 0;
    if (!cb->m_inPending) {  // a second Add changes nothing
      cb->m_inPending = true;
      m_pending.push_back(std::move(cb));
    }
  }
  if (wake) m_wake.Set();
  return true;
}

int32_t CTimedCBQueue::PlanWake(int32_t wait) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_pending.empty()) return 0;
  // A wait of 0 publishes now: every Add until the next plan wakes the worker,
  // which is not asleep anyway.
  m_nextWake.store(ZVGetTick() + static_cast<uint32_t>(wait), std::memory_order_relaxed);
  return wait;
}

size_t CTimedCBQueue::PendingCount() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_pending.size();
}

void CTimedCBQueue::TakePending() {
  std::vector<CRefCountPtrT<CTimedCB>> taken;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    taken.swap(m_pending);
    for (const auto& cb : taken) cb->m_inPending = false;
  }
  for (const auto& cb : taken) InsertDue(cb);
}

// At most one map entry per callback: a callback that is added again while it
// has an entry is moved to its current due time instead of being entered
// twice (a second entry would fire it a second time, since an interval of 0
// never moves its due time on).
void CTimedCBQueue::InsertDue(const CRefCountPtrT<CTimedCB>& cb) {
  auto found = m_entryOf.find(cb.get());
  if (found != m_entryOf.end()) {
    m_due.erase(found->second);
    m_entryOf.erase(found);
  }
  m_entryOf.emplace(cb.get(), m_due.emplace(cb->GetDue(), cb));
}

int32_t CTimedCBQueue::RunPass(uint32_t now) {
  if (!IsRunning()) return kIdleWait;
  return Pass(now, false);
}

int32_t CTimedCBQueue::Pass(uint32_t now, bool reread_tick) {
  m_inPass = true;
  TakePending();
  const int32_t wait = Scan(now, reread_tick);
  m_inPass = false;
  // Stopped by one of the callbacks: the map could not be emptied under the
  // scan, so it is emptied now.
  if (IsRunning()) return wait;
  ClearAll();
  return kIdleWait;
}

// Fires every due entry, oldest first. The scan starts half the tick ring
// before now (now - 0x7FFFFFFF: the oldest tick that still reads as due) and
// wraps from the end of the map to its start, so it meets every due entry, in
// time order and across a wrap of the tick, before the first future one, however
// late those entries are.
int32_t CTimedCBQueue::Scan(uint32_t now, bool reread_tick) {
  std::vector<CRefCountPtrT<CTimedCB>> visited;  // released after the scan
  bool budgetLeft = true;
  uint32_t fired = 0;
  auto pos = m_due.lower_bound(now - 0x7FFFFFFFu);
  while (IsRunning() && !m_due.empty()) {
    if (pos == m_due.end()) pos = m_due.begin();
    if (!ZVTickDue(pos->first, now)) break;
    if (fired++ == kMaxFiringsPerPass) {
      budgetLeft = false;
      break;
    }
    CRefCountPtrT<CTimedCB> cb = pos->second;
    if (cb->Check(now)) {
      // Entered again under its new due time; equal keys go after existing
      // ones, so a callback that is still behind is met again in this scan.
      m_entryOf[cb.get()] = m_due.emplace(cb->GetDue(), cb);
    } else {
      m_entryOf.erase(cb.get());
    }
    pos = m_due.erase(pos);
    visited.push_back(std::move(cb));
  }
  if (m_due.empty()) return kIdleWait;
  if (!budgetLeft) return 0;
  if (pos == m_due.end()) pos = m_due.begin();
  const uint32_t t = reread_tick ? ZVGetTick() : now;
  // The worker sleeps until 5 ms after the next due time, at most the idle wait.
  const int64_t wait = static_cast<int64_t>(static_cast<int32_t>(pos->first - t)) + 5;
  if (wait < 0) return 0;
  if (wait > kIdleWait) return kIdleWait;
  return static_cast<int32_t>(wait);
}

void CTimedCBQueue::WorkerMain() {
  int32_t wait = kIdleWait;
  while (IsRunning()) {
    wait = PlanWake(wait);
    if (wait > 0) (void)m_wake.Wait(wait);
    if (!IsRunning()) break;
    // The worker holds no reference between passes (so it never keeps the
    // queue alive), only while it works through one.
    if (!AddRefIfAlive()) return;
    wait = Pass(ZVGetTick(), true);
    if (Release() == 0) return;  // that was the last reference: the queue is gone
  }
}

void CTimedCBQueue::ClearAll() {
  std::vector<CRefCountPtrT<CTimedCB>> pending;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    pending.swap(m_pending);
    for (const auto& cb : pending) cb->m_inPending = false;
  }
  DueMap due;
  due.swap(m_due);
  m_entryOf.clear();
  // The callbacks' references go here, outside every lock.
}

void CTimedCBQueue::Stop() {
  CRefCountPtrT<CTimedCBQueue> self(this);  // Stop's own releases must not end the queue
  CRefCountPtrT<CTimedCBQueue> wasDefault;
  {
    SDefaultQueue& d = DefaultQueue();
    std::lock_guard<std::mutex> guard(d.lock);
    if (d.queue.get() == this) wasDefault = std::move(d.queue);
  }
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stopped = true;
  }
  m_running.store(false, std::memory_order_release);
  m_wake.Set();
  if (m_worker.joinable() && m_worker.get_id() != std::this_thread::get_id()) m_worker.join();
  // Called from a callback, the pass in progress empties the queue when it ends.
  if (!m_inPass) ClearAll();
}

// ---------------------------------------------------------- CTimedCBThread

CExecutor& CTimedCBThread::GetExecutor() { return WorkExecutor(); }

bool CTimedCBThread::OnTimer(uint32_t) {
  uint32_t idle = 0;
  if (!m_busy.compare_exchange_strong(idle, 1, std::memory_order_acq_rel)) {
    return true;  // the previous run is still queued or running: skip this tick
  }
  CRefCountPtrT<CTimedCBThread> self(this);
  const bool queued = GetExecutor().Submit([self] {
    self->Run();
    self->m_busy.store(0, std::memory_order_release);
  });
  if (!queued) m_busy.store(0, std::memory_order_release);  // the next tick tries again
  return true;
}
