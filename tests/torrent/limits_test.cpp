#include "torrent/limits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A core and one torrent below it, with a sibling torrent that can fill the
// core's counters without touching the torrent under test.
struct Hierarchy {
  ZVPrefsConn core;
  ZVPrefsConn torrent{nullptr, &core};
  ZVPrefsConn sibling{nullptr, &core};

  // Puts `n` slots of `slot` on `set` without looking at any limit.
  static void Fill(ZVPrefsConn& set, ZVSlot slot, int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(set.Acquire(slot, /*force=*/true));
  }
};

struct AcquireCase {
  const char* name;
  ZVSlot slot;
  int torrentLimit;  // limit of `slot` at the torrent (connections for a pending slot too)
  int coreLimit;
  int torrentConnections;  // connections already held by the torrent
  int siblingConnections;  // connections already held by another torrent
  int torrentSlots;        // slots of `slot` already held by the torrent (when not a connection)
  bool force;
  bool granted;
  int torrentAfter;  // torrent's count of `slot` afterwards
  int coreAfter;     // core's count of `slot` afterwards
};

void SetLimit(ZVPrefsConn& set, ZVSlot slot, int limit) {
  switch (slot) {
    case ZVSlot::Connection: set.SetValue(ZVLimit::Connects, limit); break;
    case ZVSlot::Pending:
      set.SetValue(ZVLimit::Connects, 10000);
      set.SetValue(ZVLimit::Pendings, limit);
      break;
    case ZVSlot::Trickle: set.SetValue(ZVLimit::Trickles, limit); break;
    case ZVSlot::Upload: set.SetValue(ZVLimit::Uploads, limit); break;
  }
}

TEST(Limits, AcquireFollowsEveryLevelOfTheHierarchy) {
  const AcquireCase cases[] = {
      {"torrent at its own limit is refused though the core has room", ZVSlot::Connection, 200, 1000, 200, 0, 0,
       false, false, 200, 200},
      {"forced past the torrent's limit counts at both levels", ZVSlot::Connection, 200, 1000, 200, 0, 0, true,
       true, 201, 201},
      {"full core refuses a torrent with room and counts nothing", ZVSlot::Connection, 200, 10, 0, 10, 0, false,
       false, 0, 10},
      {"forced past a full core", ZVSlot::Connection, 200, 10, 0, 10, 0, true, true, 1, 11},
      {"room everywhere", ZVSlot::Connection, 200, 1000, 5, 7, 0, false, true, 6, 13},
      {"pending refused when its pendings are full", ZVSlot::Pending, 2, 1000, 0, 0, 2, false, false, 2, 2},
      {"pending granted with room", ZVSlot::Pending, 3, 1000, 0, 0, 2, false, true, 3, 3},
      {"trickle at its limit", ZVSlot::Trickle, 10, 1000, 0, 0, 10, false, false, 10, 10},
      {"trickle forced", ZVSlot::Trickle, 10, 1000, 0, 0, 10, true, true, 11, 11},
      {"upload with room", ZVSlot::Upload, 5, 1000, 0, 0, 4, false, true, 5, 5},
      {"upload at its limit", ZVSlot::Upload, 5, 1000, 0, 0, 5, false, false, 5, 5},
  };
  for (const AcquireCase& c : cases) {
    SCOPED_TRACE(c.name);
    Hierarchy h;
    SetLimit(h.torrent, c.slot, c.torrentLimit);
    SetLimit(h.core, c.slot, c.coreLimit);
    Hierarchy::Fill(h.torrent, ZVSlot::Connection, c.torrentConnections);
    Hierarchy::Fill(h.sibling, ZVSlot::Connection, c.siblingConnections);
    if (c.slot != ZVSlot::Connection) Hierarchy::Fill(h.torrent, c.slot, c.torrentSlots);

    EXPECT_EQ(h.torrent.Acquire(c.slot, c.force), c.granted);
    EXPECT_EQ(h.torrent.InUse(c.slot), c.torrentAfter);
    EXPECT_EQ(h.core.InUse(c.slot), c.coreAfter);
  }
}

