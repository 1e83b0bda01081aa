#pragma once
// ZVTorrentPeers: the peer side of one torrent. It holds the known peer
// records (ZVPeerInfo), the peer map (every ZVPeer whose state is not 0) and
// one list per peer state, merges tracker addresses and incoming handshakes
// into them (AddPeer), runs the connection management of the torrent's
// periodic run (RunPeers: availability recount, dials as far as the limits
// go, the idle sweep) and takes everything down at Close (ClosePeers). New
// addresses from a tracker are dialled as soon as the reply is read
// (DialKnown), not at the next run. A finished torrent (download only) dials
// nobody, takes no connection and closes the ones it has. It is also the
// torrent towards its connections (IWireTorrent) and owns the torrent's piece
// selection, through which peers refill their pipelines.
//
// Created while the torrent opens (the torrent's assembly in core/ makes it,
// as part of STorrentEnv::make_network) and held by the torrent. It holds the torrent until ClosePeers; what a
// connection asks of it afterwards (IWireTorrent) is answered from values
// copied at creation, so the two never keep each other alive.
//
// Caps: records plus peers at most the torrent's "Peers" limit; at most
// kMaxPerAddress of them for one address (with "Allow Duplicate IP" on);
// tracker addresses must be numeric unicast IPv4. A peer that keeps sending
// data that fails verification is dropped and its address refused for the
// rest of the session.
//
// Threads and locks: the peer lock (recursive, this object's) guards the
// records, the map, the lists and the bans; it is taken alone: with it held
// nothing takes the torrent lock or a piece's lock. AddPeer runs on tracker
// reply threads; attach/detach on the main thread; RunPeers on the work
// executor; ClosePeers on any thread.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/refcount.h"
#include "peer/peer.h"
#include "peer/peer_info.h"
#include "peer/wire.h"
#include "torrent/selection.h"
#include "torrent/torrent.h"
#include "tracker/tracker_host.h"

// Process-wide settings the peer side follows (the preferences set them; tests
// too). Any thread.
struct SPeerPolicy {
  bool allowDuplicateIp = true;  // "Allow Duplicate IP"
  uint32_t peerIdStyle = 2;      // "PeerID Style" (for log lines)
};
void ZVSetPeerPolicy(const SPeerPolicy& policy);
SPeerPolicy ZVGetPeerPolicy();

// The outgoing connection factory (ZVSocket::CreateOutgoing unless a test puts
// its own in). Main thread.
using FPeerDialer = std::function<CRefCountPtrT<ZVSocket>(
    CRefCountPtrT<IWireTorrent> torrent, CRefCountPtrT<IWirePeer> peer, const std::string& address, uint16_t port)>;

class ZVTorrentPeers : public ITorrentPeers, public IWireTorrent {
 public:
  static constexpr uint32_t kIdleDropMs = 600001;
  static constexpr uint32_t kMaxPerAddress = 2;
  static constexpr size_t kMaxBans = 4096;

  struct SAddResult {
    CRefCountPtrT<ZVPeer> peer;  // a known peer for the address and ID, or null
    bool isNew = false;          // neither a record nor a peer was found
    bool changed = false;        // a record was created or learned a port or ID
  };
  // Slots and counts for views.
  struct SCounts {
    uint32_t records = 0;
    uint32_t peers = 0;  // in the map
    std::array<uint32_t, kPeerListCount> inState{};
    uint32_t In(EPeerState state) const { return inState[PeerListOf(state)]; }
    uint32_t connected() const { return In(EPeerState::Connected) + In(EPeerState::Interested); }
  };

  explicit ZVTorrentPeers(ZVTorrent& torrent);
  ~ZVTorrentPeers() override;

  int32_t AddRef() override { return ITorrentPeers::AddRef(); }
  int32_t Release() override { return ITorrentPeers::Release(); }

  // ---- ITorrentPeers (the torrent's Run and Close) ----------------------------
  void RunPeers(ZVTorrent& torrent, uint32_t due, uint32_t now) override;
  void ClosePeers(ZVTorrent& torrent) override;
  void UpdateSelection(ZVTorrent& torrent, bool retired, bool availability_changed) override;
  void SortActive(ZVTorrent& torrent, std::vector<CRefCountPtrT<ZVPiece>>& active) override;

  // ---- Records and peers ------------------------------------------------------
  // The add-peer operation (port 0: unknown; id null: none). Any thread.
  // Every address enters here, so this is where a closed torrent refuses it
  // (under the peer lock, so nothing slips in past ClosePeers).
  SAddResult AddPeer(const std::string& address, int32_t port, const SPeerId* id);
  // A tracker's address: checked (numeric unicast IPv4, port 1..65535), then
  // AddPeer.
  EAddPeerResult AddTrackerPeer(const STrackerPeer& peer);
  // Removes a peer for good (the peer list's "Remove"). False when it was in
  // neither a list nor the map.
  bool RemovePeer(ZVPeer* peer);
  // Drops the peer and refuses its address (and ID) for the rest of the run.
  void BanPeer(ZVPeer* peer);
  bool IsBanned(const std::string& address, const SPeerId* id) const;

  SCounts Counts() const;
  // The same without waiting: false (out untouched) while another thread
  // holds the peer lock. For views on the window's thread.
  bool TryCounts(SCounts& out) const;
  std::vector<CRefCountPtrT<ZVPeer>> Peers() const;  // the map, in its order
  // The same without waiting: false (out untouched) while another thread
  // holds the peer lock. For views on the window's thread.
  bool TryPeers(std::vector<CRefCountPtrT<ZVPeer>>& out) const;
  std::vector<CRefCountPtrT<ZVPeerInfo>> Records() const;
  std::vector<ZVPeer*> ListSnapshot(EPeerState state) const;
  // Every peer of the map is in exactly the list of its state, every list
  // entry in the map, lists 6 and 7 empty. Logs what is wrong.
  bool CheckInvariants() const;

