// Verifying a complete torrent from the page cache: zorvane-cli --verify (the
// whole program: start, configuration, verification, shutdown) next to
// `openssl sha1` over the same bytes and libtorrent's check of the same
// torrent (add_torrent with the save path, until it is seeding), as ratios in
// one run. Two data sets: one 1 GiB file, and a tree of 5,000 small files.
//
//   bench_verify [size_MiB=1024] [files=5000]
// Torrents are made with mktorrent; everything lives in a folder under
// $TMPDIR (or /tmp) that is removed afterwards. libtorrent runs under
// /usr/bin/python3 and listens on 127.0.0.1 only.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_util.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Runs a shell command, returns its exit status and stdout.
int Run(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  std::string text;
  while (std::fgets(buf, sizeof buf, p)) text += buf;
  const int rc = ::pclose(p);
  if (out) *out = text;
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

using bench::MakeFile;

std::string CliPath() {
  char exe[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  return (fs::path(std::string(exe, static_cast<size_t>(n))).parent_path().parent_path() / "app" / "zorvane-cli")
      .string();
}

const char kLibtorrentCheck[] = R"PY(
import sys, time
import libtorrent as lt
torrent, save, threads = sys.argv[1], sys.argv[2], int(sys.argv[3])
settings = {'listen_interfaces': '127.0.0.1:0', 'enable_dht': False, 'enable_lsd': False,
            'enable_upnp': False, 'enable_natpmp': False, 'alert_mask': 0}
if threads > 0:
    settings['hashing_threads'] = threads
ses = lt.session(settings)
ti = lt.torrent_info(torrent)
t0 = time.monotonic()
h = ses.add_torrent({'ti': ti, 'save_path': save})
deadline = t0 + 600
while time.monotonic() < deadline:
    s = h.status()
    if s.is_seeding:
        print('%.6f' % (time.monotonic() - t0))
        sys.exit(0)
    time.sleep(0.002)
sys.exit(2)
)PY";

// Seconds libtorrent takes from add_torrent to seeding (negative on failure).
double TimeLibtorrent(const std::string& script, const std::string& torrent, const std::string& save,
                      unsigned threads) {
  std::string out;
  const int rc = Run("/usr/bin/python3 " + Quote(script) + " " + Quote(torrent) + " " + Quote(save) + " " +
                         std::to_string(threads) + " 2>/dev/null",
                     &out);
  if (rc != 0) return -1;
  return std::atof(out.c_str());
}

// The files' paths, NUL-separated, for xargs: a tree's paths do not fit one
// command line.
std::string WriteList(const std::string& work, const std::vector<std::string>& files) {
  const std::string list = work + "/files.list";
  FILE* f = std::fopen(list.c_str(), "wb");
  if (!f) return {};
  for (const auto& p : files) std::fwrite(p.c_str(), 1, p.size() + 1, f);
  std::fclose(f);
  return list;
}

// openssl reads the files one after another, on one thread.
double TimeOpenSsl(const std::string& list) {
  const auto t0 = Clock::now();
  if (Run("xargs -0 -a " + Quote(list) + " openssl sha1 -r >/dev/null 2>&1") != 0) return -1;
  return Seconds(t0, Clock::now());
}

struct SCliResult {
  double seconds = -1;  // the whole program, start to exit
  double checked = -1;  // its own figure: engine start to every piece checked
  unsigned threads = 0;
  std::string summary;
};

SCliResult TimeCli(const std::string& cli, const std::string& config, const std::string& save,
                   const std::string& torrent) {
  SCliResult r;
  fs::remove_all(config);
  fs::create_directories(config);
  std::string out;
  const auto t0 = Clock::now();
  const int rc = Run("XDG_CONFIG_HOME=" + Quote(config) + " " + Quote(cli) + " --save " + Quote(save) +
                         " --verify " + Quote(torrent) + " 2>&1",
                     &out);
  const auto t1 = Clock::now();
  if (rc != 0) {
    std::fprintf(stderr, "zorvane-cli failed (%d):\n%s", rc, out.c_str());
    return r;
  }
  r.seconds = Seconds(t0, t1);
  const size_t at = out.find(" hash threads");
  if (at != std::string::npos) {
    size_t b = out.rfind(' ', at - 1);
    r.threads = static_cast<unsigned>(std::atoi(out.c_str() + b + 1));
  }
  const size_t c = out.find("\nchecked ");
  if (c != std::string::npos) {
    const size_t in = out.find(" in ", c);
    if (in != std::string::npos) r.checked = std::atof(out.c_str() + in + 4);
  }
  const size_t s = out.find("state: ");
  if (s != std::string::npos) r.summary = out.substr(s, out.find('\n', s) - s);
  return r;
}

void WarmCache(const std::string& list) { (void)Run("xargs -0 -a " + Quote(list) + " cat >/dev/null 2>&1"); }

// One data set: the ratios line. Returns false when something could not run.
bool Compare(const char* label, const std::string& cli, const std::string& script, const std::string& work,
             const std::string& save, const std::string& torrent, const std::vector<std::string>& files,
             uint64_t bytes) {
  const std::string list = WriteList(work, files);
  WarmCache(list);
  double ssl = -1;
  for (int i = 0; i < 3; ++i) {
    const double t = TimeOpenSsl(list);
    if (t > 0 && (ssl < 0 || t < ssl)) ssl = t;
  }
  // Best of three for every contender: the page cache is warm for all of them.
  SCliResult ours;
  for (int i = 0; i < 3; ++i) {
    SCliResult r = TimeCli(cli, work + "/config", save, torrent);
    if (r.seconds < 0) return false;
    if (ours.seconds < 0 || r.seconds < ours.seconds) ours = r;
  }
  double lt_default = -1, lt_matched = -1;
  for (int i = 0; i < 3; ++i) {
    const double a = TimeLibtorrent(script, torrent, save, 0);
    const double b = TimeLibtorrent(script, torrent, save, ours.threads);
    if (a > 0 && (lt_default < 0 || a < lt_default)) lt_default = a;
    if (b > 0 && (lt_matched < 0 || b < lt_matched)) lt_matched = b;
  }
  const double mib = static_cast<double>(bytes) / (1 << 20);
  std::printf("\n%s: %.1f MiB in %zu files\n", label, mib, files.size());
  std::printf("  zorvane-cli --verify  %8.3f s  %8.1f MiB/s  %u hash threads  (%s)\n", ours.seconds,
              mib / ours.seconds, ours.threads, ours.summary.c_str());
  if (ours.checked > 0) {
    std::printf("    of which checking   %8.3f s  %8.1f MiB/s  (engine start to every piece checked)\n",
                ours.checked, mib / ours.checked);
  }
  if (ssl > 0) std::printf("  openssl sha1          %8.3f s  %8.1f MiB/s  (one thread)\n", ssl, mib / ssl);
  if (lt_default > 0)
    std::printf("  libtorrent check      %8.3f s  %8.1f MiB/s  (default settings)\n", lt_default, mib / lt_default);
  if (lt_matched > 0)
    std::printf("  libtorrent check      %8.3f s  %8.1f MiB/s  (hashing_threads=%u)\n", lt_matched,
                mib / lt_matched, ours.threads);
  if (lt_default > 0)
    std::printf("  ratio ours / libtorrent (default)   %.3f  (target < 1)\n", ours.seconds / lt_default);
  if (lt_matched > 0)
    std::printf("  ratio ours / libtorrent (matched)   %.3f  (target < 1)\n", ours.seconds / lt_matched);
  if (ssl > 0 && ours.threads > 0) {
    const double ideal = ssl / ours.threads;
    std::printf("  ratio ours / (openssl / %u threads)  %.3f  (target <= 1.5)\n", ours.threads,
                ours.seconds / ideal);
    if (ours.checked > 0) {
      std::printf("  ratio checking / (openssl / %u)      %.3f\n", ours.threads, ours.checked / ideal);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t size_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int tree_files = argc > 2 ? std::atoi(argv[2]) : 5000;
  const std::string cli = CliPath();
  if (cli.empty() || ::access(cli.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "bench_verify: zorvane-cli not found next to the benchmarks (%s)\n", cli.c_str());
    return 1;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string work = std::string(tmp && *tmp ? tmp : "/tmp") + "/zv-bench-verify-XXXXXX";
  if (!::mkdtemp(work.data())) return 1;
  struct SCleanup {
    std::string path;
    ~SCleanup() { fs::remove_all(path); }
  } cleanup{work};

  const std::string script = work + "/lt_check.py";
  {
    FILE* f = std::fopen(script.c_str(), "w");
    if (!f) return 1;
    std::fputs(kLibtorrentCheck, f);
    std::fclose(f);
  }
  bool ok = true;

  // One large file, 1 MiB pieces.
  {
    const std::string save = work + "/single";
    fs::create_directories(save);
    const std::string file = save + "/big.bin";
    if (!MakeFile(file, size_mib << 20, 1)) return 1;
    const std::string torrent = work + "/big.torrent";
    if (Run("mktorrent -l 20 -a http://127.0.0.1:1/announce -o " + Quote(torrent) + " " + Quote(file) +
            " >/dev/null 2>&1") != 0) {
      std::fprintf(stderr, "bench_verify: mktorrent failed\n");
      return 1;
    }
    ok &= Compare("single file", cli, script, work, save, torrent, {file}, size_mib << 20);
  }

  // A tree of small files (4 to 60 KiB), 256 KiB pieces.
  {
    const std::string save = work + "/tree";
    const std::string top = save + "/many";
    std::vector<std::string> files;
    uint64_t total = 0;
    uint64_t x = 12345;
    for (int i = 0; i < tree_files; ++i) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      const uint64_t size = 4096 + (x >> 33) % (56 * 1024);
      char rel[64];
      std::snprintf(rel, sizeof rel, "d%02d/f%05d.bin", i % 50, i);
      const std::string path = top + "/" + rel;
      fs::create_directories(fs::path(path).parent_path());
      if (!MakeFile(path, size, static_cast<uint64_t>(i) + 7)) return 1;
      files.push_back(path);
      total += size;
    }
    const std::string torrent = work + "/many.torrent";
    if (Run("mktorrent -l 18 -a http://127.0.0.1:1/announce -o " + Quote(torrent) + " " + Quote(top) +
            " >/dev/null 2>&1") != 0) {
      std::fprintf(stderr, "bench_verify: mktorrent failed\n");
      return 1;
    }
    ok &= Compare("tree of small files", cli, script, work, save, torrent, files, total);
  }
  return ok ? 0 : 1;
}
