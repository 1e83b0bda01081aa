// ZVTorrentAssembly: one torrent put together. Read this file to see how a
// torrent is assembled; it is the one object that owns the torrent's tracker
// (ZVTracker) and its peer side (ZVTorrentPeers), and what front ends ask for
// both (the tracker status, the peer list).
//
// Opening (STorrentEnv::make_network, on the main thread): Create makes the
// peer side over the torrent, then the tracker with this object as its host;
// Network() hands the torrent both faces, this object as its tracker and the
// peer side as its peers. The torrent drives them from then on: the periodic
// run asks for an announce (CheckAnnounce) and runs the peers; Close closes
// the peers, then Stop sends the tracker's "stopped" and lets it go.
//
// A tracker reply to a new connection, each object visited once, nothing
// calling back up:
//   ZVTracker (peer-list thread) -> AddPeer here: our own listener is left
//   out -> ZVTorrentPeers::AddTrackerPeer: numeric unicast IPv4 only ->
//   ZVTorrentPeers::AddPeer: "closed" is checked here, once, under the peer
//   lock, and the address becomes a record; at the end of the reply
//   PeersArrived here -> ZVTorrentPeers::DialKnown: the records the limits
//   have room for are posted to the main thread -> DialRecord ->
//   ZVSocket::CreateOutgoing -> the handshake -> CreatePeerForSocket: a ZVPeer.
// An accepted connection enters at the same ZVTorrentPeers, found through
// Of() by the listener's directory (core/torrent_wiring.h).
//
// Lifetime: the torrent holds this object until its Close (Stop drops the
// tracker); the tracker holds it as its host until its "stopped" is out; this
// object holds the torrent and the peer side. Of() finds the assemblies of
// open torrents (an entry goes at Stop).
//
// Threads: Create and Network on the main thread; CheckAnnounce on the
// periodic run; AddPeer and PeersArrived on a reply's peer-list thread; Stop,
// Of, Peers and Tracker from any thread. m_lock guards only the tracker
// pointer and is never held while calling out.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "foundation/refcount.h"
#include "peer/torrent_peers.h"
#include "torrent/torrent.h"
#include "tracker/tracker.h"
#include "tracker/tracker_host.h"

// What an assembly needs of the listening side around it. Each may be empty.
struct SAssemblyListen {
  // The port trackers are told (0: no listener).
  std::function<uint16_t()> announced_port;
  // True when a tracker's address is our own listener: a tracker lists every
  // peer of the swarm, the one asking included.
  std::function<bool(const STrackerPeer&)> is_self;
};

class ZVTorrentAssembly final : public ITorrentTracker, public ITrackerHost {
 public:
  // The torrent's peer side and its tracker (tiers from the metainfo document
  // doc), registered for Of() until Stop. Main thread, while the torrent opens.
  static CRefCountPtrT<ZVTorrentAssembly> Create(ZVTorrent& torrent, const CBEncode& doc, SAssemblyListen listen);
  // Through Create only (the tracker needs a counted host).
  ZVTorrentAssembly(ZVTorrent& torrent, SAssemblyListen listen);
  ~ZVTorrentAssembly() override;

  int32_t AddRef() override { return ITorrentTracker::AddRef(); }
  int32_t Release() override { return ITorrentTracker::Release(); }

  // What make_network gives the torrent.
  STorrentNetwork Network();

  // The assembly of an open torrent (null for one opened otherwise, and once
  // it has closed). Any thread.
  static CRefCountPtrT<ZVTorrentAssembly> Of(const ZVTorrent& torrent);
  // Trackers that exist in the process: a closed torrent's tracker lives on
  // until its "stopped" has gone out (or timed out). Any thread.
  static int32_t LiveTrackers();

  // ---- What front ends read (any thread) -------------------------------------
  const CRefCountPtrT<ZVTorrentPeers>& Peers() const { return m_peers; }
  // Null once the torrent has closed.
  CRefCountPtrT<ZVTracker> Tracker() const;

  // ---- ITorrentTracker (the torrent's periodic run and Close) -----------------
  void CheckAnnounce() override;
  void Stop() override;

  // ---- ITrackerHost (the tracker) --------------------------------------------
  std::string TrackerName() const override;
  SInfoHash InfoHash() const override;
  SPeerId PeerId() const override;
  std::string TrackerKey() const override;
  uint16_t ListenPort() override;
  int64_t Uploaded() const override;
  int64_t Downloaded() const override;
  int64_t Left() const override;
  uint32_t CheckedPieces() const override;
  uint32_t PieceCount() const override;
  bool IsFinished() const override;
  bool CompletedThisSession() const override;
  bool IsClosed() const override;
  EAddPeerResult AddPeer(const STrackerPeer& peer) override;
  void PeersArrived() override;

 private:
  const CRefCountPtrT<ZVTorrent> m_torrent;
  const CRefCountPtrT<ZVTorrentPeers> m_peers;
  const SAssemblyListen m_listen;
  mutable std::mutex m_lock;  // m_tracker only
  CRefCountPtrT<ZVTracker> m_tracker;
};