  // ---- Selection -----------------------------------------------------------
  ZVPieceSelection& Selection() { return m_selection; }
  // The refill of one peer's pipeline through the selection.
  uint32_t RequestForPeer(ZVPeer& peer);
  // End game: once every piece not verified is in progress and none of them
  // has a block nobody asked for, asks peer (up to max) for blocks of the
  // pieces it has that are out with other peers. Returns how many went out.
  uint32_t RequestDuplicatesForPeer(ZVPeer& peer, uint32_t max);

  // ---- Dialling -------------------------------------------------------------
  void SetDialer(FPeerDialer dialer);
  CRefCountPtrT<ZVSocket> Dial(CRefCountPtrT<IWirePeer> peer, const std::string& address, uint16_t port);
  // The 1035 request for a record: an outgoing connection to its address.
  void DialRecord(const CRefCountPtrT<ZVPeerInfo>& record);
  // Dials every known record (and wakes idle peers) the limits have room
  // for: the pending slots of the torrent and the core, the torrent's free
  // connection slots and the handshake cap. Nothing once finished. Any thread;
  // the dials run on the main thread.
  void DialKnown();

  // ---- Events of the peers (each under the peer lock) ------------------------
  // The peers report; only this object moves them between its lists and the
  // map and takes and gives back their slots.
  // A peer's state changed from old_state to its current one: a pending slot
  // goes back when it leaves Connecting; listed false means this object took
  // the peer off its lists and the map itself (removal, idle drop, close).
  void OnPeerState(ZVPeer& peer, EPeerState old_state, bool listed, std::vector<CRefCountPtrT<ZVPeer>>& drops);
  // A dial is about to start: takes the pending slot (false: none is free).
  bool OnDialing(ZVPeer& peer);
  // A socket was attached to the peer / detached from it: its connection slot.
  void OnAttached(ZVPeer& peer);
  void OnDetached(ZVPeer& peer);
  std::recursive_mutex& PeerLock() const { return m_lock; }
  ZVPrefsConn* Limits() const { return m_limits; }
  CRefCountPtrT<ZVTorrent> TorrentRef() const;
  bool IsClosing() const { return m_closed.load(std::memory_order_acquire); }

  // ---- IWireTorrent -----------------------------------------------------------
  SInfoHash InfoHash() const override { return m_infoHash; }
  SPeerId PeerId() const override { return m_peerId; }
  std::string TorrentName() const override { return m_name; }
  uint32_t PieceCount() const override { return m_pieceCount; }
  uint32_t PieceSize(uint32_t index) const override;
  bool IsClosed() const override;
  std::vector<uint8_t> VerifiedField() const override;
  bool HasVerified(uint32_t index) const override;
  bool AnyVerified() const override;
  SHandshakePeer AddPeerFromHandshake(const std::string& address, const SPeerId& id) override;
  CRefCountPtrT<IWirePeer> CreatePeerForSocket(ZVSocket* socket, const SPeerId& id) override;
  void AddTraffic(int64_t sent, int64_t received) override;
  void AddJunk(int64_t bytes) override;

 private:
  struct SFound {
    CRefCountPtrT<ZVPeerInfo> record;
    CRefCountPtrT<ZVPeer> peer;
  };
  SFound FindLocked(const std::string& address, const SPeerId* id) const;
  uint32_t CountAddressLocked(const std::string& address) const;
  bool RemoveFromList(ZVPeer* peer, EPeerState state);
  void RecountLocked(ZVTorrent& torrent);
  uint32_t DialRoomLocked() const;
  void TakeDialsLocked(std::vector<CRefCountPtrT<ZVPeerInfo>>& dials, std::vector<CRefCountPtrT<ZVPeer>>& wakes);
  void PostDials(std::vector<CRefCountPtrT<ZVPeerInfo>> dials, std::vector<CRefCountPtrT<ZVPeer>> wakes);
  void DropFinishedPeers();

  // Copied at creation; answered after the torrent is gone.
  const SInfoHash m_infoHash;
  const SPeerId m_peerId;
  const std::string m_name;
  const uint32_t m_pieceCount;
  const uint32_t m_pieceLength;
  const int64_t m_totalSize;
  ZVPrefsConn* const m_limits;  // the torrent's; lives as long as the torrent
  CRefCountPtrT<ZVStatsShort> m_stats;

  mutable std::mutex m_torrentLock;  // guards m_torrent only
  CRefCountPtrT<ZVTorrent> m_torrent;
  std::atomic<bool> m_closed{false};

  mutable std::recursive_mutex m_lock;  // the peer lock
  std::vector<CRefCountPtrT<ZVPeerInfo>> m_records;
  std::set<CRefCountPtrT<ZVPeer>> m_map;
  std::array<std::vector<ZVPeer*>, kPeerListCount> m_lists;
  std::set<std::string> m_bannedAddresses;
  std::set<SPeerId> m_bannedIds;

  ZVPieceSelection m_selection;
  uint32_t m_selectionVerified = 0xFFFFFFFFu;  // periodic run only
  uint32_t m_selectionAvailability = 0;

  mutable std::mutex m_dialerLock;
  FPeerDialer m_dialer;
};
