#include "peer/peer.h"

#include <algorithm>
#include <cassert>
#include <cinttypes>

#include "foundation/log.h"
#include "foundation/thread_check.h"
#include "peer/socket.h"
#include "peer/torrent_peers.h"
#include "platform/dispatcher.h"
#include "platform/random.h"
#include "platform/tick.h"
#include "torrent/torrent.h"

std::atomic<int32_t> ZVPeer::s_live{0};

// ---------------------------------------------------------------------------
// ZVWireChunk

ZVWireChunk::ZVWireChunk(CRefCountPtrT<ZVChunk> chunk, const IWirePeer* peer, const SBlock& block)
    : m_chunk(std::move(chunk)), m_peer(peer), m_block(block) {}

bool ZVWireChunk::IsAssignedTo(const IWirePeer* peer) const {
  return peer == m_peer && m_assigned.load(std::memory_order_acquire);
}

void ZVWireChunk::Touch(uint32_t now) {
  if (m_chunk) m_chunk->NoteProgress(now);
}

// ---------------------------------------------------------------------------
// Construction

uint32_t ZVPeer::CurrentTick() { return ZVGetTick(); }

ZVPeer::ZVPeer(CRefCountPtrT<ZVTorrentPeers> owner)
    : Base(0, owner->TorrentRef() ? owner->TorrentRef()->GetQueue() : CRefCountPtrT<CTimedCBQueue>()),
      m_owner(std::move(owner)),
      m_torrent(m_owner->TorrentRef()) {
  const uint32_t now = ZVGetTick();
  m_stateTick.store(now);
  m_keepAliveTick.store(now);
  m_lastSend.store(now);
  m_haveTick.store(now);
  if (m_torrent) {
    m_stats = MakeRef<ZVStatsShort>(CRefCountPtrT<ZVStatsShort>(&m_torrent->stats()), now);
    m_pieces.Resize(m_torrent->piece_count());
    m_haveSeq.store(m_torrent->NewestSequence());
  } else {
    m_stats = MakeRef<ZVStatsShort>(CRefCountPtrT<ZVStatsShort>(), now);
  }
  s_live.fetch_add(1, std::memory_order_relaxed);
}

ZVPeer::~ZVPeer() { s_live.fetch_sub(1, std::memory_order_relaxed); }

void ZVPeer::FinalConstruct() {
  Base::FinalConstruct();
  // The first tick comes 100 to 1123 ms from now, so peers made together do
  // not all tick at once.
  if (m_torrent) Schedule(kTickInterval, 100 + static_cast<uint32_t>(ZVRand() % 1024));
}

CRefCountPtrT<ZVPeer> ZVPeer::Create(CRefCountPtrT<ZVTorrentPeers> owner, ZVSocket* socket) {
  if (!owner || !owner->TorrentRef()) return {};
  CRefCountPtrT<ZVPeer> peer = MakeRef<ZVPeer>(std::move(owner));
  if (socket && !peer->AttachSocket(socket)) {
    peer->Disconnect();
    return {};
  }
  return peer;
}

std::string ZVPeer::Address() const {
  std::lock_guard guard(m_lock);
  return m_address;
}

void ZVPeer::SetAddress(const std::string& address) {
  std::lock_guard lock(m_owner->PeerLock());
  std::lock_guard guard(m_lock);
  if (!m_socket) m_address = address;
}

std::optional<SPeerId> ZVPeer::Id() const {
  std::lock_guard guard(m_lock);
  return m_id;
}

CRefCountPtrT<ZVSocket> ZVPeer::Socket() const {
  std::lock_guard guard(m_lock);
  return m_socket;
}

size_t ZVPeer::OutstandingCount() const {
  std::lock_guard guard(m_lock);
  return m_outstanding.Size();
}

size_t ZVPeer::ServingCount() const {
  std::lock_guard guard(m_lock);
  return m_serving.size();
}

std::vector<SBlock> ZVPeer::ReceivedRequests() const {
  std::lock_guard guard(m_lock);
  return m_received.List();
}

size_t ZVPeer::ReceivedRequestCount() const {
  std::lock_guard guard(m_lock);
  return m_received.Size();
}

void ZVPeer::ClearReceivedRequests() {
  std::lock_guard guard(m_lock);
  m_received.Clear();
}

