// Downloading on loopback, side by side: zorvane-cli, aria2c and a libtorrent
// leecher fetch the same torrent from the same seeder, one after another and
// interleaved run by run (so a machine that drifts slows all of them alike),
// each from an empty folder on its own 127.X.Y.Z address. Each finds the seeder
// through a small tracker inside this program.
//
// Per program and case, the medians over the runs of: wall seconds (start to
// exit; for the libtorrent leecher, which keeps seeding, start to its
// "finished" report), MiB/s, CPU seconds (user + system, wait4), peak RSS, and
// a timeline read from the kernel's TCP counters of the leecher's connections
// to the seeder: time to the first data byte, from there to the 10% mark (how
// fast the pipeline opens), the rate between the 10% and 90% marks, and last
// byte to exit ("last->end"; for the libtorrent leecher, to "finished").
// A libtorrent seeder serves a new connection slowly until its next
// once-a-second tick, so the runs are timed against its clock: every program
// of one round starts at the same point of the seeder's second, and the
// rounds spread that point over the second (after one warm-up run, not
// counted, which has the seeder verify its pieces).
// Then ours as a ratio of the best and of each other program, and every
// target with PASS or MISS.
//
//   bench_swarm [--case NAME[,NAME...]] [--quick] [--runs N] [--clients LIST]
//               [--cli PATH] [--scripts DIR] [--keep] [--list]
// --case: run only these cases (--list names them); --quick: small sizes, for
// a smoke run; --runs: medians of N runs (default 1); --clients: a comma list
// out of zorvane-cli,aria2c,libtorrent (default all three); --cli: the
// zorvane-cli to measure (default: the one built next to this benchmark);
// --scripts: the folder with lt_peer.py and lt_tool.py; --keep: leave the work
// folder with every program's last log and each run's timeline (seconds after
// the start, bytes read). Exit status 0 when every run produced identical
// data (a MISS does not fail the run), 1 otherwise, 2 bad arguments.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "bench/loopback_services.h"
#include "bench/reference_seeders.h"
#include "bench/tcp_counters.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::SEndpoint;

constexpr const char* kPython = bench::kSeederPython;
constexpr const char* kOurs = "zorvane-cli";
constexpr const char* kAria = "aria2c";
constexpr const char* kLt = "libtorrent";

// Requests in flight are bounded per connection by the pipeline's cap, at
// most 500 blocks of 16 KiB; the memory target allows that much on top of a
// fixed 64 MiB.
constexpr double kFixedRssMib = 64;
constexpr double kMaxInFlightMibPerConnection = 500.0 * 16384 / (1 << 20);

// Where in the seeder's second the first round starts, and the least time
// between deciding on a start and the start itself.
constexpr double kSeederPhase = 0.05;
constexpr double kStartMargin = 0.05;

enum class ESeeder { kLibtorrent, kTransmission };

// What ours is held against, besides the targets every case shares.
enum class ETarget {
  kLarge,             // wall <= 0.83x libtorrent's, CPU <= 0.5x libtorrent's and <= aria2c's
  kNoSlowerThanLt,    // wall <= libtorrent's
  kNoSlowerThanAria,  // wall <= aria2c's
  kDeadAddressDelay,  // first byte delayed < 0.5 s by the dead addresses
};

struct SCase {
  const char* name;
  const char* what;
  ESeeder seeder;
  bool tree;  // a multi-file folder instead of one file
  uint64_t size, quick_size;
  uint32_t piece;
  ETarget target;
};

