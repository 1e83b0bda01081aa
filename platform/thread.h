#pragma once
// Engine threads.
//
// StartThread() starts a thread, optionally at "above normal" priority (the
// timed-callback worker). On Linux raising a thread's priority needs
// privileges (a negative nice value); when that is refused the thread runs at
// normal priority and the refusal is logged once per process.
//
// CThreadCounter is the registry of the short-lived engine threads (a new
// torrent's verification thread, a tracker reply's peer-list thread, the
// shutdown worker): each thread counts itself while it runs, and shutdown
// waits until the count is back at zero before it releases what those
// threads use.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

// Starts fn on a new thread. When above_normal_priority is set the thread tries
// to raise its own priority first (failure is ignored and logged once).
std::thread StartThread(std::function<void()> fn, bool above_normal_priority);

// The platform layer sits below the logging layer, so it reports through this
// hook, which the logging layer installs. Without it messages are dropped.
// Its messages go to the general channel.
using PlatformLogFn = void (*)(const char* text);
void SetPlatformLog(PlatformLogFn fn);
void PlatformLog(const char* text);

class CThreadCounter {
 public:
  CThreadCounter() = default;
  CThreadCounter(const CThreadCounter&) = delete;
  CThreadCounter& operator=(const CThreadCounter&) = delete;
  // Waits for and joins every thread it started.
  ~CThreadCounter();

  // Starts fn on a counted thread. Returns false (fn is destroyed without
  // running) once Close() has been called.
  bool Start(std::function<void()> fn, bool above_normal_priority = false);
  // Threads started and not yet finished.
  int32_t Count() const;
  // Waits until no counted thread runs, at most timeout_ms (negative: no
  // limit), and joins the finished ones. True when the count reached zero.
  bool WaitIdle(int timeout_ms);
  // Refuses further Start() calls (shutdown).
  void Close();

 private:
  void ReapLocked(std::unique_lock<std::mutex>& lock);

  mutable std::mutex m_lock;
  std::condition_variable m_idle;
  int32_t m_running = 0;
  bool m_closed = false;
  uint64_t m_nextId = 1;
  struct SEntry {
    uint64_t id;
    std::thread thread;
  };
  std::list<SEntry> m_threads;
  std::list<uint64_t> m_finished;
};

// The process-wide registry of short-lived engine threads.
CThreadCounter& EngineThreads();
