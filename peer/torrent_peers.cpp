/*
 * Keeps one torrent's set of known addresses and peers, decides whom to connect to, and hands free
 * peers their next requests. An address starts as a record in m_records, is taken off for dialling
 * on the main thread, and becomes a peer in m_map once its handshake creates one; peers then move
 * between the per-state lists as they report state changes. m_lock guards records, map, lists and
 * bans, while the torrent reference and the dialer have locks of their own. Work that calls out to
 * peers or sockets, or may drop a last reference, is collected under m_lock and done after it is
 * released. ClosePeers ends all this and gives up the torrent, so methods that need the torrent
 * fetch it through TorrentRef and must cope with null.
 */
#include "peer/torrent_peers.h"

#include <algorithm>
#include <cassert>

#include "foundation/log.h"
#include "peer/client_id.h"
#include "peer/socket.h"
#include "platform/dispatcher.h"
#include "platform/socket.h"
#include "platform/tick.h"
#include "torrent/file_ctrl.h"
#include "torrent/file_layout.h"

namespace {

// Guards g_policy, which is process-wide; readers get a whole copy, so they never see a
// half-written policy.
std::mutex g_policyLock;
SPeerPolicy g_policy;

// Tracker addresses we dial: numeric IPv4, not "this network", multicast or
// broadcast.
bool IsDialableAddress(const std::string& address) {
  // Anything that does not parse as a numeric address, such as a host name, is refused here; no
  // name look-up is made.
  const std::optional<uint32_t> ip = ZVParseIPv4(address);
  if (!ip) return false;
  const uint32_t a = *ip;
  if ((a >> 24) == 0) return false;
  // The top four bits 1110 cover first bytes 224 to 239: 239 is 0xEF, and shifted down it leaves
  // 0xE.
  if ((a >> 28) == 0xE) return false;
  if (a == 0xFFFFFFFFu) return false;
  return true;
}

// When both sides know an ID, the IDs alone decide, so two clients behind one address stay apart.
// If either ID is missing, the address has to do.
bool RecordMatches(const ZVPeerInfo& record, const std::string& address, const std::optional<SPeerId>& id) {
  if (record.PeerId() && id) return *record.PeerId() == *id;
  return record.Address() == address;
}

// The request site over the torrent's active pieces: a snapshot of the list
// taken when the selection "locks" it, extended by the pieces created during
// the call. Positions index that snapshot.
class CTorrentRequestSite final : public IRequestSite {
 public:
  // Both references are borrowed. The site lives on the stack of RequestForPeer, which holds a
  // torrent reference for as long as the site exists.
  CTorrentRequestSite(ZVTorrent& torrent, ZVPeer& peer) : m_torrent(torrent), m_peer(peer) {}

  uint32_t TorrentState() const override { return m_torrent.state(); }
  bool TryLockTorrent() override {
    // The snapshot holds counted references, so its pieces stay alive and its positions stay fixed
    // even if the torrent's own list changes during the selection. That is why UnlockTorrent has
    // nothing to do.
    m_active = m_torrent.ActivePieces();
    return true;
  }
  void UnlockTorrent() override {}
  uint32_t ActiveCount() const override { return static_cast<uint32_t>(m_active.size()); }
  uint32_t ActivePieceIndex(uint32_t pos) const override { return m_active[pos]->Index(); }
  bool ActivePieceNeedsChunks(uint32_t pos) const override {
    return m_active[pos]->State() == ZVPieceState::NeedsChunks;
  }
  uint32_t ActivePieceChunkCount(uint32_t pos) const override { return m_active[pos]->ChunkCount(); }
  uint32_t RequestChunks(uint32_t pos) override {
    // Serving the active pieces goes through the peer, so the piece joins its
    // serving list as well.
    return m_peer.RequestPieceFrom(m_active[pos].get());
  }
  uint32_t RequestPieceFrom(uint32_t pos) override { return m_peer.RequestPieceFrom(m_active[pos].get()); }
  bool CreatePiece(uint32_t index) override {
    CRefCountPtrT<ZVPiece> piece = m_torrent.CreatePiece(index, false);
    if (!piece) return false;
    // Appending gives the new piece the last position, ActiveCount() - 1, and leaves the earlier
    // positions unchanged.
    m_active.push_back(std::move(piece));
    return true;
  }
  bool PeerHasOutstandingRequests() const override { return m_peer.OutstandingCount() != 0; }
  void SendNotInterested() override { m_peer.SetInterested(false); }

 private:
  ZVTorrent& m_torrent;
  ZVPeer& m_peer;
  std::vector<CRefCountPtrT<ZVPiece>> m_active;
};

}  // namespace

void ZVSetPeerPolicy(const SPeerPolicy& policy) {
  std::lock_guard guard(g_policyLock);
  g_policy = policy;
}

SPeerPolicy ZVGetPeerPolicy() {
  std::lock_guard guard(g_policyLock);
  return g_policy;
}

