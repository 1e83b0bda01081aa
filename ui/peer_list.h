// The peer list of a torrent's sheet: one row per peer of the torrent's peer
// map with its address, transfer figures, progress, client identity and
// connection flags, and the per-peer commands (connect, disconnect, choke,
// unchoke, remove) with the two display styles (peer ID, amounts and rates).
//
// A refresh only tries the torrent's peer lock: while another thread holds
// it (the periodic run, a tracker reply) the refresh is skipped and the rows
// keep what they showed, so the window never waits for the engine. A row's
// figures are read from atomics and from the peer's own lock (requests),
// which nobody holds for long.
//
// The per-peer commands go to the engine through IPeerCommands; the real
// one runs each on the work executor, since removing or disconnecting a peer
// takes the peer lock, which the periodic run may hold for a while. The list
// is not refreshed after them: the next refresh shows their effect.
//
// Main thread only (the commands' work aside).
#pragma once

#include <QColor>
#include <QString>
#include <QStringList>
#include <QTableView>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "foundation/refcount.h"
#include "peer/peer.h"
#include "peer/wire.h"
#include "torrent/torrent.h"
#include "ui/bar_widgets.h"
#include "ui/list_kit.h"
#include "ui/torrent_sheet.h"

class ZVPrefs;

namespace ZVPeerColumn {
inline constexpr int kAddress = 0, kUp = 1, kDown = 2, kJunked = 3, kUpBw = 4, kDownBw = 5, kPeerBw = 6,
                     kCompleted = 7, kPieces = 8, kClientId = 9, kStatus = 10, kSocketStatus = 11, kScore = 12;
inline constexpr int kCount = 13;
}  // namespace ZVPeerColumn
QStringList PeerColumnHeaders();

// What one row shows, read from a peer at a refresh.
struct SPeerFigures {
  QString address;
  int32_t port = 0;
  int64_t sent_data = 0, sent_total = 0;
  int64_t received_data = 0, received_total = 0;
  int64_t junk_bytes = 0, junk_chunks = 0, junk_pieces = 0;
  int64_t sent_data_rate = 0, sent_total_rate = 0;
  int64_t received_data_rate = 0, received_total_rate = 0;
  int64_t announced_rate = 0;
  uint32_t have = 0;    // pieces the peer has
  uint32_t pieces = 0;  // the torrent's piece count
  std::optional<SPeerId> id;
  // The connection and its flags.
  bool connected = false;
  bool incoming = false;
  int32_t state = 0;
  bool peer_choking = true;
  bool am_interested = false;
  uint32_t outstanding = 0;  // chunks requested from the peer, not yet answered
  uint32_t depth = 0;        // the pipeline depth
  uint32_t received_requests = 0;
  QString socket_status;
};

// Reads a peer's figures (main thread). The connection is taken as a
// counted reference of its own, since another thread may detach it.
SPeerFigures ReadPeerFigures(const ZVPeer& peer);

// The "Status" text: the connection's flags in their fixed order, no
// separators; empty without a connection.
QString PeerStatusText(const SPeerFigures& figures);
QString PeerColumnText(const SPeerFigures& figures, int column, uint32_t peer_id_style);
// White, then light green, by visual row.
QColor PeerRowColour(int row);
int ComparePeerFigures(const SPeerFigures& a, const SPeerFigures& b, int column);

namespace ZVPeerCommand {
inline constexpr int kChoke = 0, kUnchoke = 1, kRemove = 2, kConnect = 3, kDisconnect = 4, kIdRaw = 5, kIdHex = 6,
                     kIdText = 7, kStyleBoth = 8, kStyleData = 9, kStyleTotal = 10;
}

struct SPeerMenuState {
  bool marked = false;  // a row is selected and has the selection mark
  int peer_id_style = 0;
  int bw_style = 0;
};
std::vector<SMenuEntry> PeerMenuEntries(const SPeerMenuState& state);

// The engine calls behind the per-peer commands.
class IPeerCommands {
 public:
  virtual ~IPeerCommands() = default;
  // A choke message when connected; in every case the peer's received
  // requests are discarded.
  virtual void Choke(const CRefCountPtrT<ZVPeer>& peer) = 0;
  // An unchoke message when connected.
  virtual void Unchoke(const CRefCountPtrT<ZVPeer>& peer) = 0;
  // The peer leaves the torrent for good.
  virtual void Remove(const CRefCountPtrT<ZVPeer>& peer) = 0;
  // An outgoing connection when the peer has none.
  virtual void Connect(const CRefCountPtrT<ZVPeer>& peer) = 0;
  // The connection is dropped; the peer stays known.
  virtual void Disconnect(const CRefCountPtrT<ZVPeer>& peer) = 0;
};

