// The tracker client over real sockets on 127.0.0.1: against Debian's
// opentracker, and against a scripted server for what opentracker never does
// (chunked and compressed bodies, bombs, hangs, redirects, error pages).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QCoreApplication>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/log_store.h"
#include "platform/dispatcher.h"
#include "platform/errors.h"
#include "platform/thread.h"
#include "support/process.h"
#include "support/reference_peers.h"
#include "tracker/compress_util.h"
#include "tracker/fake_host.h"
#include "tracker/scripted_http_server.h"
#include "tracker/tracker.h"

namespace {

// Runs the main thread's event loop (socket notifications, posted work)
// until pred holds or timeout_ms pass.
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

std::string S(const std::string& s) { return std::to_string(s.size()) + ":" + s; }
std::string Http(const std::string& body, const std::string& headers = "") {
  return "HTTP/1.0 200 OK\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
std::string Chunked(const std::string& body_lines) {
  return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + body_lines;
}
// A reply with one compact peer 10.0.0.<n>:6881.
std::string PeersDoc(int n) {
  const char rec[6] = {10, 0, 0, static_cast<char>(n), 0x1a, static_cast<char>(0xe1)};
  return "d8:intervali900e5:peers" + S(std::string(rec, 6)) + "e";
}
std::string Hex(size_t n) {
  char b[32];
  snprintf(b, sizeof b, "%zx", n);
  return b;
}
std::string Erroneous(const std::string& raw) {
  return "Received erroneous reply (" + std::to_string(raw.size()) + " bytes)";
}

// The query of the first request line a server received.
std::string RequestLine(const std::string& head) { return head.substr(0, head.find("\r\n")); }

class TrackerOverHttp : public ::testing::Test {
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

  // One announce, start to idle, with the peer-list thread finished.
  static bool Announce(ZVTracker& t, int timeout_ms = 5000) {
    t.Start();
    return Pump([&] { return !t.IsBusy() && EngineThreads().Count() == 0; }, timeout_ms);
  }

  std::vector<CRefCountPtrT<ZVTracker>> trackers;
};

struct SScriptCase {
  const char* what;
  CScriptedHttpServer::SAction action;
  std::string status;  // the status once the tracker is idle again; a prefix
};

TEST_F(TrackerOverHttp, EveryScriptedReplyEndsIdleWithItsStatusAndTheNextAnnounceHappens) {
  const std::string doc = PeersDoc(1);
  const std::string oversized_chunk = Chunked("FFFF\r\n" + doc + "\r\n0\r\n\r\n");
  const std::string overflow_chunk = Chunked("FFFFFFFFFFFFFFFFFF\r\n" + doc + "\r\n0\r\n\r\n");
  const std::string bomb =
      Http(Compress(std::string(300000, ' '), ETestCoding::Gzip), "Content-Encoding: gzip\r\n");
  const std::string big = Http("d5:peers" + S(std::string(33000, 'x')) + "e");
  const std::string redirect =
      "HTTP/1.1 302 Found\r\nLocation: https://127.0.0.2/announce\r\nContent-Length: 0\r\n\r\n";
  const std::string html =
      "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\n\r\n<html><body><h1>Oops</h1></body></html>";
  const std::string ok = "1 new, 0 updated, 0 dropped.";
  const std::string timed_out = FormatSystemError(ZV_ETIMEDOUT);
  const SScriptCase cases[] = {
      {"identity", CScriptedHttpServer::Reply(Http(doc)), ok},
      {"chunked with extensions",
       CScriptedHttpServer::Reply(Chunked(Hex(10) + ";a=b\r\n" + doc.substr(0, 10) + "\r\n" + Hex(doc.size() - 10) +
                                          " \r\n" + doc.substr(10) + "\r\n0;last\r\n\r\n")),
       ok},
      {"chunk size beyond the data", CScriptedHttpServer::Reply(oversized_chunk), Erroneous(oversized_chunk)},
      {"chunk size overflowing", CScriptedHttpServer::Reply(overflow_chunk), Erroneous(overflow_chunk)},
      {"gzip", CScriptedHttpServer::Reply(Http(Compress(doc, ETestCoding::Gzip), "Content-Encoding: gzip\r\n")),
       ok},
      {"zlib deflate",
       CScriptedHttpServer::Reply(Http(Compress(doc, ETestCoding::Zlib), "Content-Encoding: deflate\r\n")), ok},
      {"raw deflate",
       CScriptedHttpServer::Reply(Http(Compress(doc, ETestCoding::RawDeflate), "Content-Encoding: deflate\r\n")),
       ok},
      {"bomb over 16x", CScriptedHttpServer::Reply(bomb),
       "Z_BUF_ERROR - not enough output buffer space to continue."},
      {"over 32 KiB", CScriptedHttpServer::Reply(big), "Received oversized reply (more than 32768 bytes)"},
      {"failure reason", CScriptedHttpServer::Reply(Http("d14:failure reason6:bannede")), "Error: banned"},
      {"warning message", CScriptedHttpServer::Reply(Http("d15:warning message4:slow" + doc.substr(1))), ok},
      {"hang until the time-out", CScriptedHttpServer::Hang(), timed_out},
      {"closed without a reply", CScriptedHttpServer::CloseAtOnce(), "Received erroneous reply (0 bytes)"},
      {"302 to https", CScriptedHttpServer::Reply(redirect), "Redirect not followed (unsupported scheme)"},
      {"HTML error page", CScriptedHttpServer::Reply(html), Erroneous(html)},
      {"whole reply on a connection left open", CScriptedHttpServer::ReplyKeepOpen(Http(doc)), ok},
  };
  for (const SScriptCase& c : cases) {
    CScriptedHttpServer server;
    ASSERT_TRUE(server.Start(CScriptedHttpServer::Reply(Http(PeersDoc(2)))));
    server.Push(c.action);
    auto host = MakeRef<CFakeTrackerHost>();
    auto tracker = MakeTracker(host, {{server.Url()}});
    tracker->SetTimeouts(2000, 1500, 1000);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(Announce(*tracker)) << c.what;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(tracker->Status(), c.status) << c.what;
    EXPECT_EQ(server.RequestCount(), 1u) << c.what;
    if (c.status != timed_out) {
      EXPECT_LT(ms, 1000) << c.what << ": waited for a time-out";
    }

    // The next announce happens and is answered normally.
    tracker->SetAnnouncePeriod(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(tracker->CheckAnnounce()) << c.what;
    ASSERT_TRUE(Pump(
        [&] { return server.RequestCount() == 2 && !tracker->IsBusy() && EngineThreads().Count() == 0; }, 5000))
        << c.what;
    EXPECT_EQ(tracker->Status(), "1 new, 0 updated, 0 dropped.") << c.what;
  }
}

TEST_F(TrackerOverHttp, ARefusedConnectionEndsTheCycleWithTheSystemsReason) {
  auto host = MakeRef<CFakeTrackerHost>();
  const uint16_t dead = zvtest::FreePort();
  auto tracker = MakeTracker(host, {{"http://127.0.0.1:" + std::to_string(dead) + "/announce"}});
  tracker->SetAnnouncePeriod(3000000);
  ASSERT_TRUE(Announce(*tracker));
  EXPECT_EQ(tracker->Status(), FormatSystemError(ZV_ECONNREFUSED));
  // Retried soon, doubling, until the retries reach the regular period.
  EXPECT_EQ(tracker->NextAnnounceDelay(), ZVTracker::kFirstRetryMs);
  for (int cycle = 0; cycle < 12 && tracker->NextAnnounceDelay() < tracker->AnnouncePeriod(); ++cycle) {
    ASSERT_TRUE(Announce(*tracker));
  }
  ASSERT_EQ(tracker->NextAnnounceDelay(), 3000000u);
  // Beyond that, a failed cycle with a failed connection: capped at 2700000, then +25%.
  ASSERT_TRUE(Announce(*tracker));
  EXPECT_EQ(tracker->AnnouncePeriod(), 3375000u);
  EXPECT_EQ(tracker->NextAnnounceDelay(), 3375000u);
}

TEST_F(TrackerOverHttp, EveryKindOfFailureMovesOnToTheNextUrl) {
  CScriptedHttpServer failing, html, good;
  ASSERT_TRUE(failing.Start(CScriptedHttpServer::Reply(Http("d14:failure reason4:nopee"))));
  ASSERT_TRUE(html.Start(CScriptedHttpServer::Reply("HTTP/1.1 404 Not Found\r\n\r\n<html></html>")));
  ASSERT_TRUE(good.Start(CScriptedHttpServer::Reply(Http(PeersDoc(3)))));
  const std::string dead = "http://127.0.0.1:" + std::to_string(zvtest::FreePort()) + "/announce";
  auto host = MakeRef<CFakeTrackerHost>();
  auto tracker = MakeTracker(host, {{dead, failing.Url(), "udp://127.0.0.1:1/announce"}, {html.Url(), good.Url()}});
  tracker->SetAnnouncePeriod(600000);
  ASSERT_TRUE(Announce(*tracker, 15000));
  EXPECT_EQ(tracker->Status(), "1 new, 0 updated, 0 dropped.");
  EXPECT_EQ(failing.RequestCount(), 1u);
  EXPECT_EQ(html.RequestCount(), 1u);
  EXPECT_EQ(good.RequestCount(), 1u);
  // The URL that answered leads its tier from now on; the period follows the reply.
  EXPECT_EQ(tracker->Tiers()[1][0], good.Url());
  EXPECT_EQ(tracker->AnnouncePeriod(), 900000u);
}

TEST_F(TrackerOverHttp, ACycleWithoutAUsableReplyIsRetriedSoonThenBacksOffByAQuarter) {
  CScriptedHttpServer a, b, c;
  for (CScriptedHttpServer* s : {&a, &b, &c}) ASSERT_TRUE(s->Start(CScriptedHttpServer::Reply(Http("d1:xi1ee"))));
  auto host = MakeRef<CFakeTrackerHost>();
  auto tracker = MakeTracker(host, {{a.Url(), b.Url(), c.Url()}});
  // The replies carry no interval: the period stays at the floor of the
  // default "min interval" (120 s).
  tracker->SetAnnouncePeriod(120000);
  ASSERT_TRUE(Announce(*tracker));
  // Tried in stored order, each once, then the cycle ends.
  EXPECT_EQ(a.RequestCount(), 1u);
  EXPECT_EQ(b.RequestCount(), 1u);
  EXPECT_EQ(c.RequestCount(), 1u);
  const uint32_t delays[] = {30000, 60000, 120000, 150000, 187500};
  EXPECT_EQ(tracker->NextAnnounceDelay(), 15000u);
  for (uint32_t delay : delays) {
    ASSERT_TRUE(Announce(*tracker));
    EXPECT_EQ(tracker->NextAnnounceDelay(), delay);
  }
  EXPECT_EQ(tracker->AnnouncePeriod(), 187500u);
}

// Redirects are followed to http URLs, at most five in one attempt; a
// Location that carries the announce is asked for as it stands, one without
// it gets the announce's parameters.
TEST_F(TrackerOverHttp, RedirectsAreFollowedToHttpUrlsAtMostFive) {
  const auto redirect = [](const char* code, const std::string& location) {
    return CScriptedHttpServer::Reply(std::string("HTTP/1.1 ") + code + " Moved\r\nLocation: " + location +
                                      "\r\nContent-Length: 0\r\n\r\n");
  };
  CScriptedHttpServer target;
  ASSERT_TRUE(target.Start(CScriptedHttpServer::Reply(Http(PeersDoc(9)))));
  const std::string ok = "1 new, 0 updated, 0 dropped.";
  struct SCase {
    const char* what;
    std::vector<std::pair<const char*, std::string>> hops;  // code and Location, in order
    std::string status;
    size_t target_requests;
    const char* target_line;  // the start of the request line the target saw
  };
  const std::string elsewhere = target.Url("/moved");
  const SCase cases[] = {
      {"301 to another server, no query", {{"301", elsewhere}}, ok, 1, "GET /moved?info_hash="},
      {"308 with the query as it stands",
       {{"308", elsewhere + "?info_hash=X&peer_id=Y"}},
       ok,
       1,
       "GET /moved?info_hash=X&peer_id=Y HTTP/1.1"},
      {"302, 303, 307 chained", {{"302", elsewhere}, {"303", elsewhere}, {"307", elsewhere}}, ok, 3, "GET /moved?"},
      {"a path-only Location stays on the host", {{"302", "/here"}}, ok, 0, nullptr},
      {"five redirects", std::vector<std::pair<const char*, std::string>>(5, {"302", elsewhere}), ok, 5, nullptr},
      {"six redirects", std::vector<std::pair<const char*, std::string>>(6, {"302", elsewhere}),
       "Redirect not followed (too many redirects)", 5, nullptr},
      {"to udp", {{"301", "udp://127.0.0.1:1/announce"}}, "Redirect not followed (unsupported scheme)", 0, nullptr},
      {"without a Location", {{"302", ""}}, "Redirect not followed (no Location given)", 0, nullptr},
  };
  for (const SCase& c : cases) {
    CScriptedHttpServer first;
    ASSERT_TRUE(first.Start(CScriptedHttpServer::Reply(Http(PeersDoc(9)))));
    const size_t before = target.RequestCount();
    // The first hop is played by the tracker's own server, the others by the target.
    first.Push(redirect(c.hops[0].first, c.hops[0].second));
    for (size_t i = 1; i < c.hops.size(); ++i) target.Push(redirect(c.hops[i].first, c.hops[i].second));
    auto host = MakeRef<CFakeTrackerHost>();
    auto tracker = MakeTracker(host, {{first.Url()}});
    ASSERT_TRUE(Announce(*tracker)) << c.what;
    EXPECT_EQ(tracker->Status(), c.status) << c.what;
    EXPECT_EQ(target.RequestCount() - before, c.target_requests) << c.what;
    if (c.target_line) {
      EXPECT_EQ(RequestLine(target.Requests().back()).rfind(c.target_line, 0), 0u)
          << c.what << ": " << RequestLine(target.Requests().back());
    }
    if (c.hops[0].second == "/here") {
      ASSERT_EQ(first.RequestCount(), 2u) << c.what;
      EXPECT_EQ(RequestLine(first.Requests()[1]).rfind("GET /here?info_hash=", 0), 0u) << c.what;
    }
  }
}

TEST_F(TrackerOverHttp, EventsFollowTheSession) {
  CScriptedHttpServer server;
  ASSERT_TRUE(server.Start(CScriptedHttpServer::Reply(Http(PeersDoc(4)))));
  server.Push(CScriptedHttpServer::Reply(Http("d14:failure reason4:busye")));
  auto host = MakeRef<CFakeTrackerHost>();
  auto tracker = MakeTracker(host, {{server.Url()}});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Announce(*tracker));
  host->finished = true;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Announce(*tracker));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 5u);
  const char* expected[] = {"&event=started", "&event=started", "", "&event=completed", ""};
  for (size_t i = 0; i < 5; ++i) {
    const std::string line = RequestLine(requests[i]);
    const bool has_event = line.find("&event=") != std::string::npos;
    if (*expected[i])
      EXPECT_NE(line.find(expected[i]), std::string::npos) << i << ": " << line;
    else
      EXPECT_FALSE(has_event) << i << ": " << line;
  }

