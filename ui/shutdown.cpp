#include "ui/shutdown.h"

#include <QCoreApplication>
#include <QWidget>
#include <cstdio>
#include <cstdlib>

#include "foundation/log.h"
#include "platform/thread.h"

ZVShutdown::ZVShutdown(SShutdownHooks hooks) : m_hooks(std::move(hooks)) {
  if (!m_hooks.counters) m_hooks.counters = LiveWaitCounters;
  if (!m_hooks.engine_threads) m_hooks.engine_threads = [] { return static_cast<int>(EngineThreads().Count()); };
  if (!m_hooks.quit) m_hooks.quit = [](int code) { QCoreApplication::exit(code); };
  if (!m_hooks.join_engine)
    m_hooks.join_engine = [](int timeout_ms) { return EngineThreads().WaitIdle(timeout_ms); };
  if (!m_hooks.hard_exit) {
    m_hooks.hard_exit = [](int code) {
      std::fflush(nullptr);
      std::_Exit(code);
    };
  }
  m_watch.setInterval(kWatchPeriodMs);
  QObject::connect(&m_watch, &QTimer::timeout, &m_context, [this] { Watch(); });
}

ZVShutdown::~ZVShutdown() {
  m_watch.stop();
  delete m_dialog.data();
}

bool ZVShutdown::WorkerRunning() const { return m_engineRunning || m_hooks.engine_threads() > 0; }

void ZVShutdown::RequestClose() {
  switch (m_state) {
    case State::Running:
      m_state = State::Closing;
      ZVLog(kLogGeneral, "ZVShutdown - Closing: saving the configuration, then closing every torrent.");
      if (m_hooks.prepare) m_hooks.prepare();
      // Not inside the close request's own handler: the engine's shutdown
      // turns the event loop, and a close event should not nest it.
      QTimer::singleShot(0, &m_context, [this] { RunEngineShutdown(); });
      return;
    case State::Closing:
    case State::Draining:
      if (m_dialog && !m_dialog->KillFlag()) {
        m_dialog->show();
        m_dialog->raise();
      }
      return;
    case State::Quitting: return;
  }
}

void ZVShutdown::RunEngineShutdown() {
  if (m_state != State::Closing || m_engineRunning) return;
  m_engineRunning = true;
  m_engineStarted = std::chrono::steady_clock::now();
  Watch();
  m_watch.start();
  m_engineClean = m_hooks.engine_shutdown ? m_hooks.engine_shutdown() : true;
  m_engineRunning = false;
  m_watch.stop();
  if (m_state == State::Quitting) return;
  m_state = State::Draining;
  if (!m_engineClean) {
    ZVLog(kLogGeneral,
          "ZVShutdown - The engine did not wind down in time; waiting until it does or Kill is pressed.");
    ShowWaitDialog();
  }
  if (!m_dialog) return Finish();
  // The dialog's next tick decides: "Done!" once nothing is left.
  m_dialog->Refresh();
}

void ZVShutdown::Watch() {
  if (m_dialog || !m_engineRunning) return;
  const SWaitCounters c = m_hooks.counters();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_engineStarted)
          .count();
  if (c.hashes != 0 || c.pieces != 0 || c.chunks != 0 || elapsed >= m_hooks.grace_ms) ShowWaitDialog(&c);
}

void ZVShutdown::ShowWaitDialog(const SWaitCounters* counts) {
  if (m_dialog) {
    m_dialog->show();
    return;
  }
  m_dialog = new ZVWaitDlg(m_hooks.dialog_owner, m_hooks.counters, [this] { return WorkerRunning(); });
  m_dialog->SetOnDone([this] {
    // The engine's shutdown may still be on its way out of its last wait;
    // the quit comes once it has returned.
    if (m_state == State::Draining) Finish();
  });
  m_dialog->SetOnKill([this] { Kill(); });
  // It opens with the counts that made it open, so its first words say why.
  if (counts) {
    m_dialog->RefreshWith(*counts);
  } else {
    m_dialog->Refresh();
  }
  m_dialog->show();
}

void ZVShutdown::Finish() {
  if (m_state == State::Quitting) return;
  m_state = State::Quitting;
  if (m_dialog) m_dialog->Dismiss();
  m_hooks.quit(0);
}

void ZVShutdown::Kill() {
  if (m_killing) return;
  m_killing = true;
  ZVLog(kLogGeneral, "ZVShutdown - Kill: ending the process now.");
  if (m_dialog) m_dialog->Dismiss();
  // A short chance for threads that are about to end; a stuck one does not
  // hold the exit up.
  if (!m_hooks.join_engine(kKillJoinMs)) ZVLog(kLogGeneral, "ZVShutdown - Engine threads still ran at Kill.");
  m_state = State::Quitting;
  m_hooks.hard_exit(0);
}