// ---------------------------------------------------------------------------
// Construction

ZVTorrentPeers::ZVTorrentPeers(ZVTorrent& torrent)
    : m_infoHash(torrent.info_hash()),
      m_peerId(torrent.peer_id()),
      m_name(torrent.name()),
      m_pieceCount(torrent.piece_count()),
      m_pieceLength(torrent.piece_length()),
      m_totalSize(torrent.total_size()),
      m_limits(&torrent.limits()),
      m_stats(&torrent.stats()),
      m_torrent(&torrent),
      m_selection(torrent.piece_count()) {
  // With a file map, the piece flags follow the files; without one, a single made-up file spanning
  // the whole torrent stands in for it.
  if (const auto& files = torrent.files()) {
    const std::vector<SSelectionFile> list = SelectionFilesOf(files->Files());
    m_selection.UpdatePieceFlags(list);
  } else {
    // Without a file map every piece is of normal priority.
    SSelectionFile all;
    all.first_piece = 0;
    // The test for 0 keeps an empty torrent from wrapping 0 - 1 round to the largest index; in
    // that case no flags are set at all.
    all.last_piece = m_pieceCount ? m_pieceCount - 1 : 0;
    all.length = m_totalSize;
    if (m_pieceCount) m_selection.UpdatePieceFlags(std::span<const SSelectionFile>(&all, 1));
  }
  m_selection.UpdateWeights(torrent.verified_bits());
  (void)m_selection.UpdateSelection(torrent.verified_bits(), torrent.availability(), true);
}

ZVTorrentPeers::~ZVTorrentPeers() = default;

// Hands out a counted reference that keeps the torrent alive for the caller's whole operation,
// even if ClosePeers runs meanwhile. Null once ClosePeers has dropped it.
CRefCountPtrT<ZVTorrent> ZVTorrentPeers::TorrentRef() const {
  std::lock_guard guard(m_torrentLock);
  return m_torrent;
}

// ---------------------------------------------------------------------------
// Finding and adding

ZVTorrentPeers::SFound ZVTorrentPeers::FindLocked(const std::string& address, const SPeerId* id) const {
  // The caller holds m_lock. Records are searched before peers, and at most one of the two results
  // is set.
  SFound found;
  // With several clients per address allowed, the ID decides: if a record at an address carries ID
  // A, a look-up of the same address with ID B does not match it and counts as new. Only a record
  // without an ID is matched by address. Without the policy or an ID, the address alone decides.
  if (ZVGetPeerPolicy().allowDuplicateIp && id) {
    for (const auto& r : m_records) {
      const bool match = r->PeerId() ? *r->PeerId() == *id : r->Address() == address;
      if (match) {
        found.record = r;
        return found;
      }
    }
    for (const auto& p : m_map) {
      if (p->Id() && *p->Id() == *id) {
        found.peer = p;
        return found;
      }
    }
    return found;
  }
  for (const auto& r : m_records) {
    if (r->Address() == address) {
      found.record = r;
      return found;
    }
  }
  for (const auto& p : m_map) {
    if (p->Address() == address) {
      found.peer = p;
      return found;
    }
  }
  return found;
}

// Counts records and peers together, each comparison adding 0 or 1. The caller holds m_lock.
uint32_t ZVTorrentPeers::CountAddressLocked(const std::string& address) const {
  uint32_t n = 0;
  for (const auto& r : m_records) n += r->Address() == address;
  for (const auto& p : m_map) n += p->Address() == address;
  return n;
}

// Either a banned address or a banned ID is enough. AddPeer calls this with m_lock already held,
// so that lock must remain one its owner can take again.
bool ZVTorrentPeers::IsBanned(const std::string& address, const SPeerId* id) const {
  std::lock_guard lock(m_lock);
  if (m_bannedAddresses.count(address) != 0) return true;
  return id && m_bannedIds.count(*id) != 0;
}

