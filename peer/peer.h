#pragma once
// ZVPeer: a peer of one torrent with which a connection has completed its
// handshake at least once. It outlives its connections, so it can be dialled
// again, and carries what the protocol needs about the peer: its pieces, the
// choke and interest flags, the requests in flight, received requests and
// statistics. It is
//   - the IWirePeer of its connection (ZVSocket calls its handlers),
//   - the IChunkPeer of the chunks requested from it (pieces call it),
//   - a timed callback: its tick runs every 1125 ms on the timed-callback
//     thread (interest, pipeline refill, seed detection, keep-alives, HAVEs).
//
// States: EPeerState. Every change goes through one transition routine under
// the torrent's peer lock, which never re-enters itself (asserted): it stores
// the final state and reports the change to the torrent's peer side
// (ZVTorrentPeers::OnPeerState), which alone moves the peer between its lists
// and gives back a pending slot. The peer reports its dials and its socket's
// attach and detach the same way, and the peer side takes and gives back the
// slots; work that calls out (creating a socket, closing one, handing chunks
// back to their pieces) is collected and run after the lock is released. A
// connection slot is held exactly while a socket is attached, a pending slot
// only while in state Connecting after Connect.
//
// Locks, outermost first: the torrent's peer lock (ZVTorrentPeers), then this
// peer's own lock (outstanding chunks, serving pieces, the socket pointer,
// received requests). Pieces call QueueRequest/Withdraw/KeepAlive/AddJunk with
// their piece lock held, so those never call into a piece or take the
// torrent's peer lock; what they cannot do at once (dropping a connection,
// refilling the pipeline) is posted to the main thread or left to the tick.
// The peer's own lock is never held while calling a piece or the torrent.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/refcount.h"
#include "foundation/timed_cb.h"
#include "peer/requests.h"
#include "peer/wire.h"
#include "torrent/bitfield.h"
#include "torrent/chunk.h"
#include "torrent/chunk_peer.h"
#include "torrent/piece.h"
#include "torrent/stats.h"

class ZVSocket;
class ZVTorrent;
class ZVTorrentPeers;
class ZVPeer;

// Peer states; the peer list shows the number.
enum class EPeerState : int32_t {
  Inactive = 0,    // not in the peer map, no longer ticking after Disconnect
  NoPort = 1,      // no connection and no known port
  Idle = 2,        // no connection, a known port: may be dialled
  Connecting = 3,  // connecting (holds a pending-connection slot when we dialled)
  Connected = 4,   // connected, the remote is not interested
  Interested = 5,  // connected, the remote is interested
};
// The torrent's peer lists, one per state above Inactive (lists 6 and 7
// exist and stay empty).
inline constexpr size_t kPeerListCount = 8;
inline constexpr size_t PeerListOf(EPeerState state) { return static_cast<size_t>(state); }

// One outstanding request as the connection sees it: the chunk, and the buffer
// its block is read into while it arrives. A request withdrawn from the peer
// but possibly still on its way (a "sink") has no chunk: its block is read and
// counted as junk instead of dropping the connection.
class ZVWireChunk : public CRefCountT<>, public IWireChunk {
 public:
  ZVWireChunk(CRefCountPtrT<ZVChunk> chunk, const IWirePeer* peer, const SBlock& block);
  int32_t AddRef() override { return CRefCountT<>::AddRef(); }
  int32_t Release() override { return CRefCountT<>::Release(); }

  SBlock Block() const override { return m_block; }
  uint32_t Length() const { return m_block.length; }
  std::span<uint8_t> Data() override { return {m_buffer.get(), m_buffer ? m_block.length : 0}; }
  bool IsAssignedTo(const IWirePeer* peer) const override;
  void Touch(uint32_t now) override;

  ZVChunk* Chunk() const { return m_chunk.get(); }
  bool IsSink() const { return !m_chunk; }
  void SetAssigned(bool on) { m_assigned.store(on, std::memory_order_release); }
  // The buffer exists only while the block arrives (main thread). It is not
  // cleared first: the block is taken only once all of it has been read in.
  void AllocateBuffer() { m_buffer = std::make_unique_for_overwrite<uint8_t[]>(m_block.length); }
  void FreeBuffer() { m_buffer.reset(); }

