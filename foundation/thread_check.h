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
// records it, its shutdown forgets it). While no engine runs there is no main
// thread to break a promise on and the checks pass: unit tests build engine
// objects on their own threads without an engine, and what those objects
// promise is only meaningful once an engine drives them. Likewise a hash
// worker is only asked for while an engine runs; a hash job marks its thread
// with CHashWorkerScope for as long as it runs.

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
// True on the recorded main thread, and whenever none is recorded.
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
#define ZV_ASSERT_MAIN_THREAD()                                                         \
  do {                                                                                  \
    if (!ZVOnMainThread()) ZVThreadPromiseBroken("main thread", __FILE__, __LINE__, __func__); \
  } while (false)
#define ZV_ASSERT_HASH_WORKER()                                                         \
  do {                                                                                  \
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
