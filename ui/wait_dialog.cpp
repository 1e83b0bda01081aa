/*
 * Shows what engine work is left during shutdown and reports through a callback once none remains.
 * Each timer tick passes the counts through Refresh and RefreshWith to WaitDialogText, which
 * decides both the text and whether the wait is over. m_done ends the ticks for good, while
 * m_closing decides whether a close event is accepted.
 */
#include "ui/wait_dialog.h"

#include <QCloseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "peer/peer.h"
#include "peer/peer_info.h"
#include "torrent/chunk.h"
#include "torrent/piece.h"
#include "torrent/torrent.h"

SWaitCounters LiveWaitCounters() {
  SWaitCounters c;
  c.hashes = ZVTorrent::HashJobCount();
  c.pieces = ZVPiece::LiveCount();
  c.chunks = ZVChunk::LiveCount();
  c.peers = ZVPeer::LiveCount();
  c.peer_infos = ZVPeerInfo::LiveCount();
  return c;
}

SWaitText WaitDialogText(const SWaitCounters& c, bool worker_running) {
  SWaitText out;
  QString text = QStringLiteral("Waiting...\n");
  bool work = false;
  if (c.hashes != 0) {
    text += QStringLiteral("Hashes: %1\n").arg(c.hashes);
    work = true;
  }
  if (c.pieces != 0) {
    text += QStringLiteral("Pieces: %1\n").arg(c.pieces);
    work = true;
  }
  if (c.chunks != 0) {
    text += QStringLiteral("Chunks: %1\n").arg(c.chunks);
    work = true;
  }
  // Nonzero peer counts take this branch and so rule out "Done!" without setting work. With all
  // counts at 0 and the worker still running, neither branch applies and the text is just
  // "Waiting...".
  if (c.peers != 0 || c.peer_infos != 0) {
    text += QStringLiteral("Peers / PeerInfo: %1 / %2\n").arg(c.peers).arg(c.peer_infos);
  } else if (!work && !worker_running) {
    out.text = QStringLiteral("Done!");
    out.done = true;
    return out;
  }
  out.text = text;
  return out;
}

ZVWaitDlg::ZVWaitDlg(QWidget* owner, std::function<SWaitCounters()> counters, std::function<bool()> worker_running)
    : QDialog(owner), m_counters(std::move(counters)), m_workerRunning(std::move(worker_running)) {
  setWindowTitle(QStringLiteral("Shutting down..."));
  setModal(false);
  auto* layout = new QVBoxLayout(this);
  m_text = new QPlainTextEdit(this);
  m_text->setReadOnly(true);
  m_text->setMinimumSize(260, 110);
  layout->addWidget(m_text);
  m_killButton = new QPushButton(QStringLiteral("Kill / Crash / Burn / Whatever"), this);
  // Otherwise Enter in the dialog could press the kill button.
  m_killButton->setAutoDefault(false);
  layout->addWidget(m_killButton);
  connect(m_killButton, &QPushButton::clicked, this, [this] {
    m_kill = true;
    if (m_onKill) m_onKill();
  });
  m_timer = new QTimer(this);
  m_timer->setInterval(kPeriodMs);
  connect(m_timer, &QTimer::timeout, this, [this] { Refresh(); });
  m_timer->start();
}

ZVWaitDlg::~ZVWaitDlg() = default;

QString ZVWaitDlg::StatusText() const { return m_text->toPlainText(); }

void ZVWaitDlg::Refresh() {
  if (m_done) return;
  // Without a counter function all counts are 0, so only the worker can hold the wait open.
  RefreshWith(m_counters ? m_counters() : SWaitCounters{});
}

void ZVWaitDlg::RefreshWith(const SWaitCounters& counters) {
  if (m_done) return;
  const SWaitText now = WaitDialogText(counters, m_workerRunning && m_workerRunning());
  m_text->setPlainText(now.text);
  if (!now.done) return;
  // Said once: the owner quits on it, and a second word would only ask again.
  m_done = true;
  m_timer->stop();
  // Comes last, after the flag is set and the timer stopped, so a callback that calls Refresh
  // again returns at once.
  if (m_onDone) m_onDone();
}

void ZVWaitDlg::Dismiss() {
  // Lets closeEvent accept any later close.
  m_closing = true;
  m_timer->stop();
  hide();
}

void ZVWaitDlg::closeEvent(QCloseEvent* event) {
  if (m_closing) {
    QDialog::closeEvent(event);
    return;
  }
  // Ignoring the event keeps the dialog open.
  event->ignore();
}
