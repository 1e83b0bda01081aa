#pragma once
// Thread promises, checked. A header that says a function runs on the main
// thread, or on a hash worker, backs the promise with one of these macros at
// the top of the function:
//   ZV_ASSERT_MAIN_THREAD();  // the engine's main thread
//   ZV_ASSERT_HASH_WORKER();  // a thread while it runs a hash job
// A broken promise prints where it was broken, with the stack under a
// sanitizer, and aborts. The checks are active in debug and sanitizer builds
// (ZV_THREAD_CHECKS) and compile to nothing in a release build.
//
// The main thread is whichever thread started the engine (ZVEngine::Start
// records it, its shutdown forgets it). While no engine runs it is the thread
// the main-thread dispatcher names (IsMainThread: the Qt application's thread,
// or the thread that started the process), so a test that builds engine
// objects without an engine is held to the same promises on its own thread.
// A hash worker is a thread while it runs a hash job (the job marks it with
// CHashWorkerScope); while no engine runs any thread passes for one, since
// tests run a hash job's body directly.

#ifndef ZV_THREAD_CHECKS
#if !defined(NDEBUG)
#define ZV_THREAD_CHECKS 1
#else
#define ZV_THREAD_CHECKS 0
#endif
#endif

// The calling thread becomes the main thread; called by the engine as it
// starts. A later call from another thread moves the promise there.
void ZVSetMainThread();
// Forgets the main thread if the calling thread is it (the engine's shutdown).
void ZVClearMainThread();
// True on the recorded main thread; with none recorded, IsMainThread().
bool ZVOnMainThread();
// True inside a CHashWorkerScope, and whenever no main thread is recorded.
bool ZVOnHashWorker();

// Marks the current thread as a hash worker while the scope lives (nestable).
class CHashWorkerScope {
 public:
  CHashWorkerScope();
  ~CHashWorkerScope();
  CHashWorkerScope(const CHashWorkerScope&) = delete;
  CHashWorkerScope& operator=(const CHashWorkerScope&) = delete;
};

// Reports a broken promise and aborts.
[[noreturn]] void ZVThreadPromiseBroken(const char* promise, const char* file, int line, const char* function);

#if ZV_THREAD_CHECKS
#define ZV_ASSERT_MAIN_THREAD()                                                                \
  do {                                                                                         \
    if (!ZVOnMainThread()) ZVThreadPromiseBroken("main thread", __FILE__, __LINE__, __func__); \
  } while (false)
#define ZV_ASSERT_HASH_WORKER()                                                                \
  do {                                                                                         \
    if (!ZVOnHashWorker()) ZVThreadPromiseBroken("hash worker", __FILE__, __LINE__, __func__); \
  } while (false)
#else
#define ZV_ASSERT_MAIN_THREAD() \
  do {                          \
  } while (false)
#define ZV_ASSERT_HASH_WORKER() \
  do {                          \
  } while (false)
#endif