 private:
  const CRefCountPtrT<ZVChunk> m_chunk;
  const IWirePeer* const m_peer;
  const SBlock m_block;
  std::atomic<bool> m_assigned{true};
  std::unique_ptr<uint8_t[]> m_buffer;
};

class ZVPeer : public CRefCountWT<ZVPeer, CChunkPeerT<CTimedCB>>, public IWirePeer {
 public:
  using Base = CRefCountWT<ZVPeer, CChunkPeerT<CTimedCB>>;
  static constexpr uint32_t kTickInterval = 1125;
  // A peer whose data failed verification in this many pieces, more often than
  // it helped to verify one, is disconnected and not dialled again.
  static constexpr uint32_t kBadPieceLimit = 3;
  // Withdrawn requests whose late block is still taken (as junk).
  static constexpr size_t kWithdrawnKept = 64;
  static constexpr uint32_t kWithdrawnKeepMs = 60000;

  // A new peer for a connection (its handshake complete, or an outgoing one in
  // progress): state 0, then attached to socket. Main thread. Null when the
  // attach is refused.
  static CRefCountPtrT<ZVPeer> Create(CRefCountPtrT<ZVTorrentPeers> owner, ZVSocket* socket);
  // A peer without a connection (tests, and peers known by their address).
  explicit ZVPeer(CRefCountPtrT<ZVTorrentPeers> owner);
  ~ZVPeer() override;
  void FinalConstruct() override;

  int32_t AddRef() override { return Base::AddRef(); }
  int32_t Release() override { return Base::Release(); }

  // ---- Connections and states (main thread unless stated) -------------------
  bool AttachSocket(ZVSocket* socket) override;
  void DetachSocket(ZVSocket* socket, bool handshake_done) override;
  void ConnectFailed() override;
  std::string PeerAddress() const override { return Address(); }
  int PeerPort() const override { return Port(); }
  // Dials the peer when it has no connection, a known port and a pending slot
  // is free (state 3); otherwise nothing (a full slot leaves it in state 2).
  // Any thread: the socket is created on the main thread. True when dialling.
  bool Connect();
  // Drops the connection (the peer stays known). Any thread, but not with a
  // piece's or the torrent's lock held.
  void DropConnection();
  // Ends the peer's activity for good: port 0, no more ticks after the next,
  // connection dropped, every request handed back, received requests cleared.
  void Disconnect();
  // A direct state change (Idle or NoPort from a connection drops it first;
  // Connecting is Connect). Used by the torrent's collections and tests.
  void SetState(EPeerState state, bool notify);

  EPeerState State() const { return m_state.load(std::memory_order_acquire); }
  uint32_t StateTick() const { return m_stateTick.load(std::memory_order_relaxed); }
  std::string Address() const;
  int32_t Port() const { return m_port.load(std::memory_order_relaxed); }
  // The remote's listening port as learned elsewhere (a tracker, the peer
  // list); 0 makes the peer undiallable.
  void SetPort(int32_t port) { m_port.store(port, std::memory_order_relaxed); }
  // The address of a peer without a connection (its connection sets it
  // otherwise).
  void SetAddress(const std::string& address);
  std::optional<SPeerId> Id() const;
  CRefCountPtrT<ZVSocket> Socket() const;
  bool HoldsPendingSlot() const { return m_pendingSlot; }
  bool HoldsConnectionSlot() const { return m_connSlot; }
  const CRefCountPtrT<ZVTorrentPeers>& Owner() const { return m_owner; }

