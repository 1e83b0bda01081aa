#include "platform/executor.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>

#include "platform/thread.h"

CExecutor::CExecutor(std::string name, unsigned max_threads)
    : m_name(std::move(name)), m_maxThreads(std::max(1u, max_threads)) {}

CExecutor::~CExecutor() { Stop(); }

bool CExecutor::Submit(std::function<void()> fn) {
  if (!fn) return false;
  std::unique_lock<std::mutex> lock(m_lock);
  if (m_stopping) {
    lock.unlock();
    fn = nullptr;  // released outside the lock: its captures may take other locks
    return false;
  }
  m_queue.push_back(std::move(fn));
  // A new thread when more items wait than idle threads could pick up.
  if (m_queue.size() > m_idleThreads && m_threads.size() < m_maxThreads) {
    try {
      m_threads.emplace_back([this] { WorkerLoop(); });
    } catch (const std::system_error&) {
      if (m_threads.empty()) {
        std::function<void()> dropped = std::move(m_queue.back());
        m_queue.pop_back();
        lock.unlock();
        const std::string text = "CExecutor::Submit - " + m_name + ": cannot start a thread";
        PlatformLog(text.c_str());
        return false;
      }
      // The threads already running will get to it.
    }
  }
  lock.unlock();
  m_workReady.notify_one();
  return true;
}

void CExecutor::WorkerLoop() {
  std::unique_lock<std::mutex> lock(m_lock);
  for (;;) {
    ++m_idleThreads;
    m_workReady.wait(lock, [this] { return !m_queue.empty() || m_stopping; });
    --m_idleThreads;
    if (m_queue.empty()) return;  // stopping, and nothing left to do
    std::function<void()> fn = std::move(m_queue.front());
    m_queue.pop_front();
    ++m_running;
    lock.unlock();
    try {
      fn();
    } catch (const std::exception& e) {
      const std::string text = "CExecutor - " + m_name + ": work item failed: " + e.what();
      PlatformLog(text.c_str());
    } catch (...) {
      const std::string text = "CExecutor - " + m_name + ": work item failed";
      PlatformLog(text.c_str());
    }
    fn = nullptr;  // the item's references go before it counts as done
    lock.lock();
    --m_running;
    if (m_queue.empty() && m_running == 0) m_idle.notify_all();
  }
}

bool CExecutor::Drain(int timeout_ms) {
  std::unique_lock<std::mutex> lock(m_lock);
  auto idle = [this] { return m_queue.empty() && m_running == 0; };
  if (timeout_ms < 0) {
    m_idle.wait(lock, idle);
    return true;
  }
  return m_idle.wait_for(lock, std::chrono::milliseconds(timeout_ms), idle);
}

void CExecutor::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stopping = true;
    threads.swap(m_threads);
  }
  m_workReady.notify_all();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();  // stopped from one of its own items: it ends after this item
    else
      t.join();
  }
}

size_t CExecutor::Pending() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_queue.size() + m_running;
}

namespace {
unsigned Cores() { return std::max(1u, std::thread::hardware_concurrency()); }
}  // namespace

CExecutor& HashExecutor() {
  static CExecutor executor("hash", std::max(2u, Cores()));
  return executor;
}

CExecutor& WorkExecutor() {
  static CExecutor executor("work", std::max(4u, 2 * Cores()));
  return executor;
}
