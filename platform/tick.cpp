/*
 * Adds an adjustable offset to a millisecond reading, taken from the monotonic clock unless a
 * replacement source is installed. A flag spares readers the lock while there is none.
 */
#include "platform/tick.h"

#include <atomic>
#include <chrono>
#include <mutex>

namespace {

std::atomic<uint32_t> g_offset{0};
// The fast path reads only these two atomics; the source itself is guarded.
std::atomic<bool> g_hasSource{false};
std::mutex g_sourceLock;
std::function<uint32_t()> g_source;

uint32_t MonotonicMs() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  return static_cast<uint32_t>(static_cast<uint64_t>(ms));
}

}  // namespace

uint32_t ZVGetTick() {
  uint32_t base;
  if (g_hasSource.load(std::memory_order_acquire)) {
    std::function<uint32_t()> source;
    {
      // The source is copied under the lock but called after its release, so a source that itself
      // calls ZVSetTickSource() does not deadlock.
      std::lock_guard<std::mutex> guard(g_sourceLock);
      source = g_source;
    }
    base = source ? source() : MonotonicMs();
  } else {
    base = MonotonicMs();
  }
  // Unsigned addition wraps: base 0x200 with offset 0xFFFFFF00 gives 0x100.
  return base + g_offset.load(std::memory_order_relaxed);
}

void ZVSetTickSource(std::function<uint32_t()> source) {
  std::lock_guard<std::mutex> guard(g_sourceLock);
  g_source = std::move(source);
  g_hasSource.store(static_cast<bool>(g_source), std::memory_order_release);
}

void ZVSetTickOffset(uint32_t offset) { g_offset.store(offset, std::memory_order_relaxed); }

void ZVResetTickSource() {
  ZVSetTickSource({});
  ZVSetTickOffset(0);
}