// Shared by tracker entries, which bring a port, and handshakes, which pass port 0. A known
// address has its port or ID updated, and an unknown one with a port becomes a record. Only a
// match in m_map sets result.peer.
ZVTorrentPeers::SAddResult ZVTorrentPeers::AddPeer(const std::string& address, int32_t port, const SPeerId* id) {
  SAddResult result;
  ZVPeer::SDeferred d;
  CRefCountPtrT<ZVPeer> woken;
  {
    std::lock_guard lock(m_lock);
    if (IsClosing()) return result;
    SFound found = FindLocked(address, id);
    // Set before the refusals below, so a banned or surplus address can come back as new but not
    // changed. Callers that want to know whether something was stored must look at changed.
    result.isNew = !found.record && !found.peer;
    // Removing the record stops the torrent from dialling itself again.
    if (id && *id == m_peerId) {
      // Ourselves, as the tracker sees us.
      if (found.record) std::erase(m_records, found.record);
      return result;
    }
    if (IsBanned(address, id)) return result;
    if (found.record) {
      // Port 0 means that the caller does not know the port, so it never overwrites a known one.
      if (port != 0 && port != found.record->Port()) {
        found.record->SetPort(port);
        result.changed = true;
      }
      if (id && (!found.record->PeerId() || *found.record->PeerId() != *id)) {
        found.record->SetPeerId(*id);
        result.changed = true;
      }
      return result;
    }
    if (found.peer) {
      ZVPeer* peer = found.peer.get();
      // A connected (or connecting) peer keeps the port and ID of its
      // connection; a second connection or a tracker entry changes neither.
      if (peer->State() < EPeerState::Connecting) {
        if (port != 0 && port != peer->Port()) {
          peer->m_port.store(port, std::memory_order_relaxed);
          result.changed = true;
        }
        if (id && (!peer->Id() || *peer->Id() != *id)) {
          // The peer's own lock is taken inside m_lock here; taking the two in the opposite order
          // elsewhere could deadlock.
          std::lock_guard guard(peer->m_lock);
          peer->m_id = *id;
          result.changed = true;
        }
        // A peer with a port goes to the Idle list, from which TakeDialsLocked picks peers to
        // reconnect; one without a port cannot be dialled and waits in NoPort.
        peer->Transition(peer->Port() != 0 ? EPeerState::Idle : EPeerState::NoPort, true, d);
      }
      result.peer = found.peer;
      return result;
    }
    if (port == 0) return result;  // an incoming address alone makes no record
    // The lower bound of 1 also keeps a negative setting from turning into a huge unsigned limit.
    const uint32_t limit = static_cast<uint32_t>(std::max(1, m_limits->PeersLimit()));
    // Records and peers share one limit: with a limit of 100, 60 records and 40 peers leave no
    // room for another record.
    if (m_records.size() + m_map.size() >= limit) return result;
    if (CountAddressLocked(address) >= kMaxPerAddress) return result;
    std::optional<SPeerId> copy;
    if (id) copy = *id;
    m_records.push_back(MakeRef<ZVPeerInfo>(copy, address, port));
    result.changed = true;
  }
  d.Run(nullptr);
  return result;
}

// Tests changed before isNew, because a refused address may still be marked new; it then counts as
// Unchanged.
EAddPeerResult ZVTorrentPeers::AddTrackerPeer(const STrackerPeer& peer) {
  if (peer.port == 0 || !IsDialableAddress(peer.address)) return EAddPeerResult::Unchanged;
  const SAddResult r = AddPeer(peer.address, peer.port, peer.peer_id ? &*peer.peer_id : nullptr);
  if (r.changed) return r.isNew ? EAddPeerResult::Created : EAddPeerResult::Updated;
  return EAddPeerResult::Unchanged;
}

// ---------------------------------------------------------------------------
// Lists

