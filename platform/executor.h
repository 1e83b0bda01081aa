#pragma once
// Executors: the engine's thread pools. There are two, so that hash jobs that
// read whole pieces from disk never delay a torrent's one-second run:
// - HashExecutor(): piece verification, about one thread per core;
// - WorkExecutor(): periodic runs of timed-callback threads and close work.
// Shutdown order (main thread): set the current logger and default sink back
// to null (once those calls return the old sink may be destroyed); after the
// engine's live-object counters have drained, stop the timed-callback queue so
// no new runs are queued, Drain() both executors and wait for EngineThreads();
// then release the core and the preferences; Stop() the executors last.
//
// A work item owns what it captures: callers capture a counted pointer to the
// object they work on, so it lives as long as the item runs (or until the item
// is discarded).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CExecutor {
 public:
  // name is used in log lines; max_threads threads at most are started, on
  // demand, when work arrives and no thread is idle.
  CExecutor(std::string name, unsigned max_threads);
  CExecutor(const CExecutor&) = delete;
  CExecutor& operator=(const CExecutor&) = delete;
  // Stops (runs what is queued, then joins).
  virtual ~CExecutor();

  // Queues fn. Returns false, destroying fn without running it, once Stop()
  // has begun. Callable from any thread, including the executor's own.
  virtual bool Submit(std::function<void()> fn);
  // Waits until nothing is queued or running, at most timeout_ms (negative: no
  // limit). True when the executor became idle. Not from the executor's own
  // threads (it would wait for itself).
  bool Drain(int timeout_ms = -1);
  // Refuses new work, lets the queued and running items finish and joins the
  // threads. Idempotent. Not from the executor's own threads.
  void Stop();

  // Items queued or running now.
  size_t Pending() const;
  unsigned MaxThreads() const { return m_maxThreads; }

 private:
  void WorkerLoop();

  const std::string m_name;
  const unsigned m_maxThreads;
  mutable std::mutex m_lock;
  std::condition_variable m_workReady;
  std::condition_variable m_idle;
  std::deque<std::function<void()>> m_queue;
  std::vector<std::thread> m_threads;
  unsigned m_idleThreads = 0;
  size_t m_running = 0;
  bool m_stopping = false;
};

// Hash jobs: max(2, number of cores) threads.
CExecutor& HashExecutor();
// Periodic runs and close work: max(4, 2 x number of cores) threads.
CExecutor& WorkExecutor();
