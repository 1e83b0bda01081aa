#include "core/torrent_assembly.h"

#include <unordered_map>
#include <utility>

namespace {

std::atomic<int32_t> g_liveTrackers{0};

// The assemblies of open torrents, for Of(). Each entry holds its assembly,
// which holds its torrent, so a key cannot be reused while its entry exists;
// the entry goes at the torrent's Close.
std::mutex g_assembliesLock;
std::unordered_map<const ZVTorrent*, CRefCountPtrT<ZVTorrentAssembly>>& Assemblies() {
  static auto* map = new std::unordered_map<const ZVTorrent*, CRefCountPtrT<ZVTorrentAssembly>>();
  return *map;
}

// ZVTracker counted while it exists: shutdown waits for the "stopped" of a
// closed torrent's tracker.
class ZVCountedTracker final : public ZVTracker {
 public:
  ZVCountedTracker(CRefCountPtrT<ITrackerHost> host, const CBEncode* root) : ZVTracker(std::move(host), root) {
    g_liveTrackers.fetch_add(1, std::memory_order_acq_rel);
  }
  ~ZVCountedTracker() override { g_liveTrackers.fetch_sub(1, std::memory_order_acq_rel); }
};

}  // namespace

ZVTorrentAssembly::ZVTorrentAssembly(ZVTorrent& torrent, SAssemblyListen listen)
    : m_torrent(&torrent), m_peers(MakeRef<ZVTorrentPeers>(torrent)), m_listen(std::move(listen)) {}

ZVTorrentAssembly::~ZVTorrentAssembly() = default;

CRefCountPtrT<ZVTorrentAssembly> ZVTorrentAssembly::Create(ZVTorrent& torrent, const CBEncode& doc,
                                                           SAssemblyListen listen) {
  auto assembly = MakeRef<ZVTorrentAssembly>(torrent, std::move(listen));
  CRefCountPtrT<ZVTracker> tracker = MakeRef<ZVCountedTracker>(CRefCountPtrT<ITrackerHost>(assembly.get()), &doc);
  {
    std::lock_guard<std::mutex> lock(assembly->m_lock);
    assembly->m_tracker = std::move(tracker);
  }
  std::lock_guard<std::mutex> lock(g_assembliesLock);
  Assemblies()[&torrent] = assembly;
  return assembly;
}

STorrentNetwork ZVTorrentAssembly::Network() {
  STorrentNetwork network;
  network.tracker = CRefCountPtrT<ITorrentTracker>(this);
  network.peers = CRefCountPtrT<ITorrentPeers>(m_peers.get());
  return network;
}

CRefCountPtrT<ZVTorrentAssembly> ZVTorrentAssembly::Of(const ZVTorrent& torrent) {
  std::lock_guard<std::mutex> lock(g_assembliesLock);
  auto it = Assemblies().find(&torrent);
  return it == Assemblies().end() ? CRefCountPtrT<ZVTorrentAssembly>() : it->second;
}

int32_t ZVTorrentAssembly::LiveTrackers() { return g_liveTrackers.load(std::memory_order_acquire); }

CRefCountPtrT<ZVTracker> ZVTorrentAssembly::Tracker() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_tracker;
}

void ZVTorrentAssembly::CheckAnnounce() {
  if (CRefCountPtrT<ZVTracker> tracker = Tracker()) (void)tracker->CheckAnnounce();
}

void ZVTorrentAssembly::Stop() {
  CRefCountPtrT<ZVTracker> tracker;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    tracker = std::move(m_tracker);
    m_tracker.reset();
  }
  // The entry's reference may be the last but one; ours (the torrent's)
  // keeps this object alive through the rest of the call.
  CRefCountPtrT<ZVTorrentAssembly> entry;
  {
    std::lock_guard<std::mutex> lock(g_assembliesLock);
    auto it = Assemblies().find(m_torrent.get());
    if (it != Assemblies().end() && it->second.get() == this) {
      entry = std::move(it->second);
      Assemblies().erase(it);
    }
  }
  // The tracker keeps this object as its host until its "stopped" is out.
  if (tracker) tracker->Stop();
}

// ---------------------------------------------------------------------------
// The tracker's host

std::string ZVTorrentAssembly::TrackerName() const { return m_torrent->name(); }
SInfoHash ZVTorrentAssembly::InfoHash() const { return m_torrent->info_hash(); }
SPeerId ZVTorrentAssembly::PeerId() const { return m_torrent->peer_id(); }

std::string ZVTorrentAssembly::TrackerKey() const {
  const auto& key = m_torrent->tracker_key();
  return std::string(key.begin(), key.end());
}

uint16_t ZVTorrentAssembly::ListenPort() { return m_listen.announced_port ? m_listen.announced_port() : 0; }
int64_t ZVTorrentAssembly::Uploaded() const { return m_torrent->stats().SentData(); }
int64_t ZVTorrentAssembly::Downloaded() const { return m_torrent->stats().ReceivedData(); }
int64_t ZVTorrentAssembly::Left() const { return m_torrent->LeftBytes(); }
uint32_t ZVTorrentAssembly::CheckedPieces() const { return m_torrent->CheckedCount(); }
uint32_t ZVTorrentAssembly::PieceCount() const { return m_torrent->piece_count(); }
bool ZVTorrentAssembly::IsFinished() const { return m_torrent->IsFinished(); }
bool ZVTorrentAssembly::CompletedThisSession() const { return m_torrent->CompletedThisSession(); }
bool ZVTorrentAssembly::IsClosed() const { return m_torrent->IsClosed(); }

EAddPeerResult ZVTorrentAssembly::AddPeer(const STrackerPeer& peer) {
  // A closed torrent is refused where the address enters the peer records.
  if (m_listen.is_self && m_listen.is_self(peer)) return EAddPeerResult::Unchanged;
  return m_peers->AddTrackerPeer(peer);
}

void ZVTorrentAssembly::PeersArrived() { m_peers->DialKnown(); }