// ---------------------------------------------------------------------------
// Deferred work

void ZVPeer::SDeferred::Run(ZVPeer* from) {
  // Chunks go back to their pieces only if they are still out with this peer.
  for (auto& chunk : resets) {
    if (ZVPiece* piece = chunk->Piece()) piece->ResetChunk(chunk.get(), from);
  }
  resets.clear();
  for (auto& socket : closes) socket->Disconnect();
  closes.clear();
  for (auto& peer : dials) peer->Dial();
  dials.clear();
  drops.clear();
}

// ---------------------------------------------------------------------------
// The transition routine

void ZVPeer::Transition(EPeerState target, bool notify, SDeferred& d) {
  // One change at a time, never from inside another: re-entering here is the
  // fault that counted a slot twice and listed a peer twice.
  assert(!m_inTransition && "peer state transition re-entered");
  const EPeerState old = State();
  if (old == target) return;
  m_inTransition = true;
  m_stateTick.store(ZVGetTick(), std::memory_order_relaxed);
  m_state.store(target, std::memory_order_release);
  // notify false: the peer side has taken the peer off its lists already.
  m_owner->OnPeerState(*this, old, notify, d.drops);
  m_inTransition = false;
}

bool ZVPeer::ConnectLocked(SDeferred& d) {
  if (GetInterval() == 0) {
    Transition(EPeerState::Inactive, true, d);
    return false;
  }
  if (State() == EPeerState::Connecting || State() == EPeerState::Inactive) return false;
  if (Socket()) return false;
  // Without a port there is nothing to dial.
  if (Port() <= 0 || Port() > 65535) return false;
  if (m_owner->IsClosing()) return false;
  if (!m_owner->OnDialing(*this)) {
    Transition(EPeerState::Idle, true, d);  // no pending slot free: try again later
    return false;
  }
  Transition(EPeerState::Connecting, true, d);
  d.dials.push_back(CRefCountPtrT<ZVPeer>(this));
  return true;
}

void ZVPeer::ResetForConnectionLocked(SDeferred& d) {
  m_amInterested.store(false, std::memory_order_relaxed);
  m_haveTick.store(ZVGetTick(), std::memory_order_relaxed);
  if (m_torrent) m_haveSeq.store(m_torrent->NewestSequence(), std::memory_order_relaxed);
  m_peerChoking.store(true, std::memory_order_relaxed);
  TakeRequests(d.resets);
}

void ZVPeer::DetachLocked(SDeferred& d, bool close_socket) {
  CRefCountPtrT<ZVSocket> old;
  {
    std::lock_guard guard(m_lock);
    old = std::move(m_socket);
  }
  m_receiving.store(nullptr, std::memory_order_release);
  ResetForConnectionLocked(d);
  m_owner->OnDetached(*this);
  if (old && close_socket) d.closes.push_back(std::move(old));
  const EPeerState final_state = GetInterval() == 0 ? EPeerState::Inactive
                                 : Port() != 0      ? EPeerState::Idle
                                                    : EPeerState::NoPort;
  Transition(final_state, true, d);
}

void ZVPeer::TakeRequests(std::vector<CRefCountPtrT<ZVChunk>>& out) {
  const uint32_t now = ZVGetTick();
  std::lock_guard guard(m_lock);
  for (auto& [chunk, wire] : m_outstanding.TakeAll()) {
    wire->SetAssigned(false);
    RememberWithdrawn(*wire, now);
    out.emplace_back(chunk);
  }
  m_serving.clear();
}

void ZVPeer::RememberWithdrawn(const ZVWireChunk& w, uint32_t now) {
  if (m_withdrawn.size() >= kWithdrawnKept) m_withdrawn.erase(m_withdrawn.begin());
  m_withdrawn.push_back({w.Block(), now});
}

void ZVPeer::SetState(EPeerState state, bool notify) {
  SDeferred d;
  {
    std::lock_guard lock(m_owner->PeerLock());
    if (state == EPeerState::Connecting) {
      (void)ConnectLocked(d);
    } else if (state == EPeerState::Idle || state == EPeerState::NoPort) {
      if (Socket()) {
        DetachLocked(d, true);
      } else {
        Transition(Port() != 0 ? EPeerState::Idle : EPeerState::NoPort, notify, d);
      }
    } else {
      Transition(state, notify, d);
    }
  }
  d.Run(this);
}