  // Close: "stopped" reaches the tracker that answered; the torrent is let go.
  const int32_t refs_before = host->GetRefCount();
  tracker->Stop();
  ASSERT_TRUE(Pump([&] { return server.RequestCount() == 6 && host->GetRefCount() < refs_before; }, 5000));
  EXPECT_NE(RequestLine(server.Requests()[5]).find("&event=stopped"), std::string::npos);
  EXPECT_EQ(host->GetRefCount(), 1);
}

TEST_F(TrackerOverHttp, ATorrentFinishedInAnEarlierSessionNeverSendsCompleted) {
  CScriptedHttpServer server;
  ASSERT_TRUE(server.Start(CScriptedHttpServer::Reply(Http(PeersDoc(5)))));
  auto host = MakeRef<CFakeTrackerHost>();
  host->finished = true;
  auto tracker = MakeTracker(host, {{server.Url()}});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Announce(*tracker));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(RequestLine(requests[0]).find("&event=started"), std::string::npos);
  for (size_t i = 1; i < 3; ++i) EXPECT_EQ(RequestLine(requests[i]).find("&event="), std::string::npos);
}

// A completion in this session is told at once, before the announce period is
// up, and only once; a torrent that was found complete (nothing fetched in this
// session) is never reported as completed, even if it looked unfinished while
// its data was still being checked.
TEST_F(TrackerOverHttp, ACompletionIsToldAtOnceAndOnlyWhenItHappenedInThisSession) {
  struct SCase {
    const char* what;
    bool completed_this_session;
  };
  for (const SCase& c : {SCase{"fetched now", true}, SCase{"found on disk", false}}) {
    CScriptedHttpServer server;
    ASSERT_TRUE(server.Start(CScriptedHttpServer::Reply(Http(PeersDoc(8)))));
    auto host = MakeRef<CFakeTrackerHost>();
    host->checked = host->pieces;
    host->completed_this_session = c.completed_this_session;
    auto tracker = MakeTracker(host, {{server.Url()}});
    ASSERT_TRUE(tracker->CheckAnnounce()) << c.what;  // the first announce
    ASSERT_TRUE(Pump([&] { return !tracker->IsBusy() && server.RequestCount() == 1; }, 5000));
    EXPECT_FALSE(tracker->CheckAnnounce()) << c.what << ": the period is not up";

    host->finished = true;
    if (c.completed_this_session) {
      ASSERT_TRUE(tracker->CheckAnnounce()) << c.what;
      ASSERT_TRUE(Pump([&] { return !tracker->IsBusy() && server.RequestCount() == 2; }, 5000));
      EXPECT_NE(RequestLine(server.Requests()[1]).find("&event=completed"), std::string::npos);
    }
    EXPECT_FALSE(tracker->CheckAnnounce()) << c.what << ": told once, then the period again";
    if (!c.completed_this_session) {
      ASSERT_TRUE(Announce(*tracker));
      EXPECT_EQ(RequestLine(server.Requests().back()).find("&event="), std::string::npos) << c.what;
    }
    // "stopped" goes out and the tracker lets the torrent go.
    tracker->Stop();
    ASSERT_TRUE(Pump([&] { return host->GetRefCount() == 1; }, 6000)) << c.what;
  }
}