const SCase kCases[] = {
    {"large", "one file in 1 MiB pieces", ESeeder::kLibtorrent, false, 1ull << 30, 128ull << 20, 1u << 20,
     ETarget::kLarge},
    {"medium", "one file in 256 KiB pieces", ESeeder::kLibtorrent, false, 256ull << 20, 64ull << 20, 256u << 10,
     ETarget::kNoSlowerThanLt},
    {"tree", "36 files of odd sizes in nested folders, 256 KiB pieces", ESeeder::kLibtorrent, true, 256ull << 20,
     32ull << 20, 256u << 10, ETarget::kNoSlowerThanLt},
    {"transmission", "one file in 256 KiB pieces from a Transmission seeder", ESeeder::kTransmission, false,
     256ull << 20, 16ull << 20, 256u << 10, ETarget::kNoSlowerThanAria},
    {"small-pieces", "one file in 16 KiB pieces", ESeeder::kLibtorrent, false, 80ull << 20, 16ull << 20, 16u << 10,
     ETarget::kNoSlowerThanAria},
    {"dead-peers", "five dead addresses listed before the seeder, 256 KiB pieces", ESeeder::kLibtorrent, false,
     64ull << 20, 16ull << 20, 256u << 10, ETarget::kDeadAddressDelay},
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct SContext {
  std::string cli, scripts, work, base_ip;
  std::vector<std::string> clients;
  bool quick = false, keep = false;
  int runs = 1;
  pid_t self = 0;
  int next_host = 0;
  // Every address is used once per benchmark run: Transmission treats all
  // connections from one address as one peer, and a stale one can stall the
  // next run.
  std::string NextIp() {
    const int n = next_host++;
    return base_ip + std::to_string(n / 250 % 250 + 1) + "." + std::to_string(n % 250 + 3);
  }
};

// ---------------------------------------------------------------------------
// Data and torrents

// A folder of odd-sized files in nested folders, `total` bytes in all (about).
// Returns the exact total, 0 on failure.
uint64_t MakeTree(const fs::path& root, uint64_t total, uint64_t seed) {
  constexpr int kFiles = 36;
  const char* folders[] = {"", "alpha", "alpha/beta", "gamma", "gamma/delta/epsilon", "zeta"};
  uint64_t x = 0x2545F4914F6CDD1Dull ^ seed;
  std::vector<uint64_t> weights;
  uint64_t weight_sum = 0;
  for (int i = 0; i < kFiles; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    weights.push_back(1 + x % 1000);
    if (i % 6 != 0) weight_sum += weights.back();
  }
  uint64_t made = 0;
  for (int i = 0; i < kFiles; ++i) {
    // Every sixth file is tiny (a few bytes to a few KiB), so files begin and
    // end inside pieces and several share one piece.
    uint64_t size = i % 6 == 0 ? static_cast<uint64_t>(1 + i * 397) : total / weight_sum * weights[i];
    size |= 1;
    const fs::path dir = root / folders[i % 6];
    std::error_code ec;
    fs::create_directories(dir, ec);
    char name[32];
    std::snprintf(name, sizeof name, "file-%02d.dat", i);
    if (!bench::MakeFile((dir / name).string(), size, seed + static_cast<uint64_t>(i))) return 0;
    made += size;
  }
  return made;
}

// The same metainfo with another announce URL (the info hash does not depend
// on it): one hashing pass for the seeder's copy and each leecher's.
std::optional<std::string> WithAnnounce(const std::string& meta, const std::string& url) {
  const std::string key = "d8:announce";
  if (meta.compare(0, key.size(), key) != 0 || meta.find("13:announce-list") != std::string::npos)
    return std::nullopt;
  size_t colon = meta.find(':', key.size());
  if (colon == std::string::npos) return std::nullopt;
  const size_t len = std::strtoull(meta.c_str() + key.size(), nullptr, 10);
  if (colon + 1 + len > meta.size()) return std::nullopt;
  return key + std::to_string(url.size()) + ":" + url + meta.substr(colon + 1 + len);
}

// ---------------------------------------------------------------------------
// One leecher run

struct SRun {
  bool ok = false;
  bench::SUsage u;
  bench::STimelineFigures t;
  double end_s = 0;  // exit, or the libtorrent leecher's "finished"
};

struct SData {
  std::string torrent;  // carries the tracker of this run
  std::string name;     // file or folder name inside the save folder
  std::string source;   // the seeder's copy, to compare with
  uint64_t size = 0;
  uint64_t pieces = 0;
};

// start_at: tells, once the run is set up, when the program is to start.
SRun RunLeecher(SContext& ctx, const std::string& which, const SData& data, const SEndpoint& seeder,
                const std::function<Clock::time_point()>& start_at) {
  SRun run;
  const std::string dir = ctx.work + "/leech";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string ip = ctx.NextIp();
  std::this_thread::sleep_until(start_at());
  const std::string log = ctx.work + "/" + which + ".log";
  // A generous safety net: two minutes plus a second per MiB.
  const int deadline_ms = static_cast<int>(120000 + data.size / (1 << 20) * 1000);
  bench::CChild child;
  bench::CReceiveTimeline timeline;
  bool started = false;
  if (which == kOurs) {
    const std::string config = ctx.work + "/config-ours";
    fs::remove_all(config);
    started = child.Start({ctx.cli, "--save", dir, "--bind", ip, "--port", "20000-20999", data.torrent}, log,
                          {"XDG_CONFIG_HOME=" + config});
  } else if (which == kAria) {
    started = child.Start(
        {"aria2c", "--no-conf", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
         "--enable-peer-exchange=false", "--seed-time=0", "--bt-require-crypto=false", "--disable-ipv6=true",
         "--interface=" + ip, "--listen-port=21000-21999", "--dir=" + dir, "--quiet=true", "--summary-interval=0",
         "--allow-overwrite=true", "--stop-with-process=" + std::to_string(ctx.self), data.torrent},
        log);
  } else {
    // The tracker's list only, like the others: no direct connect.
    started =
        child.Start({kPython, ctx.scripts + "/lt_peer.py", "--torrent", data.torrent, "--save", dir, "--listen",
                     ip + ":0", "--encryption", "off", "--max-seconds", std::to_string(deadline_ms / 1000 + 60)},
                    log);
  }
  if (!started || !timeline.Start(ip, seeder.ip, child.start())) {
    std::fprintf(stderr, "bench_swarm: %s could not be started (or the TCP counters are unreadable)\n",
                 which.c_str());
    return run;
  }
  if (which == kLt) {
    // It keeps seeding once finished: the wall time ends at "finished", the
    // resources are counted to its exit right after.
    const bool finished = bench::WaitLog(log, "\"type\":\"finished\"", deadline_ms, &child);
    run.end_s = bench::Seconds(child.start(), Clock::now());
    run.u = child.Stop();
    run.u.wall_s = run.end_s;
    run.u.exit_code = finished ? 0 : -1;
  } else {
    run.u = child.Wait(deadline_ms);
    run.end_s = run.u.wall_s;
  }
  timeline.Stop();
  if (ctx.keep) {
    // The raw timeline next to the program's log, for a closer look.
    std::string text;
    char line[64];
    for (const auto& [t, bytes] : timeline.Points()) {
      std::snprintf(line, sizeof line, "%.4f %" PRIu64 "\n", t, bytes);
      text += line;
    }
    (void)bench::WriteText(ctx.work + "/" + which + "-" + std::to_string(ctx.next_host) + ".timeline", text);
  }
  run.t = timeline.Figures(data.size, 4096 + data.pieces / 8, run.end_s);
  const std::string got = dir + "/" + data.name;
  run.ok = run.u.exit_code == 0 &&
           bench::RunTool({"diff", "-rq", data.source, got}, ctx.work + "/diff.log", 300000) == 0;
  if (!run.ok)
    std::fprintf(stderr, "bench_swarm: %s failed (%s, exit %d%s); last output:\n%s\n", which.c_str(),
                 run.u.exit_code == 0 ? "its data differs from the seeder's" : "no complete download",
                 run.u.exit_code, run.u.timed_out ? ", timed out" : "", bench::Tail(log).c_str());
  fs::remove_all(dir);
  return run;
}

// ---------------------------------------------------------------------------
// Figures and targets

struct SSummary {  // medians of one program's runs
  std::string client;
  bool ok = false;
  int runs = 0;
  double wall = 0, wall_min = 0, wall_max = 0, cpu = 0, rss = 0;
  double first_byte = -1, ramp = -1, rate_10_90 = 0, exit_after_last = -1;
  int connections = 0;
};

SSummary Summarise(const std::string& client, const std::vector<SRun>& runs) {
  SSummary s;
  s.client = client;
  s.runs = static_cast<int>(runs.size());
  s.ok = !runs.empty();
  std::vector<double> wall, cpu, rss, fb, ramp, rate, tail, conns;
  for (const auto& r : runs) {
    s.ok &= r.ok;
    wall.push_back(r.u.wall_s);
    cpu.push_back(r.u.cpu_s);
    rss.push_back(r.u.max_rss_mib);
    if (r.t.first_byte_s >= 0) fb.push_back(r.t.first_byte_s);
    if (r.t.first_byte_s >= 0 && r.t.at10_s >= 0) ramp.push_back(r.t.at10_s - r.t.first_byte_s);
    rate.push_back(r.t.rate_10_90_mib);
    if (r.t.last_byte_s >= 0) tail.push_back(std::max(0.0, r.end_s - r.t.last_byte_s));
    conns.push_back(r.t.connections);
  }
  if (runs.empty()) return s;
  s.wall = Median(wall);
  s.wall_min = *std::min_element(wall.begin(), wall.end());
  s.wall_max = *std::max_element(wall.begin(), wall.end());
  s.cpu = Median(cpu);
  s.rss = Median(rss);
  s.first_byte = fb.empty() ? -1 : Median(fb);
  s.ramp = ramp.empty() ? -1 : Median(ramp);
  s.rate_10_90 = Median(rate);
  s.exit_after_last = tail.empty() ? -1 : Median(tail);
  s.connections = static_cast<int>(std::lround(Median(conns)));
  return s;
}

struct STargetResult {
  std::string scope, what;
  std::string figure;  // as printed
  int verdict = -1;    // 1 PASS, 0 MISS, -1 not judged (missing figure)
};

std::vector<STargetResult> g_results;

void Judge(const std::string& scope, const std::string& what, std::optional<double> value, double limit,
           const char* unit, bool strictly_below = false) {
  STargetResult r{scope, what, "n/a", -1};
  if (value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f%s", *value, unit);
    r.figure = buf;
    r.verdict = (strictly_below ? *value < limit : *value <= limit) ? 1 : 0;
  }
  std::printf("  %-6s %-52s %s\n",
              r.verdict == 1   ? "PASS"
              : r.verdict == 0 ? "MISS"
                               : "n/a",
              what.c_str(), r.figure.c_str());
  g_results.push_back(r);
}

const SSummary* Find(const std::vector<SSummary>& rows, const char* client) {
  for (const auto& r : rows)
    if (r.client == client && r.ok) return &r;
  return nullptr;
}

std::string Secs(double v) {
  if (v < 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f s", v);
  return buf;
}

void PrintTable(const std::vector<SSummary>& rows, double mib) {
  std::printf("  %-12s %8s %13s %8s %7s %10s %9s %9s %13s %10s  %s\n", "leecher", "wall s", "(min-max)", "MiB/s",
              "CPU s", "peak RSS", "1st byte", "1st->10%", "10-90%", "last->end", "data");
  for (const auto& r : rows) {
    char range[32], rate[32];
    std::snprintf(range, sizeof range, "%.2f-%.2f", r.wall_min, r.wall_max);
    std::snprintf(rate, sizeof rate, "%.1f MiB/s", r.rate_10_90);
    std::printf("  %-12s %8.2f %13s %8.1f %7.2f %6.1f MiB %9s %9s %13s %10s  %s\n", r.client.c_str(), r.wall, range,
                r.wall > 0 ? mib / r.wall : 0, r.cpu, r.rss, Secs(r.first_byte).c_str(), Secs(r.ramp).c_str(), rate,
                Secs(r.exit_after_last).c_str(), r.ok ? "identical" : "FAILED");
  }
}

void PrintRatios(const std::vector<SSummary>& rows) {
  const SSummary* ours = Find(rows, kOurs);
  if (!ours) return;
  const SSummary* best_wall = nullptr;
  const SSummary* best_cpu = nullptr;
  for (const auto& r : rows) {
    if (r.client == kOurs || !r.ok) continue;
    if (!best_wall || r.wall < best_wall->wall) best_wall = &r;
    if (!best_cpu || r.cpu < best_cpu->cpu) best_cpu = &r;
  }
  if (best_wall)
    std::printf("  ours / best: wall %.2fx (%s), CPU %.2fx (%s)\n", ours->wall / best_wall->wall,
                best_wall->client.c_str(), best_cpu->cpu > 0 ? ours->cpu / best_cpu->cpu : 0,
                best_cpu->client.c_str());
  for (const auto& r : rows) {
    if (r.client == kOurs || !r.ok || r.wall <= 0) continue;
    std::printf("  ours / %-11s wall %.2fx, CPU %.2fx, peak RSS %.2fx\n", (r.client + ":").c_str(),
                ours->wall / r.wall, r.cpu > 0 ? ours->cpu / r.cpu : 0, r.rss > 0 ? ours->rss / r.rss : 0);
  }
}

std::optional<double> Ratio(const SSummary* ours, const SSummary* other, double SSummary::*field) {
  if (!ours || !other || other->*field <= 0) return std::nullopt;
  return ours->*field / other->*field;
}

// The targets every case shares: memory and the timeline's ends.
void JudgeCommon(const std::string& scope, const SSummary* ours, bool judge_first_byte) {
  const double in_flight = kMaxInFlightMibPerConnection * std::max(1, ours ? ours->connections : 1);
  char what[96];
  std::snprintf(what, sizeof what, "peak RSS < %.0f MiB + %.1f MiB in flight", kFixedRssMib, in_flight);
  Judge(scope, what, ours ? std::optional<double>(ours->rss) : std::nullopt, kFixedRssMib + in_flight, " MiB",
        true);
  if (judge_first_byte)
    Judge(scope, "first byte < 0.3 s after start",
          ours && ours->first_byte >= 0 ? std::optional<double>(ours->first_byte) : std::nullopt, 0.3, " s", true);
  Judge(scope, "exit < 0.3 s after the last byte",
        ours && ours->exit_after_last >= 0 ? std::optional<double>(ours->exit_after_last) : std::nullopt, 0.3, " s",
        true);
}

// ---------------------------------------------------------------------------
// One case

bool RunCase(SContext& ctx, const SCase& c) {
  const uint64_t want = ctx.quick ? c.quick_size : c.size;
  const bool dead_peers = c.target == ETarget::kDeadAddressDelay;
  const std::string seed_dir = ctx.work + "/seed";
  fs::remove_all(seed_dir);
  fs::create_directories(seed_dir);
  SData data;
  data.name = c.tree ? "tree" : "data.bin";
  data.source = seed_dir + "/" + data.name;
  if (c.tree) {
    data.size = MakeTree(data.source, want, want ^ 11);
  } else {
    data.size = bench::MakeFile(data.source, want, want ^ 7) ? want : 0;
  }
  if (data.size == 0) {
    std::fprintf(stderr, "bench_swarm: cannot write the data under %s\n", seed_dir.c_str());
    return false;
  }
  data.pieces = (data.size + c.piece - 1) / c.piece;

  // One hashing pass. The seeder's copy announces to a closed port, so each
  // leecher hears of exactly the peers its own tracker lists, in that order.
  const std::string seed_torrent = ctx.work + "/seed.torrent";
  fs::remove(seed_torrent);
  if (bench::RunTool(
          {kPython, ctx.scripts + "/lt_tool.py", "create", "--source", data.source, "--out", seed_torrent,
           "--piece-length", std::to_string(c.piece), "--announce", "http://127.0.0.1:1/announce"},
          ctx.work + "/lt_tool.log", 600000) != 0) {
    std::fprintf(stderr, "bench_swarm: lt_tool.py could not make the torrent\n");
    return false;
  }
  const std::string meta = bench::ReadAll(seed_torrent);

  std::unique_ptr<bench::CSeeder> seeder;
  if (c.seeder == ESeeder::kLibtorrent)
    seeder = std::make_unique<bench::CLibtorrentSeeder>(ctx.scripts);
  else
    seeder = std::make_unique<bench::CTransmissionSeeder>();
  if (!seeder->Start(ctx.NextIp(), ctx.work, seed_torrent, seed_dir)) {
    std::fprintf(stderr, "bench_swarm: the %s seeder did not start:\n%s\n", seeder->Name(), seeder->Log().c_str());
    return false;
  }
  const SEndpoint seed = seeder->Endpoint();

  bench::CListTracker tracker;
  if (!tracker.Start({seed})) return false;
  auto torrent_for = [&](const bench::CListTracker& t, const std::string& path) {
    const auto m = WithAnnounce(meta, t.Url());
    return m && bench::WriteText(path, *m);
  };
  const std::string clean_torrent = ctx.work + "/clean.torrent";
  if (!torrent_for(tracker, clean_torrent)) return false;

  // Dead addresses: three where nobody listens (refused at once) and two that
  // accept and never answer, all listed before the seeder.
  bench::CListTracker dead_tracker;
  std::vector<std::unique_ptr<bench::CSilentPeer>> silent;
  const std::string dead_torrent = ctx.work + "/dead.torrent";
  if (dead_peers) {
    std::vector<SEndpoint> list;
    for (int i = 0; i < 3; ++i) {
      const std::string ip = ctx.NextIp();
      list.push_back({ip, bench::FreePort(ip)});
    }
    for (int i = 0; i < 2; ++i) {
      silent.push_back(std::make_unique<bench::CSilentPeer>());
      if (!silent.back()->Start(ctx.NextIp())) return false;
      list.push_back(silent.back()->Endpoint());
    }
    list.push_back(seed);
    if (!dead_tracker.Start(list) || !torrent_for(dead_tracker, dead_torrent)) return false;
  }

  const double mib = static_cast<double>(data.size) / (1 << 20);
  std::printf("\n%s: %.0f MiB, %s; %s seeder at %s; median of %d run%s\n", c.name, mib, c.what, seeder->Name(),
              seed.Text().c_str(), ctx.runs, ctx.runs == 1 ? "" : "s");

  // A seeder with a once-a-second clock of its own serves a new connection
  // slowly until its next tick. With the runs back to back, each run would
  // meet that tick at a phase set by how long the run before it took, so one
  // program could draw the long wait run after run. Instead every program of
  // one round starts at the same point of the seeder's second, and the rounds
  // spread that point evenly over the second.
  const std::optional<Clock::time_point> second_clock = seeder->SecondClock();
  if (second_clock)
    std::printf(
        "  every program of round k of %d starts %.2f + k/%d s past a whole second of the seeder's clock;\n"
        "  one warm-up run first (not counted) has the seeder verify its pieces\n",
        ctx.runs, kSeederPhase, ctx.runs);
  std::fflush(stdout);
  auto start_time = [&](int round) {
    return [&, round] {
      const Clock::time_point now = Clock::now();
      if (!second_clock || round < 0) return now;
      const double phase = kSeederPhase + static_cast<double>(round) / ctx.runs;
      const double since = bench::Seconds(*second_clock, now) + kStartMargin - phase;
      const double at = std::ceil(std::max(0.0, since)) + phase;
      return *second_clock + std::chrono::microseconds(static_cast<int64_t>(at * 1e6));
    };
  };
  // A libtorrent seeder in seed mode hashes each piece the first time it is
  // asked for: a first download pays that and the later ones do not.
  bool warm_ok = true;
  if (second_clock && !ctx.clients.empty()) {
    data.torrent = clean_torrent;
    warm_ok = RunLeecher(ctx, ctx.clients.front(), data, seed, start_time(-1)).ok;
  }
  std::map<std::string, std::vector<SRun>> clean, dead;
  for (int r = 0; r < ctx.runs && warm_ok; ++r) {
    for (const auto& client : ctx.clients) {
      data.torrent = clean_torrent;
      clean[client].push_back(RunLeecher(ctx, client, data, seed, start_time(r)));
      if (dead_peers) {
        data.torrent = dead_torrent;
        dead[client].push_back(RunLeecher(ctx, client, data, seed, start_time(r)));
      }
    }
  }
  tracker.Stop();
  dead_tracker.Stop();
  for (auto& s : silent) s->Stop();
  seeder.reset();  // stops it by its PID

  std::vector<SSummary> rows, dead_rows;
  bool ok = warm_ok;
  for (const auto& client : ctx.clients) {
    rows.push_back(Summarise(client, clean[client]));
    ok &= rows.back().ok;
    if (dead_peers) {
      dead_rows.push_back(Summarise(client, dead[client]));
      ok &= dead_rows.back().ok;
    }
  }
  PrintTable(rows, mib);
  PrintRatios(rows);
  const SSummary* ours = Find(rows, kOurs);
  const SSummary* aria = Find(rows, kAria);
  const SSummary* lt = Find(rows, kLt);
  const std::string scope = c.name;
  if (dead_peers) {
    std::printf("  with the dead addresses first:\n");
    PrintTable(dead_rows, mib);
    std::printf("  first byte delayed by the dead addresses:");
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].first_byte >= 0 && dead_rows[i].first_byte >= 0)
        std::printf("  %s %+.2f s", rows[i].client.c_str(), dead_rows[i].first_byte - rows[i].first_byte);
    int accepted = 0;
    for (const auto& p : silent) accepted += p->accepted();
    std::printf("\n  the two silent peers were dialled %d times in all\n", accepted);
  }
  std::printf("  targets (ours):\n");
  switch (c.target) {
    case ETarget::kLarge:
      Judge(scope, "wall <= 0.83x libtorrent's", Ratio(ours, lt, &SSummary::wall), 0.83, "x");
      Judge(scope, "CPU <= 0.5x libtorrent's", Ratio(ours, lt, &SSummary::cpu), 0.5, "x");
      Judge(scope, "CPU <= aria2c's", Ratio(ours, aria, &SSummary::cpu), 1.0, "x");
      break;
    case ETarget::kNoSlowerThanLt:
      Judge(scope, "wall <= libtorrent's", Ratio(ours, lt, &SSummary::wall), 1.0, "x");
      break;
    case ETarget::kNoSlowerThanAria:
      Judge(scope, "wall <= aria2c's", Ratio(ours, aria, &SSummary::wall), 1.0, "x");
      break;
    case ETarget::kDeadAddressDelay: break;  // below, from the second set of runs
  }
  if (dead_peers) {
    const SSummary* ours_dead = Find(dead_rows, kOurs);
    std::optional<double> delay;
    if (ours && ours_dead && ours->first_byte >= 0 && ours_dead->first_byte >= 0)
      delay = ours_dead->first_byte - ours->first_byte;
    Judge(scope, "first byte delayed < 0.5 s by five dead addresses", delay, 0.5, " s", true);
  }
  // A Transmission seeder unchokes on its 10-second rechoke timer: when the
  // first byte comes is its choice, not the leecher's.
  JudgeCommon(scope, ours, c.seeder != ESeeder::kTransmission);
  std::fflush(stdout);
  fs::remove_all(seed_dir);
  return ok;
}

