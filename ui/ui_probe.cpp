/*
 * Answers requests on a local socket with a JSON snapshot of the visible windows and the engine,
 * and measures how late a periodic timer fires. OnConnection splits the input into lines and calls
 * State, which gathers the answer afresh from the helpers in the unnamed namespace. OnWatch keeps
 * the stall figures that State reports and the destructor logs. If the constructor cannot listen,
 * it leaves no server and starts no timer, which is what Listening tells StartFromEnvironment.
 */
#include "ui/ui_probe.h"

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTabBar>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <sys/stat.h>

#include "core/core.h"
#include "core/torrent_assembly.h"
#include "foundation/log.h"
#include "foundation/thread_check.h"
#include "peer/torrent_peers.h"
#include "torrent/torrent.h"
#include "ui/main_window.h"

namespace {

// Enough for a page of the piece or peer list; a longer list says how many
// rows it has.
constexpr int kMaxRows = 100;
// A request line longer than this is not one of ours.
constexpr qint64 kMaxLine = 256;

// A steady clock, so setting the system time cannot look like a stall.
qint64 NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// For a top-level window the origin is that of the area inside the frame, since mapToGlobal starts
// from the widget's own corner.
QJsonObject ScreenRect(const QWidget& w) {
  const QPoint origin = w.mapToGlobal(QPoint(0, 0));
  return QJsonObject{{"x", origin.x()}, {"y", origin.y()}, {"w", w.width()}, {"h", w.height()}};
}

// Meant for top-level windows: winId() gives a widget a native window if it has none, which would
// change a child widget. The id travels as text because many JSON readers hold numbers as doubles
// and could round a large one.
QJsonObject Window(QWidget& w) {
  QJsonObject o = ScreenRect(w);
  o["class"] = QString::fromLatin1(w.metaObject()->className());
  o["title"] = w.windowTitle();
  o["id"] = QString::number(static_cast<qulonglong>(w.winId()));
  o["modal"] = w.isModal();
  o["active"] = w.isActiveWindow();
  return o;
}

QJsonArray TabBars(const QWidget& top) {
  QJsonArray bars;
  for (QTabBar* bar : top.findChildren<QTabBar*>()) {
    if (!bar->isVisible()) continue;
    QJsonArray tabs;
    for (int i = 0; i < bar->count(); ++i) {
      // tabRect is in the bar's own coordinates. The rectangle is not clipped to the bar, unlike
      // the cells in ViewRows.
      const QRect r = bar->tabRect(i);
      const QPoint origin = bar->mapToGlobal(r.topLeft());
      tabs.append(QJsonObject{
          {"text", bar->tabText(i)}, {"x", origin.x()}, {"y", origin.y()}, {"w", r.width()}, {"h", r.height()}});
    }
    bars.append(QJsonObject{{"current", bar->currentIndex()}, {"tabs", tabs}});
  }
  return bars;
}

// The rows as the view's model displays them, each with the screen rectangle
// of its first cell (empty when scrolled out of sight), so a test can click it.
void ViewRows(const QAbstractItemView& view, QJsonObject& out) {
  QJsonArray rows, rects;
  const QAbstractItemModel* model = view.model();
  // A view without a model counts as having no rows, so the loop never touches the null pointer.
  // With 250 rows the first 100 are listed, while Widgets reports 250 as row_count.
  const int count = model == nullptr ? 0 : std::min(model->rowCount(), kMaxRows);
  for (int r = 0; r < count; ++r) {
    QJsonArray cells;
    for (int c = 0; c < model->columnCount(); ++c)
      cells.append(model->index(r, c).data(Qt::DisplayRole).toString());
    rows.append(cells);
    // Clipped to the viewport, so a click inside the rectangle lands on the cell: one 20 pixels
    // high with 15 scrolled off the top gives a height of 5.
    const QRect cell = view.visualRect(model->index(r, 0)).intersected(view.viewport()->rect());
    if (cell.isEmpty()) {
      // An empty object rather than no entry, so that row_rects[i] still belongs to rows[i].
      rects.append(QJsonObject{});
      continue;
    }
    const QPoint origin = view.viewport()->mapToGlobal(cell.topLeft());
    rects.append(QJsonObject{{"x", origin.x()}, {"y", origin.y()}, {"w", cell.width()}, {"h", cell.height()}});
  }
  out["rows"] = rows;
  out["row_rects"] = rects;
}

QJsonObject Widgets(const QWidget& top) {
  QJsonArray labels, edits, buttons, views;
  // The search is recursive and also enters dialogs owned by this window. A visible dialog's
  // widgets therefore appear both under its owner and under the dialog's own entry.
  for (QWidget* w : top.findChildren<QWidget*>()) {
    if (!w->isVisible()) continue;
    if (auto* label = qobject_cast<QLabel*>(w)) {
      if (!label->text().isEmpty()) labels.append(label->text());
    } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
      QJsonObject o = ScreenRect(*edit);
      o["text"] = edit->text();
      o["focus"] = edit->hasFocus();
      edits.append(o);
    } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
      // The caption is how a reader tells buttons apart, so those with an icon or arrow only are
      // left out.
      if (button->text().isEmpty()) continue;
      QJsonObject o = ScreenRect(*button);
      o["text"] = button->text();
      o["enabled"] = button->isEnabled();
      buttons.append(o);
    } else if (auto* view = qobject_cast<QAbstractItemView*>(w)) {
      const QAbstractItemModel* model = view->model();
      QJsonArray header;
      if (model != nullptr) {
        for (int c = 0; c < model->columnCount(); ++c)
          header.append(model->headerData(c, Qt::Horizontal).toString());
      }
      QJsonObject o = ScreenRect(*view);
      o["class"] = QString::fromLatin1(view->metaObject()->className());
      o["columns"] = header;
      o["row_count"] = model != nullptr ? model->rowCount() : 0;
      ViewRows(*view, o);
      views.append(o);
    }
  }
  return QJsonObject{{"labels", labels}, {"edits", edits}, {"buttons", buttons}, {"views", views}};
}