// ---------------------------------------------------------------------------
// Connections

bool ZVPeer::Connect() {
  SDeferred d;
  bool dialling;
  {
    std::lock_guard lock(m_owner->PeerLock());
    dialling = ConnectLocked(d);
  }
  d.Run(this);
  return dialling;
}

void ZVPeer::Dial() {
  if (!IsMainThread()) {
    CRefCountPtrT<ZVPeer> self(this);
    PostToMain([self] { self->Dial(); });
    return;
  }
  std::string address;
  int32_t port;
  {
    std::lock_guard lock(m_owner->PeerLock());
    if (State() != EPeerState::Connecting || Socket()) return;
    address = Address();
    port = Port();
  }
  // The factory attaches the new socket to us (state 3 until its handshake),
  // or tells us that the connect failed; neither holds a lock of ours.
  CRefCountPtrT<ZVSocket> socket =
      m_owner->Dial(CRefCountPtrT<IWirePeer>(this), address, static_cast<uint16_t>(port));
  if (socket) return;
  SDeferred d;
  {
    std::lock_guard lock(m_owner->PeerLock());
    if (State() == EPeerState::Connecting && !Socket())
      Transition(Port() != 0 ? EPeerState::Idle : EPeerState::NoPort, true, d);
  }
  d.Run(this);
}

bool ZVPeer::AttachSocket(ZVSocket* socket) {
  SDeferred d;
  bool ok = true;
  {
    std::lock_guard lock(m_owner->PeerLock());
    CRefCountPtrT<ZVSocket> current = Socket();
    if (socket == current.get()) {
      if (socket) {
        const bool ready = socket->IsWireReady();
        if (ready) {
          // The ID becomes ours only with a completed handshake.
          std::lock_guard guard(m_lock);
          m_id = socket->RemotePeerId();
        }
        const EPeerState state = State();
        const EPeerState target = !ready                           ? EPeerState::Connecting
                                  : state >= EPeerState::Connected ? state
                                                                   : EPeerState::Connected;
        Transition(target, true, d);
      } else if (GetInterval() == 0) {
        Transition(EPeerState::Inactive, true, d);
      }
    } else if (socket && current) {
      ok = false;  // connected through another socket already; nothing changes
    } else if (!socket) {
      DetachLocked(d, true);
    } else if (GetInterval() == 0 || m_owner->IsClosing()) {
      ok = false;  // a disconnected peer takes no connection
    } else {
      ResetForConnectionLocked(d);
      const bool ready = socket->IsWireReady();
      {
        std::lock_guard guard(m_lock);
        m_socket = socket;
        m_address = socket->Address();
        if (ready) m_id = socket->RemotePeerId();
        m_withdrawn.clear();
      }
      // An accepted connection's remote port is not its listening port.
      if (!socket->IsIncoming() && socket->Port() != 0) m_port.store(socket->Port(), std::memory_order_relaxed);
      const uint32_t now = ZVGetTick();
      m_keepAliveTick.store(now, std::memory_order_relaxed);
      m_lastSend.store(now, std::memory_order_relaxed);
      m_owner->OnAttached(*this);
      Transition(ready ? EPeerState::Connected : EPeerState::Connecting, true, d);
    }
  }
  d.Run(this);
  return ok;
}

void ZVPeer::DetachSocket(ZVSocket* socket, bool handshake_done) {
  SDeferred d;
  {
    std::lock_guard lock(m_owner->PeerLock());
    if (!socket || Socket().get() != socket) return;
    // A connection that never completed its handshake: not at that port again.
    // (The peer's own state says whether it did: a connection that had read
    // a message completely reports itself as not handshaken.)
    if (!handshake_done && State() < EPeerState::Connected) m_port.store(0, std::memory_order_relaxed);
    DetachLocked(d, false);
  }
  d.Run(this);
}

void ZVPeer::ConnectFailed() { m_port.store(0, std::memory_order_relaxed); }

void ZVPeer::DropConnection() {
  SDeferred d;
  {
    std::lock_guard lock(m_owner->PeerLock());
    if (!Socket()) return;
    DetachLocked(d, true);
  }
  d.Run(this);
}

