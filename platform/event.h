#pragma once
// An auto-reset event: Set() lets exactly one Wait() through (or the next one,
// if nobody waits yet), then the event is clear again. Set() on a signalled
// event changes nothing, so several Sets before a Wait wake it once.
#include <condition_variable>
#include <mutex>

class CAutoResetEvent {
 public:
  CAutoResetEvent() = default;
  CAutoResetEvent(const CAutoResetEvent&) = delete;
  CAutoResetEvent& operator=(const CAutoResetEvent&) = delete;

  void Set();
  // Waits until the event is signalled (true, and the event is clear again) or
  // timeout_ms milliseconds have passed (false). A negative timeout waits
  // without limit; 0 only tests and clears the event.
  bool Wait(int timeout_ms);

 private:
  std::mutex m_lock;
  std::condition_variable m_cond;
  bool m_signalled = false;
};
