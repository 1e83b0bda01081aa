#pragma once
// The wait dialog: shown while the program shuts down and engine work is still
// draining. Every 200 ms it lists what is left (queued hash jobs, live pieces
// and chunks, live peers and peer records); once nothing is left and the
// shutdown worker has ended it shows "Done!" and says so, once. Its button,
// "Kill / Crash / Burn / Whatever", ends the program at once whatever is left.
//
// Main thread only. The counters are read without a lock, so a count may lag
// one tick.
#include <QDialog>
#include <QString>
#include <cstdint>
#include <functional>

class QPlainTextEdit;
class QPushButton;
class QTimer;

// What the dialog counts down.
struct SWaitCounters {
  int32_t hashes = 0;      // queued hash jobs
  int32_t pieces = 0;      // live pieces
  int32_t chunks = 0;      // live chunks
  int32_t peers = 0;       // live peers
  int32_t peer_infos = 0;  // live peer records
};

// The engine's live-object counters now.
SWaitCounters LiveWaitCounters();

struct SWaitText {
  QString text;
  bool done = false;  // nothing left: the text is "Done!"
};

// One tick's text. worker_running: the shutdown worker (closing the torrents)
// has not ended yet; the dialog waits for it as for any other count, since the
// program must not go on while it still runs.
SWaitText WaitDialogText(const SWaitCounters& counters, bool worker_running);

class ZVWaitDlg : public QDialog {
 public:
  static constexpr int kPeriodMs = 200;

  // counters and worker_running are asked on every tick.
  ZVWaitDlg(QWidget* owner, std::function<SWaitCounters()> counters, std::function<bool()> worker_running);
  ~ZVWaitDlg() override;

  // Called once when the tick finds nothing left.
  void SetOnDone(std::function<void()> fn) { m_onDone = std::move(fn); }
  // Called when the kill button is pressed (after the kill flag is set).
  void SetOnKill(std::function<void()> fn) { m_onKill = std::move(fn); }

  bool KillFlag() const { return m_kill; }
  bool IsDone() const { return m_done; }
  // The text shown now.
  QString StatusText() const;
  QPushButton* KillButton() const { return m_killButton; }
  QTimer* Timer() const { return m_timer; }

  // One tick (what the timer runs); tests call it directly.
  void Refresh();
  // A tick with counts read already (the ones that made the dialog open).
  void RefreshWith(const SWaitCounters& counters);
  // Closes the dialog for good (the owner's quit), which its close box cannot.
  void Dismiss();

  // The dialog's own close box and Escape do not end the wait: only Kill or
  // the drained engine do.
  void reject() override {}

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::function<SWaitCounters()> m_counters;
  std::function<bool()> m_workerRunning;
  std::function<void()> m_onDone;
  std::function<void()> m_onKill;
  QPlainTextEdit* m_text = nullptr;
  QPushButton* m_killButton = nullptr;
  QTimer* m_timer = nullptr;
  bool m_kill = false;
  bool m_done = false;
  bool m_closing = false;  // closed by its owner, not by the user
};