void ZVPeer::Disconnect() {
  SDeferred d;
  {
    std::lock_guard lock(m_owner->PeerLock());
    m_port.store(0, std::memory_order_relaxed);
    // The tick fires once more and leaves the queue.
    SetInterval(0);
    if (Socket()) {
      DetachLocked(d, true);
    } else {
      Transition(EPeerState::Inactive, true, d);
    }
    TakeRequests(d.resets);
    std::lock_guard guard(m_lock);
    m_received.Clear();
  }
  d.Run(this);
}

// ---------------------------------------------------------------------------
// Events of the connection

void ZVPeer::OnChoke(bool choked) {
  ZV_ASSERT_MAIN_THREAD();
  if (m_peerChoking.load(std::memory_order_relaxed) == choked) return;
  m_peerChoking.store(choked, std::memory_order_relaxed);
  if (choked) {
    // A choking peer has thrown our requests away.
    CancelAllRequests();
  } else {
    // Each unchoke starts the pipeline afresh from the floor.
    m_slowStartBlocks.store(0, std::memory_order_relaxed);
    m_unchokeBytes.store(0, std::memory_order_relaxed);
    m_unchokeTick.store(ZVGetTick(), std::memory_order_relaxed);
  }
  if (!choked && AmInterested()) {
    (void)FillPipeline();
  }
}

void ZVPeer::OnInterest(bool interested) {
  ZV_ASSERT_MAIN_THREAD();
  // The remote's interest in us says nothing about what it sends us: only the
  // state changes, never our choke flag or our requests.
  SDeferred d;
  {
    std::lock_guard lock(m_owner->PeerLock());
    const EPeerState state = State();
    if (state >= EPeerState::Connected && (state > EPeerState::Connected) != interested)
      Transition(interested ? EPeerState::Interested : EPeerState::Connected, true, d);
  }
  d.Run(this);
}

void ZVPeer::OnKeepAlive() { CheckKeepAlive(ZVGetTick()); }

void ZVPeer::OnBlockCompleted() {
  ZV_ASSERT_MAIN_THREAD();
  if (!PeerChoking()) (void)FillPipeline();
}

void ZVPeer::CountMessage(uint8_t id) { m_stats->CountReceivedMessage(id); }

void ZVPeer::OnHave(SPieceIndex piece) {
  ZV_ASSERT_MAIN_THREAD();
  const uint32_t index = piece.value;
  if (!m_torrent) return;
  {
    std::lock_guard lock(m_owner->PeerLock());
    (void)AvailabilityOnHave(m_pieces, m_torrent->availability(), index);
  }
  m_stats->AddAnnounced(m_torrent->PieceSize(index));
  if (!AmInterested() && !m_torrent->IsFinished() && !m_torrent->verified_bits().Test(index)) SetInterested(true);
}

bool ZVPeer::PeerHasWanted() const {
  if (!m_torrent) return false;
  const CBitField& verified = m_torrent->verified_bits();
  for (uint32_t w = 0; w < m_pieces.WordCount(); ++w) {
    if ((m_pieces.Word(w) & ~verified.Word(w)) != 0) return true;
  }
  return false;
}

void ZVPeer::OnBitfield(std::span<const uint8_t> bits) {
  ZV_ASSERT_MAIN_THREAD();
  if (!m_torrent) return;
  {
    std::lock_guard lock(m_owner->PeerLock());
    if (!AvailabilityOnBitField(m_pieces, m_torrent->availability(), bits)) return;
  }
  if (m_torrent->IsFinished() && m_pieces.AllSet()) {
    // Two seeds have nothing for each other: do not dial this one again.
    m_port.store(0, std::memory_order_relaxed);
    return;
  }
  if (AmInterested()) {
    if (!PeerChoking()) (void)FillPipeline();
    return;
  }
  if (PeerHasWanted()) SetInterested(true);
}

void ZVPeer::OnRequest(const SBlock& block) {
  if (block.length > kMaxReceivedRequestLength) {
    ZVLog(kLogSocket, "ZVPeer::OnRequest - %s:%i asked for %u bytes at once, dropping connection.",
          Address().c_str(), Port(), block.length);
    DropConnection();
    return;
  }
  std::lock_guard guard(m_lock);
  (void)m_received.Add(block);
}