// Files whose every piece is verified (an empty file counts as complete).
int CompleteFiles(const ZVTorrent& torrent) {
  const uint32_t piece_length = torrent.piece_length();
  int complete = 0;
  for (const SMetaFile& file : torrent.meta().files) {
    bool done = true;
    // An empty file has no last byte to locate, and a piece length of 0 must not reach the
    // divisions.
    if (file.length > 0 && piece_length > 0) {
      const auto first = static_cast<uint32_t>(file.offset / piece_length);
      // The piece holding the file's last byte. With pieces of 100 bytes, a file at offset 200
      // with length 100 ends in piece 2; without the -1 it would also wait for piece 3. A file at
      // offset 250 with the same length needs pieces 2 and 3, and a piece shared with a neighbour
      // counts for both files.
      const auto last = static_cast<uint32_t>((file.offset + file.length - 1) / piece_length);
      for (uint32_t p = first; p <= last && done; ++p) done = torrent.verified_bits().Test(p);
    }
    complete += done ? 1 : 0;
  }
  return complete;
}

QJsonObject Engine() {
  // The counted reference keeps the core alive through the loop. With no core the answer is
  // running false and an empty torrent list.
  const CRefCountPtrT<ZVCore> core = ZVCore::Current();
  QJsonArray torrents;
  if (core) {
    for (const CRefCountPtrT<ZVTorrent>& t : core->Torrents()) {
      // The casts choose QJsonValue's qint64 form, as it has none for unsigned 64-bit values.
      QJsonObject o{{"name", QString::fromStdString(t->name())},
                    {"size", static_cast<qint64>(t->total_size())},
                    {"pieces", static_cast<qint64>(t->piece_count())},
                    {"verified", static_cast<qint64>(t->VerifiedCount())},
                    {"finished", t->IsFinished()},
                    {"closed", t->IsClosed()},
                    {"left", static_cast<qint64>(t->LeftBytes())},
                    {"received_data", static_cast<qint64>(t->stats().ReceivedData())},
                    {"fetched_pieces", static_cast<qint64>(t->FetchedPieces())},
                    {"files", static_cast<qint64>(t->meta().files.size())},
                    {"files_complete", CompleteFiles(*t)},
                    {"save_path", QString::fromStdString(t->SavePath())}};
      // A missing "connected" means unknown, not zero: either the torrent has no assembly or its
      // lock was busy.
      if (const CRefCountPtrT<ZVTorrentAssembly> assembly = ZVTorrentAssembly::Of(*t)) {
        ZVTorrentPeers::SCounts counts;
        // Never waits on the peer lock: a busy lock leaves the figure out.
        if (assembly->Peers()->TryCounts(counts)) o["connected"] = static_cast<qint64>(counts.connected());
      }
      torrents.append(o);
    }
  }
  return QJsonObject{{"running", static_cast<bool>(core)}, {"torrents", torrents}};
}

}  // namespace

