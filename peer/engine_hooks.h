#pragma once
// What the peer layer gives the engine: the torrent hooks it fills (peer side,
// piece selection, the order of the active pieces) and the directory accepted
// connections look their torrent up in. The tracker sits beside the peer
// layer and is wired by the front end's engine wiring (core/torrent_wiring.h),
// which builds on these.
//
//   STorrentEnv hooks = PeerLayerHooks();
//   hooks.make_tracker = ...;
//   listener = ZVListener::CreateListener(min, max,
//                  MakeTorrentDirectory([core](auto& h) { return core->FindTorrent(h); }));
#include <functional>

#include "foundation/refcount.h"
#include "peer/wire.h"
#include "torrent/stats.h"
#include "torrent/torrent.h"

// make_peers (MakeTorrentPeers), update_selection (UpdateTorrentSelection)
// and sort_active (the selection's order of the active pieces). The rest of
// the environment is the caller's.
STorrentEnv PeerLayerHooks();

// The open torrents towards accepted connections: find looks a torrent up by
// info hash (e.g. the core's FindTorrent) at each handshake; its peer side
// answers the connection. A torrent without one (opened without make_peers)
// or a closed one is not found. stats (may be empty or give null) names, at
// each use, the statistics that count the traffic of connections that never
// found their torrent, so the directory holds neither the core nor its
// statistics.
CRefCountPtrT<ITorrentDirectory> MakeTorrentDirectory(
    std::function<CRefCountPtrT<ZVTorrent>(const SInfoHash&)> find,
    std::function<CRefCountPtrT<ZVStatsShort>()> stats = {});