void ZVPeer::OnCancel(const SBlock& block) {
  std::lock_guard guard(m_lock);
  (void)m_received.Cancel(block);
}

CRefCountPtrT<IWireChunk> ZVPeer::FindRequest(const SBlock& block) {
  const uint32_t now = ZVGetTick();
  std::lock_guard guard(m_lock);
  if (ZVWireChunk* wire = m_outstanding.FindBlock(SBlockKey::Of(block)); wire && wire->Block() == block) {
    ZVChunk* chunk = wire->Chunk();
    chunk->NoteProgress(now);
    wire->AllocateBuffer();
    m_receiving.store(chunk, std::memory_order_release);
    return CRefCountPtrT<IWireChunk>(wire);
  }
  // A request we withdrew without a CANCEL may still be answered; its block
  // is read and thrown away rather than taken for a protocol error.
  for (auto it = m_withdrawn.begin(); it != m_withdrawn.end(); ++it) {
    if (it->block == block && now - it->tick <= kWithdrawnKeepMs) {
      m_withdrawn.erase(it);
      auto sink = MakeRef<ZVWireChunk>(CRefCountPtrT<ZVChunk>(), this, block);
      sink->AllocateBuffer();
      return CRefCountPtrT<IWireChunk>(sink.get());
    }
  }
  return {};
}

bool ZVPeer::OnBlock(const CRefCountPtrT<IWireChunk>& block) {
  ZV_ASSERT_MAIN_THREAD();
  auto* wire = static_cast<ZVWireChunk*>(block.get());
  m_receiving.store(nullptr, std::memory_order_release);
  if (!wire) return false;
  if (wire->IsSink()) {
    m_stats->AddJunk(wire->Length(), true);
    wire->FreeBuffer();
    return false;
  }
  CRefCountPtrT<ZVChunk> chunk(wire->Chunk());
  bool was_outstanding;
  {
    std::lock_guard guard(m_lock);
    was_outstanding = m_outstanding.Find(chunk.get()) == wire;
    if (was_outstanding) (void)m_outstanding.Remove(chunk.get());
  }
  wire->SetAssigned(false);
  bool stored = false;
  if (ZVPiece* piece = chunk->Piece()) {
    // The piece decides whether it takes the block (only while the chunk is
    // out with this peer); a block it does not take is this peer's junk.
    switch (piece->ChunkArrived(chunk.get(), this, wire->Data())) {
      case EBlockOutcome::Stored: stored = true; break;
      case EBlockOutcome::Junk:
      case EBlockOutcome::WriteFailed: m_stats->AddJunk(wire->Length(), true); break;
    }
  }
  wire->FreeBuffer();
  if (stored) {
    m_stats->AddReceivedData(wire->Length());
    m_slowStartBlocks.fetch_add(1, std::memory_order_relaxed);
    m_unchokeBytes.fetch_add(wire->Length(), std::memory_order_relaxed);
  }
  return stored && was_outstanding;
}

void ZVPeer::AddTraffic(int64_t sent, int64_t received) { m_stats->AddTraffic(sent, received); }

void ZVPeer::AddJunk(int64_t bytes) { m_stats->AddJunk(bytes, false); }

// ---------------------------------------------------------------------------
// IChunkPeer

bool ZVPeer::QueueRequest(ZVChunk* chunk) {
  if (!chunk || !chunk->Piece()) return false;
  std::lock_guard guard(m_lock);
  // A refill on the tick's thread can get here after a CHOKE was read on the
  // main thread and handed every request back: a choking remote throws
  // requests away unanswered, so one queued now would sit in the pipeline,
  // counted as out, until the piece's time-outs. Checked under the lock the
  // choke's hand-back takes, so each request is either refused here or
  // handed back there.
  if (!m_socket || PeerChoking() || m_outstanding.Size() >= PipelineDepth()) return false;
  ZVPiece* piece = chunk->Piece();
  auto wire = MakeRef<ZVWireChunk>(CRefCountPtrT<ZVChunk>(chunk), this,
                                   SBlock{SPieceIndex(piece->Index()), chunk->Offset(), chunk->Length()});
  if (!m_outstanding.Add(chunk, wire)) return false;
  // A failed send leaves the chunk requested: its time-out frees it.
  if (m_batching > 0) {
    m_requestBatch.emplace_back(wire.get());
  } else {
    (void)m_socket->SendRequest(CRefCountPtrT<IWireChunk>(wire.get()));
  }
  NoteSent();
  return true;
}

