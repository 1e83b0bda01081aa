#include "ui/screenshots.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QPixmap>
#include <QScrollBar>
#include <QTimer>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <utility>

#include "core/core.h"
#include "foundation/log.h"
#include "ui/about_dialog.h"
#include "ui/log_pages.h"
#include "ui/main_window.h"
#include "ui/peer_list.h"
#include "ui/sheet.h"
#include "ui/torrent_list.h"
#include "ui/torrent_sheet.h"
#include "ui/wait_dialog.h"

namespace {

// Often enough to catch a small download on loopback about half way.
constexpr int kPollMs = 50;
constexpr int kDuringPollMs = 20;
constexpr int kGiveUpMs = 60000;
// After the finish: past the 5 s a verified piece is kept and two engine
// ticks more, so the list and the status bar show the finished torrent as it
// stays (no live pieces left).
constexpr int kSettleMs = 7000;

bool Save(const QPixmap& picture, const QString& path) {
  const bool ok = picture.save(path, "PNG");
  ZVLog(kLogGeneral, "ZVScreenshots - %s %s", ok ? "Saved" : "Could not save", QFile::encodeName(path).constData());
  return ok;
}

// The Torrents tab with its figures as they are now, scrolled so that its
// first shown column is first_column.
void SaveTorrentList(ZVMainWindow& window, const QString& file, int first_column = 0) {
  window.Sheet()->ActivatePage(window.Sheet()->PageAt(0));
  window.TorrentsPage()->Refresh();
  ZVTorrentListCtrl* list = window.TorrentsPage()->List();
  // The scroll bar counts columns or pixels, as the view scrolls.
  QHeaderView* header = list->horizontalHeader();
  list->horizontalScrollBar()->setValue(list->horizontalScrollMode() == QAbstractItemView::ScrollPerItem
                                            ? header->visualIndex(first_column)
                                            : header->sectionPosition(first_column));
  (void)Save(window.grab(), file);
  list->horizontalScrollBar()->setValue(0);
}

// A log page's picture is named after its tab (log-tracker.png); the tabs
// without a name of their own after their channel (log-channel-3.png).
QString LogPictureName(unsigned channel, const QString& caption) {
  QString slug;
  for (const QChar c : caption.toLower()) {
    if (c.isLetterOrNumber()) {
      slug += c;
    } else if (!slug.isEmpty() && !slug.endsWith('-')) {
      slug += '-';
    }
  }
  while (slug.endsWith('-')) slug.chop(1);
  if (slug.isEmpty()) slug = QString("channel-%1").arg(channel);
  return QString("log-%1.png").arg(slug);
}

// The Logs tab with its pages of channels first to last shown in turn, then
// the Torrents tab again.
void SaveLogPages(ZVMainWindow& window, const QString& folder, unsigned first, unsigned last) {
  for (int i = 0; i < window.Sheet()->PageCount(); ++i) {
    auto* logs = dynamic_cast<ZVPPgLogSheet*>(window.Sheet()->PageAt(i));
    if (logs == nullptr) continue;
    window.Sheet()->ActivatePage(logs);
    for (unsigned channel = first; channel <= last && channel < kLogChannels; ++channel) {
      ZVPPgLogPage* page = logs->Page(channel);
      logs->Pages()->ActivatePage(page);
      (void)Save(window.grab(), QDir(folder).filePath(LogPictureName(channel, page->Caption())));
    }
    logs->Pages()->ActivatePage(logs->Page(0));
  }
  window.Sheet()->ActivatePage(window.Sheet()->PageAt(0));
}

// The torrent's Peers page and the Logs tab's General page, then back to the
// Torrents tab.
void SaveDuringDownload(ZVMainWindow& window, const CRefCountPtrT<ZVTorrent>& torrent, const QString& folder) {
  window.ShowTorrentTab(torrent);
  if (auto* sheet = dynamic_cast<ZVPPgTorrentSheet*>(window.FindTorrentTab(torrent.get()))) {
    for (int i = 0; i < sheet->Pages()->PageCount(); ++i) {
      if (auto* peers = dynamic_cast<ZVPPgPeers*>(sheet->Pages()->PageAt(i))) {
        sheet->Pages()->ActivatePage(peers);
        peers->Refresh();
      }
    }
    (void)Save(window.grab(), QDir(folder).filePath("sheet-peers.png"));
  }
  SaveLogPages(window, folder, 0, 0);
}

// The torrent's sheet with the named pages shown in turn, each refreshed
// first; the Torrents tab is shown again afterwards.
void SaveSheetPages(ZVMainWindow& window, const CRefCountPtrT<ZVTorrent>& torrent, const QString& folder,
                    std::initializer_list<std::pair<const char*, const char*>> pages) {
  // The list's row holds the availability bar the Stats and Histogram pages share.
  window.TorrentsPage()->Refresh();
  window.ShowTorrentTab(torrent);
  auto* sheet = dynamic_cast<ZVPPgTorrentSheet*>(window.FindTorrentTab(torrent.get()));
  if (sheet == nullptr) return;
  for (const auto& [caption, file] : pages) {
    for (int i = 0; i < sheet->Pages()->PageCount(); ++i) {
      ZVPage* page = sheet->Pages()->PageAt(i);
      if (page->Caption() != caption) continue;
      sheet->Pages()->ActivatePage(page);
      if (auto* detail = dynamic_cast<ZVPPgTorrentDetail*>(page)) detail->Refresh();
      (void)Save(window.grab(), QDir(folder).filePath(file));
    }
  }
  sheet->Pages()->ActivatePage(sheet->Pages()->PageAt(0));
  window.Sheet()->ActivatePage(window.Sheet()->PageAt(0));
}

}  // namespace

