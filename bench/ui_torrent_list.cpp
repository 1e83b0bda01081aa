// The torrent list's refresh on the window's thread with 1,000 torrents: the
// list view offscreen over a running engine (no network) whose core holds
// 1,000 opened torrents (64 pieces each, no storage), sorted by "Down".
// Between refreshes every torrent's counters move, so every row's changing
// cells are rewritten and the rows re-sorted each time.
//
//   bench_ui_torrent_list [torrents=1000] [refreshes=100]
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
#include "ui/torrent_list.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// A single-file metainfo of 64 pieces of 256 KiB named name.
std::string MetaInfo(const std::string& name, int seed) {
  const int pieces = 64;
  const int64_t piece_length = 256 * 1024;
  std::string hashes(static_cast<size_t>(pieces) * 20, '\0');
  for (size_t i = 0; i < hashes.size(); ++i)
    hashes[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed)) & 0xFF);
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
  const int count = Arg(argc, argv, 1, 1000);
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
  options.load_config = false;  // saving stays off: 1,000 additions write nothing
  options.close_pause_ms = 0;
  if (!engine->Start(options)) {
    std::fprintf(stderr, "bench_ui_torrent_list: the engine did not start\n");
    return 1;
  }
  ZVCore& core = engine->Core();
  STorrentEnv env;
  env.registry = &core;
  env.queue = engine->Queue();
  env.stats_parent = core.StatsRef();
  env.limit_parent = &core;
  std::vector<CRefCountPtrT<ZVTorrent>> torrents;
  for (int i = 0; i < count; ++i) {
    const std::string name = "torrent-" + std::to_string(i);
    const std::string meta = MetaInfo(name, i);
    const auto* bytes = reinterpret_cast<const uint8_t*>(meta.data());
    if (auto t = OpenTorrentBytes({bytes, meta.size()}, "/bench/" + name + ".torrent", nullptr, env)) {
      torrents.push_back(t);
    }
  }
  if (static_cast<int>(torrents.size()) != count) {
    std::fprintf(stderr, "bench_ui_torrent_list: %zu of %d torrents opened\n", torrents.size(), count);
    return 1;
  }

  STorrentListHooks hooks;
  hooks.torrents = [&] { return core.Torrents(); };
  hooks.prefs = [&] { return &engine->Prefs(); };
  ZVTorrentListCtrl list(hooks);
  list.resize(1200, 700);
  list.show();
  app.processEvents();

  const Clock::time_point t0 = Clock::now();
  list.Refresh();
  const double first = Ms(t0, Clock::now());
  list.Model().SetSortOrder({ZVTorrentColumn::kDown, true});
  app.processEvents();

  std::vector<double> times;
  times.reserve(static_cast<size_t>(refreshes));
  for (int r = 0; r < refreshes; ++r) {
    // Every counter moves, in an order that changes the sort each time.
    for (size_t i = 0; i < torrents.size(); ++i) {
      torrents[i]->stats().AddTraffic(0,
                                      static_cast<int64_t>((i * 7919 + static_cast<size_t>(r) * 104729) % 65536));
    }
    const Clock::time_point a = Clock::now();
    list.Refresh();
    times.push_back(Ms(a, Clock::now()));
    app.processEvents();  // the view repaints outside the measured refresh
  }
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (double t : times) sum += t;
  std::printf(
      "torrent list refresh, %d torrents: first %.2f ms; then median %.2f ms, mean %.2f ms, worst %.2f ms "
      "over %d refreshes (target < 10 ms)\n",
      count, first, sorted[sorted.size() / 2], sum / static_cast<double>(times.size()), sorted.back(), refreshes);
  if (list.Model().RowCount() != count) {
    std::fprintf(stderr, "bench_ui_torrent_list: %d rows for %d torrents\n", list.Model().RowCount(), count);
    return 1;
  }
  torrents.clear();
  list.hide();
  (void)engine->Shutdown();
  return 0;
}
