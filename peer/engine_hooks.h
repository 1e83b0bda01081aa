#pragma once
// What the peer layer gives the engine besides a torrent's peer side: the
// directory accepted connections look their torrent up in. The torrent's peer
// side itself is made by the torrent's assembly (core/torrent_assembly.h).
//
//   listener = ZVListener::CreateListener(min, max, MakeTorrentDirectory(
//       [](const SInfoHash& h) { /* the open torrent's ZVTorrentPeers, or null */ }));
#include <functional>

#include "foundation/refcount.h"
#include "peer/wire.h"
#include "torrent/stats.h"

// The open torrents towards accepted connections: find looks a torrent's peer
// side up by info hash at each handshake (null: no such torrent, or one
// without a peer side); a closed one is not found. stats (may be empty or
// give null) names, at each use, the statistics that count the traffic of
// connections that never found their torrent, so the directory holds neither
// the core nor its statistics.
CRefCountPtrT<ITorrentDirectory> MakeTorrentDirectory(
    std::function<CRefCountPtrT<IWireTorrent>(const SInfoHash&)> find,
    std::function<CRefCountPtrT<ZVStatsShort>()> stats = {});
