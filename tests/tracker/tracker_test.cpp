// The tracker's reply handling and schedule, driven without sockets: replies
// are handed to ProcessResponse directly, the peer-list job runs at once, the
// clock is fake.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/log_store.h"
#include "platform/dispatcher.h"
#include "platform/tick.h"
#include "tracker/compress_util.h"
#include "tracker/fake_host.h"
#include "tracker/tracker.h"

namespace {

// Builds a bencoded string: the length in bytes, a colon, then the bytes, so S("abc") gives 3:abc.
// The length comes from size(), so values with zero bytes in them, such as compact peers, are
// framed correctly.
std::string S(const std::string& s) { return std::to_string(s.size()) + ":" + s; }
// Wraps a body in a minimal reply. Content-Length is taken from the body itself, so a case can
// change its body without touching a number.
std::string Http(const std::string& body) {
  return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
// Returns the peers key with its value but without the enclosing d and e, which the caller adds. A
// record is four address bytes and a port with the high byte first: 0x1a, 0xe1 is 26 * 256 + 225 =
// 6881. The extra bytes go behind the last record, to make a length that is no multiple of six.
std::string Compact(std::initializer_list<std::array<uint8_t, 6>> records, const std::string& extra = "") {
  std::string bytes;
  for (const auto& r : records) bytes.append(reinterpret_cast<const char*>(r.data()), 6);
  bytes += extra;
  return "5:peers" + S(bytes);
}
// The port is passed already bencoded, as in "i6881e", so a case can supply an out-of-range or
// negative number as it stands. An empty id leaves the key out altogether, while an empty ip is
// still written, as 0:. The keys stay in sorted order, as bencoded dictionaries require.
std::string DictPeer(const std::string& ip, const std::string& port, const std::string& id = "") {
  std::string out = "d";
  out += "2:ip" + S(ip);
  if (!id.empty()) out += "7:peer id" + S(id);
  out += "4:port" + port;
  return out + "e";
}
// Both IDs are 20 bytes long, the length of a BitTorrent peer ID. This one has to equal the ID the
// tracker takes for its own, or the own-peer case would count two new peers.
const std::string kOwnId = "-ZVDemo-abcdefghijkl";
const std::string kOtherId = "-XX0001-000000000001";

class TrackerReply : public ::testing::Test {
 protected:
  void SetUp() override {
    host = MakeRef<CFakeTrackerHost>();
    tracker =
        MakeRef<ZVTracker>(CRefCountPtrT<ITrackerHost>(host.get()), STrackerTiers{{"http://127.0.0.1:1/announce"}});
    // Running the job inside the call means that the status and the added peers are final when
    // Feed returns. The result true stands for a thread that started.
    tracker->SetPeerListRunner([](std::function<void()> job) {
      job();
      return true;
    });
  }
  // The references go first and the queue is run last, since dropping the tracker only posts its
  // deletion. The table tests also call this by hand, so it has to cope with pointers that are
  // already empty.
  void TearDown() override {
    tracker.reset();
    host.reset();
    ProcessPosted();  // the tracker is deleted on the main thread
  }
  // Takes the whole reply, headers included. The span only views raw, which lives until the call
  // returns.
  void Feed(const std::string& raw) {
    tracker->ProcessResponse(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
  }

  CRefCountPtrT<CFakeTrackerHost> host;
  CRefCountPtrT<ZVTracker> tracker;
};

// One reply and what must be seen after it. The status is compared as a whole, and the peers in
// the order they were handed over.
struct SReplyCase {
  const char* what;
  std::string raw;
  std::string status;
  std::vector<std::string> peers;  // "ip:port" as handed to AddPeer
};

TEST_F(TrackerReply, EveryReplyEndsWithItsStatusText) {
  // The byte count in the "erroneous reply" status covers the raw reply with its headers, not just
  // the body, so the expected texts are built from the size of these strings.
  const std::string html =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\n\r\n<html><body>Not here</body></html>";
  const std::string redirect =
      "HTTP/1.1 302 Found\r\nLocation: http://elsewhere/announce\r\nContent-Length: 0\r\n\r\n";
  const std::string failure = Http("d14:failure reason6:bannede");
  const std::string trackerid = Http("d9:trackerid3:abce");
  // The chunk claims 0xFFFFFFFF bytes while only a few follow. The reply must be refused as a
  // whole, even though the data behind the size line is a valid dictionary.
  const std::string badchunk =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFF\r\nd5:peers0:e\r\n0\r\n\r\n";
  // In the first case 13 bytes hold 13 / 6 = 2 records, and the odd byte is ignored without
  // counting as dropped. Loopback and private addresses are accepted; port 0, 0.x.x.x, broadcast
  // and multicast are not. Among the bad entries, a peer ID of the wrong length costs the whole
  // entry, as does a missing ip. A peers value of an unknown type still makes a usable reply with
  // no peers, whereas a reply without peers or failure reason is erroneous.
  const SReplyCase cases[] = {
      {"compact, 13 bytes: two records",
       Http("d8:intervali1800e" + Compact({{{127, 0, 0, 1, 0x1a, 0xe1}}, {{10, 1, 2, 3, 0, 80}}}, "X") + "e"),
       "2 new, 0 updated, 0 dropped.",
       {"127.0.0.1:6881", "10.1.2.3:80"}},
      {"compact, port 0 and unroutable addresses dropped",
       Http("d" +
            Compact({{{127, 0, 0, 1, 0, 0}},
                     {{0, 1, 2, 3, 0, 80}},
                     {{255, 255, 255, 255, 0, 80}},
                     {{224, 0, 0, 1, 0, 80}},
                     {{1, 2, 3, 4, 0, 1}}}) +
            "e"),
       "1 new, 0 updated, 4 dropped.",
       {"1.2.3.4:1"}},
      {"compact, empty", Http("d5:peers0:e"), "0 new, 0 updated, 0 dropped.", {}},
      {"dictionary, no peer", Http("d5:peerslee"), "0 new, 0 updated, 0 dropped.", {}},
      {"dictionary, one peer",
       Http("d5:peersl" + DictPeer("10.0.0.1", "i6881e") + "ee"),
       "1 new, 0 updated, 0 dropped.",
       {"10.0.0.1:6881"}},
      {"dictionary, two peers",
       Http("d5:peersl" + DictPeer("10.0.0.1", "i6881e", kOtherId) + DictPeer("10.0.0.2", "i1e") + "ee"),
       "2 new, 0 updated, 0 dropped.",
       {"10.0.0.1:6881", "10.0.0.2:1"}},
      {"dictionary, own peer ID dropped",
       Http("d5:peersl" + DictPeer("10.0.0.1", "i6881e", kOwnId) + DictPeer("10.0.0.2", "i2e") + "ee"),
       "1 new, 0 updated, 1 dropped.",
       {"10.0.0.2:2"}},
      {"dictionary, bad entries dropped",
       Http("d5:peersl" + DictPeer("evil.example", "i80e") + DictPeer("10.0.0.1", "i70000e") +
            DictPeer("10.0.0.1", "i0e") + DictPeer("10.0.0.1", "i80e", "short") + DictPeer("10.1", "i80e") +
            DictPeer("", "i80e") + DictPeer("10.0.0.9", "i-1e") + "d4:porti80eeee"),
       "0 new, 0 updated, 8 dropped.",
       {}},
      {"failure reason", failure, "Error: banned", {}},
      {"tracker id only: erroneous",
       trackerid,
       "Received erroneous reply (" + std::to_string(trackerid.size()) + " bytes)",
       {}},
      {"HTML error page", html, "Received erroneous reply (" + std::to_string(html.size()) + " bytes)", {}},
      {"redirect", redirect, "Received erroneous reply (" + std::to_string(redirect.size()) + " bytes)", {}},
      {"oversized chunk", badchunk, "Received erroneous reply (" + std::to_string(badchunk.size()) + " bytes)", {}},
      {"deflate that is neither form",
       "HTTP/1.0 200 OK\r\nContent-Encoding: deflate\r\n\r\nd5:peers0:e",
       "Z_DATA_ERROR - corrupt or incompatible data format.",
       {}},
      {"gzip body",
       "HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\n\r\n" +
           Compress("d" + Compact({{{9, 9, 9, 9, 0, 9}}}) + "e", ETestCoding::Gzip),
       "1 new, 0 updated, 0 dropped.",
       {"9.9.9.9:9"}},
      {"peers of an unknown form", Http("d5:peersi5ee"), "0 new, 0 updated, 0 dropped.", {}},
      {"not bencode after the headers",
       Http("hello"),
       "Received erroneous reply (" + std::to_string(Http("hello").size()) + " bytes)",
       {}},
  };
  // Each case gets a fresh tracker and host, so peers and status cannot leak from one to the next.
  // GoogleTest has already run SetUp once and will run TearDown once more; the first pair is
  // simply replaced, and the last call finds nothing left to release.
  for (const SReplyCase& c : cases) {
    SetUp();
    Feed(c.raw);
    EXPECT_EQ(tracker->Status(), c.status) << c.what;
    std::vector<std::string> got;
    for (const STrackerPeer& p : host->Added()) got.push_back(p.address + ":" + std::to_string(p.port));
    EXPECT_EQ(got, c.peers) << c.what;
    // Error replies too must leave the tracker idle, not just those with peers.
    EXPECT_FALSE(tracker->IsBusy()) << c.what;
    TearDown();
  }
}

TEST_F(TrackerReply, APeerIdFromTheReplyReachesTheTorrent) {
  Feed(Http("d5:peersl" + DictPeer("10.0.0.1", "i6881e", kOtherId) + "ee"));
  const auto added = host->Added();
  // These two checks are ASSERTs because the lines after them index the vector and read the
  // optional.
  ASSERT_EQ(added.size(), 1u);
  ASSERT_TRUE(added[0].peer_id.has_value());
  EXPECT_EQ(std::string(added[0].peer_id->begin(), added[0].peer_id->end()), kOtherId);
}

// One tracker takes all four replies, so each step builds on the ID left by the one before. An ID
// is kept even from a reply that has no peers, an overlong one leaves the old value in place, and
// an empty one clears it.
TEST_F(TrackerReply, TrackerIdIsTakenUnderEitherName) {
  Feed(Http("d9:trackerid3:abce"));
  EXPECT_EQ(tracker->TrackerId(), "abc");
  Feed(Http("d10:tracker id3:xyz5:peers0:e"));
  EXPECT_EQ(tracker->TrackerId(), "xyz");
  Feed(Http("d9:trackerid" + S(std::string(256, 'L')) + "e"));  // too long: ignored
  EXPECT_EQ(tracker->TrackerId(), "xyz");
  Feed(Http("d9:trackerid0:e"));
  EXPECT_EQ(tracker->TrackerId(), "");
}

TEST_F(TrackerReply, AWarningIsLoggedAndThePeersStillCount) {
  CLogStore store;
  SetCurrentLogger(&store);
  Feed(
      Http("d15:warning message10:slow\x01 down5:peers6:\x01\x02\x03\x04\x01\x05"
           "e"));
  // The store is a local object, so the logger is detached before it goes out of scope.
  SetCurrentLogger(nullptr);
  bool seen = false;
  for (const std::string& line : store.TakeAll(1)) {
    if (line.find("ZVTracker::ProcessResponse - Warning: slow  down from http://127.0.0.1:1/announce") !=
        std::string::npos)
      seen = true;
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(tracker->Status(), "1 new, 0 updated, 0 dropped.");
}

// The peers are valid ones, so the closed torrent is the only reason for the two drops.
TEST_F(TrackerReply, NoPeerReachesAClosedTorrent) {
  host->closed = true;
  Feed(Http("d" + Compact({{{1, 2, 3, 4, 0, 1}}, {{1, 2, 3, 5, 0, 1}}}) + "e"));
  EXPECT_TRUE(host->Added().empty());
  EXPECT_EQ(host->refused, 0);  // not even asked
  EXPECT_EQ(tracker->Status(), "0 new, 0 updated, 2 dropped.");
}

TEST_F(TrackerReply, AReplyHandsOverAtMostTwoHundredPeers) {
  std::string bytes;
  for (int i = 0; i < 250; ++i) {
    const uint8_t r[6] = {10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0x1a, 0xe1};
    bytes.append(reinterpret_cast<const char*>(r), 6);
  }
  Feed(Http("d5:peers" + S(bytes) + "e"));
  EXPECT_EQ(host->Added().size(), 200u);
  EXPECT_EQ(tracker->Status(), "200 new, 0 updated, 50 dropped.");
}

TEST_F(TrackerReply, AThreadThatCannotStartIsReported) {
  // Replaces the runner from SetUp. Returning false reports that no thread could be started, and
  // the job is never run.
  tracker->SetPeerListRunner([](std::function<void()>) { return false; });
  Feed(Http("d5:peers0:e"));
  EXPECT_EQ(tracker->Status(), "Failed to start response processing thread.");
}

// The periods are in milliseconds, the two intervals in seconds. The members are pasted between
// the opening d and the peers key, so they must be complete bencoded key and value pairs.
struct SPeriodCase {
  const char* what;
  uint32_t period_before;
  std::string members;
  uint32_t period_after;
  uint32_t interval;
  uint32_t min_interval;
};

// The interval is clamped to 60..3600 s, and the period becomes the larger of it and the min
// interval. With interval 10 that is max(60, 120) s = 120000 ms. Without an interval the current
// period stays, unless the min interval is larger: 600000 is lifted to 900000. The values 300 and
// 120 are what a new tracker starts with.
TEST_F(TrackerReply, ThePeriodFollowsTheTrackersInterval) {
  const SPeriodCase cases[] = {
      {"interval 1800", 600000, "8:intervali1800e", 1800000, 1800, 120},
      {"interval 1800 from a backed-off period", 3375000, "8:intervali1800e", 1800000, 1800, 120},
      {"interval 10 clamps to 60, the floor is min interval", 600000, "8:intervali10e", 120000, 60, 120},
      {"interval 7200 clamps to an hour", 600000, "8:intervali7200e", 3600000, 3600, 120},
      {"min interval 900 lifts the period", 600000, "8:intervali300e12:min intervali900e", 900000, 300, 900},
      {"no interval: period kept", 750000, "", 750000, 300, 120},
      {"no interval, min interval 900: lifted", 600000, "12:min intervali900e", 900000, 300, 900},
      {"interval not a number: 0 clamps to 60", 600000, "8:interval3:abc", 120000, 60, 120},
  };
  // A new tracker for each case keeps an interval or min interval set by one reply from reaching
  // the next case.
  for (const SPeriodCase& c : cases) {
    SetUp();
    tracker->SetAnnouncePeriod(c.period_before);
    Feed(Http("d" + c.members + "5:peers0:e"));
    EXPECT_EQ(tracker->AnnouncePeriod(), c.period_after) << c.what;
    EXPECT_EQ(tracker->Interval(), c.interval) << c.what;
    EXPECT_EQ(tracker->MinInterval(), c.min_interval) << c.what;
    TearDown();
  }
}

TEST_F(TrackerReply, AUsableReplyRestartsThePeriodFromNow) {
  uint32_t now = 5000;
  // The source reads the local variable by reference, so assigning to it moves the clock. It has
  // to be reset before the test returns, or it would refer to a dead variable.
  ZVSetTickSource([&now] { return now; });
  Feed(Http("d8:intervali900e5:peers0:e"));
  EXPECT_EQ(tracker->LastReply(), 5000u);
  EXPECT_EQ(tracker->LastAnnounce(), 5000u);
  now = 9000;
  Feed(Http("d14:failure reason1:xe"));  // not usable: the clocks stay
  EXPECT_EQ(tracker->LastReply(), 5000u);
  ZVResetTickSource();
}

// A front end waiting for the tracker hears of the end of a cycle on the
// main thread: after a usable reply once its peers are handed over (the
// hand-over runs on a thread of its own), after a useless one at once.
TEST_F(TrackerReply, TheCycleListenerHearsOfTheEndOnceThePeersAreHandedOver) {
  std::function<void()> job;
  // Keeps the job instead of running it, which holds the tracker between the reply and the
  // hand-over of its peers.
  tracker->SetPeerListRunner([&job](std::function<void()> j) {
    job = std::move(j);
    return true;
  });
  std::vector<size_t> peers_at_call;
  tracker->SetCycleListener([&] { peers_at_call.push_back(host->Added().size()); });
  Feed(Http("d" + Compact({{{10, 1, 2, 3, 0, 80}}}) + "e"));
  EXPECT_TRUE(tracker->ReplyInProgress());
  // Runs the queue while the job is still pending, so a call posted too early would show up here.
  ProcessPosted();
  EXPECT_TRUE(peers_at_call.empty()) << "heard of before the hand-over";
  ASSERT_TRUE(job);
  job();
  EXPECT_FALSE(tracker->ReplyInProgress());
  ProcessPosted();
  // The vector holds one element of value 1: the listener was called once, and the single peer had
  // already been added by then.
  EXPECT_EQ(peers_at_call, std::vector<size_t>{1});
}

// Drives CheckAnnounce with a clock and piece counts set by the test. No peer-list runner is
// installed here, so a test that feeds a reply sets its own.
class AnnounceGate : public ::testing::Test {
 protected:
  void SetUp() override {
    ZVSetTickSource([this] { return now; });
    host = MakeRef<CFakeTrackerHost>();
    host->pieces = 10;
    host->checked = 0;
    // No URL: Start() only sets its status, so the gate can be driven alone.
    tracker = MakeRef<ZVTracker>(CRefCountPtrT<ITrackerHost>(host.get()), STrackerTiers{});
  }
  void TearDown() override {
    tracker.reset();
    host.reset();
    ProcessPosted();
    // The tick source captures this fixture, so it must be gone before the fixture is destroyed.
    // It goes last, so the posted deletion still runs under the fake clock.
    ZVResetTickSource();
  }
  uint32_t now = 1000;
  CRefCountPtrT<CFakeTrackerHost> host;
  CRefCountPtrT<ZVTracker> tracker;
};

TEST_F(AnnounceGate, TheFirstAnnounceWaitsForMoreThanHalfThePiecesChecked) {
  // Exactly half is not enough: 5 of 10 is refused, 6 of 10 passes.
  for (uint32_t checked = 0; checked <= 5; ++checked) {
    host->checked = checked;
    EXPECT_FALSE(tracker->CheckAnnounce()) << checked;
  }
  host->checked = 6;
  EXPECT_TRUE(tracker->CheckAnnounce());
  // The time is taken by CheckAnnounce itself, while the start is only posted. That is why the
  // status is read after ProcessPosted, which returns the number of jobs it ran.
  EXPECT_EQ(tracker->LastAnnounce(), 1000u);
  EXPECT_EQ(ProcessPosted(), 1);
  EXPECT_EQ(tracker->Status(), "No tracker URL");
}

TEST_F(AnnounceGate, LaterAnnouncesWaitForThePeriodAcrossTheTickWrap) {
  host->checked = 10;
  // The first announce falls 1001 ticks before the counter returns to 0, so one period later the
  // tick is period - 1001, a smaller number than the first. Only the unsigned difference still
  // gives the elapsed time. An announce is due when more than the period has passed, not at the
  // period exactly. Having no URL does not bring the short retry delays into play.
  now = 0xFFFFFFFFu - 1000;
  ASSERT_TRUE(tracker->CheckAnnounce());
  ProcessPosted();
  const uint32_t first = now;
  now = first + ZVTracker::kInitialPeriodMs;  // wraps past 0
  EXPECT_FALSE(tracker->CheckAnnounce());
  now = first + ZVTracker::kInitialPeriodMs + 1;
  EXPECT_TRUE(tracker->CheckAnnounce());
  ProcessPosted();
  EXPECT_EQ(tracker->LastAnnounce(), now);
}

// A failed cycle (here: a URL that cannot be parsed, so each cycle ends inside
// Start) is retried after 15 s, then twice as long each time up to the
// regular period, then the period itself grows by a quarter; a usable reply
// goes back to the period the tracker asks for.
TEST_F(AnnounceGate, AFailedCycleIsRetriedSoonWithAGrowingDelay) {
  tracker =
      MakeRef<ZVTracker>(CRefCountPtrT<ITrackerHost>(host.get()), STrackerTiers{{"http://127.0.0.1:0/announce"}});
  tracker->SetPeerListRunner([](std::function<void()> job) {
    job();
    return true;
  });
  host->checked = 10;
  // The delay and period expected after each failure in a row. Doubling would give 960000 after
  // 480000, but the period caps it at 600000. From then on both grow together: 600000 * 1.25 =
  // 750000, and 750000 * 1.25 = 937500.
  const struct {
    uint32_t delay;
    uint32_t period;
  } steps[] = {{15000, 600000},  {30000, 600000},  {60000, 600000},  {120000, 600000}, {240000, 600000},
               {480000, 600000}, {600000, 600000}, {750000, 750000}, {937500, 937500}};
  ASSERT_TRUE(tracker->CheckAnnounce());
  ProcessPosted();
  // The announce before the loop provides the first failure. Each pass checks the delay left by
  // the previous failure, waits it out, and causes the next one.
  for (const auto& step : steps) {
    EXPECT_EQ(tracker->NextAnnounceDelay(), step.delay) << step.delay;
    EXPECT_EQ(tracker->AnnouncePeriod(), step.period) << step.delay;
    now += step.delay;
    EXPECT_FALSE(tracker->CheckAnnounce()) << step.delay << ": too early";
    now += 1;
    ASSERT_TRUE(tracker->CheckAnnounce()) << step.delay;
    ProcessPosted();
  }
  // Without a Content-Length the body runs to the end of the data.
  const std::string reply = "HTTP/1.0 200 OK\r\n\r\nd8:intervali1800e5:peers0:e";
  tracker->ProcessResponse(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
  EXPECT_EQ(tracker->NextAnnounceDelay(), 1800000u);
  now += 1800000;
  EXPECT_FALSE(tracker->CheckAnnounce());
  now += 1;
  ASSERT_TRUE(tracker->CheckAnnounce());
  ProcessPosted();
  // The short delay returns although the period is now 1800000, so the run of failures is counted
  // apart from the period.
  EXPECT_EQ(tracker->NextAnnounceDelay(), 15000u) << "a new run of failures starts short again";
}

TEST_F(AnnounceGate, TheCycleListenerHearsOfAFailedCycle) {
  tracker =
      MakeRef<ZVTracker>(CRefCountPtrT<ITrackerHost>(host.get()), STrackerTiers{{"http://127.0.0.1:0/announce"}});
  // A counter rather than a flag, so a listener called twice for one cycle would fail the test
  // too.
  int ends = 0;
  tracker->SetCycleListener([&ends] { ++ends; });
  host->checked = 10;
  ASSERT_TRUE(tracker->CheckAnnounce());
  ProcessPosted();  // the cycle: one URL that cannot be parsed
  ProcessPosted();  // the listener's call
  EXPECT_EQ(ends, 1);
}

TEST_F(AnnounceGate, AStoppedTrackerNeverAnnouncesAgain) {
  // All pieces are checked, so the gate would open at once if the tracker had not been stopped.
  host->checked = 10;
  tracker->Stop();
  ProcessPosted();
  EXPECT_FALSE(tracker->CheckAnnounce());
  // A jump far beyond the regular waiting time shows that the refusal does not wear off.
  now += 10 * ZVTracker::kMaxPeriodMs;
  EXPECT_FALSE(tracker->CheckAnnounce());
}

}  // namespace