// The commands as the engine carries them out, each on the work executor.
// After the executor has stopped taking work (shutdown) they do nothing.
class ZVEnginePeerCommands final : public IPeerCommands {
 public:
  void Choke(const CRefCountPtrT<ZVPeer>& peer) override;
  void Unchoke(const CRefCountPtrT<ZVPeer>& peer) override;
  void Remove(const CRefCountPtrT<ZVPeer>& peer) override;
  void Connect(const CRefCountPtrT<ZVPeer>& peer) override;
  void Disconnect(const CRefCountPtrT<ZVPeer>& peer) override;

  // The same work, on the calling thread (not the main thread: the remove
  // and the disconnect may wait for the peer lock).
  static void ChokeNow(ZVPeer& peer);
  static void UnchokeNow(ZVPeer& peer);
  static void RemoveNow(ZVPeer& peer);
  static void ConnectNow(ZVPeer& peer);
  static void DisconnectNow(ZVPeer& peer);
};

class ZVPeerListModel final : public ZVObjectTableModel<ZVPeer, SPeerFigures> {
 public:
  explicit ZVPeerListModel(QObject* parent = nullptr);

  std::function<SPeerFigures(ZVPeer&)> reader;
  std::function<uint32_t()> peer_id_style;

  // The bar of a listed peer (null when it has none).
  ZVWidgetPeerPieces* BarOf(const ZVPeer* peer) const;

 protected:
  void BeforeRefresh() override;
  void AfterRefresh() override;
  SPeerFigures Read(ZVPeer& peer, const SPeerFigures* previous) const override;
  void Write(const SPeerFigures& figures, std::vector<QString>& texts, bool inserted) const override;
  int Compare(const SPeerFigures& a, const SPeerFigures& b, int column) const override;
  QVariant Background(const SPeerFigures& figures, int row) const override;
  QVariant BarImage(const CRefCountPtrT<ZVPeer>& peer, int column) const override;
  void RowAdded(const CRefCountPtrT<ZVPeer>& peer) override;
  void RowRemoved(const CRefCountPtrT<ZVPeer>& peer) override;

 private:
  uint32_t m_style = 0;
  uint32_t m_writtenStyle = 0;
  // One bar per row, brought up to date when its cell is painted.
  std::map<const ZVPeer*, CRefCountPtrT<ZVWidgetPeerPieces>> m_bars;
};

struct SPeerListHooks {
  // The preferences ("PeerID Style", "BW Style"). Null: no refresh.
  std::function<ZVPrefs*()> prefs;
  // The peer map without waiting: false while another thread holds the peer
  // lock. Empty: the torrent's own peer side.
  std::function<bool(std::vector<CRefCountPtrT<ZVPeer>>&)> try_peers;
  // Where the per-peer commands go. Null: the engine's (work executor).
  IPeerCommands* commands = nullptr;
};

class ZVPeerListCtrl : public QTableView {
 public:
  ZVPeerListCtrl(CRefCountPtrT<ZVTorrent> torrent, SPeerListHooks hooks, QWidget* parent = nullptr);

  // Brings the rows in line with the peer map; false (rows untouched) when
  // the peer lock was busy.
  bool Refresh();
  // Drops every row (and the peers they hold).
  void Clear();

  ZVPeerListModel& Model() { return m_model; }
  std::vector<CRefCountPtrT<ZVPeer>> Selected() const;
  SPeerMenuState MenuState() const;
  std::vector<SMenuEntry> MenuEntries() const { return PeerMenuEntries(MenuState()); }
  void OnCommand(int id);
  void OnHeaderClicked(int column);

 private:
  void ShowMenu(const QPoint& pos);
  bool TryPeers(std::vector<CRefCountPtrT<ZVPeer>>& out) const;
  ZVPrefs* Prefs() const { return m_hooks.prefs ? m_hooks.prefs() : nullptr; }

  CRefCountPtrT<ZVTorrent> m_torrent;
  SPeerListHooks m_hooks;
  ZVEnginePeerCommands m_engineCommands;
  ZVPeerListModel m_model;
};

// The "Peers" page of a torrent's sheet: the list over the whole page,
// refreshed when shown and every kPeersMs while shown.
class ZVPPgPeers final : public ZVPPgTorrentDetail {
 public:
  ZVPPgPeers(CRefCountPtrT<ZVTorrent> torrent, SPeerListHooks hooks, QWidget* parent = nullptr);
  void Refresh() override;
  // Left for another page, the list stops following the peer map: its rows
  // go rather than keep peers the torrent has dropped alive (and counted).
  void OnKillActive() override;
  void ReleaseRows() override { m_list->Clear(); }
  ZVPeerListCtrl* List() const { return m_list; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  ZVPeerListCtrl* m_list;
};
