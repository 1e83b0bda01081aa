// The torrent list: one row per torrent of the core with its live figures,
// and the commands that act on torrents from the window (park and unpark,
// cancel, the torrent's own tab, the amount and rate style).
//
// A row's figures are read from the torrent once a refresh (STorrentFigures)
// without waiting on any engine lock the periodic work holds for long: the
// statistics, state word and bit fields are atomics, the tracker is reached
// through a counted reference of its own (a closing torrent drops it on
// another thread) and its status text is copied under the tracker's lock.
//
// Cancel runs the torrent's Close on the work executor, never on the window's
// thread (closing waits for the torrent's locks and file closing); the one
// configuration save it causes is carried out on the main thread, where the
// preferences coalesce every request into one atomic write.
//
// Main thread only (the Cancel work aside).
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QTableView>
#include <QTimer>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/refcount.h"
#include "torrent/torrent.h"
#include "ui/bar_widgets.h"
#include "ui/list_kit.h"
#include "ui/sheet.h"

class ZVPrefs;
class ZVLayoutBinding;

// The columns of the torrent list, in their order at creation.
namespace ZVTorrentColumn {
inline constexpr int kName = 0, kSize = 1, kUp = 2, kDown = 3, kJunked = 4, kLeft = 5, kUpBw = 6, kDownBw = 7,
                     kPeerBw = 8, kTime = 9, kEta = 10, kPeers = 11, kCopies = 12, kCompleted = 13, kShare = 14,
                     kPieces = 15, kClientId = 16, kInfoHash = 17, kStatus = 18, kTrackerResult = 19,
                     kTorrentFile = 20;
inline constexpr int kCount = 21;
}  // namespace ZVTorrentColumn
QStringList TorrentColumnHeaders();

// What one row shows, read from a torrent at a refresh.
struct STorrentFigures {
  QString name;
  QString torrent_path;
  int64_t total_size = 0;
  std::array<uint8_t, 20> info_hash{};
  std::array<uint8_t, 20> peer_id{};

  int64_t sent_data = 0, sent_total = 0;
  int64_t received_data = 0, received_total = 0;
  int64_t junk_bytes = 0, junk_chunks = 0, junk_pieces = 0;
  int64_t left = 0;  // total size minus the verified bytes
  int64_t sent_data_rate = 0, sent_total_rate = 0;
  int64_t received_data_rate = 0, received_total_rate = 0;
  int64_t announced_rate = 0;
  uint32_t peers = 0;        // in the torrent's peer map
  uint32_t connections = 0;  // connection slots in use
  // The lowest availability count of any piece (as of the last periodic run
  // that found the availability changed), and how many pieces have more.
  int32_t min_availability = 0;
  uint32_t above_min = 0;
  uint32_t pieces = 0;
  uint32_t verified = 0;
  uint32_t checked_and_verified = 0;  // the "Completed" sort key
  uint32_t state = 0;
  bool has_tracker = false;
  bool tracker_processed = false;  // the tracker has processed its last reply
  QString tracker_status;
};

// Reads a torrent's figures (main thread) without waiting on the peer lock:
// while another thread holds it, the peer count is previous's (0 without).
STorrentFigures ReadTorrentFigures(ZVTorrent& torrent, const STorrentFigures* previous = nullptr);

// The text of one column ("Pieces" is painted, its text stays empty), and of
// every column.
QString TorrentColumnText(const STorrentFigures& figures, int column, uint32_t peer_id_style);
QStringList TorrentColumnTexts(const STorrentFigures& figures, uint32_t peer_id_style);
// The row background by the minimum availability m and the visual row: red
// shades for m below 4 (strongest at 0), white and light grey from 4 on; the
// blue part is dropped while the torrent's tracker has not processed its
// last reply (white becomes yellow, red becomes orange).
QColor TorrentRowColour(int32_t min_availability, int row, bool tracker_pending);
// The ascending order of two rows by column (negative, 0, positive); 0 for
// the columns without a sort key.
int CompareTorrentFigures(const STorrentFigures& a, const STorrentFigures& b, int column);

// The context menu's commands.
namespace ZVTorrentCommand {
inline constexpr int kPark = 0, kCancel = 1, kCloseTab = 3, kOpenTab = 4, kDetails = 5, kGlobalPreferences = 6,
                     kStyleBoth = 7, kStyleData = 8, kStyleTotal = 9;
}

// What the menu depends on: the torrent of the selection mark (when a row is
// selected) and the current "BW Style".
struct STorrentMenuState {
  bool marked = false;
  bool parked = false;
  bool finished = false;
  bool has_tab = false;
  int bw_style = 0;
};
std::vector<SMenuEntry> TorrentMenuEntries(const STorrentMenuState& state);

class ZVTorrentListModel final : public ZVObjectTableModel<ZVTorrent, STorrentFigures> {
 public:
  explicit ZVTorrentListModel(QObject* parent = nullptr);

