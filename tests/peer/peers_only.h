// A torrent's network side for the peer layer's tests: its peer side and no
// tracker. The peer side is also handed to the test through *out, so the test
// reaches it without going through the torrent.
#pragma once

#include <functional>

#include "peer/torrent_peers.h"
#include "torrent/torrent.h"

namespace zvpeer {

inline std::function<STorrentNetwork(ZVTorrent&, const CBEncode&)> PeersOnly(CRefCountPtrT<ZVTorrentPeers>* out) {
  return [out](ZVTorrent& torrent, const CBEncode&) {
    *out = MakeRef<ZVTorrentPeers>(torrent);
    STorrentNetwork network;
    network.peers = CRefCountPtrT<ITorrentPeers>(out->get());
    return network;
  };
}

}  // namespace zvpeer