  // ---- Events of the connection (main thread) --------------------------------
  void OnChoke(bool choked) override;
  void OnInterest(bool interested) override;
  void OnKeepAlive() override;
  void OnBlockCompleted() override;
  void CountMessage(uint8_t id) override;
  void OnHave(SPieceIndex piece) override;
  void OnBitfield(std::span<const uint8_t> bits) override;
  void OnRequest(const SBlock& block) override;
  void OnCancel(const SBlock& block) override;
  CRefCountPtrT<IWireChunk> FindRequest(const SBlock& block) override;
  bool OnBlock(const CRefCountPtrT<IWireChunk>& chunk) override;
  void AddTraffic(int64_t sent, int64_t received) override;
  void AddJunk(int64_t bytes) override;

  // ---- IChunkPeer (pieces, with their lock held) -----------------------------
  bool QueueRequest(ZVChunk* chunk) override;
  bool Withdraw(ZVChunk* chunk, bool wait) override;
  // A piece this peer supplied data for has been verified: counts it as a good
  // piece, and its HAVE goes out with the next tick's batch after 30 s at most.
  void SendPendingHaves(uint32_t now, uint32_t interval) override;
  // A request has been silent for a while: the next tick runs the keep-alive
  // check (refill or keep-alive).
  void KeepAlive() override;
  uint32_t PeerState() const override { return static_cast<uint32_t>(State()); }
  bool IsReceiving(const ZVChunk* chunk) const override;
  void AddJunk(uint64_t bytes, uint32_t chunks, uint32_t pieces) override;
  // End game: another peer has the block now; CANCEL and forget this request.
  void CancelDuplicate(ZVChunk* chunk) override;

  // ---- Requests and interest (any thread without a piece or torrent lock) -----
  // Adapts the depth to the rate and requests more when fewer than 3/4 of the
  // depth are outstanding: first from the pieces it serves, then new ones from
  // the torrent's selection. Returns outstanding + newly requested.
  uint32_t FillPipeline();
  // Requests free chunks of piece; the piece joins serving when any went out.
  uint32_t RequestPieceFrom(ZVPiece* piece);
  void SetInterested(bool interested);
  // Hands every outstanding chunk back to its piece (no CANCEL is sent) and
  // empties serving.
  void CancelAllRequests();
  // The remote's keep-alive rule (and that of silent requests): with requests
  // out for 20 s, or after 120 s, refill or send a keep-alive.
  void CheckKeepAlive(uint32_t now);
  // HAVE batch for the completed pieces the peer has not been told of.
  void SendHavesDue(uint32_t now, uint32_t interval);
  // The tick (timed-callback thread).
  bool OnTimer(uint32_t now) override;

  // ---- Views (any thread) ----------------------------------------------------
  bool AmInterested() const { return m_amInterested.load(std::memory_order_relaxed); }
  bool PeerChoking() const { return m_peerChoking.load(std::memory_order_relaxed); }
  bool IsSeed() const { return m_seed.load(std::memory_order_relaxed); }
  uint32_t PipelineDepth() const { return m_depth.load(std::memory_order_relaxed); }
  size_t OutstandingCount() const;
  size_t ServingCount() const;
  std::vector<SBlock> ReceivedRequests() const;
  size_t ReceivedRequestCount() const;
  // Discards every request the remote has sent and not been answered (the
  // peer list's "Choke"), under the peer's lock like every other change to
  // them.
  void ClearReceivedRequests();
  uint32_t HaveSequence() const { return m_haveSeq.load(std::memory_order_relaxed); }
  uint32_t LastSendTick() const { return m_lastSend.load(std::memory_order_relaxed); }
  uint32_t BadPieces() const { return m_badPieces.load(std::memory_order_relaxed); }
  uint32_t GoodPieces() const { return m_goodPieces.load(std::memory_order_relaxed); }
  const CBitField& Pieces() const { return m_pieces; }
  CBitField& PiecesForUpdate() { return m_pieces; }
  ZVStatsShort& Stats() const { return *m_stats; }
  ZVTorrent& Torrent() const { return *m_torrent; }

  // Live peers in the process.
  static int32_t LiveCount() { return s_live.load(std::memory_order_relaxed); }

 private:
  friend class ZVTorrentPeers;

