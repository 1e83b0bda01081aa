// A torrent's network side for the peer layer's tests: its peer side and no
// tracker. The peer side is also handed to the test through *out, so the test
// reaches it without going through the torrent.
#pragma once

#include <functional>

#include "peer/socket.h"
#include "peer/torrent_peers.h"
#include "platform/socket_test_util.h"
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

// After the test's torrent has closed: runs the loop and, as the engine tick
// does, the socket sweep (a closed socket is destroyed only by a sweep) until
// no socket is left. False when one still is after timeout_ms: something
// still holds it, or the next test in the same process would count it.
inline bool AllSocketsDestroyed(int timeout_ms = 3000) {
  return zvtest::PumpUntil(
      [] {
        ZVSocket::Sweep();
        return ZVSocket::LiveCount() == 0;
      },
      timeout_ms);
}

}  // namespace zvpeer