TEST_F(TrackerOverHttp, StoppedNeverHoldsUpTheClose) {
  CScriptedHttpServer server;
  ASSERT_TRUE(server.Start(CScriptedHttpServer::Hang()));
  server.Push(CScriptedHttpServer::Reply(Http(PeersDoc(6))));
  auto host = MakeRef<CFakeTrackerHost>();
  auto tracker = MakeTracker(host, {{server.Url()}});
  tracker->SetTimeouts(2000, 5000, 400);
  ASSERT_TRUE(Announce(*tracker));
  const auto t0 = std::chrono::steady_clock::now();
  tracker->Stop();
  ASSERT_TRUE(Pump([&] { return host->GetRefCount() == 1; }, 3000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  EXPECT_EQ(server.RequestCount(), 2u);
}

TEST_F(TrackerOverHttp, StopDuringAnAnnounceAbandonsItAndLetsTheTorrentGo) {
  CScriptedHttpServer server;
  ASSERT_TRUE(server.Start(CScriptedHttpServer::Hang()));
  auto host = MakeRef<CFakeTrackerHost>();
  auto tracker = MakeTracker(host, {{server.Url()}});
  // A "stopped" sent by mistake gives up soon, so the check below sees it.
  tracker->SetTimeouts(2000, 5000, 400);
  tracker->Start();
  ASSERT_TRUE(Pump([&] { return server.RequestCount() == 1; }, 3000));
  ASSERT_TRUE(tracker->IsBusy());
  tracker->Stop();
  ASSERT_TRUE(Pump([&] { return host->GetRefCount() == 1; }, 2000));
  EXPECT_FALSE(tracker->IsBusy());
  // No tracker acknowledged "started", so none is told "stopped". The server
  // takes connections one at a time in the order they came: once a probe sent
  // after the torrent was let go is recorded, a "stopped" sent before it would
  // have been recorded first.
  server.Push(CScriptedHttpServer::CloseAtOnce());
  server.Push(CScriptedHttpServer::CloseAtOnce());
  const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(probe, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(probe, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string probe_request = "GET /probe HTTP/1.0\r\n\r\n";
  ASSERT_EQ(send(probe, probe_request.data(), probe_request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(probe_request.size()));
  const bool probed = Pump([&] { return server.RequestCount() >= 2; }, 5000);
  close(probe);
  ASSERT_TRUE(probed);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(RequestLine(requests[1]), "GET /probe HTTP/1.0") << "sent after the stop: " << RequestLine(requests[1]);
  EXPECT_FALSE(tracker->CheckAnnounce());
}

TEST_F(TrackerOverHttp, TheTrackerIdIsSentBack) {
  CScriptedHttpServer server;
  ASSERT_TRUE(server.Start(CScriptedHttpServer::Reply(Http(PeersDoc(7)))));
  server.Push(CScriptedHttpServer::Reply(Http("d10:tracker id4:T 1&" + PeersDoc(7).substr(1))));
  auto host = MakeRef<CFakeTrackerHost>();
  auto tracker = MakeTracker(host, {{server.Url()}});
  ASSERT_TRUE(Announce(*tracker));
  ASSERT_TRUE(Announce(*tracker));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(RequestLine(requests[0]).find("trackerid"), std::string::npos);
  EXPECT_NE(RequestLine(requests[1]).find("&trackerid=T%201%26&numwant=75 HTTP/1.1"), std::string::npos)
      << RequestLine(requests[1]);
}

TEST_F(TrackerOverHttp, PasskeysAndTheKeyGoOnTheWireButNeverIntoLogsOrStatus) {
  CScriptedHttpServer server;
  ASSERT_TRUE(server.Start(CScriptedHttpServer::Reply(Http(PeersDoc(8)))));
  auto host = MakeRef<CFakeTrackerHost>();
  host->key = "Zq9Xw2";
  const std::string url = server.Url("/0123456789abcdef0123/announce.php?passkey=SeCrEtPaSs");
  CLogStore store;
  SetCurrentLogger(&store);
  auto tracker = MakeTracker(host, {{url}});
  std::vector<std::string> statuses;
  tracker->Start();
  const bool done = Pump(
      [&] {
        statuses.push_back(tracker->Status());
        return !tracker->IsBusy() && EngineThreads().Count() == 0;
      },
      5000);
  SetCurrentLogger(nullptr);
  ASSERT_TRUE(done) << tracker->Status();
  // The reply was taken in: the whole cycle, reply included, went through the logs.
  EXPECT_EQ(tracker->Status(), "1 new, 0 updated, 0 dropped.");
  const std::string line = RequestLine(server.Requests().at(0));
  EXPECT_EQ(line.rfind("GET /0123456789abcdef0123/announce.php?passkey=SeCrEtPaSs&info_hash=", 0), 0u) << line;
  EXPECT_NE(line.find("&key=Zq9Xw2&"), std::string::npos);
  size_t lines = 0;
  for (unsigned ch = 0; ch < kLogChannels; ++ch) {
    for (const std::string& l : store.TakeAll(ch)) {
      ++lines;
      EXPECT_EQ(l.find("SeCrEtPaSs"), std::string::npos) << l;
      EXPECT_EQ(l.find("Zq9Xw2"), std::string::npos) << l;
      EXPECT_EQ(l.find("0123456789abcdef0123"), std::string::npos) << l;
    }
  }
  EXPECT_GT(lines, 5u);
  for (const std::string& s : statuses) {
    EXPECT_EQ(s.find("SeCrEtPaSs"), std::string::npos) << s;
    EXPECT_EQ(s.find("Zq9Xw2"), std::string::npos) << s;
  }
}

// ---------------------------------------------------------------------------
// Against the real tracker.

std::string HexOf(const SInfoHash& h) {
  std::string out;
  char b[3];
  for (uint8_t v : h) {
    snprintf(b, sizeof b, "%02x", v);
    out += b;
  }
  return out;
}

TEST_F(TrackerOverHttp, TwoClientsFindEachOtherThroughOpentracker) {
  if (!zvtest::HaveProgram("opentracker")) ZV_CANNOT_RUN_HERE("opentracker not installed");
  zvtest::OpentrackerProcess ot;
  ASSERT_TRUE(ot.Start());
  auto first = MakeRef<CFakeTrackerHost>();
  auto second = MakeRef<CFakeTrackerHost>();
  for (size_t i = 0; i < 20; ++i)
    first->info_hash[i] = second->info_hash[i] = static_cast<uint8_t>(0xA0 ^ (i * 37));
  const std::string id2 = "-ZVDemo-secondpeer02";
  std::copy(id2.begin(), id2.end(), second->peer_id.begin());
  first->listen_port = 40001;
  second->listen_port = 40002;
  second->key = "Qw3rty";
  ASSERT_TRUE(ot.AddToWhitelist(HexOf(first->info_hash))) << ot.Log();

  CLogStore store;
  SetCurrentLogger(&store);
  auto a = MakeTracker(first, {{ot.AnnounceUrl()}});
  auto b = MakeTracker(second, {{ot.AnnounceUrl()}});
  // The whitelist reload can still be settling after AddToWhitelist() has
  // confirmed it (seen under ThreadSanitizer's timing): until the first reply
  // is usable, ask again, a bounded number of times.
  const auto usable = [](ZVTracker& t) {
    const std::string s = t.Status();
    return s.size() >= 8 && s.substr(s.size() - 8) == "dropped.";
  };
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(Announce(*a));
    if (usable(*a)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(usable(*a)) << a->Status();
  ASSERT_TRUE(Announce(*b));
  SetCurrentLogger(nullptr);

  // The second client gets the first one back as 127.0.0.1:40001.
  bool found = false;
  for (const STrackerPeer& p : second->Added()) found |= p.address == "127.0.0.1" && p.port == 40001;
  EXPECT_TRUE(found) << b->Status();
  const zvtest::OpentrackerProcess::SwarmCounts counts = ot.Scrape(HexOf(first->info_hash));
  EXPECT_EQ(counts.incomplete, 2);

  // The period follows opentracker's interval: about 30 minutes, drawn anew
  // for every reply, with a minimum of about half that (how the period is
  // derived from the two is the unit tests' business).
  EXPECT_GE(b->Interval(), 1200u);
  EXPECT_LE(b->Interval(), 3600u);
  EXPECT_GE(b->AnnouncePeriod(), 1200u * 1000);
  EXPECT_LE(b->AnnouncePeriod(), 3600u * 1000);
  std::printf("opentracker: interval %u s, min interval %u s, period %u ms; second client: %s\n", b->Interval(),
              b->MinInterval(), b->AnnouncePeriod(), b->Status().c_str());

  // "started" went out with the first announces of both, as the logged
  // requests show.
  int started = 0;
  for (const std::string& l : store.TakeAll(1)) {
    if (l.find("Sent request : GET /announce?") == std::string::npos) continue;
    EXPECT_NE(l.find("&key=******&"), std::string::npos) << l;
    if (l.find("&event=started") != std::string::npos) ++started;
    const size_t at = l.find("GET ");
    std::printf("request as sent: %s\n", l.substr(at, l.find("\r\n", at) - at).c_str());
  }
  EXPECT_GE(started, 2);

  // Completion and close reach it: "completed" counts a download, "stopped"
  // takes the client out of the swarm.
  first->finished = true;
  first->left = 0;
  ASSERT_TRUE(Announce(*a));
  EXPECT_EQ(ot.Scrape(HexOf(first->info_hash)).downloaded, 1);
  a->Stop();
  ASSERT_TRUE(Pump([&] { return first->GetRefCount() == 1; }, 5000));
  const auto after = ot.Scrape(HexOf(first->info_hash));
  EXPECT_EQ(after.complete + after.incomplete, 1)
      << "complete " << after.complete << " incomplete " << after.incomplete;
}

}  // namespace
