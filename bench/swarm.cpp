// Downloading from one libtorrent seeder on loopback: zorvane-cli next to
// aria2c and a libtorrent leecher, one after another, each from an empty folder
// on its own 127.X.Y.Z address. Two data sets: one 1 GiB file in 1 MiB pieces
// and one 256 MiB file in 256 KiB pieces. For each leecher: wall seconds (start
// of the program to complete data), MiB/s, CPU seconds (user + system, from
// wait4) and peak RSS, then ours as a ratio of the best of the others.
//
//   bench_swarm [--quick] [--runs N] [--keep] [--scripts DIR]
// --quick: 128 MiB and 64 MiB instead (a smoke run); --runs: medians of N runs;
// --keep: leave the work folder with every program's last log (not the data);
// --scripts: the folder with lt_peer.py (default: tests/support/scripts found
// above this executable). Peers are found through a small tracker inside this
// program that hands every announce the seeder's address. Everything lives in a
// folder under $TMPDIR (or /tmp) that is removed afterwards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;

constexpr const char* kPython = "/usr/bin/python3";

// An HTTP tracker that answers every announce with one compact peer.
class CTinyTracker {
 public:
  ~CTinyTracker() { Stop(); }
  bool Start(const std::string& peer_ip, uint16_t peer_port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_fd, 16) != 0) return false;
    socklen_t len = sizeof a;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    char compact[6];
    in_addr ip{};
    ::inet_pton(AF_INET, peer_ip.c_str(), &ip);
    std::memcpy(compact, &ip, 4);
    compact[4] = static_cast<char>(peer_port >> 8);
    compact[5] = static_cast<char>(peer_port & 0xFF);
    m_body = "d8:intervali1800e5:peers6:" + std::string(compact, 6) + "e";
    m_thread = std::thread([this] { Loop(); });
    return true;
  }
  void Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/announce"; }

 private:
  void Loop() {
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      const auto deadline = Clock::now() + std::chrono::seconds(2);
      while (req.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline && req.size() < 16384) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                std::to_string(m_body.size()) + "\r\n\r\n" + m_body;
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int m_fd = -1;
  uint16_t m_port = 0;
  std::string m_body;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// Polls a log file until it holds needle or the deadline passes.
bool WaitLog(const std::string& path, const std::string& needle, int timeout_ms, bench::CChild* alive) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    if (bench::ReadAll(path).find(needle) != std::string::npos) return true;
    if (alive && alive->pid() > 0) {
      int status = 0;
      if (::waitpid(alive->pid(), &status, WNOHANG) == alive->pid()) return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

struct SRow {
  std::string client;
  bench::SUsage u;
  bool ok = false;
  double wall_min = 0, wall_max = 0;  // over the runs
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct SContext {
  std::string cli, scripts, work, base_ip;
  pid_t self = 0;
  int next_host = 3;
  std::string NextIp() { return base_ip + std::to_string(next_host++ % 250 + 3); }
};

// One leecher run from an empty folder; the data is compared afterwards.
SRow RunLeecher(SContext& ctx, const std::string& which, const std::string& torrent, const std::string& name,
                const std::string& seed_file, const std::string& seeder_endpoint) {
  SRow row;
  row.client = which;
  const std::string dir = ctx.work + "/leech-" + which;
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string ip = ctx.NextIp();
  const std::string log = ctx.work + "/" + which + ".log";
  bench::CChild child;
  const int deadline_ms = 600000;
  if (which == "zorvane-cli") {
    const std::string config = ctx.work + "/config-" + which;
    fs::remove_all(config);
    if (!child.Start({ctx.cli, "--save", dir, "--bind", ip, "--port", "20000-20999", torrent}, log,
                     {"XDG_CONFIG_HOME=" + config}))
      return row;
    row.u = child.Wait(deadline_ms);
  } else if (which == "aria2c") {
    if (!child.Start({"aria2c", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
                      "--enable-peer-exchange=false", "--seed-time=0", "--bt-require-crypto=false",
                      "--disable-ipv6=true", "--interface=" + ip, "--listen-port=21000-21999", "--dir=" + dir,
                      "--quiet=true", "--summary-interval=0", "--allow-overwrite=true",
                      "--stop-with-process=" + std::to_string(ctx.self), torrent},
                     log))
      return row;
    row.u = child.Wait(deadline_ms);
  } else {
    if (!child.Start({kPython, ctx.scripts + "/lt_peer.py", "--torrent", torrent, "--save", dir, "--listen",
                      ip + ":0", "--connect", seeder_endpoint, "--encryption", "off", "--max-seconds", "900"},
                     log))
      return row;
    // It keeps seeding once finished: the wall time ends at "finished", the
    // resources are counted to its exit right after.
    const bool finished = WaitLog(log, "\"type\":\"finished\"", deadline_ms, nullptr);
    const double wall = bench::Seconds(child.start(), Clock::now());
    row.u = child.Stop();
    row.u.wall_s = wall;
    row.u.exit_code = finished ? 0 : -1;
  }
  row.ok = row.u.exit_code == 0 &&
           bench::Shell("cmp -s " + bench::Quote(seed_file) + " " + bench::Quote(dir + "/" + name)) == 0;
  if (!row.ok) {
    const std::string text = bench::ReadAll(log);
    std::fprintf(stderr, "bench_swarm: %s failed (exit %d%s); last output:\n%s\n", which.c_str(), row.u.exit_code,
                 row.u.timed_out ? ", timed out" : "",
                 text.substr(text.size() > 2000 ? text.size() - 2000 : 0).c_str());
  }
  fs::remove_all(dir);
  return row;
}

bool RunDataSet(SContext& ctx, const char* label, uint64_t size, int piece_log2, int runs) {
  const std::string seed_dir = ctx.work + "/seed";
  fs::remove_all(seed_dir);
  fs::create_directories(seed_dir);
  const std::string name = "data.bin";
  const std::string file = seed_dir + "/" + name;
  if (!bench::MakeFile(file, size, size ^ 7)) return false;

  // The seeder first: its port goes into the tracker's answer.
  const std::string seed_ip = ctx.NextIp();
  const std::string torrent = ctx.work + "/swarm.torrent";
  fs::remove(torrent);  // mktorrent does not overwrite
  fs::remove(torrent + ".seed");
  // A placeholder announce URL first, so the seeder can be started; the real
  // torrent carries the tiny tracker's URL (the info hash does not depend on it).
  if (bench::Shell("mktorrent -l " + std::to_string(piece_log2) + " -a http://127.0.0.1:1/announce -o " +
                   bench::Quote(torrent + ".seed") + " " + bench::Quote(file) + " >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "bench_swarm: mktorrent failed\n");
    return false;
  }
  bench::CChild seeder;
  const std::string seed_log = ctx.work + "/seeder.log";
  if (!seeder.Start({kPython, ctx.scripts + "/lt_peer.py", "--torrent", torrent + ".seed", "--save", seed_dir,
                     "--listen", seed_ip + ":0", "--seed-mode", "--encryption", "off", "--max-seconds", "3600"},
                    seed_log) ||
      !WaitLog(seed_log, "\"state\":\"seeding\"", 60000, &seeder)) {
    std::fprintf(stderr, "bench_swarm: the libtorrent seeder did not start:\n%s\n", bench::ReadAll(seed_log).c_str());
    return false;
  }
  uint16_t seed_port = 0;
  {
    const std::string text = bench::ReadAll(seed_log);
    const size_t at = text.find("\"type\":\"listening\",\"port\":");
    if (at != std::string::npos) seed_port = static_cast<uint16_t>(std::atoi(text.c_str() + at + 26));
  }
  CTinyTracker tracker;
  if (seed_port == 0 || !tracker.Start(seed_ip, seed_port)) return false;
  if (bench::Shell("mktorrent -l " + std::to_string(piece_log2) + " -a " + tracker.Url() + " -o " +
                   bench::Quote(torrent) + " " + bench::Quote(file) + " >/dev/null 2>&1") != 0)
    return false;
  const std::string endpoint = seed_ip + ":" + std::to_string(seed_port);

  const char* clients[] = {"zorvane-cli", "aria2c", "libtorrent"};
  std::vector<SRow> rows;
  bool ok = true;
  for (const char* c : clients) {
    std::vector<double> wall, cpu, rss;
    SRow med;
    med.client = c;
    med.ok = true;
    for (int r = 0; r < runs; ++r) {
      SRow row = RunLeecher(ctx, c, torrent, name, file, endpoint);
      med.ok &= row.ok;
      wall.push_back(row.u.wall_s);
      cpu.push_back(row.u.cpu_s);
      rss.push_back(row.u.max_rss_mib);
    }
    med.u.wall_s = Median(wall);
    med.wall_min = *std::min_element(wall.begin(), wall.end());
    med.wall_max = *std::max_element(wall.begin(), wall.end());
    med.u.cpu_s = Median(cpu);
    med.u.max_rss_mib = Median(rss);
    ok &= med.ok;
    rows.push_back(med);
  }
  tracker.Stop();
  seeder.Stop();

  const double mib = static_cast<double>(size) / (1 << 20);
  std::printf("\n%s: %.0f MiB, %d KiB pieces, libtorrent seeder on %s (median of %d)\n", label, mib,
              (1 << piece_log2) / 1024, endpoint.c_str(), runs);
  std::printf("  %-12s %9s %13s %9s %8s %10s  %s\n", "leecher", "wall s", "(range)", "MiB/s", "CPU s", "peak RSS",
              "data");
  for (const auto& r : rows)
    std::printf("  %-12s %9.2f %6.2f-%-6.2f %9.1f %8.2f %7.1f MiB  %s\n", r.client.c_str(), r.u.wall_s, r.wall_min,
                r.wall_max, r.u.wall_s > 0 ? mib / r.u.wall_s : 0, r.u.cpu_s, r.u.max_rss_mib,
                r.ok ? "identical" : "FAILED");
  auto best = [&](auto get) {
    double b = 0;
    for (size_t i = 1; i < rows.size(); ++i)
      if (rows[i].ok && (b == 0 || get(rows[i]) < b)) b = get(rows[i]);
    return b;
  };
  const double bw = best([](const SRow& r) { return r.u.wall_s; });
  const double bc = best([](const SRow& r) { return r.u.cpu_s; });
  const double br = best([](const SRow& r) { return r.u.max_rss_mib; });
  const SRow& ours = rows[0];
  if (ours.ok && bw > 0)
    std::printf("  ours / best of the others: wall %.2fx, CPU %.2fx, peak RSS %.2fx\n", ours.u.wall_s / bw,
                bc > 0 ? ours.u.cpu_s / bc : 0, br > 0 ? ours.u.max_rss_mib / br : 0);
  std::fflush(stdout);
  fs::remove_all(seed_dir);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false, keep = false;
  int runs = 1;
  std::string scripts;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") {
      quick = true;
    } else if (a == "--keep") {
      keep = true;
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--scripts" && i + 1 < argc) {
      scripts = argv[++i];
    } else {
      std::fprintf(stderr, "usage: bench_swarm [--quick] [--runs N] [--keep] [--scripts DIR]\n");
      return 2;
    }
  }
  SContext ctx;
  ctx.self = ::getpid();
  ctx.cli = (bench::SelfPath().parent_path().parent_path() / "app" / "zorvane-cli").string();
  if (::access(ctx.cli.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "bench_swarm: zorvane-cli not found next to the benchmarks (%s)\n", ctx.cli.c_str());
    return 1;
  }
  if (scripts.empty()) {
    const std::string lt = bench::FindAbove("tests/support/scripts/lt_peer.py");
    scripts = lt.empty() ? std::string() : fs::path(lt).parent_path().string();
  }
  if (scripts.empty() || ::access((scripts + "/lt_peer.py").c_str(), R_OK) != 0) {
    std::fprintf(stderr, "bench_swarm: lt_peer.py not found; pass --scripts DIR\n");
    return 1;
  }
  ctx.scripts = scripts;
  // Our own second octet, from the process id, so two runs do not meet.
  ctx.base_ip = "127." + std::to_string(150 + ctx.self % 100) + "." + std::to_string(ctx.self / 100 % 250) + ".";
  const char* tmp = std::getenv("TMPDIR");
  std::string work = std::string(tmp && *tmp ? tmp : "/tmp") + "/zv-bench-swarm-XXXXXX";
  if (!::mkdtemp(work.data())) return 1;
  ctx.work = work;
  struct SCleanup {
    std::string path;
    ~SCleanup() {
      if (!path.empty()) fs::remove_all(path);
    }
  } cleanup{keep ? std::string() : work};
  if (keep) std::printf("work folder: %s\n", work.c_str());

  bool ok = true;
  ok &= RunDataSet(ctx, "large file", quick ? (128ull << 20) : (1ull << 30), 20, runs);
  ok &= RunDataSet(ctx, "medium file", quick ? (64ull << 20) : (256ull << 20), 18, runs);
  return ok ? 0 : 1;
}
