#include "torrent/stats.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "platform/tick.h"

namespace {

constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();

// The chain of a peer in a torrent in the core, all made at tick t0.
struct SChain {
  explicit SChain(uint32_t t0 = 1000)
      : core(MakeRef<ZVStats>(CRefCountPtrT<ZVStatsShort>(), t0)),
        torrent(MakeRef<ZVStats>(core, t0)),
        peer(MakeRef<ZVStatsShort>(torrent, t0)) {}
  CRefCountPtrT<ZVStats> core;
  CRefCountPtrT<ZVStats> torrent;
  CRefCountPtrT<ZVStatsShort> peer;
};

TEST(Stats, RatesOverTheWindowTable) {
  struct SCase {
    const char* what;
    uint32_t t0;        // construction tick
    uint32_t spacing;   // ms between samples
    int64_t perSample;  // bytes received before each sample
    uint32_t samples;
    int64_t rate;
    int64_t peak;
  };
  const SCase cases[] = {
      // One sample half a second after construction: 0 whole seconds, plus one.
      {"first sample within a second", 1000, 500, 10000, 1, 10000, 10000},
      {"first sample after a second", 1000, 1000, 5000, 1, 2500, 2500},
      // Whole seconds make a sub-second rate jump: 7000 / 2 beat 10000 / 3.
      {"short window from construction", 1000, 250, 1000, 10, 10000 / 3, 7000 / 2},
      {"63 samples reach back to construction", 1000, 1000, 5000, 63, 315000 / 64, 4921},
      // 64 samples: the oldest is sample 1, 63 s older than the newest.
      {"full ring", 1000, 1000, 5000, 64, 315000 / 64, 4921},
      {"ring wrapped once", 1000, 1000, 5000, 65, 315000 / 64, 4921},
      {"steady state", 1000, 1000, 5000, 1000, 315000 / 64, 4921},
      {"across the tick wrap", 0xFFFFF000u, 1000, 5000, 70, 315000 / 64, 4921},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = MakeRef<ZVStatsShort>(CRefCountPtrT<ZVStatsShort>(), c.t0);
    uint32_t now = c.t0;
    for (uint32_t i = 0; i < c.samples; ++i) {
      s->AddReceived(c.perSample);
      now += c.spacing;
      s->Sample(now);
    }
    EXPECT_EQ(s->ReceivedTotalRate(), c.rate);
    EXPECT_EQ(s->ReceivedTotalPeak(), c.peak);
    EXPECT_EQ(s->SampleNumber(), c.samples);
  }
}

TEST(Stats, EachRateComesFromItsOwnCounter) {
  auto s = MakeRef<ZVStats>(CRefCountPtrT<ZVStatsShort>(), 0);
  s->AddTraffic(1000, 2000);  // sent total, received total
  s->AddSentData(3000);
  s->AddReceivedData(4000);
  s->AddAnnounced(5000);
  s->AddJunk(6000, true);  // no rate
  s->Sample(0);            // seconds = 0 / 1000 + 1
  EXPECT_EQ(s->SentTotalRate(), 1000);
  EXPECT_EQ(s->ReceivedTotalRate(), 2000);
  EXPECT_EQ(s->SentDataRate(), 3000);
  EXPECT_EQ(s->ReceivedDataRate(), 4000);
  EXPECT_EQ(s->AnnouncedRate(), 5000);
  EXPECT_EQ(s->SentTotalPeak(), 1000);
  EXPECT_EQ(s->SentDataPeak(), 3000);
  EXPECT_EQ(s->ReceivedTotalPeak(), 2000);
  EXPECT_EQ(s->ReceivedDataPeak(), 4000);
}

TEST(Stats, PeaksNeverDecrease) {
  auto s = MakeRef<ZVStatsShort>(CRefCountPtrT<ZVStatsShort>(), 0);
  uint32_t now = 0;
  s->AddReceivedData(64000);
  s->Sample(now += 1000);
  const int64_t peak = s->ReceivedDataPeak();
  EXPECT_EQ(peak, 32000);
  // Nothing more arrives: the window's far end stays at construction until
  // the ring wraps, then the rate falls to 0. The peak stays.
  for (int i = 0; i < 70; ++i) s->Sample(now += 1000);
  EXPECT_EQ(s->ReceivedDataRate(), 0);
  EXPECT_EQ(s->ReceivedDataPeak(), peak);
}

TEST(Stats, CountersAndRatesSurviveAWrap) {
  // Overflow inputs: a total that wraps past int64's maximum still gives the
  // amount added within the window, at every level of the chain.
  SChain c(0);
  c.peer->AddReceived(kMax64 - 10);
  uint32_t now = 0;
  for (uint32_t i = 0; i < ZVStatsShort::kSamples; ++i) c.peer->Sample(now += 1000);
  EXPECT_EQ(c.peer->ReceivedTotalRate(), 0) << "the whole window holds the big total";
  c.peer->AddReceived(64000);  // wraps to a negative total
  EXPECT_LT(c.peer->ReceivedTotal(), 0);
  c.peer->Sample(now += 1000);
  EXPECT_EQ(c.peer->ReceivedTotalRate(), 1000) << "64000 bytes over 63 s plus one";
  EXPECT_EQ(c.torrent->ReceivedTotal(), c.peer->ReceivedTotal());
  EXPECT_EQ(c.core->ReceivedTotal(), c.peer->ReceivedTotal());
}

TEST(Stats, AdditionsReachEveryLevelOnce) {
  struct SOp {
    const char* what;
    void (*add)(ZVStatsShort&);
    int64_t (*read)(const ZVStatsShort&);
    int64_t peer, torrent, core;
  };
  const SOp ops[] = {
      {"AddTraffic sent", [](ZVStatsShort& s) { s.AddTraffic(7, 0); },
       [](const ZVStatsShort& s) { return s.SentTotal(); }, 7, 7, 7},
      {"AddTraffic received", [](ZVStatsShort& s) { s.AddTraffic(0, 9); },
       [](const ZVStatsShort& s) { return s.ReceivedTotal(); }, 9, 9, 9},
      {"AddSent", [](ZVStatsShort& s) { s.AddSent(3); }, [](const ZVStatsShort& s) { return s.SentTotal(); }, 3, 3,
       3},
      {"AddReceived", [](ZVStatsShort& s) { s.AddReceived(4); },
       [](const ZVStatsShort& s) { return s.ReceivedTotal(); }, 4, 4, 4},
      {"AddReceivedData", [](ZVStatsShort& s) { s.AddReceivedData(16384); },
       [](const ZVStatsShort& s) { return s.ReceivedData(); }, 16384, 16384, 16384},
      {"AddSentData", [](ZVStatsShort& s) { s.AddSentData(5); }, [](const ZVStatsShort& s) { return s.SentData(); },
       5, 5, 5},
      {"AddSentBlock", [](ZVStatsShort& s) { s.AddSentBlock(6); },
       [](const ZVStatsShort& s) { return s.SentData(); }, 6, 6, 6},
      {"AddJunk bytes", [](ZVStatsShort& s) { s.AddJunk(100, true); },
       [](const ZVStatsShort& s) { return s.JunkBytes(); }, 100, 100, 100},
      {"AddJunk chunk", [](ZVStatsShort& s) { s.AddJunk(100, true); },
       [](const ZVStatsShort& s) { return s.JunkChunks(); }, 1, 1, 1},
      {"AddJunk without chunk", [](ZVStatsShort& s) { s.AddJunk(100, false); },
       [](const ZVStatsShort& s) { return s.JunkChunks(); }, 0, 0, 0},
      {"AddAnnounced", [](ZVStatsShort& s) { s.AddAnnounced(262144); },
       [](const ZVStatsShort& s) { return s.Announced(); }, 262144, 262144, 262144},
      // A peer's junked piece stays with the peer.
      {"AddJunkPiece", [](ZVStatsShort& s) { s.AddJunkPiece(); },
       [](const ZVStatsShort& s) { return s.JunkPieces(); }, 1, 0, 0},
  };
  for (const SOp& o : ops) {
    SCOPED_TRACE(o.what);
    SChain c;
    o.add(*c.peer);
    EXPECT_EQ(o.read(*c.peer), o.peer);
    EXPECT_EQ(o.read(*c.torrent), o.torrent);
    EXPECT_EQ(o.read(*c.core), o.core);
  }
}

TEST(Stats, JunkPieceOnATorrentReachesTheCore) {
  SChain c;
  c.torrent->AddJunkPiece();
  EXPECT_EQ(c.peer->JunkPieces(), 0);
  EXPECT_EQ(c.torrent->JunkPieces(), 1);
  EXPECT_EQ(c.core->JunkPieces(), 1);
}

TEST(Stats, ReceivedMessagesAreCountedByUnsignedId) {
  SChain c;
  const uint8_t ids[] = {0, 5, 7, 200, 255, 200};
  for (uint8_t id : ids) c.peer->CountReceivedMessage(id);
  c.peer->CountSentMessage(200);  // counted nowhere
  for (const ZVStats* s : {c.torrent.get(), c.core.get()}) {
    EXPECT_EQ(s->ReceivedMessages(200), 2);
    EXPECT_EQ(s->ReceivedMessages(255), 1);
    EXPECT_EQ(s->ReceivedMessages(0), 1);
    EXPECT_EQ(s->ReceivedMessages(1), 0);
    EXPECT_EQ(s->ReceivedMessages(199), 0);
  }
}

TEST(Stats, AChildKeepsItsParentsAlive) {
  CRefCountPtrT<ZVStatsShort> peer;
  {
    SChain c;
    peer = c.peer;
  }  // the core and the torrent let go of their records
  ASSERT_NE(peer->Parent(), nullptr);
  ASSERT_NE(peer->Parent()->Parent(), nullptr);
  peer->AddTraffic(1, 2);  // a straggler's late addition
  EXPECT_EQ(peer->Parent()->Parent()->ReceivedTotal(), 2);
  EXPECT_EQ(peer->Parent()->GetRefCount(), 1);
}

TEST(Stats, ConstructionSamplesTakeTheCurrentTick) {
  uint32_t fake = 50000;
  ZVSetTickSource([&fake] { return fake; });
  auto s = MakeRef<ZVStats>();
  fake += 2500;
  s->AddReceived(9000);
  s->Sample();  // at the current tick: 2 whole seconds plus one
  ZVResetTickSource();
  EXPECT_EQ(s->ReceivedTotalRate(), 3000);
  EXPECT_EQ(s->Parent(), nullptr);
}

}  // namespace
