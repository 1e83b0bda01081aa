// The tracker client speaking UDP over real sockets on loopback: against a
// scripted datagram server for what a real tracker rarely does (silence,
// replies for another transaction, replies from another address, errors),
// and against Debian's opentracker, whose UDP port is the only tracker of a
// torrent that our CLI then downloads from a libtorrent seeder.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatcher.h"
#include "platform/thread.h"
#include "support/loopback_http.h"
#include "support/process.h"
#include "support/reference_peers.h"
#include "support/small_fs.h"
#include "support/torrent_data.h"
#include "tracker/fake_host.h"
#include "tracker/scripted_http_server.h"
#include "tracker/tracker.h"
#include "tracker/udp_protocol.h"

namespace {

template <class Pred>
bool Pump(Pred pred, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ProcessPosted();
  }
  return true;
}

using SBytes = std::vector<uint8_t>;

void Put32(SBytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
uint32_t Get32(const SBytes& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}
uint64_t Get64(const SBytes& b, size_t at) { return (uint64_t{Get32(b, at)} << 32) | Get32(b, at + 4); }

// A datagram socket bound to address at a port of the kernel's choice.
int BoundUdp(const char* address, uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, address, &a.sin_addr);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// A UDP tracker played by the test: every request it reads is recorded and
// handed to the script, which answers with datagrams sent from this server's
// socket or from a second one on 127.0.0.2 (someone else on the path).
class CScriptedUdpTracker {
 public:
  struct SAnswer {
    SBytes bytes;
    bool from_stranger = false;
  };
  using SScript = std::function<std::vector<SAnswer>(const SBytes& request)>;

  ~CScriptedUdpTracker() { Stop(); }
  bool Start(SScript script) {
    m_script = std::move(script);
    m_fd = BoundUdp("127.0.0.1", m_port);
    uint16_t unused = 0;
    m_stranger = BoundUdp("127.0.0.2", unused);
    if (m_fd < 0 || m_stranger < 0) return false;
    m_thread = std::thread([this] { Loop(); });
    return true;
  }
  void Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    for (int* fd : {&m_fd, &m_stranger}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
  std::string Url() const { return "udp://127.0.0.1:" + std::to_string(m_port) + "/announce"; }
  std::vector<SBytes> Requests() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requests;
  }
  // The requests of one action (0 connect, 1 announce).
  std::vector<SBytes> Requests(uint32_t action) {
    std::vector<SBytes> out;
    for (const SBytes& r : Requests()) {
      const uint32_t a = action == 0 ? (r.size() >= 16 ? Get32(r, 8) : 99) : (r.size() >= 98 ? Get32(r, 8) : 99);
      if (a == action && (action != 0 || Get64(r, 0) == kUdpProtocolId)) out.push_back(r);
    }
    return out;
  }

 private:
  void Loop() {
    // Bounded: the test stops it, and no wait here is longer than 50 ms.
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      SBytes buf(2048);
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(m_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      buf.resize(static_cast<size_t>(n));
      {
        std::lock_guard<std::mutex> guard(m_lock);
        m_requests.push_back(buf);
      }
      for (const SAnswer& a : m_script(buf)) {
        (void)sendto(a.from_stranger ? m_stranger : m_fd, a.bytes.data(), a.bytes.size(), 0,
                     reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  SScript m_script;
  int m_fd = -1;
  int m_stranger = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  std::mutex m_lock;
  std::vector<SBytes> m_requests;
};

constexpr uint64_t kConnectionId = 0x0123456789ABCDEFull;

SBytes ConnectReply(uint32_t tid, uint64_t id = kConnectionId) {
  SBytes b;
  Put32(b, 0);
  Put32(b, tid);
  Put32(b, static_cast<uint32_t>(id >> 32));
  Put32(b, static_cast<uint32_t>(id));
  return b;
}
// An announce reply with one peer 10.0.0.<n>:6881.
SBytes AnnounceReply(uint32_t tid, int n, uint32_t interval = 900) {
  SBytes b;
  Put32(b, 1);
  Put32(b, tid);
  Put32(b, interval);
  Put32(b, 3);
  Put32(b, 1);
  for (uint8_t v : {uint8_t{10}, uint8_t{0}, uint8_t{0}, static_cast<uint8_t>(n), uint8_t{0x1a}, uint8_t{0xe1}})
    b.push_back(v);
  return b;
}
SBytes ErrorReply(uint32_t tid, const std::string& text) {
  SBytes b;
  Put32(b, 3);
  Put32(b, tid);
  b.insert(b.end(), text.begin(), text.end());
  return b;
}
uint32_t Tid(const SBytes& request) { return Get32(request, 12); }
bool IsConnect(const SBytes& r) { return r.size() == 16 && Get64(r, 0) == kUdpProtocolId && Get32(r, 8) == 0; }

// A well-behaved tracker giving peer 10.0.0.<n>; wrap() may add to its answers.
CScriptedUdpTracker::SScript Answering(
    int n, std::function<std::vector<CScriptedUdpTracker::SAnswer>(const SBytes&)> before = {}) {
  return [n, before](const SBytes& r) {
    std::vector<CScriptedUdpTracker::SAnswer> out;
    if (before) out = before(r);
    out.push_back({IsConnect(r) ? ConnectReply(Tid(r)) : AnnounceReply(Tid(r), n)});
    return out;
  };
}

class UdpTracker : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& t : trackers) t.reset();
    trackers.clear();
    Pump([] { return EngineThreads().Count() == 0; }, 5000);
    ProcessPosted();
    EngineThreads().WaitIdle(5000);
  }
  CRefCountPtrT<ZVTracker> MakeTracker(CRefCountPtrT<CFakeTrackerHost> host, STrackerTiers tiers) {
    auto t = MakeRef<ZVTracker>(CRefCountPtrT<ITrackerHost>(host.get()), std::move(tiers));
    trackers.push_back(t);
    return t;
  }
  static bool Announce(ZVTracker& t, int timeout_ms = 5000) {
    t.Start();
    return Pump([&] { return !t.IsBusy() && EngineThreads().Count() == 0; }, timeout_ms);
  }
  static std::vector<std::string> Addresses(CFakeTrackerHost& host) {
    std::vector<std::string> out;
    for (const STrackerPeer& p : host.Added()) out.push_back(p.address + ":" + std::to_string(p.port));
    return out;
  }
  std::vector<CRefCountPtrT<ZVTracker>> trackers;
};

TEST_F(UdpTracker, ConnectsAnnouncesAndReusesTheConnectionIdForAMinute) {
  CScriptedUdpTracker server;
  ASSERT_TRUE(server.Start(Answering(1)));
  auto host = MakeRef<CFakeTrackerHost>();
  host->listen_port = 51413;
  host->left = 12345;
  host->downloaded = 777;
  auto tracker = MakeTracker(host, {{server.Url()}});
  ASSERT_TRUE(Announce(*tracker));
  EXPECT_EQ(tracker->Status(), "1 new, 0 updated, 0 dropped.");
  EXPECT_EQ(Addresses(*host), std::vector<std::string>{"10.0.0.1:6881"});
  EXPECT_EQ(tracker->Interval(), 900u);
  EXPECT_EQ(tracker->AnnouncePeriod(), 900000u);

  // The announce carries the connection id, the torrent's identity, totals,
  // "started", the key, numwant and our port.
  ASSERT_EQ(server.Requests(1).size(), 1u);
  const SBytes a = server.Requests(1)[0];
  ASSERT_EQ(a.size(), 98u);
  EXPECT_EQ(Get64(a, 0), kConnectionId);
  EXPECT_TRUE(std::equal(host->info_hash.begin(), host->info_hash.end(), a.begin() + 16));
  EXPECT_TRUE(std::equal(host->peer_id.begin(), host->peer_id.end(), a.begin() + 36));
  EXPECT_EQ(Get64(a, 56), 777u);    // downloaded
  EXPECT_EQ(Get64(a, 64), 12345u);  // left
  EXPECT_EQ(Get32(a, 80), 2u);      // started
  EXPECT_EQ(Get32(a, 88), UdpKeyOf(host->key));
  EXPECT_EQ(Get32(a, 92), static_cast<uint32_t>(kTrackerNumWant));
  EXPECT_EQ((a[96] << 8) | a[97], 51413);

  // The next announce within the minute skips the connect; the event is gone.
  ASSERT_TRUE(Announce(*tracker));
  EXPECT_EQ(server.Requests(0).size(), 1u);
  ASSERT_EQ(server.Requests(1).size(), 2u);
  EXPECT_EQ(Get32(server.Requests(1)[1], 80), 0u);
  // Transaction ids differ from request to request.
  const auto reqs = server.Requests();
  EXPECT_NE(Tid(reqs[0]), Tid(reqs[1]));
  EXPECT_NE(Tid(reqs[1]), Tid(reqs[2]));

  // "stopped" at close goes over UDP too, and lets the torrent go.
  tracker->Stop();
  ASSERT_TRUE(Pump([&] { return host->GetRefCount() == 1; }, 5000));
  ASSERT_EQ(server.Requests(1).size(), 3u);
  EXPECT_EQ(Get32(server.Requests(1)[2], 80), 3u);
}

// "localhost" comes from the hosts file: no query leaves the machine.
TEST_F(UdpTracker, AHostNameIsLookedUpAndAnswered) {
  CScriptedUdpTracker server;
  ASSERT_TRUE(server.Start(Answering(4)));
  std::string url = server.Url();
  url.replace(url.find("127.0.0.1"), 9, "localhost");
  auto host = MakeRef<CFakeTrackerHost>();
  auto tracker = MakeTracker(host, {{url}});
  ASSERT_TRUE(Announce(*tracker));
  EXPECT_EQ(tracker->Status(), "1 new, 0 updated, 0 dropped.");
  EXPECT_EQ(Addresses(*host), std::vector<std::string>{"10.0.0.4:6881"});
  EXPECT_EQ(tracker->AnsweredUrl(), url);
}

TEST_F(UdpTracker, ASilentTrackerIsAskedAgainThenGivesWayToTheNextUrlWithinTheAttemptsLimit) {
  CScriptedUdpTracker silent, good;
  ASSERT_TRUE(silent.Start([](const SBytes&) { return std::vector<CScriptedUdpTracker::SAnswer>{}; }));
  ASSERT_TRUE(good.Start(Answering(2)));
  auto host = MakeRef<CFakeTrackerHost>();
  auto tracker = MakeTracker(host, {{silent.Url(), good.Url()}});
  tracker->SetTimeouts(1000, 1500, 1000);
  tracker->SetUdpRetransmit(200);
  const auto start = std::chrono::steady_clock::now();
  // Tiers given directly keep their order: the silent one is asked first.
  ASSERT_TRUE(Announce(*tracker, 10000));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(tracker->Status(), "1 new, 0 updated, 0 dropped.");
  EXPECT_EQ(Addresses(*host), std::vector<std::string>{"10.0.0.2:6881"});
  // Sent at 0, 0.2, 0.6 and 1.4 s (waits of 200, 400, 800 ms); the next wait
  // would pass the 1.5 s limit, which ends the attempt instead. A loaded
  // machine may push the last one past the limit.
  EXPECT_GE(silent.Requests().size(), 3u);
  EXPECT_LE(silent.Requests().size(), 4u);
  for (const SBytes& r : silent.Requests()) EXPECT_TRUE(IsConnect(r));
  EXPECT_GE(secs, 1.4);
  EXPECT_LT(secs, 5.0);
  EXPECT_EQ(tracker->Tiers()[0][0], good.Url());
  EXPECT_EQ(tracker->AnsweredUrl(), good.Url());
}

TEST_F(UdpTracker, RepliesForAnotherTransactionOrFromAnotherAddressAreIgnored) {
  using SAnswer = CScriptedUdpTracker::SAnswer;
  struct SCase {
    const char* what;
    std::function<std::vector<SAnswer>(const SBytes&)> before;
  };
  const SCase cases[] = {
      {"another transaction id",
       [](const SBytes& r) {
         const uint32_t wrong = Tid(r) ^ 0x5a5a5a5au;
         return std::vector<SAnswer>{{IsConnect(r) ? ConnectReply(wrong, 42) : AnnounceReply(wrong, 9)}};
       }},
      {"another address",
       [](const SBytes& r) {
         return std::vector<SAnswer>{{IsConnect(r) ? ConnectReply(Tid(r), 42) : AnnounceReply(Tid(r), 9), true}};
       }},
      {"too short and wrong action",
       [](const SBytes& r) {
         SBytes shorter = IsConnect(r) ? ConnectReply(Tid(r), 42) : AnnounceReply(Tid(r), 9);
         shorter.resize(IsConnect(r) ? 15 : 19);
         SBytes other = IsConnect(r) ? AnnounceReply(Tid(r), 9) : ConnectReply(Tid(r), 42);
         return std::vector<SAnswer>{{shorter}, {other}};
       }},
  };
  for (const SCase& c : cases) {
    CScriptedUdpTracker server;
    ASSERT_TRUE(server.Start(Answering(1, c.before)));
    auto host = MakeRef<CFakeTrackerHost>();
    auto tracker = MakeTracker(host, {{server.Url()}});
    ASSERT_TRUE(Announce(*tracker)) << c.what;
    EXPECT_EQ(tracker->Status(), "1 new, 0 updated, 0 dropped.") << c.what;
    // Only the real reply's peer came in, and the announce used the real id.
    EXPECT_EQ(Addresses(*host), std::vector<std::string>{"10.0.0.1:6881"}) << c.what;
    ASSERT_EQ(server.Requests(1).size(), 1u) << c.what;
    EXPECT_EQ(Get64(server.Requests(1)[0], 0), kConnectionId) << c.what;
  }
}

TEST_F(UdpTracker, AnErrorOrARefusedPortIsAFailedAttemptAndTheNextUrlIsTried) {
  CScriptedUdpTracker refusing, good;
  ASSERT_TRUE(refusing.Start([](const SBytes& r) {
    if (IsConnect(r)) return std::vector<CScriptedUdpTracker::SAnswer>{{ConnectReply(Tid(r))}};
    return std::vector<CScriptedUdpTracker::SAnswer>{{ErrorReply(Tid(r), "torrent not\nregistered")}};
  }));
  ASSERT_TRUE(good.Start(Answering(3)));
  uint16_t closed_port = 0;
  const int fd = BoundUdp("127.0.0.1", closed_port);
  ASSERT_GE(fd, 0);
  ::close(fd);  // nobody listens there now: the system answers "port unreachable"
  const std::string closed = "udp://127.0.0.1:" + std::to_string(closed_port) + "/announce";

  auto host = MakeRef<CFakeTrackerHost>();
  auto only_error = MakeTracker(host, {{refusing.Url()}});
  ASSERT_TRUE(Announce(*only_error));
  EXPECT_EQ(only_error->Status(), "Error: torrent not registered");

  auto only_closed = MakeTracker(host, {{closed}});
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Announce(*only_closed));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "not the 60 s deadline";
  EXPECT_NE(only_closed->Status().find("refused"), std::string::npos) << only_closed->Status();

  auto tracker = MakeTracker(host, {{refusing.Url()}, {closed, good.Url()}});
  ASSERT_TRUE(Announce(*tracker));
  EXPECT_EQ(tracker->Status(), "1 new, 0 updated, 0 dropped.");
  EXPECT_EQ(Addresses(*host), std::vector<std::string>{"10.0.0.3:6881"});
}

TEST_F(UdpTracker, AStopDuringAUdpAnnounceLetsTheTorrentGo) {
  CScriptedUdpTracker silent;
  ASSERT_TRUE(silent.Start([](const SBytes&) { return std::vector<CScriptedUdpTracker::SAnswer>{}; }));
  auto host = MakeRef<CFakeTrackerHost>();
  auto tracker = MakeTracker(host, {{silent.Url()}});
  tracker->Start();
  ASSERT_TRUE(Pump([&] { return !silent.Requests().empty(); }, 5000));
  tracker->Stop();
  ASSERT_TRUE(Pump([&] { return host->GetRefCount() == 1 && !tracker->IsBusy(); }, 5000));
}

TEST(UdpTrackerDownload, ATorrentWhoseOnlyTrackerIsUdpDownloadsFromALibtorrentSeeder) {
  using namespace zvtest;
  if (!HaveProgram("opentracker")) ZV_CANNOT_RUN_HERE("opentracker not installed");
  OpentrackerProcess ot;
  ASSERT_TRUE(ot.Start()) << ot.Log();
  TempDir tmp, config;
  const std::string source = tmp / "seed/data.bin";
  ASSERT_TRUE(MakeRandomFile(source, 4 << 20, 19));
  // The seeder announces over HTTP; our copy of the torrent lists only the
  // tracker's UDP port (the same info dictionary, so the same swarm).
  const std::string udp = "udp://127.0.0.1:" + std::to_string(ot.port()) + "/announce";
  TorrentOptions seed_opt{.piece_length = 65536, .announce = {ot.AnnounceUrl()}};
  TorrentOptions our_opt{.piece_length = 65536, .announce = {udp}};
  ASSERT_TRUE(MakeTorrentLibtorrent(source, tmp / "seed.torrent", seed_opt));
  ASSERT_TRUE(MakeTorrentLibtorrent(source, tmp / "ours.torrent", our_opt));
  const auto seed_info = LibtorrentInfo(tmp / "seed.torrent");
  const auto our_info = LibtorrentInfo(tmp / "ours.torrent");
  ASSERT_TRUE(seed_info && our_info);
  ASSERT_EQ(seed_info->info_hash, our_info->info_hash);
  ASSERT_TRUE(ot.AddToWhitelist(seed_info->info_hash)) << ot.Log();

  LibtorrentPeer seed;
  LibtorrentPeer::Options opt(tmp / "seed.torrent", tmp / "seed");
  opt.encryption = false;
  opt.max_seconds = 120;
  ASSERT_TRUE(seed.Start(opt) && seed.WaitSeeding(20000) && seed.WaitAnnounced(20000)) << seed.Log();

  const std::string address = NextLoopbackAddress();
  const uint16_t port = FreePort(address.c_str());
  ChildProcess cli;
  ASSERT_TRUE(cli.Start({ZV_CLI_PATH, "--save", tmp / "ours", "--bind", address, "--port",
                         std::to_string(port) + "-" + std::to_string(port + 5), "-v", tmp / "ours.torrent"},
                        tmp / "cli.log", {"XDG_CONFIG_HOME=" + config.path()}));
  const int rc = cli.Wait(120000);
  const std::string log = ReadFile(tmp / "cli.log");
  ASSERT_EQ(rc, 0) << log << seed.Log();
  EXPECT_TRUE(SameFileContents(source, tmp / "ours/data.bin"));
  // The seeder came from the UDP reply, and the tracker counted our download
  // (told over UDP: "completed").
  EXPECT_NE(log.find("UDP announce"), std::string::npos) << log;
  // The progress and the summary name the URL that answered.
  EXPECT_NE(log.find(", via " + udp + ", tracker: "), std::string::npos) << log;
  EXPECT_NE(log.find("\ntracker answered: " + udp + "\n"), std::string::npos) << log;
  EXPECT_EQ(ot.Scrape(seed_info->info_hash).downloaded, 1) << log;
}

}  // namespace
