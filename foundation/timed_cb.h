#pragma once
// Timed callbacks: all periodic engine work. A CTimedCB has an interval and a
// due tick (platform/tick.h); a CTimedCBQueue owns one worker thread that
// sleeps until the earliest due time and then calls every due callback, in due
// order, one at a time. Light work (a peer's tick, closing an idle file) runs
// on that thread; heavy work is a CTimedCBThread, whose Run is handed to the
// work executor, never two runs of one object at once.
//
// Threads: Schedule, SetInterval and Add may be called from any thread. Check
// and OnTimer run on the queue's worker (or on the thread calling RunPass of a
// manual queue) and must not block. The due map is touched only by that
// thread; the pending set is the only structure shared with others, under the
// queue's lock.
//
// A queued callback is held by the queue (a counted reference), so it cannot
// be destroyed while scheduled. To stop one, return false from OnTimer, or call
// SetInterval(0): it then fires once more at the next pass and leaves the queue.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/refcount.h"
#include "platform/event.h"

class CExecutor;
class CTimedCBQueue;

class CTimedCB : public CRefCountT<> {
 public:
  // Without a queue the process default queue is used (none: the callback
  // stays unscheduled). With interval != 0 the first due time is
  // now + (r mod interval) + interval / 2, r = ZVRand(); the callback joins the
  // queue in FinalConstruct, once the object is complete. With interval 0 it
  // waits for Schedule or SetInterval.
  explicit CTimedCB(uint32_t interval = 0, CRefCountPtrT<CTimedCBQueue> queue = {});
  ~CTimedCB() override;

  void FinalConstruct() override;

  // interval = interval, due = now + delay, and into the queue.
  virtual void Schedule(uint32_t interval, uint32_t delay);
  // interval = interval, due = now + interval, and into the queue.
  virtual void SetInterval(uint32_t interval);
  // The work. Returns true to stay scheduled. The base returns false.
  virtual bool OnTimer(uint32_t now);
  // Called by the queue when this callback's map entry is due. The base fires
  // when due has been reached (due += interval, then OnTimer) and keeps the
  // callback while OnTimer says so and the interval is not 0; an entry whose
  // due time has moved into the future is dropped without firing. Returns true
  // to be put back into the map under the (new) due time.
  virtual bool Check(uint32_t now);

  uint32_t GetInterval() const { return m_interval.load(std::memory_order_relaxed); }
  uint32_t GetDue() const { return m_due.load(std::memory_order_relaxed); }
  void SetDue(uint32_t due) { m_due.store(due, std::memory_order_relaxed); }
  const CRefCountPtrT<CTimedCBQueue>& GetQueue() const { return m_queue; }

 protected:
  // Puts this callback into its queue (the queue's pending set).
  bool AddToQueue();

  const CRefCountPtrT<CTimedCBQueue> m_queue;
  std::atomic<uint32_t> m_interval;
  std::atomic<uint32_t> m_due;

 private:
  friend class CTimedCBQueue;
  // In m_queue's pending list; read and written only under that queue's lock.
  bool m_inPending = false;
};

class CTimedCBQueue : public CRefCountT<> {
 public:
  enum class Mode {
    Threaded,  // its own worker thread runs the passes; may become the default
    Manual,    // no thread: the owner calls RunPass (tests, with a fake clock)
  };
  static constexpr int32_t kIdleWait = 5000;
  // A pass fires at most this many entries; the rest wait for the next pass,
  // which follows at once. Bounds a pass however far behind callbacks are.
  static constexpr uint32_t kMaxFiringsPerPass = 100000;

  // Create through MakeRef<CTimedCBQueue>(mode). A threaded queue starts its
  // worker (above-normal priority) in FinalConstruct and becomes the process
  // default queue if there is none.
  explicit CTimedCBQueue(Mode mode = Mode::Threaded);
  // Joins the worker if Stop() was never called.
  ~CTimedCBQueue() override;
  void FinalConstruct() override;

  // The process default queue, or null (none yet, or stopped).
  static CRefCountPtrT<CTimedCBQueue> Default();

  // Puts a callback into the pending set (once, however often it is added) and
  // wakes the worker when the callback is due before the worker's planned
  // wake-up; a later one waits for that pass. Refused (false) once the queue
  // has stopped.
  bool Add(CRefCountPtrT<CTimedCB> cb);

  // No more firings: stops being the default, ends and joins the worker, and
  // drops every callback it holds. Idempotent. From inside a callback it only
  // stops: the pass in progress ends early and then drops the callbacks.
  virtual void Stop();
  bool IsRunning() const { return m_running.load(std::memory_order_acquire); }

  // One pass at time now: moves the pending callbacks into the due map (a
  // callback already in the map is moved, never entered twice), then fires
  // every due entry in due order, oldest first, across the tick wrap. Returns
  // the wait until the next pass: 0..kIdleWait ms. Only one thread may run
  // passes: the worker, or the owner of a manual queue.
  int32_t RunPass(uint32_t now);

  // Entries in the due map / callbacks in the pending set (pass thread only /
  // any thread).
  size_t DueCount() const { return m_due.size(); }
  size_t PendingCount() const;

 private:
  using DueMap = std::multimap<uint32_t, CRefCountPtrT<CTimedCB>>;

  void TakePending();
  void InsertDue(const CRefCountPtrT<CTimedCB>& cb);
  int32_t Pass(uint32_t now, bool reread_tick);
  int32_t Scan(uint32_t now, bool reread_tick);
  void WorkerMain();
  // The worker, before it sleeps: the wait, 0 when callbacks were added during
  // the pass; otherwise publishes when it will wake.
  int32_t PlanWake(int32_t wait);
  void ClearAll();

  const Mode m_mode;
  // Pass thread only.
  DueMap m_due;
  std::unordered_map<CTimedCB*, DueMap::iterator> m_entryOf;
  bool m_inPass = false;
  // Shared, under m_lock.
  mutable std::mutex m_lock;
  // Each callback at most once (its m_inPending flag): a list rather than a
  // tree, so an Add under the lock is a flag test and an append even with
  // thousands of files waiting for their idle close.
  std::vector<CRefCountPtrT<CTimedCB>> m_pending;
  bool m_stopped = false;
  // The tick the sleeping worker wakes at by itself, published under m_lock
  // (Add reads it there), so an Add either sees the plan made after the pass
  // or leaves a pending callback that the plan sees. Only a callback due
  // before it needs the wake-up: files arming their idle close every few
  // milliseconds would otherwise keep pulling the worker onto the lock.
  std::atomic<uint32_t> m_nextWake{0};

  CAutoResetEvent m_wake;
  std::atomic<bool> m_running{true};
  std::thread m_worker;
};

// A timed callback whose work runs on the work executor: OnTimer queues Run
// unless the previous run is still queued or running, in which case that tick
// is skipped. The work item holds a reference, so the object lives until its
// run has finished.
class CTimedCBThread : public CTimedCB {
 public:
  using CTimedCB::CTimedCB;

  bool OnTimer(uint32_t now) override;
  // Kept for the work item's flags; the executor has none and ignores it.
  virtual unsigned GetWorkItemFlags() const { return 1; }
  // The work itself, on an executor thread.
  virtual int Run() = 0;
  // Where Run goes: WorkExecutor() unless overridden (tests).
  virtual CExecutor& GetExecutor();

  // True while a run is queued or executing.
  bool IsBusy() const { return m_busy.load(std::memory_order_acquire) != 0; }

 private:
  std::atomic<uint32_t> m_busy{0};
};