bool StartScreenshotsFromEnvironment(ZVMainWindow& window) {
  const char* dir = std::getenv("ZV_SCREENSHOTS");
  if (dir == nullptr || *dir == '\0') return false;
  const QString folder = QFile::decodeName(dir);
  QDir().mkpath(folder);

  struct SState {
    QElapsedTimer since_start;
    QElapsedTimer since_finish;
    bool finished = false;
    bool sheet_pages = false;   // sheet-stats.png and sheet-histogram.png taken
    bool mid_download = false;  // the sheet's list pages taken while it downloads
  };
  auto state = std::make_shared<SState>();
  state->since_start.start();
  // The peer list and the log while the download runs: taken at the first
  // moment the torrent has a connected peer and data coming, on a timer of
  // their own that looks often (a loopback download is quick).
  auto* during = new QTimer(&window);
  during->setInterval(kDuringPollMs);
  QObject::connect(during, &QTimer::timeout, &window, [&window, during, state, folder] {
    ZVCore* core = ZVCore::Current().get();
    if (window.ShuttingDown() || core == nullptr) return;
    for (const CRefCountPtrT<ZVTorrent>& torrent : core->Torrents()) {
      const bool running =
          !torrent->IsFinished() && torrent->VerifiedCount() > 0 && torrent->limits().ConnectionsInUse() > 0;
      if (!running && !torrent->IsFinished() && state->since_start.elapsed() < kGiveUpMs) continue;
      during->stop();
      SaveDuringDownload(window, torrent, folder);
      return;
    }
  });
  during->start();
  auto* poll = new QTimer(&window);
  poll->setInterval(kPollMs);
  QObject::connect(poll, &QTimer::timeout, &window, [&window, poll, state, folder] {
    if (window.ShuttingDown()) {
      poll->stop();
      return;
    }
    ZVCore* core = ZVCore::Current().get();
    // The torrent's pages half way through its download (or, should it be
    // over before a look found it half done, once it is finished).
    if (!state->sheet_pages && core != nullptr) {
      for (const CRefCountPtrT<ZVTorrent>& torrent : core->Torrents()) {
        const bool half = torrent->VerifiedCount() * 2 >= torrent->piece_count() && torrent->piece_count() > 0;
        if (half || torrent->IsFinished()) {
          state->sheet_pages = true;
          SaveSheetPages(window, torrent, folder,
                         {{"Stats", "sheet-stats.png"}, {"Histogram", "sheet-histogram.png"}});
          // The rates and counts while they move.
          SaveTorrentList(window, QDir(folder).filePath("torrents-downloading.png"), ZVTorrentColumn::kUpBw);
          break;
        }
      }
    }
    if (!state->finished && core != nullptr) {
      for (const CRefCountPtrT<ZVTorrent>& torrent : core->Torrents()) {
        if (torrent->IsFinished()) {
          state->finished = true;
          state->since_finish.start();
        }
      }
    }
    // A quarter of the way, the torrent's file and piece lists as they move.
    if (!state->mid_download && core != nullptr && core->TorrentCount() > 0) {
      const CRefCountPtrT<ZVTorrent> torrent = core->Torrents().front();
      const uint32_t verified = torrent->VerifiedCount(), pieces = torrent->piece_count();
      if (!torrent->IsFinished() && verified * 4 >= pieces && verified < pieces) {
        state->mid_download = true;
        SaveSheetPages(window, torrent, folder, {{"Files", "sheet-files.png"}, {"Pieces", "sheet-pieces.png"}});
      }
    }
    const bool settled = state->finished && state->since_finish.elapsed() >= kSettleMs;
    if (!settled && state->since_start.elapsed() < kGiveUpMs) return;
    poll->stop();

    window.OnTick();  // the status bar as of now
    SaveTorrentList(window, QDir(folder).filePath("main-window.png"));
    (void)Save(window.TorrentsPage()->grab(), QDir(folder).filePath("torrents.png"));
    // The log pages other than General (taken while the download ran) as
    // they stand after it.
    SaveLogPages(window, folder, 1, kLogChannels - 1);
    // A torrent's sheet, then the Config tab with its Ports page.
    if (core != nullptr && core->TorrentCount() > 0) {
      const CRefCountPtrT<ZVTorrent> torrent = core->Torrents().front();
      window.ShowTorrentTab(torrent);
      // The shown nested page refreshes on its own timer: now, for the picture.
      if (auto* sheet = dynamic_cast<ZVPPgTorrentSheet*>(window.FindTorrentTab(torrent.get()))) {
        if (auto* page = dynamic_cast<ZVPPgTorrentDetail*>(sheet->Pages()->ActivePage())) page->Refresh();
      }
      (void)Save(window.grab(), QDir(folder).filePath("sheet.png"));
    }
    window.OpenConfigPage();
    (void)Save(window.grab(), QDir(folder).filePath("config-ports.png"));
    window.Sheet()->ActivatePage(window.Sheet()->PageAt(0));

    auto* about = new ZVAboutDialog(&window, [](const QUrl&) {});
    about->setAttribute(Qt::WA_DeleteOnClose);
    about->show();
    QTimer::singleShot(500, &window, [&window, about, folder] {
      (void)Save(about->grab(), QDir(folder).filePath("about.png"));
      about->close();
      // The wait dialog as a close would show it now, with the live counts
      // (the seeder is still connected); the close that follows shows the
      // real one only while work is left, often too briefly for a picture.
      auto* wait = new ZVWaitDlg(&window, LiveWaitCounters, [] { return true; });
      wait->setAttribute(Qt::WA_DeleteOnClose);
      wait->show();
      QTimer::singleShot(500, &window, [&window, wait, folder] {
        wait->Refresh();
        (void)Save(wait->grab(), QDir(folder).filePath("wait.png"));
        wait->Dismiss();
        wait->deleteLater();
        window.close();
      });
    });
  });
  poll->start();
  return true;
}
