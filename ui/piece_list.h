// The piece list of a torrent's sheet: the torrent's active pieces (those
// being fetched or verified again), each with its chunk count, size, age,
// availability, selection weight and progress. The list is for watching only.
//
// A refresh only tries the torrent lock: while the torrent's own work holds it
// the refresh is skipped and the rows keep what they showed. The copy of the
// active list holds counted references, so every piece read afterwards stays
// valid; its figures are atomics (the state word, the received bit field read
// without writing, the count of chunk objects it still holds), and the
// availability and selection weight are read from the list's own torrent,
// never through a reference the piece might be dropping.
//
// Main thread only.
#pragma once

#include <QColor>
#include <QStringList>
#include <QTableView>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "foundation/refcount.h"
#include "peer/torrent_peers.h"
#include "torrent/piece.h"
#include "torrent/torrent.h"
#include "ui/bar_widgets.h"
#include "ui/list_kit.h"
#include "ui/torrent_sheet.h"

namespace ZVPieceColumn {
inline constexpr int kIndex = 0, kChunks = 1, kSize = 2, kAge = 3, kAvail = 4, kScore = 5, kCompleted = 6,
                     kChunkBar = 7;
inline constexpr int kCount = 8;
}  // namespace ZVPieceColumn
QStringList PieceColumnHeaders();

// What one row shows, read at a refresh.
struct SPieceFigures {
  uint32_t index = 0;
  uint32_t chunks = 0;       // the piece's chunk count
  uint32_t held_chunks = 0;  // chunk objects still held (0 once released)
  uint32_t size = 0;
  uint32_t age = 0;  // refresh tick minus the piece's creation tick, ms
  int32_t availability = 0;
  int64_t score = 0;
  uint32_t received = 0;  // chunks received
  bool hash_failed = false;
};

class ZVPieceSelection;
// The figures of a piece of torrent (null: no availability) at tick now, with
// its selection weight from selection (null: 0).
SPieceFigures ReadPieceFigures(const ZVPiece& piece, ZVTorrent* torrent, const ZVPieceSelection* selection,
                               uint32_t now);
QString PieceColumnText(const SPieceFigures& figures, int column);
// White or light cyan by row; a piece whose check failed loses 32 of green
// and blue; fewer than four copies in the swarm lower blue by 128 - 32 x copies.
QColor PieceRowColour(int row, bool hash_failed, int32_t availability);
int ComparePieceFigures(const SPieceFigures& a, const SPieceFigures& b, int column);

class ZVPieceListModel final : public ZVObjectTableModel<ZVPiece, SPieceFigures> {
 public:
  explicit ZVPieceListModel(QObject* parent = nullptr);

  // How a row's figures are read (ReadPieceFigures on the list's torrent
  // unless replaced) and the tick ages are measured against.
  std::function<SPieceFigures(ZVPiece&, uint32_t now)> reader;
  void SetTick(uint32_t now) { m_now = now; }
  uint32_t Tick() const { return m_now; }
  // The chunk bar of a piece's row, or null.
  CRefCountPtrT<ZVWidgetPieceChunks> FindBar(const ZVPiece* piece) const;

 protected:
  SPieceFigures Read(ZVPiece& piece, const SPieceFigures* previous) const override;
  void Write(const SPieceFigures& figures, std::vector<QString>& texts, bool inserted) const override;
  int Compare(const SPieceFigures& a, const SPieceFigures& b, int column) const override;
  QVariant Background(const SPieceFigures& figures, int row) const override;
  QVariant BarImage(const CRefCountPtrT<ZVPiece>& piece, int column) const override;
  void RowAdded(const CRefCountPtrT<ZVPiece>& piece) override;
  void RowRemoved(const CRefCountPtrT<ZVPiece>& piece) override;

 private:
  uint32_t m_now = 0;
  std::unordered_map<const ZVPiece*, CRefCountPtrT<ZVWidgetPieceChunks>> m_bars;
};

class ZVPieceListCtrl : public QTableView {
 public:
  // active: the torrent's active pieces, false when the torrent lock is busy
  // (empty: ZVTorrent::TryActivePieces). tick: the millisecond tick (empty:
  // ZVGetTick).
  struct SHooks {
    std::function<bool(std::vector<CRefCountPtrT<ZVPiece>>& out)> active;
    std::function<uint32_t()> tick;
  };
  explicit ZVPieceListCtrl(CRefCountPtrT<ZVTorrent> torrent, SHooks hooks = {}, QWidget* parent = nullptr);

  // Brings the rows in line with the active list; false when skipped.
  bool Refresh();
  // Drops every row (and the pieces they hold).
  void Clear();
  ZVPieceListModel& Model() { return m_model; }

 private:
  void OnHeaderClicked(int column);
  uint32_t Now() const;

  CRefCountPtrT<ZVTorrent> m_torrent;
  SHooks m_hooks;
  // The torrent's peer side during a refresh (its selection gives the scores).
  CRefCountPtrT<ZVTorrentPeers> m_peers;
  ZVPieceListModel m_model;
};

// The "Pieces" page of the torrent sheet.
class ZVPPgPieces : public ZVPPgTorrentDetail {
 public:
  ZVPPgPieces(CRefCountPtrT<ZVTorrent> torrent, int refresh_ms, QWidget* parent = nullptr);
  void Refresh() override;
  // A page left for another stops following the active list, so its rows
  // would keep every piece they show alive (and counted) after the torrent
  // retired it: they go, and the next showing reads the list afresh.
  void OnKillActive() override;
  void ReleaseRows() override { m_list->Clear(); }
  ZVPieceListCtrl* List() const { return m_list; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  ZVPieceListCtrl* m_list;
};
