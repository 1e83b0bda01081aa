// The page of one opened torrent: a nested sheet of five detail pages
// (Stats, Peers, Files, Pieces, Histogram) and three buttons that act on the
// torrent: Park / Unpark, Cancel (Finish once it is finished) and Close Tab.
//
// The page holds a counted reference to its torrent, so its buttons act on a
// valid object even after the core has dropped it. The button captions
// follow the torrent's state from the page's creation on (they are
// recomputed on activation, after each press and once a second), since a
// torrent finishes or is parked elsewhere without any press here. A finished
// torrent cannot be parked: its Park button is hidden.
//
// Cancel never blocks the window: the tab closes at once and the torrent's
// Close runs on the work executor (its configuration save comes back to the
// main thread). The tab is removed through the window, which deletes the page
// later, never inside its own button's signal.
//
// The list pages (Peers, Files, Pieces) refresh on their own timers while
// they are the shown page of the nested sheet, also while another main tab
// hides the whole sheet. Main thread only.
#pragma once

#include <QPushButton>
#include <QTimer>
#include <functional>

#include "foundation/refcount.h"
#include "torrent/torrent.h"
#include "ui/bar_widgets.h"
#include "ui/sheet.h"

// A detail page of the torrent sheet. A page with a refresh period refreshes
// at once when shown and then on its timer until another nested page is
// shown. The contents come with the pages' own lists; until then a page is
// empty.
class ZVPPgTorrentDetail : public ZVPage {
 public:
  ZVPPgTorrentDetail(QString caption, CRefCountPtrT<ZVTorrent> torrent, int refresh_ms, QWidget* parent = nullptr);
  QString Caption() const override { return m_caption; }
  void OnSetActive() override;
  void OnKillActive() override;

  virtual void Refresh() { ++m_refreshes; }
  int Refreshes() const { return m_refreshes; }
  const QTimer& Timer() const { return m_timer; }
  const CRefCountPtrT<ZVTorrent>& Torrent() const { return m_torrent; }

 private:
  QString m_caption;
  CRefCountPtrT<ZVTorrent> m_torrent;
  QTimer m_timer;
  int m_refreshes = 0;
};

// The three buttons' captions for a state word.
struct STorrentSheetCaptions {
  QString park;
  bool park_visible = true;
  QString cancel;
  bool operator==(const STorrentSheetCaptions&) const = default;
};
STorrentSheetCaptions TorrentSheetCaptions(uint32_t state);

class ZVPPgTorrentSheet : public ZVPage {
 public:
  static constexpr int kCaptionMs = 1000;
  // The nested pages' refresh periods.
  static constexpr int kPeersMs = 5000, kFilesMs = 5000, kPiecesMs = 2000;

  struct SHooks {
    // Removes this torrent's tab from the window (the page is deleted later).
    std::function<void(ZVTorrent*)> close_tab;
    // Cancels the torrent; empty: CancelTorrent (the work executor).
    std::function<void(CRefCountPtrT<ZVTorrent>)> cancel;
    // The torrent list's availability bar of this torrent (shared by the
    // Stats and Histogram pages), or null.
    std::function<CRefCountPtrT<ZVWidgetAvail>(ZVTorrent*)> avail_bar;
  };

  ZVPPgTorrentSheet(CRefCountPtrT<ZVTorrent> torrent, SHooks hooks, QWidget* parent = nullptr);
  QString Caption() const override;
  void OnSetActive() override;

  // Recomputes the buttons' captions from the torrent's state.
  void UpdateCaptions();
  // The buttons' actions.
  void OnPark();
  void OnCancel();
  void OnCloseTab();

  const CRefCountPtrT<ZVTorrent>& Torrent() const { return m_torrent; }
  ZVSheet* Pages() const { return m_pages; }
  ZVPPgTorrentDetail* Page(int index) const;
  QPushButton* ParkButton() const { return m_park; }
  QPushButton* CancelButton() const { return m_cancel; }
  QPushButton* CloseButton() const { return m_close; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  CRefCountPtrT<ZVTorrent> m_torrent;
  SHooks m_hooks;
  ZVSheet* m_pages;
  QPushButton* m_park;
  QPushButton* m_cancel;
  QPushButton* m_close;
  QTimer m_captions;
};
