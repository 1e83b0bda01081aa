#include "platform/dispatcher.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <deque>
#include <mutex>
#include <thread>

namespace {

// The thread that runs static initialisation is the one that starts the
// process: the main thread until a Qt application object says otherwise.
const std::thread::id g_startThread = std::this_thread::get_id();

struct SDispatcher {
  std::mutex lock;
  std::deque<std::function<void()>> queue;
  bool closed = false;
  bool wakePosted = false;
  bool postRoutineAdded = false;
};

// Never destroyed: engine threads may still post while static objects are torn
// down at exit, and the dispatcher must outlive all of them.
SDispatcher& Dispatcher() {
  static SDispatcher* d = new SDispatcher;
  return *d;
}

void CloseFromQt() { CloseDispatcher(); }

// Registered before any application object exists, so that the dispatcher
// closes when it goes even if nothing was posted during its lifetime.
const bool g_closeRegistered = [] {
  qAddPostRoutine(CloseFromQt);
  Dispatcher().postRoutineAdded = true;
  return true;
}();

// Asks the Qt loop to call ProcessPosted on the main thread. Qt only carries
// the wake-up; the work itself stays in our queue, in posting order.
void WakeMain() {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;  // no loop yet: ProcessPosted or the next wake runs it
  QMetaObject::invokeMethod(
      app, [] { ProcessPosted(); }, Qt::QueuedConnection);
}

}  // namespace

void PostToMain(std::function<void()> fn) {
  if (!fn) return;
  SDispatcher& d = Dispatcher();
  bool wake = false;
  bool addRoutine = false;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    if (!d.closed) {
      d.queue.push_back(std::move(fn));
      wake = !d.wakePosted;
      d.wakePosted = true;
      if (!d.postRoutineAdded && QCoreApplication::instance()) {
        d.postRoutineAdded = true;
        addRoutine = true;
      }
    }
  }
  // fn is empty here if it was queued; otherwise it is destroyed now, without
  // running, and releases what it carries.
  fn = nullptr;
  // The loop ends with the application object: from then on nothing posted can
  // run, so the dispatcher closes itself.
  if (addRoutine) qAddPostRoutine(CloseFromQt);
  if (wake) WakeMain();
}

bool IsMainThread() {
  if (QCoreApplication* app = QCoreApplication::instance()) return QThread::currentThread() == app->thread();
  return std::this_thread::get_id() == g_startThread;
}

int ProcessPosted() {
  if (!IsMainThread()) return 0;
  SDispatcher& d = Dispatcher();
  // One pass runs what was queued when it began. Work posted meanwhile waits
  // for the next pass (its post woke the loop again): threads that keep
  // posting can never hold the main thread inside one pass, away from its
  // sockets, timers and window.
  size_t due = 0;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    d.wakePosted = false;
    due = d.queue.size();
  }
  int ran = 0;
  for (; due > 0; --due) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> guard(d.lock);
      if (d.queue.empty()) break;
      fn = std::move(d.queue.front());
      d.queue.pop_front();
    }
    fn();
    fn = nullptr;
    ++ran;
  }
  return ran;
}

void CloseDispatcher() {
  SDispatcher& d = Dispatcher();
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    d.closed = true;
    d.wakePosted = false;
    dropped.swap(d.queue);
  }
  // Destroyed outside the lock: releasing a reference may post again (and that
  // post is discarded at once).
  while (!dropped.empty()) dropped.pop_front();
}

void ReopenDispatcher() {
  SDispatcher& d = Dispatcher();
  std::lock_guard<std::mutex> guard(d.lock);
  d.closed = false;
}
