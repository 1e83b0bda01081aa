#pragma once
// The desktop program's shutdown, from the first close request to the quit.
//
//   1. The first close request: the window's own part (the final save with
//      saving switched off afterwards, so every open torrent is still listed at
//      the next start; the tray icon and the torrent tabs go; the window hides).
//   2. Then, from the event loop, the engine's shutdown: the shutdown worker
//      closes every torrent while the main thread keeps turning (sockets,
//      timers, this dialog), then every engine thread is joined.
//   3. While that runs and work is visibly left (queued hash jobs, pieces,
//      chunks), or once it has taken longer than a moment, the wait dialog
//      shows what is left. Later close requests only show it again.
//   4. The quit: at once when the engine shut down with no dialog up; else
//      when the dialog says "Done!" (which also waits for peers and peer
//      records and for every engine thread).
//   Kill (the dialog's button) ends the process within two seconds whatever
//   is left: the engine threads get a short bounded join, then the process
//   ends without running destructors; the configuration was written at the
//   first close.
//
// The destruction after the quit (desktop_main.cpp) releases what the engine
// threads used only after they have all been joined in step 2: the window and
// its pages, then the engine (the core, the queue and the preferences went in
// its shutdown), then the log store.
//
// Main thread only.
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>

#include "ui/wait_dialog.h"

class QWidget;

struct SShutdownHooks {
  // The window's part of the first close (PrepareForShutdown).
  std::function<void()> prepare;
  // The engine's shutdown; blocks while it keeps the event loop turning and
  // returns whether everything ended in time.
  std::function<bool()> engine_shutdown;
  // The counters the dialog shows (default: the engine's live counters).
  std::function<SWaitCounters()> counters;
  // Engine threads that still run (default: the engine's thread registry).
  std::function<int()> engine_threads;
  // Ends the event loop (default: QCoreApplication::exit).
  std::function<void(int code)> quit;
  // Kill's bounded wait for the engine threads, true when they ended
  // (default: the engine's thread registry, joined for at most the time
  // given).
  std::function<bool(int timeout_ms)> join_engine;
  // Kill's end of the process (default: flush the standard streams, then
  // std::_Exit).
  std::function<void(int code)> hard_exit;
  // The wait dialog's owner (the main window).
  QWidget* dialog_owner = nullptr;
  // The shutdown shows the wait dialog once it has taken this long even with
  // no counter up (a worker stuck on a hung disk shows no counter).
  int grace_ms = 500;
};

class ZVShutdown {
 public:
  enum class State {
    Running,   // no close request yet
    Closing,   // the window has done its part; the engine shuts down
    Draining,  // the engine's shutdown returned; the wait dialog is still up
    Quitting,  // the quit is out
  };
  static constexpr int kKillJoinMs = 1000;
  static constexpr int kWatchPeriodMs = 100;

  explicit ZVShutdown(SShutdownHooks hooks);
  ~ZVShutdown();
  ZVShutdown(const ZVShutdown&) = delete;
  ZVShutdown& operator=(const ZVShutdown&) = delete;

  // A close request: the window's, a termination signal's, the dialog's.
  void RequestClose();
  // The wait dialog's kill button.
  void Kill();

  State state() const { return m_state; }
  // The wait dialog while it exists (null before it was needed).
  ZVWaitDlg* WaitDialog() const { return m_dialog.data(); }
  // How the engine's shutdown ended (meaningful from Draining on).
  bool EngineClean() const { return m_engineClean; }
  bool EngineShutdownRunning() const { return m_engineRunning; }

 private:
  void RunEngineShutdown();
  void Watch();
  // counts: what made the dialog open (shown first), or null to read them.
  void ShowWaitDialog(const SWaitCounters* counts = nullptr);
  void Finish();
  // The dialog's "worker still running": the engine's shutdown, or any
  // engine thread that outlived it.
  bool WorkerRunning() const;

  SShutdownHooks m_hooks;
  State m_state = State::Running;
  QObject m_context;  // owns the queued calls and the watch timer
  QTimer m_watch;
  QPointer<ZVWaitDlg> m_dialog;
  std::chrono::steady_clock::time_point m_engineStarted;
  bool m_engineRunning = false;
  bool m_engineClean = false;
  bool m_killing = false;
};
