// bench_ui_latency: how long an event waits for the desktop program's main
// thread while the engine downloads at full speed on that same thread.
//
// The desktop's arrangement, in one process: the real main window over the
// engine (its sockets, its tick and its posted work all run on the Qt main
// thread), opening a torrent through the window's queue with the save folder
// preset. A libtorrent seeder on loopback serves the data (1 GiB by default);
// a small HTTP tracker on 127.0.0.1 lists it. A prober thread posts a
// zero-delay event to the main thread every 10 ms, stamped with the moment it
// was posted; the main thread records how long each waited. Only events
// posted between the first received byte and the last verified piece count.
//
//   bench_ui_latency [--size MIB] [--piece KIB] [--quick] [--scripts DIR] [--keep]
//
// --quick: 256 MiB. Options meant for the other benchmarks (`./zv bench`
// hands its arguments to each) are named and skipped.
//
// Target: p99 under 20 ms. The figures: p50, p99, the largest wait, the
// number of waits over 20 ms, and the download's rate.
#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench/bench_util.h"
#include "bench/loopback_services.h"
#include "bench/reference_seeders.h"
#include "core/engine.h"
#include "core/torrent_wiring.h"
#include "platform/socket.h"
#include "torrent/metainfo.h"
#include "ui/main_window.h"
#include "ui/prompts.h"

namespace fs = std::filesystem;
using bench::Clock;

namespace {

constexpr double kTargetP99Ms = 20.0;
constexpr int kProbePeriodMs = 10;

// The same metainfo with another announce URL (the info hash does not depend
// on it).
std::optional<std::string> WithAnnounce(const std::string& meta, const std::string& url) {
  const std::string key = "d8:announce";
  if (meta.compare(0, key.size(), key) != 0 || meta.find("13:announce-list") != std::string::npos)
    return std::nullopt;
  const size_t colon = meta.find(':', key.size());
  if (colon == std::string::npos) return std::nullopt;
  const size_t len = std::strtoull(meta.c_str() + key.size(), nullptr, 10);
  if (colon + 1 + len > meta.size()) return std::nullopt;
  return key + std::to_string(url.size()) + ":" + url + meta.substr(colon + 1 + len);
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())));
  return v[i];
}

