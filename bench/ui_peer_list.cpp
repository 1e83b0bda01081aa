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

#include "core/engine.h"
#include "peer/peer.h"
#include "peer/torrent_peers.h"
#include "ui/peer_list.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

constexpr int kPieces = 2000;

// A single-file metainfo of kPieces pieces of 256 KiB.
std::string MetaInfo() {
  const int64_t piece_length = 256 * 1024;
  std::string hashes(static_cast<size_t>(kPieces) * 20, '\0');
  for (size_t i = 0; i < hashes.size(); ++i) hashes[i] = static_cast<char>((i * 131) & 0xFF);
  const std::string name = "peers";
  std::string info = "d6:lengthi" + std::to_string(kPieces * piece_length) + "e4:name" +
                     std::to_string(name.size()) + ":" + name + "12:piece lengthi" + std::to_string(piece_length) +
                     "e6:pieces" + std::to_string(hashes.size()) + ":" + hashes + "e";
  const std::string announce = "http://127.0.0.1:1/announce";
  return "d8:announce" + std::to_string(announce.size()) + ":" + announce + "4:info" + info + "e";
}

int Arg(int argc, char** argv, int i, int fallback) {
  if (i >= argc) return fallback;
  const int v = std::atoi(argv[i]);
  return v > 0 ? v : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  // `./zv bench` hands every benchmark the same arguments: only plain numbers count here.
  const int count = Arg(argc, argv, 1, 500);
  const int refreshes = Arg(argc, argv, 2, 100);
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
  }
  QApplication app(argc, argv);
  QTemporaryDir dir;
  if (!dir.isValid()) return 1;

  auto engine = MakeRef<ZVEngine>();
  SEngineOptions options;
  options.config_folder = QDir(dir.path()).filePath("config").toStdString();
  options.load_config = false;
  options.close_pause_ms = 0;
  if (!engine->Start(options)) {
    std::fprintf(stderr, "bench_ui_peer_list: the engine did not start\n");
    return 1;
  }
  ZVCore& core = engine->Core();
  STorrentEnv env;
  env.registry = &core;
  env.queue = engine->Queue();
  env.stats_parent = core.StatsRef();
  env.limit_parent = &core;
  CRefCountPtrT<ZVTorrentPeers> side;
  env.make_network = [&side](ZVTorrent& torrent, const CBEncode&) {
    side = MakeRef<ZVTorrentPeers>(torrent);
    STorrentNetwork network;
    network.peers = CRefCountPtrT<ITorrentPeers>(side.get());
    return network;
  };
  const std::string meta = MetaInfo();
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

  const Clock::time_point t0 = Clock::now();
  (void)list.Refresh();
  const double first = Ms(t0, Clock::now());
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
    const Clock::time_point a = Clock::now();
    (void)list.Refresh();
    times.push_back(Ms(a, Clock::now()));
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
