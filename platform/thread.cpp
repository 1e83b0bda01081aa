#include "platform/thread.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>

namespace {

std::atomic<PlatformLogFn> g_platformLog{nullptr};
std::atomic<bool> g_priorityFailureLogged{false};

// Linux has no per-thread priority class for ordinary processes; a thread's
// nice value is the closest thing. Lowering it below 0 needs CAP_SYS_NICE, so
// an unprivileged client simply runs the thread at normal priority.
void RaiseOwnPriority() {
  constexpr int kAboveNormalNice = -5;
  const pid_t tid = gettid();
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno == 0 && current <= kAboveNormalNice) return;
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kAboveNormalNice) == 0) return;
  const int err = errno;
  if (!g_priorityFailureLogged.exchange(true)) {
    const std::string text = std::string("StartThread - above-normal priority refused (") + strerrordesc_np(err) +
                             "), running at normal priority";
    PlatformLog(text.c_str());
  }
}

}  // namespace

void SetPlatformLog(PlatformLogFn fn) { g_platformLog.store(fn, std::memory_order_release); }

void PlatformLog(const char* text) {
  if (PlatformLogFn fn = g_platformLog.load(std::memory_order_acquire)) fn(text);
}

std::thread StartThread(std::function<void()> fn, bool above_normal_priority) {
  try {
    return std::thread([fn = std::move(fn), above_normal_priority]() mutable {
      if (above_normal_priority) RaiseOwnPriority();
      fn();
      fn = nullptr;  // what it captured is released on this thread
    });
  } catch (const std::system_error& e) {
    const std::string text = std::string("StartThread - cannot start a thread: ") + e.what();
    PlatformLog(text.c_str());
    return {};
  }
}

CThreadCounter::~CThreadCounter() {
  (void)WaitIdle(-1);
  std::list<SEntry> rest;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    rest.swap(m_threads);
  }
  for (auto& e : rest)
    if (e.thread.joinable()) e.thread.join();
}

bool CThreadCounter::Start(std::function<void()> fn, bool above_normal_priority) {
  std::unique_lock<std::mutex> lock(m_lock);
  if (m_closed) return false;
  ReapLocked(lock);
  const uint64_t id = m_nextId++;
  ++m_running;
  std::thread t = StartThread(
      [this, id, fn = std::move(fn)]() mutable {
        fn();
        // Release what the thread captured before it stops counting, so a
        // shutdown that waited for the count finds those references gone.
        fn = nullptr;
        std::lock_guard<std::mutex> guard(m_lock);
        --m_running;
        m_finished.push_back(id);
        m_idle.notify_all();
      },
      above_normal_priority);
  if (!t.joinable()) {
    --m_running;
    return false;
  }
  m_threads.push_back(SEntry{id, std::move(t)});
  return true;
}

int32_t CThreadCounter::Count() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_running;
}

bool CThreadCounter::WaitIdle(int timeout_ms) {
  std::unique_lock<std::mutex> lock(m_lock);
  bool idle;
  if (timeout_ms < 0) {
    m_idle.wait(lock, [this] { return m_running == 0; });
    idle = true;
  } else {
    idle = m_idle.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return m_running == 0; });
  }
  ReapLocked(lock);
  return idle;
}

void CThreadCounter::Close() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_closed = true;
}

// Joins the threads that have finished. They have already given up the lock
// and only have to return, so joining them here is short.
void CThreadCounter::ReapLocked(std::unique_lock<std::mutex>&) {
  for (uint64_t id : m_finished) {
    for (auto it = m_threads.begin(); it != m_threads.end(); ++it) {
      if (it->id != id) continue;
      if (it->thread.get_id() == std::this_thread::get_id()) {
        it->thread.detach();  // a counted thread reaping itself
      } else if (it->thread.joinable()) {
        it->thread.join();
      }
      m_threads.erase(it);
      break;
    }
  }
  m_finished.clear();
}

CThreadCounter& EngineThreads() {
  static CThreadCounter counter;
  return counter;
}
