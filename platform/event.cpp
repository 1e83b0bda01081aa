/*
 * A mutex-guarded flag with a condition variable: Set raises the flag and wakes one waiter, and
 * the Wait that sees it raised lowers it under the same lock.
 */
#include "platform/event.h"

#include <chrono>

void CAutoResetEvent::Set() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_signalled = true;
  }
  m_cond.notify_one();
}

bool CAutoResetEvent::Wait(int timeout_ms) {
  std::unique_lock<std::mutex> lock(m_lock);
  if (timeout_ms < 0) {
    m_cond.wait(lock, [this] { return m_signalled; });
  } else if (!m_cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return m_signalled; })) {
    return false;
  }
  m_signalled = false;
  return true;
}