  // Work collected under the torrent's peer lock, run after it is released.
  struct SDeferred {
    std::vector<CRefCountPtrT<ZVChunk>> resets;   // chunks this peer hands back
    std::vector<CRefCountPtrT<ZVSocket>> closes;  // connections to drop
    std::vector<CRefCountPtrT<ZVPeer>> dials;
    std::vector<CRefCountPtrT<ZVPeer>> drops;  // references released last
    void Run(ZVPeer* from);
  };

  // Under the torrent's peer lock.
  void Transition(EPeerState target, bool notify, SDeferred& d);
  bool ConnectLocked(SDeferred& d);
  void DetachLocked(SDeferred& d, bool close_socket);
  void ResetForConnectionLocked(SDeferred& d);
  // Moves outstanding chunks into d (or a local list) and empties serving.
  void TakeRequests(std::vector<CRefCountPtrT<ZVChunk>>& out);
  void Dial();
  // The pipeline depth for this refill: the rate formula, or the slow-start
  // depth while that is deeper and the connection is young.
  uint32_t NextDepth(uint32_t now) const;
  // Refill batches: Begin before queuing requests, End sends what was queued
  // once the outermost batch ends.
  void BeginRequestBatch();
  void EndRequestBatch();
  void NoteSent() { m_lastSend.store(CurrentTick(), std::memory_order_relaxed); }
  void RememberWithdrawn(const ZVWireChunk& w, uint32_t now);
  bool PeerHasWanted() const;
  static uint32_t CurrentTick();

  const CRefCountPtrT<ZVTorrentPeers> m_owner;
  const CRefCountPtrT<ZVTorrent> m_torrent;
  CRefCountPtrT<ZVStatsShort> m_stats;

  std::atomic<bool> m_amInterested{true};
  std::atomic<bool> m_peerChoking{true};
  std::atomic<bool> m_seed{false};

  // This peer's own lock and what it guards.
  mutable std::recursive_mutex m_lock;
  COutstandingRequests<ZVChunk, ZVWireChunk> m_outstanding;
  // Requests queued during a refill, sent together when the outermost refill
  // ends (refills may overlap: the tick's and the connection's).
  std::vector<CRefCountPtrT<IWireChunk>> m_requestBatch;
  uint32_t m_batching = 0;
  std::vector<CRefCountPtrT<ZVPiece>> m_serving;
  CReceivedRequests m_received;
  struct SWithdrawn {
    SBlock block;
    uint32_t tick;
  };
  std::vector<SWithdrawn> m_withdrawn;
  CRefCountPtrT<ZVSocket> m_socket;                  // written under both locks
  std::string m_address;                             // written under both locks
  std::optional<SPeerId> m_id;                       // written under both locks
  std::atomic<const ZVChunk*> m_receiving{nullptr};  // the block arriving now

  CBitField m_pieces;

  // Under the torrent's peer lock.
  std::atomic<EPeerState> m_state{EPeerState::Inactive};
  bool m_inTransition = false;  // the transition routine's own re-entry guard
  // The slots this peer holds; only ZVTorrentPeers changes them.
  bool m_pendingSlot = false;
  bool m_connSlot = false;

  std::atomic<uint32_t> m_stateTick;
  std::atomic<uint32_t> m_depth{0};
  // Slow start of this connection's pipeline: blocks received since the
  // remote unchoked us, and when it did.
  std::atomic<uint32_t> m_slowStartBlocks{0};
  std::atomic<uint32_t> m_unchokeTick{0};
  std::atomic<uint64_t> m_unchokeBytes{0};  // block bytes stored since then
  std::atomic<uint32_t> m_keepAliveTick;
  std::atomic<uint32_t> m_lastSend;
  std::atomic<uint32_t> m_haveTick;
  std::atomic<uint32_t> m_haveSeq{0};
  std::atomic<uint32_t> m_haveInterval{kHaveTickInterval};
  std::atomic<bool> m_keepAliveWanted{false};
  std::atomic<int32_t> m_port{0};
  std::atomic<uint32_t> m_badPieces{0};
  std::atomic<uint32_t> m_goodPieces{0};
  std::atomic<bool> m_banPosted{false};

  static std::atomic<int32_t> s_live;
};
