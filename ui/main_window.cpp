#include "ui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMimeData>
#include <QStatusBar>
#include <QToolButton>
#include <QWindowStateChangeEvent>

#include "core/core.h"
#include "foundation/format.h"
#include "foundation/log.h"
#include "peer/socket.h"
#include "torrent/file_ctrl.h"
#include "torrent/metainfo.h"
#include "torrent/piece.h"
#include "ui/about_dialog.h"
#include "ui/app_icon.h"
#include "ui/column_layout_view.h"
#include "ui/config_pages.h"
#include "ui/log_pages.h"
#include "ui/pages.h"
#include "ui/sheet.h"
#include "ui/torrent_list.h"
#include "ui/torrent_sheet.h"

namespace {

QString Bytes(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Why a .torrent could not be read, for the user: the logged reason, with the
// storage layer's method prefix left out.
QString MetaFailureMessage(const SMetaFailure& failure) {
  if (failure.lines.empty()) return "not a torrent";
  std::string last = failure.message();
  if (failure.lines.size() > 1) {
    if (!last.empty() && last.back() == '.') last.pop_back();
    std::string reason = failure.lines.front().text;
    constexpr std::string_view kPrefix = "ZVTorrent::ZVFileCtrl - ";
    if (reason.rfind(kPrefix, 0) == 0) reason.erase(0, kPrefix.size());
    last += ": " + reason;
  }
  return Bytes(last);
}

}  // namespace

SStatusCounters LiveStatusCounters(const ZVCore& core) {
  SStatusCounters c;
  c.pieces = ZVPiece::LiveCount();
  c.sockets = ZVSocket::LiveCount();
  const ZVStats& stats = core.Stats();
  c.sent_data_rate = stats.SentDataRate();
  c.sent_total_rate = stats.SentTotalRate();
  c.received_data_rate = stats.ReceivedDataRate();
  c.received_total_rate = stats.ReceivedTotalRate();
  c.junk = stats.JunkBytes();
  return c;
}

SStatusCounters EngineStatusCounters(const ZVEngine& engine) {
  // The core goes with the engine's shutdown, while the window still ticks
  // until its owner closes it: the live object counts stay readable, the
  // rates are zero from then on.
  if (engine.IsRunning()) return LiveStatusCounters(engine.Core());
  SStatusCounters c;
  c.pieces = ZVPiece::LiveCount();
  c.sockets = ZVSocket::LiveCount();
  return c;
}

std::array<QString, 4> StatusTexts(const SStatusCounters& c) {
  auto pair = [](int64_t data, int64_t total) {
    return Bytes(FormatRate(data)) + " (" + Bytes(FormatRate(total)) + ")";
  };
  return {QString("%1 Pieces, %2 Sockets").arg(c.pieces).arg(c.sockets),
          "UP:" + pair(c.sent_data_rate, c.sent_total_rate),
          "DN:" + pair(c.received_data_rate, c.received_total_rate), "Junk: " + Bytes(FormatSize(c.junk))};
}

ZVMainWindow::ZVMainWindow(ZVEngine& engine, IPrompts& prompts, SHooks hooks, QWidget* parent)
    : QMainWindow(parent), m_engine(engine), m_prompts(prompts), m_hooks(std::move(hooks)) {
  if (!m_hooks.open) m_hooks.open = [this](const std::string& path) { return m_engine.OpenTorrent(path); };
  if (!m_hooks.save) m_hooks.save = [this] { return m_engine.Prefs().SavePrefs(); };
  if (!m_hooks.counters) m_hooks.counters = [this] { return EngineStatusCounters(m_engine); };
  if (!m_hooks.tray_available) {
    m_hooks.tray_available = [this] {
      return m_tray != nullptr && m_tray->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
    };
  }

  setWindowTitle(kCaption);
  setWindowIcon(AppIcon());
  setAcceptDrops(true);

  m_sheet = new ZVSheet(this);
  m_sheet->setDocumentMode(false);
  setCentralWidget(m_sheet);
  m_torrentLayout = new ZVLayoutBinding(&m_engine.Prefs().Layout(ZVListKind::Torrents), this);
  STorrentListHooks list;
  list.torrents = [this] {
    return m_engine.IsRunning() ? m_engine.Core().Torrents() : std::vector<CRefCountPtrT<ZVTorrent>>();
  };
  list.prefs = [this] { return m_engine.IsRunning() ? &m_engine.Prefs() : nullptr; };
  list.has_tab = [this](ZVTorrent* t) { return FindTorrentTab(t) != nullptr; };
  list.open_tab = [this](const CRefCountPtrT<ZVTorrent>& t) { (void)OpenTorrentTab(t); };
  list.show_tab = [this](const CRefCountPtrT<ZVTorrent>& t) { ShowTorrentTab(t); };
  list.close_tab = [this](ZVTorrent* t) { (void)CloseTorrentTab(t); };
  list.open_config = [this] { OpenConfigPage(); };
  m_torrents = new ZVPPgTorrents(std::move(list), m_torrentLayout);
  CLogStore* logs = m_hooks.logs ? m_hooks.logs() : nullptr;
  if (logs == nullptr) {
    m_ownLogs = std::make_unique<CLogStore>();
    logs = m_ownLogs.get();
  }
  m_logs = new ZVPPgLogSheet(
      *logs, [this] { return m_engine.IsRunning() ? m_engine.Prefs().LogLines() : ZVPPgLogSheet::kDefaultLines; });
  m_sheet->AddPage(m_torrents);
  m_sheet->AddPage(m_logs);

  // Linux windows have no system menu to carry the About entry: it sits in
  // the tab bar's corner instead.
  m_aboutButton = new QToolButton(m_sheet);
  m_aboutButton->setText(kAboutText);
  m_aboutButton->setAutoRaise(true);
  m_sheet->setCornerWidget(m_aboutButton, Qt::TopRightCorner);
  connect(m_aboutButton, &QToolButton::clicked, this, &ZVMainWindow::ShowAbout);

  // The first text takes the room the three fixed-width ones leave.
  for (size_t i = 0; i < m_status.size(); ++i) {
    m_status[i] = new QLabel(this);
    m_status[i]->setObjectName(QString("status%1").arg(i));
  }
  statusBar()->addWidget(m_status[0], 1);
  m_status[1]->setMinimumWidth(150);
  m_status[2]->setMinimumWidth(150);
  m_status[3]->setMinimumWidth(100);
  for (size_t i = 1; i < m_status.size(); ++i) statusBar()->addPermanentWidget(m_status[i]);

  m_tray = new QSystemTrayIcon(AppIcon(), this);
  m_tray->setToolTip(QString(kCaption).left(kTooltipMax));
  connect(m_tray, &QSystemTrayIcon::activated, this, &ZVMainWindow::OnTrayActivated);
  if (QSystemTrayIcon::isSystemTrayAvailable()) m_tray->show();

  // Every page once, last to first, so each exists and the torrent list has
  // applied its layout; the Torrents page ends shown.
  m_sheet->ActivateAll();

  // Tall enough that a torrent's Stats page shows its last group (Info) whole.
  resize(kDefaultWidth, kDefaultHeight);
  setMinimumSize(640, 300);

  m_tick.setInterval(kTickMs);
  connect(&m_tick, &QTimer::timeout, this, &ZVMainWindow::OnTick);
  m_tick.start();
  // The status bar has its texts before the first second is up.
  const std::array<QString, 4> texts = StatusTexts(m_hooks.counters());
  for (size_t i = 0; i < texts.size(); ++i) m_status[i]->setText(texts[i]);
  RefreshPages();
}

ZVMainWindow::~ZVMainWindow() {
  m_tick.stop();
  // Stop following the list before the views go (every change is in the
  // preferences already).
  m_torrentLayout->Unbind();
  for (auto& [key, entry] : m_tabs) {
    m_sheet->RemovePage(entry.second);
    delete entry.second;
  }
  m_tabs.clear();
  // The log pages let go of the store (which may be the window's own) before
  // the window's members go; no other page is shown for it (the engine may
  // be gone already).
  m_sheet->blockSignals(true);
  delete m_logs;
  m_logs = nullptr;
}

QStringList ZVMainWindow::TabCaptions() const {
  QStringList captions;
  for (int i = 0; i < m_sheet->count(); ++i) captions << m_sheet->tabText(i);
  return captions;
}

// ---- Opening -----------------------------------------------------------------

void ZVMainWindow::QueueOpen(const QString& path) {
  if (m_prepared || m_closePending || path.isEmpty()) return;
  m_queue.push_back(QFileInfo(path).absoluteFilePath());
  if (!m_opening) QTimer::singleShot(0, this, &ZVMainWindow::RunOpens);
}

void ZVMainWindow::RunOpens() {
  // Only the outermost call works the queue: paths queued from a dialog's
  // nested loop wait for the opening in progress.
  if (m_opening) return;
  m_opening = true;
  while (!m_queue.empty() && !m_closePending && !m_prepared) {
    const QString path = m_queue.front();
    m_queue.pop_front();
    OpenOne(path);
  }
  m_opening = false;
  if (m_closePending) {
    m_queue.clear();
    m_closePending = false;
    emit shutdownRequested();
  }
}

void ZVMainWindow::OpenOne(const QString& path) {
  // Folders are not torrents; a drop of one is ignored.
  if (QFileInfo(path).isDir()) return;
  const std::string file = QFile::encodeName(path).toStdString();
  // The engine refuses a torrent that is open already before it asks where
  // the data goes, so a second drop of the same file asks nothing.
  CRefCountPtrT<ZVTorrent> torrent = m_hooks.open(file);
  if (!torrent) {
    ReportOpenFailure(path);
    return;
  }
  (void)m_hooks.save();
  OpenTorrentTab(torrent);
  RefreshPages();
}

void ZVMainWindow::ReportOpenFailure(const QString& path) {
  const ZVSetupResult why = m_engine.LastSetupResult();
  // Cancelling the save dialog, or answering No to the truncate question, is
  // the user's own answer: nothing to report.
  if (why == ZVSetupResult::Cancelled || why == ZVSetupResult::OversizeRefused) return;
  const std::string file = QFile::encodeName(path).toStdString();
  SMetaInfo meta;
  SMetaFailure failure;
  QString reason;
  if (!LoadMetaInfo(file, meta, &failure)) {
    reason = MetaFailureMessage(failure);
  } else if (m_engine.Core().FindTorrent(meta.info_hash)) {
    return;  // open already: nothing to do
  } else {
    reason = Bytes(m_engine.LastSetupReason());
    if (reason.isEmpty()) {
      reason = why == ZVSetupResult::Ok ? QString("the torrent could not be started") : ZVSetupResultText(why);
    }
  }
  m_prompts.Warning("Opening a torrent", QString("%1 cannot be opened: %2").arg(path, reason));
}

// ---- Tabs --------------------------------------------------------------------

ZVPage* ZVMainWindow::FindTorrentTab(ZVTorrent* torrent) const {
  auto it = m_tabs.find(torrent);
  return it == m_tabs.end() ? nullptr : it->second.second;
}

ZVPage* ZVMainWindow::OpenTorrentTab(const CRefCountPtrT<ZVTorrent>& torrent) {
  if (!torrent) return nullptr;
  if (ZVPage* page = FindTorrentTab(torrent.get())) return page;
  ZVPPgTorrentSheet::SHooks hooks;
  hooks.close_tab = [this](ZVTorrent* t) { (void)CloseTorrentTab(t); };
  hooks.avail_bar = [this](ZVTorrent* t) { return m_torrents->List()->FindAvailBar(t); };
  auto* page = new ZVPPgTorrentSheet(torrent, std::move(hooks));
  m_tabs.emplace(torrent.get(), std::make_pair(torrent, page));
  m_sheet->AddPage(page);
  return page;
}

void ZVMainWindow::ShowTorrentTab(const CRefCountPtrT<ZVTorrent>& torrent) {
  if (ZVPage* page = OpenTorrentTab(torrent)) m_sheet->ActivatePage(page);
}

bool ZVMainWindow::CloseTorrentTab(ZVTorrent* torrent) {
  auto it = m_tabs.find(torrent);
  if (it == m_tabs.end()) return false;
  ZVPPgTorrentSheet* page = it->second.second;
  m_tabs.erase(it);
  m_sheet->RemovePage(page);
  page->ReleaseRows();
  page->deleteLater();
  return true;
}

void ZVMainWindow::OpenConfigPage() {
  if (m_config) {
    m_sheet->ActivatePage(m_config);
    return;
  }
  // "Done" closes the tab (from inside its own button: the page goes later),
  // then saves.
  m_config = new ZVPPgConfigSheet(m_engine.Core(), m_engine.Prefs(), m_prompts, [this] {
    CloseConfigPage();
    (void)m_hooks.save();
  });
  m_sheet->AddPage(m_config);
  m_sheet->ActivatePage(m_config);
}

void ZVMainWindow::CloseConfigPage() {
  if (!m_config) return;
  ZVPage* page = m_config;
  m_config = nullptr;
  m_sheet->RemovePage(page);
  // Until the deferred delete runs the page has no parent, and its timer
  // would go on reading the core's listeners, even after the core is gone.
  if (auto* config = dynamic_cast<ZVPPgConfigSheet*>(page)) config->Ports()->StopRefresh();
  page->deleteLater();
}

// ---- Tick and status bar -----------------------------------------------------

void ZVMainWindow::OnTick() {
  // A modal dialog's nested loop can deliver the next tick while this one
  // still runs (a save prompt inside the engine tick): that one is skipped.
  if (!m_inTick && m_engine.IsRunning()) {
    m_inTick = true;
    m_engine.Tick();
    m_inTick = false;
  }
  const std::array<QString, 4> texts = StatusTexts(m_hooks.counters());
  for (size_t i = 0; i < texts.size(); ++i) m_status[i]->setText(texts[i]);
  RefreshPages();
}

void ZVMainWindow::RefreshPages() {
  if (!m_engine.IsRunning()) return;
  // The torrent list refreshes on its own timer while it is shown.
  // A torrent that was closed (by the engine, or by a failure) loses its tab.
  std::vector<ZVTorrent*> closed;
  for (auto& [key, entry] : m_tabs) {
    if (entry.first->IsClosed()) closed.push_back(key);
  }
  for (ZVTorrent* torrent : closed) CloseTorrentTab(torrent);
}

// ---- Tray, minimise, raise ---------------------------------------------------

bool ZVMainWindow::HasTray() const { return m_hooks.tray_available(); }

void ZVMainWindow::OnTrayActivated(QSystemTrayIcon::ActivationReason reason) {
  if (reason != QSystemTrayIcon::DoubleClick) return;
  showNormal();
  raise();
  activateWindow();
}

void ZVMainWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() != QEvent::WindowStateChange || !isMinimized()) return;
  // Hidden, the window is reached through the tray icon; without a tray it
  // would be lost, so it stays minimised.
  if (HasTray()) QTimer::singleShot(0, this, &QWidget::hide);
}

