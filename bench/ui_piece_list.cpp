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

#include "bench/ui_bench.h"
#include "core/engine.h"
#include "platform/tick.h"
#include "ui/piece_list.h"

int main(int argc, char** argv) {
  const int count = uibench::Arg(argc, argv, 1, 2000);
  const int refreshes = uibench::Arg(argc, argv, 2, 100);
  constexpr int kChurn = 10;
  uibench::PreferOffscreen();
  QApplication app(argc, argv);
  QTemporaryDir dir;
  if (!dir.isValid()) return 1;

  auto engine = MakeRef<ZVEngine>();
  if (!uibench::StartEngine(*engine, dir, "bench_ui_piece_list")) return 1;
  STorrentEnv env = uibench::TorrentEnv(*engine);
  const int total = count + kChurn * 10;
  const std::string meta = uibench::MetaInfo("bench-pieces", std::max(4096, total));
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

  const uibench::Clock::time_point t0 = uibench::Clock::now();
  (void)list.Refresh();
  const double first = uibench::Ms(t0, uibench::Clock::now());
  list.Model().SetSortOrder({ZVPieceColumn::kAge, true});
  app.processEvents();

  std::vector<double> times;
  times.reserve(static_cast<size_t>(refreshes));
  for (int r = 0; r < refreshes; ++r) {
    offset += kChurn;
    now += 1000;
    const uibench::Clock::time_point a = uibench::Clock::now();
    (void)list.Refresh();
    times.push_back(uibench::Ms(a, uibench::Clock::now()));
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