TEST(Limits, PendingNeedsAFreeConnectionAtEveryLevel) {
  struct Case {
    const char* name;
    int torrentConnects, torrentHeld, coreConnects, siblingHeld;
    bool granted;
  };
  const Case cases[] = {
      {"torrent's connections full", 5, 5, 1000, 0, false},
      {"core's connections full", 100, 0, 8, 8, false},
      {"one connection free at both", 5, 4, 8, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hierarchy h;
    h.torrent.SetValue(ZVLimit::Connects, c.torrentConnects);
    h.torrent.SetValue(ZVLimit::Pendings, c.torrentConnects);
    h.core.SetValue(ZVLimit::Connects, c.coreConnects);
    Hierarchy::Fill(h.torrent, ZVSlot::Connection, c.torrentHeld);
    Hierarchy::Fill(h.sibling, ZVSlot::Connection, c.siblingHeld);
    EXPECT_EQ(h.torrent.AcquirePending(), c.granted);
    EXPECT_EQ(h.torrent.PendingInUse(), c.granted ? 1 : 0);
    EXPECT_EQ(h.core.PendingInUse(), c.granted ? 1 : 0);
    EXPECT_EQ(h.torrent.ConnectionsInUse(), c.torrentHeld);  // a pending slot takes no connection
  }
}

TEST(Limits, ReleaseLowersEveryLevel) {
  const ZVSlot slots[] = {ZVSlot::Connection, ZVSlot::Pending, ZVSlot::Trickle, ZVSlot::Upload};
  for (ZVSlot slot : slots) {
    Hierarchy h;
    ASSERT_TRUE(h.torrent.Acquire(slot));
    ASSERT_TRUE(h.sibling.Acquire(slot));
    h.torrent.Release(slot);
    EXPECT_EQ(h.torrent.InUse(slot), 0);
    EXPECT_EQ(h.core.InUse(slot), 1);  // the sibling's
    EXPECT_EQ(h.sibling.InUse(slot), 1);
    h.sibling.Release(slot);
    EXPECT_TRUE(h.core.Counts().IsZero());
  }
}

TEST(Limits, UnmatchedReleaseNeverGoesBelowZero) {
  Hierarchy h;
  ASSERT_TRUE(h.sibling.AcquireConnection());
  const uint32_t before = ZVPrefsConn::UnderflowCount();
  // Debug builds stop on the assertion (in a child process); release builds
  // log, count the fault and leave every counter as it was.
  EXPECT_DEBUG_DEATH(h.torrent.ReleaseConnection(), "never acquired");
  EXPECT_EQ(h.torrent.ConnectionsInUse(), 0);
  EXPECT_EQ(h.core.ConnectionsInUse(), 1) << "the sibling's slot must not be taken";
#ifdef NDEBUG
  EXPECT_EQ(ZVPrefsConn::UnderflowCount(), before + 1);
#else
  EXPECT_EQ(ZVPrefsConn::UnderflowCount(), before);
#endif
}

TEST(Limits, DetachHandsSlotsBackAndLeakCheckWaitsForThePeers) {
  Hierarchy h;
  Hierarchy::Fill(h.torrent, ZVSlot::Connection, 3);
  Hierarchy::Fill(h.torrent, ZVSlot::Pending, 1);
  Hierarchy::Fill(h.sibling, ZVSlot::Connection, 2);

  const SSlotCounts handedBack = h.torrent.DetachFromParent();
  EXPECT_EQ(handedBack, (SSlotCounts{3, 1, 0, 0}));
  EXPECT_EQ(h.core.Counts(), (SSlotCounts{2, 0, 0, 0}));
  EXPECT_EQ(h.torrent.Parent(), nullptr);
  EXPECT_TRUE(h.torrent.IsDetached());

  // A closed torrent takes no new slot, forced or not.
  EXPECT_FALSE(h.torrent.AcquireConnection());
  EXPECT_FALSE(h.torrent.AcquireConnection(/*force=*/true));
  EXPECT_FALSE(h.torrent.CheckReleased("closing torrent"));

  // Its closing peers give their slots back to it alone.
  h.torrent.ReleaseConnection();
  h.torrent.ReleaseConnection();
  h.torrent.ReleasePending();
  EXPECT_EQ(h.core.Counts(), (SSlotCounts{2, 0, 0, 0}));
  EXPECT_FALSE(h.torrent.CheckReleased("closing torrent"));
  h.torrent.ReleaseConnection();
  EXPECT_TRUE(h.torrent.CheckReleased("closed torrent"));

  // A second detach hands back nothing.
  EXPECT_TRUE(h.torrent.DetachFromParent().IsZero());
  EXPECT_EQ(h.core.ConnectionsInUse(), 2);
}

TEST(Limits, ConstructionAndInheritCopyTheFiveInheritableValues) {
  ZVPrefsConn defaults;
  defaults.SetValue(ZVLimit::Connects, 50);
  defaults.SetValue(ZVLimit::Pendings, 40);
  defaults.SetValue(ZVLimit::Trickles, 7);
  defaults.SetValue(ZVLimit::Uploads, 3);
  defaults.SetValue(ZVLimit::ChunkSize, 32768);
  defaults.SetValue(ZVLimit::Peers, 900);
  defaults.SetValue(ZVLimit::UpBW, 99);

  ZVPrefsConn set(&defaults, nullptr);
  EXPECT_EQ(set.ConnectionsLimit(), 50);
  EXPECT_EQ(set.PendingLimit(), 40);
  EXPECT_EQ(set.TrickleLimit(), 7);
  EXPECT_EQ(set.UploadLimit(), 3);
  EXPECT_EQ(set.ChunkSize(), 32768);
  EXPECT_EQ(set.PeersLimit(), 300) << "the peers limit keeps its default";
  EXPECT_EQ(set.Up(), 20) << "bandwidth values are never inherited";
  for (const SLimitInfo& info : kLimitTable) EXPECT_TRUE(set.IsInherited(info.id)) << info.key;

  // Inherit re-copies only what the set still inherits.
  set.SetValue(ZVLimit::Connects, 60);
  ZVPrefsConn other;
  other.SetValue(ZVLimit::Connects, 500);
  other.SetValue(ZVLimit::Uploads, 9);
  set.Inherit(&other);
  EXPECT_EQ(set.DefaultsSource(), &other);
  EXPECT_EQ(set.ConnectionsLimit(), 60);
  EXPECT_EQ(set.UploadLimit(), 9);
  EXPECT_EQ(set.PendingLimit(), 30);
}

TEST(Limits, DefaultsAndRanges) {
  ZVPrefsConn set;
  EXPECT_EQ(set.PeersLimit(), 300);
  EXPECT_EQ(set.ConnectionsLimit(), 200);
  EXPECT_EQ(set.PendingLimit(), 30);
  EXPECT_EQ(set.TrickleLimit(), 10);
  EXPECT_EQ(set.UploadLimit(), 5);
  EXPECT_EQ(set.ChunkSize(), 16384);
  EXPECT_EQ(set.Up(), 20);
  EXPECT_EQ(set.Down(), 300);
  EXPECT_EQ(set.Trickle(), 6);
  EXPECT_EQ(set.BandwidthSource(), nullptr);

  struct Case {
    ZVLimit id;
    int dependency;
    int max, def;
  };
  const Case cases[] = {
      {ZVLimit::Pendings, 200, 200, 30}, {ZVLimit::Pendings, 10, 10, 10}, {ZVLimit::Pendings, 0, 1, 1},
      {ZVLimit::TrickleBW, 8, 8, 3},     {ZVLimit::TrickleBW, 1, 1, 1},   {ZVLimit::TrickleBW, 10000, 10000, 2501},
      {ZVLimit::Peers, 0, 10000, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(LimitInfo(c.id).key) + " with " + std::to_string(c.dependency));
    EXPECT_EQ(LimitMax(c.id, c.dependency), c.max);
    EXPECT_EQ(LimitDefault(c.id, c.dependency), c.def);
  }

  // A stored value is clamped into its range, a dependent one by its dependency.
  set.SetValue(ZVLimit::Connects, 200);
  set.SetValue(ZVLimit::Pendings, 500);
  EXPECT_EQ(set.PendingLimit(), 200);
  // Lowering what a range depends on lowers the dependent value with it.
  set.SetValue(ZVLimit::Connects, 50);
  EXPECT_EQ(set.PendingLimit(), 50);
  EXPECT_FALSE(set.IsInherited(ZVLimit::Pendings));
  set.SetValue(ZVLimit::UpBW, 4);
  EXPECT_EQ(set.Trickle(), 4);
  EXPECT_TRUE(set.IsInherited(ZVLimit::TrickleBW));
  set.SetValue(ZVLimit::ChunkSize, 1);
  EXPECT_EQ(set.ChunkSize(), 8192);
  set.SetValue(ZVLimit::Peers, 99999);
  EXPECT_EQ(set.PeersLimit(), 10000);
  EXPECT_FALSE(set.IsInherited(ZVLimit::Peers));
}

}  // namespace