bool ZVPeer::Withdraw(ZVChunk* chunk, bool wait) {
  const bool in_transfer = m_receiving.load(std::memory_order_acquire) == chunk;
  if (wait) {
    CRefCountPtrT<ZVWireChunk> wire;
    CRefCountPtrT<ZVSocket> socket;
    {
      std::lock_guard guard(m_lock);
      wire = m_outstanding.Find(chunk);
      socket = m_socket;
    }
    if (!in_transfer && socket && wire) {
      (void)socket->SendCancel(CRefCountPtrT<IWireChunk>(wire.get()));
      NoteSent();
    }
    return !in_transfer;
  }
  bool removed = false;
  {
    std::lock_guard guard(m_lock);
    if (CRefCountPtrT<ZVWireChunk> wire = m_outstanding.Remove(chunk)) {
      wire->SetAssigned(false);
      RememberWithdrawn(*wire, ZVGetTick());
      removed = true;
    }
  }
  if (in_transfer) {
    // Called with the piece's lock held: the connection goes on the main
    // thread, after it.
    CRefCountPtrT<ZVPeer> self(this);
    PostToMain([self] { self->DropConnection(); });
  }
  return removed;
}

void ZVPeer::CancelDuplicate(ZVChunk* chunk) {
  // The block arriving right now is read to its end and taken as junk.
  if (m_receiving.load(std::memory_order_acquire) == chunk) return;
  CRefCountPtrT<ZVWireChunk> wire;
  CRefCountPtrT<ZVSocket> socket;
  {
    std::lock_guard guard(m_lock);
    wire = m_outstanding.Remove(chunk);
    if (!wire) return;
    wire->SetAssigned(false);
    // A block already on its way is read and thrown away, not taken for a
    // protocol error.
    RememberWithdrawn(*wire, ZVGetTick());
    socket = m_socket;
  }
  if (socket) {
    (void)socket->SendCancel(CRefCountPtrT<IWireChunk>(wire.get()));
    NoteSent();
  }
}

void ZVPeer::SendPendingHaves(uint32_t now, uint32_t interval) {
  (void)now;
  // Called once per verified piece for every peer that supplied part of it.
  m_goodPieces.fetch_add(1, std::memory_order_relaxed);
  uint32_t current = m_haveInterval.load(std::memory_order_relaxed);
  while (interval < current &&
         !m_haveInterval.compare_exchange_weak(current, interval, std::memory_order_relaxed)) {
  }
}

void ZVPeer::KeepAlive() { m_keepAliveWanted.store(true, std::memory_order_relaxed); }

bool ZVPeer::IsReceiving(const ZVChunk* chunk) const {
  return chunk && m_receiving.load(std::memory_order_acquire) == chunk;
}

void ZVPeer::AddJunk(uint64_t bytes, uint32_t chunks, uint32_t pieces) {
  if (chunks == 0 && bytes > 0) m_stats->AddJunk(static_cast<int64_t>(bytes), false);
  for (uint32_t k = 0; k < chunks; ++k) m_stats->AddJunk(k == 0 ? static_cast<int64_t>(bytes) : 0, true);
  if (pieces == 0) return;
  for (uint32_t k = 0; k < pieces; ++k) m_stats->AddJunkPiece();
  const uint32_t bad = m_badPieces.fetch_add(pieces, std::memory_order_relaxed) + pieces;
  if (bad >= kBadPieceLimit && bad > GoodPieces() && !m_banPosted.exchange(true)) {
    // Possibly called from a hash worker right after a piece's lock: the drop
    // itself happens on the main thread.
    CRefCountPtrT<ZVPeer> self(this);
    PostToMain([self] { self->m_owner->BanPeer(self.get()); });
  }
}

// ---------------------------------------------------------------------------
// Requests and interest

