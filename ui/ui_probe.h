// A read-only look into the running desktop program for its end-to-end tests,
// which drive the program from outside as a user does (real X input, a second
// start for the hand-over) and need to read back what the window shows.
//
// With ZV_UI_PROBE=PATH in the environment the program listens on a local
// socket at PATH (created for the user only; an existing file that is not a
// socket is left alone and the probe stays off). Each line "state" sent there
// is answered with one line of JSON: the visible top-level windows with their
// X window ids and screen rectangles, the modal dialog if one is up, every
// visible tab bar with its tabs' captions and rectangles, the texts of the
// visible labels, line edits and buttons, the rows of the visible item views
// (as the views' models display them), the engine's own figures for each open
// torrent, and the longest time the window's thread went without turning its
// event loop. The probe changes nothing: every action comes from outside.
//
// The stall watch: a precise 20 ms timer on the window's thread; the longest
// lateness of its ticks is the longest time the thread was blocked (or starved
// of the CPU). At exit the figure goes to the log.
//
// Without the variable nothing happens. Main thread only.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <deque>
#include <utility>

class QLocalServer;
class ZVMainWindow;

class ZVUiProbe final : public QObject {
 public:
  // The probe when ZV_UI_PROBE names a path it can listen on, else null.
  static ZVUiProbe* StartFromEnvironment(ZVMainWindow& window);

  ZVUiProbe(ZVMainWindow& window, const QString& path);
  ~ZVUiProbe() override;

  bool Listening() const;
  // The answer to "state" (one line, no newline).
  QByteArray State() const;

  static constexpr int kWatchMs = 20;

 private:
  void OnConnection();
  void OnWatch();

  ZVMainWindow& m_window;
  QLocalServer* m_server = nullptr;
  qint64 m_lastWatchNs = 0;
  qint64 m_longestStallMs = 0;
  qint64 m_stallsOver500 = 0;
  // The latest stalls over 100 ms: when each ended (ms since the epoch) and
  // how long it was, so a test can place them on its own time line.
  std::deque<std::pair<qint64, qint64>> m_recentStalls;
};
