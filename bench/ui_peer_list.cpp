// The peer list's refresh on the window's thread with 500 peers: the list
// view offscreen over a running engine (no network) with one opened torrent
// of 2,000 pieces whose peer side holds 500 peers without connections, the
// list sorted by "Down". Between refreshes every peer's counters and pieces
// move, so every row's cells are rewritten, its bar redrawn when painted and
// the rows re-sorted each time.
//
//   bench_ui_peer_list [peers=500] [refreshes=100]
// Reported: the first refresh (every row inserted) and the steady refreshes
// (median, mean, worst), in ms; the target is under 10 ms per refresh.
#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/ui_bench.h"
#include "core/engine.h"
#include "peer/peer.h"
#include "peer/torrent_peers.h"
#include "ui/peer_list.h"

namespace {

constexpr int kPieces = 2000;

}  // namespace

int main(int argc, char** argv) {
  const int count = uibench::Arg(argc, argv, 1, 500);
  const int refreshes = uibench::Arg(argc, argv, 2, 100);
  uibench::PreferOffscreen();
  QApplication app(argc, argv);
  QTemporaryDir dir;
  if (!dir.isValid()) return 1;

  auto engine = MakeRef<ZVEngine>();
  if (!uibench::StartEngine(*engine, dir, "bench_ui_peer_list")) return 1;
  STorrentEnv env = uibench::TorrentEnv(*engine);
  CRefCountPtrT<ZVTorrentPeers> side;
  env.make_network = [&side](ZVTorrent& torrent, const CBEncode&) {
    side = MakeRef<ZVTorrentPeers>(torrent);
    STorrentNetwork network;
    network.peers = CRefCountPtrT<ITorrentPeers>(side.get());
    return network;
  };
  const std::string meta = uibench::MetaInfo("peers", kPieces);
  const auto* bytes = reinterpret_cast<const uint8_t*>(meta.data());
  CRefCountPtrT<ZVTorrent> torrent = OpenTorrentBytes({bytes, meta.size()}, "/bench/peers.torrent", nullptr, env);
  if (!torrent || !side) {
    std::fprintf(stderr, "bench_ui_peer_list: the torrent did not open\n");
    return 1;
  }
  torrent->SetInterval(0);  // no periodic run dials or drops the peers meanwhile

  // Peers known by address and port, in the map without connections.
  std::vector<CRefCountPtrT<ZVPeer>> peers;
  for (int i = 0; i < count; ++i) {
    auto peer = MakeRef<ZVPeer>(side);
    peer->SetAddress("10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1");
    peer->SetPort(6881 + i);
    peer->PiecesForUpdate().Resize(kPieces);
    peer->SetState(EPeerState::Idle, true);
    peers.push_back(peer);
  }
  std::vector<CRefCountPtrT<ZVPeer>> listed;
  if (!side->TryPeers(listed) || static_cast<int>(listed.size()) != count) {
    std::fprintf(stderr, "bench_ui_peer_list: %zu of %d peers in the map\n", listed.size(), count);
    return 1;
  }

  SPeerListHooks hooks;
  hooks.prefs = [&] { return &engine->Prefs(); };
  hooks.try_peers = [&](std::vector<CRefCountPtrT<ZVPeer>>& out) { return side->TryPeers(out); };
  ZVPeerListCtrl list(torrent, hooks);
  list.resize(1200, 700);
  list.show();
  app.processEvents();

  const uibench::Clock::time_point t0 = uibench::Clock::now();
  (void)list.Refresh();
  const double first = uibench::Ms(t0, uibench::Clock::now());
  list.Model().SetSortOrder({ZVPeerColumn::kDown, true});
  app.processEvents();

  std::vector<double> times;
  times.reserve(static_cast<size_t>(refreshes));
  for (int r = 0; r < refreshes; ++r) {
    for (size_t i = 0; i < peers.size(); ++i) {
      peers[i]->Stats().AddTraffic(0, static_cast<int64_t>((i * 7919 + static_cast<size_t>(r) * 104729) % 65536));
      (void)peers[i]->PiecesForUpdate().Set(
          static_cast<uint32_t>((i * 13 + static_cast<size_t>(r) * 17) % kPieces));
    }
    const uibench::Clock::time_point a = uibench::Clock::now();
    (void)list.Refresh();
    times.push_back(uibench::Ms(a, uibench::Clock::now()));
    app.processEvents();  // the view repaints (and redraws the visible bars) outside the measured refresh
  }
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (double t : times) sum += t;
  std::printf(
      "peer list refresh, %d peers: first %.2f ms; then median %.2f ms, mean %.2f ms, worst %.2f ms "
      "over %d refreshes (target < 10 ms)\n",
      count, first, sorted[sorted.size() / 2], sum / static_cast<double>(times.size()), sorted.back(), refreshes);
  const int rows = list.Model().RowCount();
  list.hide();
  for (const auto& peer : peers) (void)side->RemovePeer(peer.get());
  peers.clear();
  listed.clear();
  torrent->Close();
  side.reset();
  torrent.reset();
  (void)engine->Shutdown();
  if (rows != count) {
    std::fprintf(stderr, "bench_ui_peer_list: %d rows for %d peers\n", rows, count);
    return 1;
  }
  return 0;
}