ZVUiProbe* ZVUiProbe::StartFromEnvironment(ZVMainWindow& window) {
  const char* path = std::getenv("ZV_UI_PROBE");
  if (path == nullptr || *path == '\0') return nullptr;
  // The probe gets no QObject parent, so the receiver of the pointer has to delete it. That
  // deletion also writes the final stall figure to the log.
  auto* probe = new ZVUiProbe(window, QFile::decodeName(path));
  if (!probe->Listening()) {
    delete probe;
    return nullptr;
  }
  return probe;
}

ZVUiProbe::ZVUiProbe(ZVMainWindow& window, const QString& path) : m_window(window) {
  ZV_ASSERT_MAIN_THREAD();
  const QByteArray native = QFile::encodeName(path);
  struct stat st {};
  // lstat does not follow a symbolic link, so a link is refused even when it points to a socket.
  // If nothing exists at the path, listening goes ahead directly.
  if (::lstat(native.constData(), &st) == 0) {
    // Only a socket left by an earlier run is taken over.
    if (!S_ISSOCK(st.st_mode)) {
      ZVLog(kLogGeneral, "ZVUiProbe - %s exists and is not a socket; the probe is off.", native.constData());
      return;
    }
    QLocalServer::removeServer(path);
  }
  m_server = new QLocalServer(this);
  // Has to come before listen(), which creates the socket with these access rights.
  m_server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!m_server->listen(path)) {
    ZVLog(kLogGeneral, "ZVUiProbe - Cannot listen on %s: %s", native.constData(),
          m_server->errorString().toUtf8().constData());
    delete m_server;
    m_server = nullptr;
    return;
  }
  connect(m_server, &QLocalServer::newConnection, this, &ZVUiProbe::OnConnection);
  auto* watch = new QTimer(this);
  // A coarse timer may drift on purpose, and that drift would be counted as lateness.
  watch->setTimerType(Qt::PreciseTimer);
  watch->setInterval(kWatchMs);
  connect(watch, &QTimer::timeout, this, &ZVUiProbe::OnWatch);
  // Without this start value the first tick would measure from 0 and report a huge stall.
  m_lastWatchNs = NowNs();
  watch->start();
  ZVLog(kLogGeneral, "ZVUiProbe - Listening on %s.", native.constData());
}

ZVUiProbe::~ZVUiProbe() {
  // Without a server the watch never ran, so there is no figure to log.
  if (m_server == nullptr) return;
  OnWatch();  // the time since the last tick counts too
  ZVLog(kLogGeneral, "ZVUiProbe - Longest stall of the window's thread: %lld ms (%lld over 500 ms).",
        static_cast<long long>(m_longestStallMs), static_cast<long long>(m_stallsOver500));
  m_server->close();
}