uint32_t ZVPeer::FillPipeline() {
  const EPeerState state = State();
  if (state <= EPeerState::Connecting || PeerChoking() || !AmInterested() || !Socket())
    return static_cast<uint32_t>(OutstandingCount());
  // Blocks that cannot be written (a full disk, a read-only one) are not
  // asked for again and again: the torrent waits for the user.
  if (m_torrent && m_torrent->files() && m_torrent->files()->HasStorageError())
    return static_cast<uint32_t>(OutstandingCount());
  const uint32_t depth = NextDepth(ZVGetTick());
  m_depth.store(depth, std::memory_order_relaxed);
  const uint32_t outstanding = static_cast<uint32_t>(OutstandingCount());
  if (outstanding >= RefillThreshold(depth)) return outstanding;

  // A refill sends up to a quarter of the pipeline (all of it, the first
  // time): its requests are collected and leave in one send.
  struct SBatch {
    ZVPeer* peer;
    explicit SBatch(ZVPeer* p) : peer(p) { peer->BeginRequestBatch(); }
    ~SBatch() { peer->EndRequestBatch(); }
  } batch(this);

  std::vector<CRefCountPtrT<ZVPiece>> serving;
  {
    std::lock_guard guard(m_lock);
    serving = m_serving;
  }
  std::vector<ZVPiece*> done;
  for (auto& piece : serving) {
    switch (piece->State()) {
      case ZVPieceState::NeedsChunks: (void)piece->RequestChunks(this); break;
      case ZVPieceState::AllRequested: break;
      default: done.push_back(piece.get()); break;
    }
  }
  if (!done.empty()) {
    std::lock_guard guard(m_lock);
    std::erase_if(m_serving, [&](const CRefCountPtrT<ZVPiece>& p) {
      return std::find(done.begin(), done.end(), p.get()) != done.end();
    });
  }
  // The pipeline is counted in blocks, not pieces: when the pieces this peer
  // already serves cannot fill it (small pieces, or few left), new ones are
  // picked until it is full or nothing more can be asked of this peer.
  for (int round = 0; round < kMaxPickRounds; ++round) {
    if (OutstandingCount() >= depth) break;
    if (m_owner->RequestForPeer(*this) == 0) break;
  }
  // Nothing new to ask for: at the end of the download the blocks still out
  // with other peers are asked of this one too.
  if (const size_t now_out = OutstandingCount(); now_out < depth) {
    (void)m_owner->RequestDuplicatesForPeer(*this, depth - static_cast<uint32_t>(now_out));
  }
  return static_cast<uint32_t>(OutstandingCount());
}

// The rate since the unchoke stands in for the window's only while the window
// may still reach back before the unchoke.
static_assert(kUnchokeRateMs >= ZVStatsShort::kSamples * ZVPeer::kTickInterval);

uint32_t ZVPeer::NextDepth(uint32_t now) const {
  const uint32_t since_unchoke = now - m_unchokeTick.load(std::memory_order_relaxed);
  const int64_t rate =
      PipelineRate(m_stats->ReceivedDataRate(), m_unchokeBytes.load(std::memory_order_relaxed), since_unchoke);
  uint32_t depth = NextPipelineDepth(PipelineDepth(), rate);
  if (since_unchoke < kSlowStartMs)
    depth = std::max(depth, SlowStartDepth(m_slowStartBlocks.load(std::memory_order_relaxed)));
  return depth;
}

void ZVPeer::BeginRequestBatch() {
  std::lock_guard guard(m_lock);
  ++m_batching;
}

void ZVPeer::EndRequestBatch() {
  std::vector<CRefCountPtrT<IWireChunk>> batch;
  CRefCountPtrT<ZVSocket> socket;
  {
    std::lock_guard guard(m_lock);
    if (m_batching == 0 || --m_batching != 0) return;
    batch.swap(m_requestBatch);
    socket = m_socket;
  }
  // A batch whose connection went meanwhile is dropped: its chunks went back
  // to their pieces with the connection.
  if (socket && !batch.empty()) (void)socket->SendRequests(batch);
}

uint32_t ZVPeer::RequestPieceFrom(ZVPiece* piece) {
  if (!piece || State() <= EPeerState::Connecting) return 0;
  const uint32_t n = piece->RequestChunks(this);
  if (n > 0) {
    std::lock_guard guard(m_lock);
    if (std::find(m_serving.begin(), m_serving.end(), piece) == m_serving.end()) m_serving.emplace_back(piece);
  }
  return n;
}