void ZVMainWindow::ShowAndRaise() {
  if (m_prepared) return;
  QApplication::alert(this);
  if (isMinimized() || !isVisible()) showNormal();
  raise();
  activateWindow();
}

// ---- About -------------------------------------------------------------------

void ZVMainWindow::ShowAbout() {
  ZVAboutDialog dialog(this, m_hooks.open_url);
  dialog.exec();
}

// ---- Drops -------------------------------------------------------------------

void ZVMainWindow::dragEnterEvent(QDragEnterEvent* event) {
  const QMimeData* mime = event->mimeData();
  if (mime == nullptr || !mime->hasUrls()) return;
  for (const QUrl& url : mime->urls()) {
    if (url.isLocalFile()) {
      event->acceptProposedAction();
      return;
    }
  }
}

void ZVMainWindow::dropEvent(QDropEvent* event) {
  const QMimeData* mime = event->mimeData();
  if (mime == nullptr || !mime->hasUrls()) return;
  bool any = false;
  for (const QUrl& url : mime->urls()) {
    // Only local files: a web address or another scheme is not ours to fetch.
    if (!url.isLocalFile()) continue;
    const QString path = url.toLocalFile();
    if (QFileInfo(path).isDir()) continue;
    // The opening runs its save dialogs later, outside the drop, so the drag
    // source is not kept waiting.
    QueueOpen(path);
    any = true;
  }
  if (any) event->acceptProposedAction();
}

// ---- Closing -----------------------------------------------------------------

void ZVMainWindow::closeEvent(QCloseEvent* event) {
  // The window never closes itself: whoever owns the engine shuts it down
  // when asked, and an opening in progress finishes first.
  event->ignore();
  if (m_opening) {
    m_closePending = true;
    return;
  }
  m_queue.clear();
  emit shutdownRequested();
}

void ZVMainWindow::PrepareForShutdown() {
  if (m_prepared) return;
  m_prepared = true;
  m_queue.clear();
  m_torrentLayout->Unbind();
  if (m_engine.IsRunning()) {
    // The engine's shutdown waits for its write before any torrent closes.
    (void)m_hooks.save();
    m_engine.Prefs().SetSavingEnabled(false);
  }
  m_tray->hide();
  // The ports page no longer reads the listeners the shutdown releases.
  if (auto* config = dynamic_cast<ZVPPgConfigSheet*>(m_config.data())) config->Ports()->StopRefresh();
  std::vector<ZVTorrent*> torrents;
  for (auto& [key, entry] : m_tabs) torrents.push_back(key);
  for (ZVTorrent* torrent : torrents) CloseTorrentTab(torrent);
  hide();
}