std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from <= s.size()) {
    const size_t comma = s.find(',', from);
    const std::string part = s.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    if (!part.empty()) out.push_back(part);
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return out;
}

int Usage() {
  std::fprintf(stderr,
               "usage: bench_swarm [--case NAME[,NAME...]] [--quick] [--runs N] [--clients LIST] [--cli PATH]\n"
               "                   [--scripts DIR] [--keep] [--list]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  SContext ctx;
  std::vector<std::string> only;
  ctx.clients = {kOurs, kAria, kLt};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--quick") {
      ctx.quick = true;
    } else if (a == "--keep") {
      ctx.keep = true;
    } else if (a == "--list") {
      for (const auto& c : kCases)
        std::printf("%-13s %5" PRIu64 " MiB (--quick %3" PRIu64 " MiB)  %s\n", c.name, c.size >> 20,
                    c.quick_size >> 20, c.what);
      return 0;
    } else if (a == "--runs" && has_value) {
      ctx.runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--case" && has_value) {
      for (const auto& n : SplitComma(argv[++i])) only.push_back(n);
    } else if (a == "--clients" && has_value) {
      ctx.clients = SplitComma(argv[++i]);
    } else if (a == "--cli" && has_value) {
      ctx.cli = argv[++i];
    } else if (a == "--scripts" && has_value) {
      ctx.scripts = argv[++i];
    } else {
      return Usage();
    }
  }
  for (const auto& n : only)
    if (std::none_of(std::begin(kCases), std::end(kCases), [&](const SCase& c) { return n == c.name; })) {
      std::fprintf(stderr, "bench_swarm: no case named %s (--list names them)\n", n.c_str());
      return 2;
    }
  if (ctx.clients.empty()) return Usage();
  for (const auto& c : ctx.clients)
    if (c != kOurs && c != kAria && c != kLt) {
      std::fprintf(stderr, "bench_swarm: unknown client %s (zorvane-cli, aria2c, libtorrent)\n", c.c_str());
      return 2;
    }
  ctx.self = ::getpid();
  if (ctx.cli.empty()) ctx.cli = (bench::SelfPath().parent_path().parent_path() / "app" / "zorvane-cli").string();
  if (::access(ctx.cli.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "bench_swarm: zorvane-cli not found at %s (pass --cli PATH)\n", ctx.cli.c_str());
    return 1;
  }
  if (ctx.scripts.empty()) {
    const std::string lt = bench::FindAbove("tests/support/scripts/lt_peer.py");
    ctx.scripts = lt.empty() ? std::string() : fs::path(lt).parent_path().string();
  }
  if (ctx.scripts.empty() || ::access((ctx.scripts + "/lt_peer.py").c_str(), R_OK) != 0 ||
      ::access((ctx.scripts + "/lt_tool.py").c_str(), R_OK) != 0) {
    std::fprintf(stderr, "bench_swarm: lt_peer.py and lt_tool.py not found; pass --scripts DIR\n");
    return 1;
  }
  {
    bench::CTcpCounters probe;
    std::map<uint64_t, uint64_t> none;
    if (!probe.ok() || !probe.Sample(0, 0, &none)) {
      std::fprintf(stderr, "bench_swarm: the kernel's TCP counters (sock_diag) cannot be read here\n");
      return 1;
    }
  }
  // Our own second octet, from the process id, so two benchmarks running at
  // once do not meet.
  ctx.base_ip = "127." + std::to_string(150 + ctx.self % 100) + ".";
  const char* tmp = std::getenv("TMPDIR");
  std::string work = std::string(tmp && *tmp ? tmp : "/tmp") + "/zv-bench-swarm-XXXXXX";
  if (!::mkdtemp(work.data())) return 1;
  ctx.work = work;
  struct SCleanup {
    std::string path;
    ~SCleanup() {
      if (!path.empty()) fs::remove_all(path);
    }
  } cleanup{ctx.keep ? std::string() : work};
  if (ctx.keep) std::printf("work folder: %s\n", work.c_str());
  std::printf("zorvane-cli: %s\n", ctx.cli.c_str());

  bool ok = true;
  for (const auto& c : kCases)
    if (only.empty() || std::find(only.begin(), only.end(), c.name) != only.end()) ok &= RunCase(ctx, c);

  std::printf("\npeak RSS figures include this benchmark's own %.1f MiB, copied into each child before exec\n",
              bench::OwnPeakRssMib());
  std::printf("summary of the targets (ours):\n");
  int miss = 0;
  for (const auto& r : g_results) {
    std::printf("  %-6s %-13s %-52s %s\n",
                r.verdict == 1   ? "PASS"
                : r.verdict == 0 ? "MISS"
                                 : "n/a",
                r.scope.c_str(), r.what.c_str(), r.figure.c_str());
    miss += r.verdict == 0;
  }
  std::printf("%d of %zu targets missed%s\n", miss, g_results.size(), ok ? "" : "; some runs FAILED");
  return ok ? 0 : 1;
}