void ZVPeer::SetInterested(bool interested) {
  CRefCountPtrT<ZVSocket> socket = Socket();
  if (socket) {
    if (m_amInterested.exchange(interested) != interested) {
      (void)socket->SendInterest(interested);
      NoteSent();
    }
  } else {
    m_amInterested.store(false, std::memory_order_relaxed);
  }
  // Losing interest leaves the remote's choke flag as it is; requests still
  // out (normally none) are handed back.
  if (!AmInterested() && OutstandingCount() != 0) CancelAllRequests();
}

void ZVPeer::CancelAllRequests() {
  std::vector<CRefCountPtrT<ZVChunk>> chunks;
  TakeRequests(chunks);
  for (auto& chunk : chunks) {
    if (ZVPiece* piece = chunk->Piece()) piece->ResetChunk(chunk.get(), this);
  }
}

void ZVPeer::CheckKeepAlive(uint32_t now) {
  CRefCountPtrT<ZVSocket> socket = Socket();
  if (!socket) return;
  const uint32_t elapsed = now - m_keepAliveTick.load(std::memory_order_relaxed);
  const bool outstanding = OutstandingCount() != 0;
  if ((outstanding && elapsed > kKeepAliveOutstanding) || elapsed > kKeepAliveIdle) {
    uint32_t n = 0;
    if (!PeerChoking() && AmInterested()) n = FillPipeline();
    if (n == 0) {
      (void)socket->SendKeepAlive();
      NoteSent();
    }
    m_keepAliveTick.store(now, std::memory_order_relaxed);
  }
}

void ZVPeer::SendHavesDue(uint32_t now, uint32_t interval) {
  if (!m_torrent) return;
  const uint32_t sequence = m_haveSeq.load(std::memory_order_relaxed);
  const uint32_t newest = m_torrent->NewestSequence();
  if (sequence == newest) return;
  const uint32_t have_tick = m_haveTick.load(std::memory_order_relaxed);
  if (now - have_tick < interval && newest - sequence < kHaveBatchTrigger) return;
  CRefCountPtrT<ZVSocket> socket = Socket();
  const bool connected = State() > EPeerState::Connecting && socket;
  std::vector<SCompletedPiece> ring;
  if (connected) ring = m_torrent->CompletedPieces();
  const SHavePlan plan = PlanHaveBatch(sequence, newest, ring, now, have_tick, interval, connected);
  if (!plan.send) return;
  m_haveTick.store(now, std::memory_order_relaxed);
  if (!connected) return;
  m_haveSeq.store(plan.sequence, std::memory_order_relaxed);
  if (!plan.indexes.empty()) {
    (void)socket->SendHave(plan.indexes);
    NoteSent();
  }
}

bool ZVPeer::OnTimer(uint32_t now) {
  if (!m_torrent) return false;
  const EPeerState state = State();
  const bool connected = state > EPeerState::Connecting && Socket();
  if (connected) {
    if (!PeerChoking() && AmInterested() && OutstandingCount() == 0) {
      if (m_torrent->IsFinished()) {
        SetInterested(false);
      } else {
        (void)FillPipeline();
      }
    } else if (!AmInterested() && !m_torrent->IsFinished() && PeerHasWanted()) {
      // Pieces verification had not reached yet may have become wanted.
      SetInterested(true);
    }
  }
  {
    std::lock_guard guard(m_lock);
    std::erase_if(m_serving, [](const CRefCountPtrT<ZVPiece>& p) {
      const ZVPieceState s = p->State();
      return s != ZVPieceState::NeedsChunks && s != ZVPieceState::AllRequested;
    });
  }
  if (!IsSeed() && m_pieces.TakeChange() && m_pieces.AllSet()) m_seed.store(true);

  if (m_keepAliveWanted.exchange(false, std::memory_order_relaxed)) CheckKeepAlive(now);
  if (connected && now - m_lastSend.load(std::memory_order_relaxed) >= kKeepAliveSilence) {
    if (CRefCountPtrT<ZVSocket> socket = Socket()) {
      (void)socket->SendKeepAlive();
      NoteSent();
    }
  }
  SendHavesDue(now, m_haveInterval.exchange(kHaveTickInterval, std::memory_order_relaxed));
  m_stats->Sample(now);
  return true;
}
