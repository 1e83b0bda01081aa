// SHA-1 throughput of piece verification: a 1 GiB single-file torrent in the
// page cache, read piece by piece through the file map and hashed, as the
// whole-piece check does it; on one thread and on every core. Printed next to
// `openssl sha1` over the same file, with the ratio.
//
//   bench_sha1 [size_MiB=1024] [piece_KiB=1024]
// The file is made in $TMPDIR (or /tmp) and removed afterwards.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "foundation/refcount.h"
#include "foundation/timed_cb.h"
#include "torrent/file_ctrl.h"
#include "torrent/piece_hash.h"
#include "torrent/save_location.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Wall time of `openssl sha1 path`, or a negative value when it did not run.
double TimeOpenSsl(const std::string& path, std::string* digest) {
  const std::string cmd = "openssl sha1 -r '" + path + "' 2>/dev/null";
  const auto t0 = Clock::now();
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char line[256] = {};
  const bool got = std::fgets(line, sizeof line, p) != nullptr;
  const int rc = ::pclose(p);
  const auto t1 = Clock::now();
  if (!got || rc != 0) return -1;
  *digest = std::string(line).substr(0, 40);
  return Seconds(t0, t1);
}

// Reads and hashes every piece with `threads` threads; returns seconds.
double TimeOurs(ZVFileCtrl& files, unsigned threads, uint32_t* complete) {
  std::atomic<uint32_t> next{0}, ok{0};
  const uint32_t count = files.PieceCount();
  const std::array<uint8_t, 20> none{};
  auto worker = [&] {
    std::vector<uint8_t> buffer;
    for (uint32_t i; (i = next.fetch_add(1)) < count;) {
      const SPieceCheck c = CheckPieceData(files, i, none, &buffer);
      ok += c.complete;
    }
  };
  const auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();
  const auto t1 = Clock::now();
  *complete = ok.load();
  return Seconds(t0, t1);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t size_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const uint32_t piece_kib = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 1024;
  const uint64_t size = size_mib << 20;
  const uint32_t piece = piece_kib << 10;
  if (size == 0 || piece == 0) {
    std::fprintf(stderr, "usage: bench_sha1 [size_MiB] [piece_KiB]\n");
    return 2;
  }
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/zv-bench-sha1-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/data.bin";
  if (!bench::MakeFile(path, size, 0)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }

  SStorageSpec spec;
  spec.name = "data.bin";
  spec.files = {{{}, static_cast<int64_t>(size)}};
  spec.piece_length = piece;
  spec.piece_count = static_cast<uint32_t>((size + piece - 1) / piece);
  auto queue = MakeRef<CTimedCBQueue>(CTimedCBQueue::Mode::Manual);
  auto files = MakeRef<ZVFileCtrl>(queue);
  const ZVSetupResult r = files->Setup(spec, MakeRef<ZVHeadlessLocation>(dir), {}, nullptr);
  if (r != ZVSetupResult::Ok) {
    std::fprintf(stderr, "set-up failed: %s\n", ZVSetupResultText(r));
    return 1;
  }

  std::printf(
      "SHA-1 over %llu MiB in %u KiB pieces (page cache), Crypto++ provider %s, "
      "SHA extensions %s\n",
      static_cast<unsigned long long>(size_mib), piece_kib, Sha1Provider().c_str(),
      Sha1UsesCpuExtensions() ? "yes" : "no");
  uint32_t complete = 0;
  (void)TimeOurs(*files, 1, &complete);  // warm the page cache
  std::string digest;
  (void)TimeOpenSsl(path, &digest);

  // Best of three for each, to keep a stray scheduling hiccup out of the ratio.
  double openssl = 1e9, one = 1e9, all = 1e9;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (int round = 0; round < 3; ++round) {
    const double o = TimeOpenSsl(path, &digest);
    if (o > 0) openssl = std::min(openssl, o);
    one = std::min(one, TimeOurs(*files, 1, &complete));
    all = std::min(all, TimeOurs(*files, cores, &complete));
  }
  const double mib = static_cast<double>(size) / (1 << 20);
  const bool have_openssl = openssl < 1e8;
  if (have_openssl) {
    std::printf("  openssl sha1        %8.3f s  %8.1f MiB/s\n", openssl, mib / openssl);
  } else {
    std::printf("  openssl sha1        (did not run)\n");
  }
  std::printf("  ours, 1 thread      %8.3f s  %8.1f MiB/s", one, mib / one);
  if (have_openssl) std::printf("  ratio to openssl %.3f (time %+.1f%%)", openssl / one, (one / openssl - 1) * 100);
  std::printf("\n  ours, %2u threads    %8.3f s  %8.1f MiB/s", cores, all, mib / all);
  if (have_openssl) std::printf("  ratio to openssl %.3f", openssl / all);
  std::printf("\n  pieces read whole: %u of %u\n", complete, files->PieceCount());
  const bool within = have_openssl && one <= openssl * 1.10;
  std::printf("  target (one thread within 10%% of openssl): %s\n",
              have_openssl ? (within ? "met" : "NOT met") : "unknown");

  files->Close();
  queue->Stop();
  std::filesystem::remove_all(dir);
  return 0;
}
