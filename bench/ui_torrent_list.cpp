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

#include "bench/ui_bench.h"
#include "core/engine.h"
#include "ui/torrent_list.h"

int main(int argc, char** argv) {
  const int count = uibench::Arg(argc, argv, 1, 1000);
  const int refreshes = uibench::Arg(argc, argv, 2, 100);
  uibench::PreferOffscreen();
  QApplication app(argc, argv);
  QTemporaryDir dir;
  if (!dir.isValid()) return 1;

  auto engine = MakeRef<ZVEngine>();
  if (!uibench::StartEngine(*engine, dir, "bench_ui_torrent_list")) return 1;
  ZVCore& core = engine->Core();
  STorrentEnv env = uibench::TorrentEnv(*engine);
  std::vector<CRefCountPtrT<ZVTorrent>> torrents;
  for (int i = 0; i < count; ++i) {
    const std::string name = "torrent-" + std::to_string(i);
    const std::string meta = uibench::MetaInfo(name, 64, i);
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

  const uibench::Clock::time_point t0 = uibench::Clock::now();
  list.Refresh();
  const double first = uibench::Ms(t0, uibench::Clock::now());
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
    const uibench::Clock::time_point a = uibench::Clock::now();
    list.Refresh();
    times.push_back(uibench::Ms(a, uibench::Clock::now()));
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
