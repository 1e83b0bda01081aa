#include "foundation/thread_check.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/dispatcher.h"

// Provided by the sanitizer runtimes; absent (null) in a plain build.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace {

// The main thread's id, or a default-constructed id (no thread) when none.
std::atomic<std::thread::id> g_mainThread{};
thread_local int t_hashJobs = 0;

bool NoMainThread() { return g_mainThread.load(std::memory_order_acquire) == std::thread::id(); }

}  // namespace

void ZVSetMainThread() { g_mainThread.store(std::this_thread::get_id(), std::memory_order_release); }

void ZVClearMainThread() {
  std::thread::id self = std::this_thread::get_id();
  (void)g_mainThread.compare_exchange_strong(self, std::thread::id(), std::memory_order_acq_rel);
}

bool ZVOnMainThread() {
  const std::thread::id main = g_mainThread.load(std::memory_order_acquire);
  if (main == std::thread::id()) return IsMainThread();
  return main == std::this_thread::get_id();
}

bool ZVOnHashWorker() { return t_hashJobs > 0 || NoMainThread(); }

CHashWorkerScope::CHashWorkerScope() { ++t_hashJobs; }
CHashWorkerScope::~CHashWorkerScope() { --t_hashJobs; }

void ZVThreadPromiseBroken(const char* promise, const char* file, int line, const char* function) {
  // Straight to stderr: the log may be the very thing running on the wrong
  // thread, and the process ends here.
  std::fprintf(stderr, "%s:%d: %s must run on the %s, and did not\n", file, line, function, promise);
  if (__sanitizer_print_stack_trace) __sanitizer_print_stack_trace();
  std::fflush(stderr);
  std::abort();
}