int Usage() {
  std::fprintf(stderr, "usage: bench_ui_latency [--size MIB] [--piece KIB] [--quick] [--scripts DIR] [--keep]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t size_mib = 1024;
  uint64_t piece_kib = 1024;
  std::string scripts;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--size" && has_value) {
      size_mib = std::max<uint64_t>(1, std::strtoull(argv[++i], nullptr, 10));
    } else if (a == "--piece" && has_value) {
      piece_kib = std::max<uint64_t>(16, std::strtoull(argv[++i], nullptr, 10));
    } else if (a == "--scripts" && has_value) {
      scripts = argv[++i];
    } else if (a == "--keep") {
      keep = true;
    } else if (a == "--quick") {
      size_mib = 256;
    } else if (a == "-h" || a == "--help") {
      return Usage();
    } else {
      std::fprintf(stderr, "bench_ui_latency: %s is not one of its options; skipped\n", a.c_str());
    }
  }
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
  }
  QApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  QApplication::setQuitOnLastWindowClosed(false);

  if (scripts.empty()) {
    const std::string lt = bench::FindAbove("tests/support/scripts/lt_peer.py");
    scripts = lt.empty() ? std::string() : fs::path(lt).parent_path().string();
  }
  if (scripts.empty() || ::access((scripts + "/lt_tool.py").c_str(), R_OK) != 0) {
    std::fprintf(stderr, "bench_ui_latency: lt_peer.py and lt_tool.py not found; pass --scripts DIR\n");
    return 1;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string work = std::string(tmp && *tmp ? tmp : "/tmp") + "/zv-bench-ui-XXXXXX";
  if (!::mkdtemp(work.data())) return 1;
  struct SCleanup {
    std::string dir;
    bool keep;
    ~SCleanup() {
      if (!keep) fs::remove_all(dir);
    }
  } cleanup{work, keep};

  // The data, its torrent (announcing to a closed port for the seeder's
  // copy), the seeder and the tracker that lists it.
  const uint64_t size = size_mib << 20;
  const std::string seed_dir = work + "/seed", leech_dir = work + "/leech";
  fs::create_directories(seed_dir);
  fs::create_directories(leech_dir);
  const std::string source = seed_dir + "/data.bin";
  std::printf("bench_ui_latency: making %" PRIu64 " MiB of data and its torrent...\n", size_mib);
  std::fflush(stdout);
  if (!bench::MakeFile(source, size, size ^ 5)) return 1;
  const std::string seed_torrent = work + "/seed.torrent";
  if (bench::RunTool(
          {bench::kSeederPython, scripts + "/lt_tool.py", "create", "--source", source, "--out", seed_torrent,
           "--piece-length", std::to_string(piece_kib << 10), "--announce", "http://127.0.0.1:1/announce"},
          work + "/lt_tool.log", 600000) != 0) {
    std::fprintf(stderr, "bench_ui_latency: lt_tool.py could not make the torrent\n");
    return 1;
  }
  const std::string base_ip = "127." + std::to_string(150 + ::getpid() % 100) + ".";
  bench::CLibtorrentSeeder seeder(scripts);
  if (!seeder.Start(base_ip + "9.2", work, seed_torrent, seed_dir)) {
    std::fprintf(stderr, "bench_ui_latency: the seeder did not start:\n%s\n", seeder.Log().c_str());
    return 1;
  }
  bench::CListTracker tracker;
  if (!tracker.Start({seeder.Endpoint()})) return 1;
  const auto meta = WithAnnounce(bench::ReadAll(seed_torrent), tracker.Url());
  const std::string torrent_path = work + "/leech.torrent";
  if (!meta || !bench::WriteText(torrent_path, *meta)) return 1;
  SMetaInfo info;
  if (!LoadMetaInfo(torrent_path, info, nullptr)) return 1;

  // The desktop's engine and window.
  const std::string own_ip = base_ip + "9.3";
  SWiringOptions wiring_options;
  wiring_options.bind_address = own_ip;
  wiring_options.port_min = wiring_options.port_max = bench::FreePort(own_ip);
  ZVSetDefaultBindAddress(own_ip);
  auto wiring = MakeRef<ZVEngineWiring>(wiring_options);
  auto engine = MakeRef<ZVEngine>();
  wiring->Install(*engine);
  ZVDialogPrompts prompts(QString::fromStdString(leech_dir));
  auto location = MakeRef<ZVPromptLocation>(&prompts);
  SEngineOptions options;
  options.config_folder = work + "/config";
  options.location = location;
  options.pump = [] { QCoreApplication::processEvents(QEventLoop::AllEvents); };
  options.close_pause_ms = 0;
  if (!engine->Start(options)) return 1;
  int status = 0;
  {
    ZVMainWindow window(*engine, prompts);
    prompts.SetParent(&window);
    window.show();
    window.QueueOpen(QString::fromStdString(torrent_path));

    // The waits, in ms, recorded on the main thread.
    std::vector<double> waits;
    bool counting = false;
    QObject sink;
    std::atomic<bool> probing{true};
    std::thread prober([&] {
      auto next = Clock::now();
      while (probing.load()) {
        next += std::chrono::milliseconds(kProbePeriodMs);
        std::this_thread::sleep_until(next);
        const auto posted = Clock::now();
        QMetaObject::invokeMethod(
            &sink,
            [&, posted] {
              if (counting)
                waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - posted).count());
            },
            Qt::QueuedConnection);
      }
    });

    Clock::time_point first_byte{}, done_at{};
    const Clock::time_point started = Clock::now();
    const auto deadline = started + std::chrono::seconds(120 + static_cast<int64_t>(size_mib));
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
      CRefCountPtrT<ZVTorrent> t = engine->Core().FindTorrent(info.info_hash);
      if (t && !counting && t->stats().ReceivedData() > 0) {
        counting = true;
        first_byte = Clock::now();
      }
      if (t && t->VerifiedCount() == t->piece_count()) {
        counting = false;
        done_at = Clock::now();
        QCoreApplication::exit(0);
      } else if (Clock::now() > deadline || (t && t->IsClosed())) {
        QCoreApplication::exit(1);
      }
    });
    watch.start(20);
    status = QApplication::exec();
    watch.stop();
    probing = false;
    prober.join();
    QCoreApplication::processEvents();  // the last probes run, uncounted

    if (status != 0 || done_at == Clock::time_point{}) {
      std::fprintf(stderr, "bench_ui_latency: the download did not complete; seeder log:\n%s\n",
                   seeder.Log().c_str());
      status = 1;
    } else {
      const double secs = std::chrono::duration<double>(done_at - first_byte).count();
      const double p50 = Percentile(waits, 50), p99 = Percentile(waits, 99);
      const double worst = waits.empty() ? 0 : *std::max_element(waits.begin(), waits.end());
      const auto over = std::count_if(waits.begin(), waits.end(), [](double w) { return w > kTargetP99Ms; });
      std::printf("download: %" PRIu64 " MiB in %.2f s from the first byte (%.1f MiB/s), %" PRIu64
                  " KiB pieces, engine on the main thread\n",
                  size_mib, secs, secs > 0 ? static_cast<double>(size_mib) / secs : 0.0, piece_kib);
      std::printf(
          "main-thread event latency over %zu events posted every %d ms: p50 %.2f ms, p99 %.2f ms, max %.2f ms; "
          "%td over %.0f ms\n",
          waits.size(), kProbePeriodMs, p50, p99, worst, over, kTargetP99Ms);
      std::printf("  %-6s p99 < %.0f ms\n", p99 < kTargetP99Ms ? "PASS" : "MISS", kTargetP99Ms);
      const std::string got = leech_dir + "/data.bin";
      if (bench::RunTool({"cmp", source, got}, work + "/cmp.log", 300000) != 0) {
        std::fprintf(stderr, "bench_ui_latency: the downloaded data differs from the seeder's\n");
        status = 1;
      }
    }
    window.PrepareForShutdown();
    (void)engine->Shutdown();
    location->Detach();
    prompts.SetParent(nullptr);
  }
  engine.reset();
  wiring.reset();
  return status;
}