  // How figures are read (ReadTorrentFigures unless replaced), the current
  // "PeerID Style", and what happens when a row goes (its tab is closed).
  std::function<STorrentFigures(ZVTorrent&, const STorrentFigures* previous)> reader;
  std::function<uint32_t()> peer_id_style;
  std::function<void(const CRefCountPtrT<ZVTorrent>&)> removed;

  // The availability bar of a torrent's row, or null without a row. One per
  // row, made when the row is added: the "Pieces" cell and the torrent's
  // Stats and Histogram pages share it.
  CRefCountPtrT<ZVWidgetAvail> FindAvailBar(const ZVTorrent* torrent) const;

 protected:
  bool Shown(const STorrentFigures& figures) const override;
  void BeforeRefresh() override;
  void AfterRefresh() override;
  STorrentFigures Read(ZVTorrent& torrent, const STorrentFigures* previous) const override;
  void Write(const STorrentFigures& figures, std::vector<QString>& texts, bool inserted) const override;
  int Compare(const STorrentFigures& a, const STorrentFigures& b, int column) const override;
  QVariant Background(const STorrentFigures& figures, int row) const override;
  QVariant BarImage(const CRefCountPtrT<ZVTorrent>& torrent, int column) const override;
  void RowAdded(const CRefCountPtrT<ZVTorrent>& torrent) override;
  void RowRemoved(const CRefCountPtrT<ZVTorrent>& torrent) override;

 private:
  std::unordered_map<const ZVTorrent*, CRefCountPtrT<ZVWidgetAvail>> m_bars;
  uint32_t m_style = 0;         // the style of this refresh
  uint32_t m_writtenStyle = 0;  // the style "Client ID" was last written with
};

// What the torrent list reaches outside itself. Every member may be empty
// (that step does nothing), except where stated.
struct STorrentListHooks {
  // The core's set of torrents (a copy). Empty: the list stays empty.
  std::function<std::vector<CRefCountPtrT<ZVTorrent>>()> torrents;
  // The preferences ("BW Style", "PeerID Style"). Null: the list stays empty.
  std::function<ZVPrefs*()> prefs;
  // The torrent's tab in the main window.
  std::function<bool(ZVTorrent*)> has_tab;
  std::function<void(const CRefCountPtrT<ZVTorrent>&)> open_tab;
  std::function<void(const CRefCountPtrT<ZVTorrent>&)> show_tab;
  std::function<void(ZVTorrent*)> close_tab;
  // The Config tab.
  std::function<void()> open_config;
  // Cancels a torrent; empty: CancelTorrent.
  std::function<void(CRefCountPtrT<ZVTorrent>)> cancel;
  // How a row's figures are read; empty: ReadTorrentFigures.
  std::function<STorrentFigures(ZVTorrent&, const STorrentFigures* previous)> read;
};

// Closes the torrent on the work executor; the core then asks for the one
// configuration save. Returns false when the executor takes no more work
// (shutdown): the torrent is left to the shutdown's own closing.
bool CancelTorrent(CRefCountPtrT<ZVTorrent> torrent);

class ZVTorrentListCtrl : public QTableView {
 public:
  explicit ZVTorrentListCtrl(STorrentListHooks hooks, QWidget* parent = nullptr);

  // Brings the rows in line with the core.
  void Refresh();

  ZVTorrentListModel& Model() { return m_model; }
  CRefCountPtrT<ZVWidgetAvail> FindAvailBar(const ZVTorrent* torrent) const {
    return m_model.FindAvailBar(torrent);
  }
  // The torrent of the selection mark, or null.
  CRefCountPtrT<ZVTorrent> Marked() const;
  // Every selected torrent once, in address order.
  std::vector<CRefCountPtrT<ZVTorrent>> Selected() const;

  STorrentMenuState MenuState() const;
  std::vector<SMenuEntry> MenuEntries() const { return TorrentMenuEntries(MenuState()); }
  // Runs a menu command on the selection.
  void OnCommand(int id);

 private:
  void OnHeaderClicked(int column);
  void ShowMenu(const QPoint& pos);
  void OnDoubleClicked(const QModelIndex& index);

  STorrentListHooks m_hooks;
  ZVTorrentListModel m_model;
};

// The "Torrents" page: the list, the note and the "Config" button. While it
// is the shown page the list refreshes every kRefreshMs and the torrent-list
// column layout follows its header.
class ZVPPgTorrents : public ZVPage {
 public:
  static constexpr int kRefreshMs = 3000;

  ZVPPgTorrents(STorrentListHooks hooks, ZVLayoutBinding* layout, QWidget* parent = nullptr);
  QString Caption() const override { return "Torrents"; }
  void OnSetActive() override;
  void OnKillActive() override;

  void Refresh() { m_list->Refresh(); }
  ZVTorrentListCtrl* List() const { return m_list; }
  QHeaderView* Header() const;
  QPushButton* ConfigButton() const { return m_config; }
  const QTimer& Timer() const { return m_timer; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  ZVLayoutBinding* m_layout;
  ZVTorrentListCtrl* m_list;
  QLabel* m_note;
  QPushButton* m_config;
  QTimer m_timer;
};
