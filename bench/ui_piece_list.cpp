// The piece list's refresh on the window's thread with 2,000 active pieces:
// the list view offscreen over one opened torrent (4,096 pieces of 256 KiB,
// no storage) that holds 2,100 real piece objects. Each refresh sees 2,000 of
// them, ten leaving and ten new ones arriving each time, with the clock a
// second further on (every row's age is rewritten), sorted by "Age".
//
//   bench_ui_piece_list [pieces=2000] [refreshes=100]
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
#include "platform/tick.h"
#include "ui/piece_list.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// A single-file metainfo of `pieces` pieces of 256 KiB.
std::string MetaInfo(int pieces) {
  const int64_t piece_length = 256 * 1024;
  std::string hashes(static_cast<size_t>(pieces) * 20, '\0');
  for (size_t i = 0; i < hashes.size(); ++i) hashes[i] = static_cast<char>((i * 131) & 0xFF);
  const std::string name = "bench-pieces";
  std::string info = "d6:lengthi" + std::to_string(pieces * piece_length) + "e4:name" +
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
  const int count = Arg(argc, argv, 1, 2000);
  const int refreshes = Arg(argc, argv, 2, 100);
  constexpr int kChurn = 10;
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
    std::fprintf(stderr, "bench_ui_piece_list: the engine did not start\n");
    return 1;
  }
  ZVCore& core = engine->Core();
  STorrentEnv env;
  env.registry = &core;
  env.queue = engine->Queue();
  env.stats_parent = core.StatsRef();
  env.limit_parent = &core;
  const int total = count + kChurn * 10;
  const std::string meta = MetaInfo(std::max(4096, total));
  const auto* bytes = reinterpret_cast<const uint8_t*>(meta.data());
  CRefCountPtrT<ZVTorrent> torrent = OpenTorrentBytes({bytes, meta.size()}, "/bench/pieces.torrent", nullptr, env);
  if (!torrent) {
    std::fprintf(stderr, "bench_ui_piece_list: the torrent did not open\n");
    return 1;
  }
  std::vector<CRefCountPtrT<ZVPiece>> pieces;
  for (int i = 0; i < total; ++i) {
    if (auto p = torrent->CreatePiece(static_cast<uint32_t>(i), false)) pieces.push_back(p);
  }
  if (static_cast<int>(pieces.size()) != total) {
    std::fprintf(stderr, "bench_ui_piece_list: %zu of %d pieces made\n", pieces.size(), total);
    return 1;
  }

  // A sliding window over the pieces: ten leave and ten arrive per refresh.
  int offset = 0;
  uint32_t now = ZVGetTick();
  ZVPieceListCtrl::SHooks hooks;
  hooks.active = [&](std::vector<CRefCountPtrT<ZVPiece>>& out) {
    out.clear();
    for (int i = 0; i < count; ++i) out.push_back(pieces[static_cast<size_t>((offset + i) % total)]);
    return true;
  };
  hooks.tick = [&] { return now; };
  ZVPieceListCtrl list(torrent, hooks);
  list.resize(1000, 700);
  list.show();
  list.Model().Refresh({});
  app.processEvents();

  const Clock::time_point t0 = Clock::now();
  (void)list.Refresh();
  const double first = Ms(t0, Clock::now());
  list.Model().SetSortOrder({ZVPieceColumn::kAge, true});
  app.processEvents();

  std::vector<double> times;
  times.reserve(static_cast<size_t>(refreshes));
  for (int r = 0; r < refreshes; ++r) {
    offset += kChurn;
    now += 1000;
    const Clock::time_point a = Clock::now();
    (void)list.Refresh();
    times.push_back(Ms(a, Clock::now()));
    app.processEvents();  // the view repaints outside the measured refresh
  }
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (double t : times) sum += t;
  std::printf(
      "piece list refresh, %d active pieces: first %.2f ms; then median %.2f ms, mean %.2f ms, worst %.2f ms "
      "over %d refreshes (target < 10 ms)\n",
      count, first, sorted[sorted.size() / 2], sum / static_cast<double>(times.size()), sorted.back(), refreshes);
  const int rows = list.Model().RowCount();
  list.Clear();
  list.hide();
  pieces.clear();
  torrent->Close();
  torrent = nullptr;
  (void)engine->Shutdown();
  if (rows != count) {
    std::fprintf(stderr, "bench_ui_piece_list: %d rows for %d pieces\n", rows, count);
    return 1;
  }
  return 0;
}
