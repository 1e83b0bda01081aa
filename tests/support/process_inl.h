/*
 * Defines the polling wait: the condition is tested before the deadline, so even a timeout of 0
 * gives it one try.
 */
#pragma once
#include <chrono>
#include <thread>

namespace zvtest {

template <class Pred>
bool WaitFor(Pred pred, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace zvtest