bool ZVUiProbe::Listening() const { return m_server != nullptr && m_server->isListening(); }

// Lateness is the time since the last call less the 20 ms period. A gap of 650 ms gives 630, which
// counts as over 500, enters the recent list and may set a new maximum; a gap of 110 ms gives 90,
// which can only raise the maximum. The destructor's early call may give a negative value, which
// changes none of the figures.
void ZVUiProbe::OnWatch() {
  const qint64 now = NowNs();
  const qint64 late_ms = (now - m_lastWatchNs) / 1000000 - kWatchMs;
  m_lastWatchNs = now;
  if (late_ms > 500) ++m_stallsOver500;
  if (late_ms > 100) {
    m_recentStalls.emplace_back(QDateTime::currentMSecsSinceEpoch(), late_ms);
    // Drops the oldest entry, so the list holds at most the 20 latest stalls.
    if (m_recentStalls.size() > 20) m_recentStalls.pop_front();
  }
  if (late_ms > m_longestStallMs) {
    m_longestStallMs = late_ms;
    // Logged only on a new maximum, so repeated equal stalls do not fill the log.
    if (late_ms > 100) ZVLog(kLogGeneral, "ZVUiProbe - The window's thread was blocked for %lld ms.", late_ms);
  }
}

void ZVUiProbe::OnConnection() {
  // One signal may stand for several waiting clients, so the queue is emptied each time.
  while (QLocalSocket* socket = m_server->nextPendingConnection()) {
    // The server owns its sockets until it is destroyed itself; this frees each one as soon as its
    // client leaves.
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      while (socket->canReadLine()) {
        // Reads at most kMaxLine bytes, so a longer line is taken in pieces and each piece gets
        // its own answer. Trimming removes the newline and a carriage return before it.
        const QByteArray line = socket->readLine(kMaxLine).trimmed();
        if (line == "state") {
          socket->write(State());
        } else {
          socket->write("{\"error\":\"unknown request\"}");
        }
        socket->write("\n");
      }
      // What remains here is an unfinished line. Past kMaxLine bytes the client is cut off, so
      // input without a newline cannot pile up.
      if (!socket->canReadLine() && socket->bytesAvailable() > kMaxLine) socket->abort();
    });
  }
}

QByteArray ZVUiProbe::State() const {
  ZV_ASSERT_MAIN_THREAD();
  QElapsedTimer took;
  took.start();
  QJsonObject state;
  state["stall_ms"] = m_longestStallMs;
  state["stalls_over_500"] = m_stallsOver500;
  QJsonArray recent;
  for (const auto& [at, ms] : m_recentStalls) recent.append(QJsonObject{{"ended_ms", at}, {"ms", ms}});
  state["recent_stalls"] = recent;
  state["window"] = Window(m_window);
  state["window_visible"] = m_window.isVisible();
  state["shutting_down"] = m_window.ShuttingDown();
  QJsonArray windows;
  // Includes popups such as open menus. The main window is also reported on its own above, so its
  // entry is there even while it is hidden.
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (!top->isVisible()) continue;
    QJsonObject o = Window(*top);
    o["widgets"] = Widgets(*top);
    o["tab_bars"] = TabBars(*top);
    windows.append(o);
  }
  state["windows"] = windows;
  // The "modal" and "focus" keys are absent when there is no such widget.
  if (QWidget* modal = QApplication::activeModalWidget()) state["modal"] = Window(*modal);
  if (QWidget* focus = QApplication::focusWidget()) {
    state["focus"] = QString::fromLatin1(focus->metaObject()->className());
  }
  state["engine"] = Engine();
  // What this answer cost the window's thread (the stall watch sees it too).
  state["probe_ms"] = took.elapsed();
  // Compact output has no line breaks, and those inside texts are escaped, so the newline added by
  // OnConnection marks the end of the answer.
  return QJsonDocument(state).toJson(QJsonDocument::Compact);
}