bool ZVTorrentPeers::RemoveFromList(ZVPeer* peer, EPeerState state) {
  // Inactive peers are on no list. The caller holds m_lock and passes the state the peer was
  // listed under, which after a transition is the old state and not the current one.
  if (state == EPeerState::Inactive) return false;
  auto& list = m_lists[PeerListOf(state)];
  auto it = std::find(list.begin(), list.end(), peer);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

// Keeps map, lists and pending slots in step with a peer that has already changed state, which is
// why the old state comes in as an argument. The map's reference keeps a peer alive; the lists
// hold plain pointers and rely on it.
void ZVTorrentPeers::OnPeerState(ZVPeer& peer, EPeerState old_state, bool listed,
                                 std::vector<CRefCountPtrT<ZVPeer>>& drops) {
  std::lock_guard lock(m_lock);
  const EPeerState new_state = peer.State();
  // A dial's pending slot is held only while connecting.
  if (old_state == EPeerState::Connecting && peer.m_pendingSlot) {
    peer.m_pendingSlot = false;
    m_limits->ReleasePending();
  }
  // Not listed: whoever changed the state here has taken the peer off the
  // lists and the map already.
  if (!listed) return;
  // Leaving Inactive is how a peer enters the torrent: it joins the map here and the list of its
  // new state below.
  if (old_state == EPeerState::Inactive) {
    m_map.insert(CRefCountPtrT<ZVPeer>(&peer));
    // The record of the same identity is no longer needed; its port is
    // worth keeping when the peer came in without one.
    const std::optional<SPeerId> id = peer.Id();
    const std::string address = peer.Address();
    for (auto it = m_records.begin(); it != m_records.end(); ++it) {
      if (!RecordMatches(**it, address, id)) continue;
      if (peer.Port() == 0 && (*it)->Port() != 0) peer.SetPort((*it)->Port());
      m_records.erase(it);
      break;
    }
  } else {
    (void)RemoveFromList(&peer, old_state);
    if (new_state == EPeerState::Inactive) {
      auto it = m_map.find(CRefCountPtrT<ZVPeer>(&peer));
      if (it != m_map.end()) {
        // Released after every lock is gone: this may be the last reference.
        drops.push_back(*it);
        m_map.erase(it);
      }
    }
  }
  // Appending keeps each list in order of entry into the state, oldest first; the idle drop in
  // RunPeers depends on this.
  if (new_state != EPeerState::Inactive) m_lists[PeerListOf(new_state)].push_back(&peer);
#ifndef NDEBUG
  assert(CheckInvariants() && "peer lists out of step with peer states");
#endif
}

// Reserves a pending slot before a connection attempt; false means the limits have none free. A
// peer that already holds one keeps it, so each reservation matches one release in OnPeerState.
bool ZVTorrentPeers::OnDialing(ZVPeer& peer) {
  std::lock_guard lock(m_lock);
  if (peer.m_pendingSlot) return true;
  if (!m_limits->AcquirePending()) return false;
  peer.m_pendingSlot = true;
  return true;
}

// The flag lets repeated calls for one peer count a single connection, which OnDetached gives back
// once.
void ZVTorrentPeers::OnAttached(ZVPeer& peer) {
  std::lock_guard lock(m_lock);
  if (peer.m_connSlot) return;
  (void)m_limits->AcquireConnection(true);
  peer.m_connSlot = true;
}

void ZVTorrentPeers::OnDetached(ZVPeer& peer) {
  std::lock_guard lock(m_lock);
  if (!peer.m_connSlot) return;
  peer.m_connSlot = false;
  m_limits->ReleaseConnection();
}

// Checks that lists and map hold the same peers: every listed peer is in the map and in the list
// of its state, every mapped peer is listed exactly once, and the totals agree. OnPeerState runs
// it in debug builds while holding m_lock.
bool ZVTorrentPeers::CheckInvariants() const {
  std::lock_guard lock(m_lock);
  bool ok = true;
  size_t listed = 0;
  for (size_t s = 1; s < kPeerListCount; ++s) {
    for (ZVPeer* p : m_lists[s]) {
      ++listed;
      if (PeerListOf(p->State()) != s) ok = false;
      if (m_map.count(CRefCountPtrT<ZVPeer>(p)) == 0) ok = false;
    }
  }
  // No peer may ever be listed under these two indexes.
  if (!m_lists[6].empty() || !m_lists[7].empty()) ok = false;
  for (const auto& p : m_map) {
    size_t times = 0;
    for (size_t s = 1; s < kPeerListCount; ++s)
      times += static_cast<size_t>(std::count(m_lists[s].begin(), m_lists[s].end(), p.get()));
    if (times != 1) ok = false;
  }
  if (listed != m_map.size()) ok = false;
  if (!ok) ZVLog(kLogTorrentEnd, "ZVTorrentPeers - Peer lists of %s out of step.", PrintableName(m_name).c_str());
  return ok;
}

// The pointers are not counted, so they are valid only while the peers stay in the map. Use
// Peers() when they must outlive a concurrent removal.
std::vector<ZVPeer*> ZVTorrentPeers::ListSnapshot(EPeerState state) const {
  std::lock_guard lock(m_lock);
  if (state == EPeerState::Inactive) return {};
  return m_lists[PeerListOf(state)];
}

ZVTorrentPeers::SCounts ZVTorrentPeers::Counts() const {
  std::lock_guard lock(m_lock);
  SCounts c;
  c.records = static_cast<uint32_t>(m_records.size());
  c.peers = static_cast<uint32_t>(m_map.size());
  for (size_t s = 1; s < c.inState.size(); ++s) c.inState[s] = static_cast<uint32_t>(m_lists[s].size());
  return c;
}

// Gives up at once when another thread holds m_lock, so a caller that must not block can keep its
// previous numbers; out is untouched on false.
bool ZVTorrentPeers::TryCounts(SCounts& out) const {
  std::unique_lock lock(m_lock, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  out.records = static_cast<uint32_t>(m_records.size());
  out.peers = static_cast<uint32_t>(m_map.size());
  for (size_t s = 1; s < out.inState.size(); ++s) out.inState[s] = static_cast<uint32_t>(m_lists[s].size());
  return true;
}

std::vector<CRefCountPtrT<ZVPeer>> ZVTorrentPeers::Peers() const {
  std::lock_guard lock(m_lock);
  return {m_map.begin(), m_map.end()};
}

// Like TryCounts, it never waits and leaves out alone on failure. On success the references keep
// the peers alive for the caller.
bool ZVTorrentPeers::TryPeers(std::vector<CRefCountPtrT<ZVPeer>>& out) const {
  std::unique_lock lock(m_lock, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  out.assign(m_map.begin(), m_map.end());
  return true;
}

std::vector<CRefCountPtrT<ZVPeerInfo>> ZVTorrentPeers::Records() const {
  std::lock_guard lock(m_lock);
  return m_records;
}

// Takes a peer out for good and drops its connection. Returns true when the peer was listed or
// mapped, and also when it was already inactive, in which case nothing more is done.
bool ZVTorrentPeers::RemovePeer(ZVPeer* peer) {
  if (!peer) return false;
  ZVPeer::SDeferred d;
  bool found = false;
  // Keeps the peer alive through the calls after the lock, even when the map held the last other
  // reference.
  CRefCountPtrT<ZVPeer> keep(peer);
  {
    std::lock_guard lock(m_lock);
    if (peer->State() == EPeerState::Inactive) return true;
    // Must come before the transition, since the current state tells which list the peer is on.
    found = RemoveFromList(peer, peer->State());
    auto it = m_map.find(keep);
    if (it != m_map.end()) {
      d.drops.push_back(*it);
      m_map.erase(it);
      found = true;
    }
    // Passing false for listed says that lists and map are already updated, so OnPeerState must
    // not touch them again.
    peer->Transition(EPeerState::Inactive, false, d);
  }
  d.Run(peer);
  // Called without m_lock, because it leads into the peer and its socket, which have locks of
  // their own.
  peer->Disconnect();
  return found;
}

// Bans the address, and the ID if known, then removes the peer. Once a ban set holds kMaxBans
// entries it takes no more, but the peer is still dropped.
void ZVTorrentPeers::BanPeer(ZVPeer* peer) {
  if (!peer) return;
  const std::string address = peer->Address();
  const std::optional<SPeerId> id = peer->Id();
  {
    std::lock_guard lock(m_lock);
    if (m_bannedAddresses.size() < kMaxBans) m_bannedAddresses.insert(address);
    if (id && m_bannedIds.size() < kMaxBans) m_bannedIds.insert(*id);
    // Waiting records of the address go as well, so they no longer use up dial room.
    std::erase_if(m_records, [&](const CRefCountPtrT<ZVPeerInfo>& r) { return r->Address() == address; });
  }
  ZVLog(kLogSocket,
        "ZVTorrentPeers::BanPeer - %s:%i sent data that failed verification in %u pieces for %s, "
        "dropping it for this session.",
        address.c_str(), peer->Port(), peer->BadPieces(), PrintableName(m_name).c_str());
  (void)RemovePeer(peer);
}

// ---------------------------------------------------------------------------
// The periodic run and Close

void ZVTorrentPeers::RecountLocked(ZVTorrent& torrent) {
  // These are plain pointers into the peers; they stay valid because the caller holds m_lock, so
  // no peer can leave the map before the recount is done.
  std::vector<const CBitField*> fields;
  fields.reserve(m_map.size());
  for (const auto& p : m_map) fields.push_back(&p->Pieces());
  torrent.RecountAvailability(fields);
}

// Returns the smallest of several limits. With 30 candidates, 20 free pending slots, 45 of 50
// connections in use and 10 of 50 handshakes running, the result is min(20, 5, 40) = 5.
uint32_t ZVTorrentPeers::DialRoomLocked() const {
  // Pending slots free at both levels (taken and given back at once: a dial
  // of a record holds none until its peer exists), the torrent's free
  // connection slots, and the room left under the process-wide cap on
  // connections in their handshake.
  const uint32_t wanted = static_cast<uint32_t>(m_records.size() + m_lists[PeerListOf(EPeerState::Idle)].size());
  uint32_t room = 0;
  while (room < wanted && m_limits->AcquirePending()) ++room;
  for (uint32_t i = 0; i < room; ++i) m_limits->ReleasePending();
  const int32_t connections = m_limits->ConnectionsLimit() - m_limits->ConnectionsInUse();
  // More connections in use than the limit allows gives a negative difference, which must become 0
  // before the cast or it would turn into an enormous room.
  room = std::min(room, static_cast<uint32_t>(std::max(0, connections)));
  const int handshakes = ZVSocket::Caps().handshaking - ZVSocket::HandshakingCount();
  return std::min(room, static_cast<uint32_t>(std::max(0, handshakes)));
}

// Taken records leave m_records at once, so the next run cannot dial them twice. Idle peers stay
// on their list until Connect changes their state, and only get the room that the records left
// over.
void ZVTorrentPeers::TakeDialsLocked(std::vector<CRefCountPtrT<ZVPeerInfo>>& dials,
                                     std::vector<CRefCountPtrT<ZVPeer>>& wakes) {
  // Every known address at once, as far as the limits go, in the tracker's
  // order: dead addresses ahead of a live one cost their time-outs side by
  // side, not one after another.
  uint32_t room = DialRoomLocked();
  while (room > 0 && !m_records.empty()) {
    dials.push_back(m_records.front());
    m_records.erase(m_records.begin());
    --room;
  }
  const auto& idle = m_lists[PeerListOf(EPeerState::Idle)];
  for (size_t i = 0; room > 0 && i < idle.size(); ++i, --room) wakes.emplace_back(idle[i]);
}

// Sockets are created on the main thread, so the dials are posted there. The captured reference
// keeps this object alive until the task has run.
void ZVTorrentPeers::PostDials(std::vector<CRefCountPtrT<ZVPeerInfo>> dials,
                               std::vector<CRefCountPtrT<ZVPeer>> wakes) {
  if (dials.empty() && wakes.empty()) return;
  CRefCountPtrT<ZVTorrentPeers> self(this);
  PostToMain([self, dials = std::move(dials), wakes = std::move(wakes)] {
    for (const auto& record : dials) self->DialRecord(record);
    for (const auto& peer : wakes) (void)peer->Connect();
  });
}

// Dials right away with the same choice as the periodic run, without waiting for the next one.
void ZVTorrentPeers::DialKnown() {
  CRefCountPtrT<ZVTorrent> torrent = TorrentRef();
  if (!torrent || IsClosing() || torrent->IsFinished()) return;
  std::vector<CRefCountPtrT<ZVPeerInfo>> dials;
  std::vector<CRefCountPtrT<ZVPeer>> wakes;
  {
    std::lock_guard lock(m_lock);
    TakeDialsLocked(dials, wakes);
  }
  PostDials(std::move(dials), std::move(wakes));
}

void ZVTorrentPeers::DropFinishedPeers() {
  // Download only: once every piece is verified no peer has anything left to
  // give, so every connection goes, and nobody is dialled again.
  std::vector<CRefCountPtrT<ZVPeer>> peers;
  {
    std::lock_guard lock(m_lock);
    if (m_map.empty()) return;
    // Works on a copy because RemovePeer erases from m_map, which would invalidate an iteration
    // over it.
    peers.assign(m_map.begin(), m_map.end());
  }
  ZVLog(kLogSocket, "ZVTorrentPeers - %s is complete, closing its %u connections.", PrintableName(m_name).c_str(),
        static_cast<unsigned>(peers.size()));
  for (const auto& p : peers) (void)RemovePeer(p.get());
}

void ZVTorrentPeers::RunPeers(ZVTorrent& torrent, uint32_t due, uint32_t now) {
  if (IsClosing()) return;
  if (torrent.IsFinished()) {
    DropFinishedPeers();
    return;
  }
  std::vector<CRefCountPtrT<ZVPeerInfo>> dials;
  std::vector<CRefCountPtrT<ZVPeer>> wakes;
  ZVPeer::SDeferred d;
  std::vector<CRefCountPtrT<ZVPeer>> idle;
  {
    std::lock_guard lock(m_lock);
    // 1. Every 65.5 s for about 4 s: rebuild the availability counts.
    if ((due & 0xF000) == 0) RecountLocked(torrent);
    // 2. New connections, as many as the limits have room for.
    TakeDialsLocked(dials, wakes);
    // 3. Peers without a port idle for ten minutes go, oldest first.
    auto& list = m_lists[PeerListOf(EPeerState::NoPort)];
    // The front is the peer that has been in NoPort longest, so the loop can stop at the first one
    // that is still too young.
    while (!list.empty() && now - list.front()->StateTick() >= kIdleDropMs) {
      CRefCountPtrT<ZVPeer> p(list.front());
      list.erase(list.begin());
      auto it = m_map.find(p);
      if (it != m_map.end()) {
        d.drops.push_back(*it);
        m_map.erase(it);
      }
      p->Transition(EPeerState::Inactive, false, d);
      // Remembers the peer so that Disconnect can be called on it after m_lock is released.
      idle.push_back(p);
    }
  }
  d.Run(nullptr);
  for (auto& p : idle) p->Disconnect();
  PostDials(std::move(dials), std::move(wakes));

  // The selection follows new verified pieces and availability changes.
  const uint32_t verified = torrent.verified_bits().ChangeCounter();
  const uint32_t availability = torrent.availability().ChangeCounter();
  // Only a change in the verified bits is reported as retired pieces; a pure availability change
  // still updates the selection, but without that flag. When neither counter moved, the update is
  // skipped.
  const bool retired = verified != m_selectionVerified;
  if (retired || availability != m_selectionAvailability) {
    m_selectionVerified = verified;
    m_selectionAvailability = availability;
    (void)m_selection.UpdateSelection(torrent.verified_bits(), torrent.availability(), retired);
  }
}

// Does not store the change counters, so the next RunPeers may repeat the update for the same
// change.
void ZVTorrentPeers::UpdateSelection(ZVTorrent& torrent, bool retired, bool availability_changed) {
  (void)availability_changed;
  if (IsClosing()) return;
  (void)m_selection.UpdateSelection(torrent.verified_bits(), torrent.availability(), retired);
}

void ZVTorrentPeers::SortActive(ZVTorrent& torrent, std::vector<CRefCountPtrT<ZVPiece>>& active) {
  (void)torrent;
  m_selection.SortActivePieces(active, [](const CRefCountPtrT<ZVPiece>& p) { return p->Index(); });
}

void ZVTorrentPeers::ClosePeers(ZVTorrent& torrent) {
  (void)torrent;
  // Only the first caller gets past this; later or concurrent calls return at once.
  if (m_closed.exchange(true, std::memory_order_acq_rel)) return;
  std::vector<CRefCountPtrT<ZVPeer>> peers;
  ZVPeer::SDeferred d;
  {
    std::lock_guard lock(m_lock);
    for (auto& list : m_lists) list.clear();
    // Copies returned by Records() share these objects, and DialRecord refuses a record whose port
    // is 0.
    for (auto& r : m_records) r->SetPort(0);
    m_records.clear();
    peers.assign(m_map.begin(), m_map.end());
    m_map.clear();
    for (auto& p : peers) p->Transition(EPeerState::Inactive, false, d);
  }
  d.Run(nullptr);
  for (auto& p : peers) p->Disconnect();
  // The peers' references go before the torrent's, so a peer that is destroyed here goes while the
  // torrent still exists.
  peers.clear();
  CRefCountPtrT<ZVTorrent> drop;
  {
    std::lock_guard guard(m_torrentLock);
    // Moved out so that the reference is released after m_torrentLock is free, since it may be the
    // last one.
    drop = std::move(m_torrent);
  }
}

// ---------------------------------------------------------------------------
// Selection

uint32_t ZVTorrentPeers::RequestForPeer(ZVPeer& peer) {
  // Held until the return, so the torrent and the bit fields read from it outlive the whole
  // selection.
  CRefCountPtrT<ZVTorrent> torrent = TorrentRef();
  if (!torrent || IsClosing()) return 0;
  CTorrentRequestSite site(*torrent, peer);
  const SRequestBits bits{torrent->verified_bits(), torrent->active_bits(), torrent->checked_bits(), peer.Pieces()};
  return m_selection.RequestForPeer(site, bits);
}

// Asks a peer for chunks already requested elsewhere, but only when no fresh work is left: every
// piece must be verified or active, and no active unverified piece may still need chunks. Returns
// the number of requests made, at most max.
uint32_t ZVTorrentPeers::RequestDuplicatesForPeer(ZVPeer& peer, uint32_t max) {
  CRefCountPtrT<ZVTorrent> torrent = TorrentRef();
  if (!torrent || IsClosing() || max == 0 || torrent->IsFinished() || peer.State() <= EPeerState::Connecting)
    return 0;
  // Every piece is verified or in progress (word by word: this runs on
  // refills that found nothing new). Bit i is word i / 32 under
  // 0x80000000 >> (i % 32); the bits past the last piece count as covered.
  const CBitField& verified = torrent->verified_bits();
  const CBitField& active = torrent->active_bits();
  const uint32_t n = torrent->piece_count();
  for (uint32_t w = 0; w < verified.WordCount(); ++w) {
    uint32_t covered = verified.Word(w) | active.Word(w);
    const uint32_t bits = n - w * 32;
    // With 40 pieces, word 1 holds 8 real bits, so 0xFFFFFFFF >> 8 = 0x00FFFFFF marks the 24
    // unused ones as covered. A full word skips this, as a shift by 32 would be undefined.
    if (bits < 32) covered |= 0xFFFFFFFFu >> bits;
    if (covered != 0xFFFFFFFFu) return 0;
  }
  const std::vector<CRefCountPtrT<ZVPiece>> pieces = torrent->ActivePieces();
  for (const auto& piece : pieces) {
    if (piece->State() == ZVPieceState::NeedsChunks && !verified.Test(piece->Index())) return 0;
  }
  uint32_t count = 0;
  for (const auto& piece : pieces) {
    if (count >= max) break;
    if (!peer.Pieces().Test(piece->Index())) continue;
    // Each piece gets only what is left of the budget: with max 5 and 3 requests from the first
    // piece, the next may add 2.
    count += piece->RequestDuplicates(&peer, max - count);
  }
  return count;
}

// ---------------------------------------------------------------------------
// Dialling

void ZVTorrentPeers::SetDialer(FPeerDialer dialer) {
  std::lock_guard guard(m_dialerLock);
  m_dialer = std::move(dialer);
}

// Opens a connection through the installed dialer, or through ZVSocket when none is set. An empty
// peer means the address comes from a record.
CRefCountPtrT<ZVSocket> ZVTorrentPeers::Dial(CRefCountPtrT<IWirePeer> peer, const std::string& address,
                                             uint16_t port) {
  FPeerDialer dialer;
  {
    std::lock_guard guard(m_dialerLock);
    // Copied so that it can be called without the lock; a dialer that itself calls SetDialer would
    // otherwise deadlock.
    dialer = m_dialer;
  }
  CRefCountPtrT<IWireTorrent> self(static_cast<IWireTorrent*>(this));
  if (dialer) return dialer(self, std::move(peer), address, port);
  return ZVSocket::CreateOutgoing(self, std::move(peer), address, port);
}

void ZVTorrentPeers::DialRecord(const CRefCountPtrT<ZVPeerInfo>& record) {
  // Checked again because the record was chosen earlier on and may have changed since. The port
  // range also ensures that the cast to 16 bits below loses nothing.
  if (!record || IsClosing() || record->Port() <= 0 || record->Port() > 65535) return;
  if (IsBanned(record->Address(), record->PeerId() ? &*record->PeerId() : nullptr)) return;
  if (ZVSocket::HandshakingCount() >= ZVSocket::Caps().handshaking) {
    // Other dials took the room since this one was chosen: the record waits
    // for the next round instead of being lost.
    std::lock_guard lock(m_lock);
    // Put back at the front, so it keeps its turn ahead of addresses that were not chosen yet.
    m_records.insert(m_records.begin(), record);
    return;
  }
  (void)Dial({}, record->Address(), static_cast<uint16_t>(record->Port()));
}

// ---------------------------------------------------------------------------
// IWireTorrent

uint32_t ZVTorrentPeers::PieceSize(uint32_t index) const {
  // All pieces have the full length except the last, which gets the remainder: 100000 bytes in
  // pieces of 32768 make 4 pieces, the last 100000 - 98304 = 1696 bytes. The product is formed in
  // 64 bits because it can exceed 32.
  if (index >= m_pieceCount) return 0;
  if (index + 1 < m_pieceCount) return m_pieceLength;
  const int64_t rest = m_totalSize - static_cast<int64_t>(index) * m_pieceLength;
  return static_cast<uint32_t>(rest);
}

bool ZVTorrentPeers::IsClosed() const {
  if (IsClosing()) return true;
  CRefCountPtrT<ZVTorrent> torrent = TorrentRef();
  return !torrent || torrent->IsClosed();
}

std::vector<uint8_t> ZVTorrentPeers::VerifiedField() const {
  CRefCountPtrT<ZVTorrent> torrent = TorrentRef();
  // Without a torrent the field claims no pieces but still has the right length for the piece
  // count.
  if (!torrent) return std::vector<uint8_t>(CBitField::ByteCountFor(m_pieceCount), 0);
  return torrent->verified_bits().ToBytes();
}

bool ZVTorrentPeers::HasVerified(uint32_t index) const {
  CRefCountPtrT<ZVTorrent> torrent = TorrentRef();
  return torrent && torrent->verified_bits().Test(index);
}

bool ZVTorrentPeers::AnyVerified() const {
  CRefCountPtrT<ZVTorrent> torrent = TorrentRef();
  return torrent && torrent->VerifiedCount() != 0;
}

// Passes port 0, so an unknown address creates no record here. The peer comes back null unless one
// is already in the map; newAddress tells whether the address was unknown altogether.
IWireTorrent::SHandshakePeer ZVTorrentPeers::AddPeerFromHandshake(const std::string& address, const SPeerId& id) {
  SHandshakePeer out;
  SAddResult r = AddPeer(address, 0, &id);
  out.peer = CRefCountPtrT<IWirePeer>(r.peer.get());
  out.newAddress = r.isNew;
  return out;
}

// Decides whether a connection gets a peer of its own; an empty result means refusal. The tests
// run from closed or finished torrent through bans to the limits, and the peer is created only
// after all have passed.
CRefCountPtrT<IWirePeer> ZVTorrentPeers::CreatePeerForSocket(ZVSocket* socket, const SPeerId& id) {
  if (!socket || IsClosed()) return {};
  if (CRefCountPtrT<ZVTorrent> torrent = TorrentRef(); torrent && torrent->IsFinished()) {
    // Nothing to fetch and nothing uploaded: a connection would only idle.
    ZVLog(kLogSocket, "ZVTorrentPeers - Refusing %s for %s: the torrent is complete.", socket->Address().c_str(),
          PrintableName(m_name).c_str());
    return {};
  }
  const std::string address = socket->Address();
  if (IsBanned(address, &id)) {
    ZVLog(kLogSocket, "ZVTorrentPeers - Refusing %s for %s: its data failed verification before.", address.c_str(),
          PrintableName(m_name).c_str());
    return {};
  }
  {
    std::lock_guard lock(m_lock);
    const uint32_t limit = static_cast<uint32_t>(std::max(1, m_limits->PeersLimit()));
    // The overall limit counts only m_map here, since a new peer replaces its matching record when
    // it joins the map.
    if (m_map.size() >= limit || CountAddressLocked(address) > kMaxPerAddress) {
      ZVLog(kLogSocket, "ZVTorrentPeers - Refusing %s for %s: %u peers known.", address.c_str(),
            PrintableName(m_name).c_str(), static_cast<unsigned>(m_map.size()));
      return {};
    }
  }
  CRefCountPtrT<ZVPeer> peer = ZVPeer::Create(CRefCountPtrT<ZVTorrentPeers>(this), socket);
  return CRefCountPtrT<IWirePeer>(peer.get());
}

void ZVTorrentPeers::AddTraffic(int64_t sent, int64_t received) { m_stats->AddTraffic(sent, received); }

void ZVTorrentPeers::AddJunk(int64_t bytes) { m_stats->AddJunk(bytes, false); }
