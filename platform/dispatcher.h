#pragma once
// The main-thread dispatcher: how engine threads hand work to the main (Qt)
// thread, which is also the network thread (opening a peer connection, starting
// an announce, showing new log lines, destroying an object that owns a socket).
//
// Posted functions run on the main thread in posting order. The dispatcher keeps
// its own queue; Qt's event loop is only used to wake the main thread. It
// outlives every engine thread: once the loop has ended (the application object
// is being destroyed, or CloseDispatcher() was called) a posted function is
// destroyed without running, which releases whatever it captured, so a counted
// reference carried by a request is never leaked.
#include <functional>

// Runs fn on the main thread, after everything posted before it. Any thread.
void PostToMain(std::function<void()> fn);

// True on the main thread: the thread of the Qt application object, or, before
// it exists, the thread that started the process.
bool IsMainThread();

// Runs the functions posted before this call, synchronously; what they (or
// other threads) post meanwhile runs at the next call, so one call always
// ends. Main thread only; tests use it instead of an event loop. Returns how
// many ran.
int ProcessPosted();

// End of the loop: discards (destroys without running) what is queued and makes
// every later PostToMain discard its function at once. Called automatically
// when the Qt application object is destroyed.
void CloseDispatcher();
// Tests: accept posted work again after CloseDispatcher().
void ReopenDispatcher();
