#pragma once
// How a front end plugs the peer layer (and the tracker, which sits below it)
// into the engine: the hooks of torrent opening and the directory that
// accepted connections look their torrent up in.
//
//   STorrentEnv hooks = PeerLayerHooks([core] { return core->ListenPort(); });
//   engine.SetTorrentHooks(hooks);
//   listener = ZVListener::CreateListener(min, max,
//                  MakeTorrentDirectory([core](auto& h) { return core->FindTorrent(h); }));
//   ZVSetPeerPolicy({prefs.AllowDuplicateIp(), prefs.PeerIdStyle()});  // at load and on change
#include <cstdint>
#include <functional>

#include "foundation/refcount.h"
#include "peer/wire.h"
#include "torrent/stats.h"
#include "torrent/torrent.h"

class CBEncode;

// The torrent's tracker object: a ZVTracker over MakeTrackerHost, built from
// the metainfo document while the torrent opens. Its CheckAnnounce runs on the
// periodic run; Stop at Close sends a best-effort "stopped".
CRefCountPtrT<ITorrentTracker> MakeTorrentTracker(ZVTorrent& torrent, const CBEncode& doc,
                                                  std::function<uint16_t()> listen_port);

// make_tracker (MakeTorrentTracker), make_peers (MakeTorrentPeers) and
// update_selection (UpdateTorrentSelection). listen_port may be empty (the
// tracker then announces port 0).
STorrentEnv PeerLayerHooks(std::function<uint16_t()> listen_port);

// The open torrents towards accepted connections: find looks a torrent up by
// info hash (the core's FindTorrent); its peer side answers the connection. A
// torrent without one (opened without make_peers) is not found. stats (may be
// null) counts the traffic of connections that never found their torrent.
CRefCountPtrT<ITorrentDirectory> MakeTorrentDirectory(
    std::function<CRefCountPtrT<ZVTorrent>(const SInfoHash&)> find,
    CRefCountPtrT<ZVStatsShort> stats = {});
