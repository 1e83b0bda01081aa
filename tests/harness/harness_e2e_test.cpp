// The end-to-end harness proven with the reference programs alone: if these
// fail, a failing client test says nothing about our client.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "support/loopback_http.h"
#include "support/process.h"
#include "support/reference_peers.h"
#include "support/torrent_data.h"

using namespace zvtest;

namespace {

constexpr int64_t kMiB = 1024 * 1024;

// A single-file torrent of `size` random bytes at dir/seed/<name>, announced to url.
struct SmallTorrent {
  // The paths and info of one generated torrent. seed_dir is what a seeder is started with, and
  // data_path is the file in it that a finished download is compared with.
  std::string torrent;
  std::string seed_dir;
  std::string data_path;
  TorrentInfo info;
};

// Each call with the same size writes the same bytes, because the random seed is fixed at 7. On
// failure the paths in out are already set but info is not, so callers assert the result before
// using it.
bool MakeSmallTorrent(const TempDir& dir, const std::string& url, int64_t size, SmallTorrent* out) {
  out->seed_dir = dir / "seed";
  out->data_path = out->seed_dir + "/payload.bin";
  out->torrent = dir / "payload.torrent";
  if (!MakeRandomFile(out->data_path, size, 7)) return false;
  // Tests count in these 64 KiB pieces: 256 KiB makes 4 of them, 1 MiB makes 16 and 4 MiB makes
  // 64.
  if (!MakeTorrentMktorrent(out->data_path, out->torrent, {.piece_length = 64 * 1024, .announce = {url}}))
    return false;
  // The info is read back from the finished torrent file, so the hash that tests put on the
  // whitelist is the one the peers will announce.
  auto info = LibtorrentInfo(out->torrent);
  if (!info) return false;
  out->info = *info;
  return true;
}

// Our client speaks plain handshakes only: every seeder must take those.
LibtorrentPeer::Options PlainLeecher(const SmallTorrent& t, const TempDir& dir) {
  // The save directory differs from dir/seed, so the payload has to arrive from a peer and cannot
  // be found on disk.
  LibtorrentPeer::Options o{t.torrent, dir / "leech"};
  o.encryption = false;
  return o;
}

bool HaveReferencePrograms() {
  for (auto p : {"opentracker", "mktorrent", "transmission-create", "transmission-daemon", "aria2c", kPython})
    if (!HaveProgram(p)) return false;
  return true;
}

class HarnessE2E : public ::testing::Test {
 protected:
  // gtest runs this before each test body, so a missing program is dealt with here and not as a
  // failing Start() later.
  void SetUp() override {
    if (!HaveReferencePrograms()) ZV_CANNOT_RUN_HERE("reference BitTorrent programs not installed");
  }
};

}  // namespace

// The three makers read the same bytes the same way: mktorrent and libtorrent
// agree on the info hash; transmission-create only adds "private": 0 and drops
// zero-length files, so it agrees on the piece hashes and the non-empty files.
TEST_F(HarnessE2E, TorrentMakersAgree) {
  struct Case {
    const char* name;
    std::vector<TreeFile> files;  // one entry with path "" = single-file torrent
    int64_t piece_length;
  };
  // None of the totals is a multiple of its piece length, so each case ends in a short piece. The
  // tree adds up to 186386 bytes: five full pieces of 32768 and a last one of 22546, with pieces
  // running across file boundaries.
  const Case cases[] = {
      {"single odd size", {{"", 3 * 65536 + 17}}, 32768},
      {"single smaller than a piece", {{"", 1000}}, 262144},
      {"tree with nesting, empty and one-byte files",
       {{"a.bin", 100000}, {"sub/b", 1}, {"sub/empty", 0}, {"sub/deep/c", 70001}, {"z/last", 16384}},
       32768},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The last path component becomes the torrent's name, which is checked below. It is a plain
    // file in the single-file cases and a directory in the tree case.
    std::string source = dir / "content";
    int64_t total = 0;
    if (c.files.size() == 1 && c.files[0].path.empty()) {
      ASSERT_TRUE(MakeRandomFile(source, c.files[0].size, 3));
      total = c.files[0].size;
    } else {
      ASSERT_TRUE(MakeTree(source, c.files, 3));
      for (auto& f : c.files) total += f.size;
    }
    // The announce URL is only written into the torrents; no peer is started here, so nothing has
    // to listen there.
    TorrentOptions opt{.piece_length = c.piece_length, .announce = {"http://127.0.0.1:1/announce"}};
    ASSERT_TRUE(MakeTorrentMktorrent(source, dir / "m.torrent", opt));
    ASSERT_TRUE(MakeTorrentTransmission(source, dir / "t.torrent", opt));
    ASSERT_TRUE(MakeTorrentLibtorrent(source, dir / "l.torrent", opt));
    // One reader parses all three results, so a difference between them comes from the maker and
    // not from the parsing.
    auto m = LibtorrentInfo(dir / "m.torrent");
    auto t = LibtorrentInfo(dir / "t.torrent");
    auto l = LibtorrentInfo(dir / "l.torrent");
    ASSERT_TRUE(m && t && l);

    EXPECT_EQ(m->info_hash, l->info_hash);
    // The info hash covers the whole info dictionary, so one extra key changes it. The piece
    // hashes cover file data alone and still match.
    EXPECT_NE(m->info_hash, t->info_hash);
    EXPECT_EQ(m->pieces_sha1, t->pieces_sha1);
    EXPECT_EQ(m->pieces_sha1, l->pieces_sha1);
    EXPECT_EQ(m->total_size, total);
    EXPECT_EQ(m->piece_length, c.piece_length);
    // Rounds up to count the short last piece: (196625 + 32767) / 32768 is 7, and (1000 + 262143)
    // / 262144 is 1.
    EXPECT_EQ(m->num_pieces, (total + c.piece_length - 1) / c.piece_length);
    EXPECT_EQ(m->name, "content");

    // The transmission list is deliberately not filtered, so an empty file in it would fail the
    // comparison. Comparing vectors also checks that both list the files in the same order.
    std::vector<std::string> m_nonempty, t_all;
    for (auto& f : m->files)
      if (f.size > 0) m_nonempty.push_back(f.path + ":" + std::to_string(f.size));
    for (auto& f : t->files) t_all.push_back(f.path + ":" + std::to_string(f.size));
    EXPECT_EQ(m_nonempty, t_all);
    EXPECT_EQ(m->files.size(), c.files.size());
    // Offsets tile the data with no gaps.
    int64_t at = 0;
    // A zero-length file leaves the running offset where it is, so the file after it must start at
    // the same offset.
    for (auto& f : m->files) {
      EXPECT_EQ(f.offset, at) << f.path;
      at += f.size;
    }
  }
}

TEST_F(HarnessE2E, TrackerWhitelistTakesEffectOnReload) {
  OpentrackerProcess tracker;
  ASSERT_TRUE(tracker.Start()) << tracker.Log();
  // No torrent stands behind this hash; the tracker deals in hashes alone, so 40 hex digits are
  // enough.
  const std::string hash = "0123456789abcdef0123456789abcdef01234567";
  // The refusal has to be seen before the hash is added; without it, the accepted announce below
  // would not show that the whitelist had any effect.
  EXPECT_NE(tracker.Announce(hash).find("not authorized"), std::string::npos);
  ASSERT_TRUE(tracker.AddToWhitelist(hash)) << tracker.Log();
  auto reply = tracker.Announce(hash);  // the probe joins as a seed
  // In bencoding this is the 8-character key "interval" followed by the i that opens an integer,
  // which a successful reply carries.
  EXPECT_NE(reply.find("8:intervali"), std::string::npos) << reply;
  EXPECT_EQ(tracker.Scrape(hash).complete, 1);
  EXPECT_TRUE(tracker.Peers(hash).empty());  // the probe is never listed
  (void)tracker.Announce(hash, "&event=stopped");
  // The stopped event withdraws the probe. Until then it counts as one seed in a scrape, which
  // matters to any test that calls Announce() and then counts seeds.
  EXPECT_EQ(tracker.Scrape(hash).complete, 0);
  // A second hash does not drop the first.
  ASSERT_TRUE(tracker.AddToWhitelist("ABCDEF0123456789ABCDEF0123456789ABCDEF01"));
  EXPECT_EQ(tracker.Announce(hash).find("failure"), std::string::npos);
  EXPECT_FALSE(tracker.AddToWhitelist("not-a-hash"));
  // Taken before Stop() so there is still a number to check afterwards.
  pid_t pid = tracker.pid();
  tracker.Stop();
  // Signal 0 delivers nothing and only asks whether the process exists. An exited child that
  // nobody has waited for would still count as existing, so this also shows that it was reaped.
  EXPECT_NE(kill(pid, 0), 0) << "tracker still running after Stop()";
}

TEST_F(HarnessE2E, LibtorrentSeederToLibtorrentLeecherThroughTracker) {
  TempDir dir;
  OpentrackerProcess tracker;
  ASSERT_TRUE(tracker.Start()) << tracker.Log();
  SmallTorrent t;
  // The order matters: the tracker must be up to supply the URL written into the torrent, and the
  // hash must be whitelisted before a peer starts, or its first announce is refused.
  ASSERT_TRUE(MakeSmallTorrent(dir, tracker.AnnounceUrl(), 4 * kMiB, &t));
  ASSERT_TRUE(tracker.AddToWhitelist(t.info.info_hash));

  LibtorrentPeer seed;
  ASSERT_TRUE(seed.Start({t.torrent, t.seed_dir}));
  ASSERT_TRUE(seed.WaitSeeding(10000)) << seed.Log();
  // The leecher is given no endpoint and learns of the seeder from the tracker. Waiting here means
  // its first announce can already return one.
  ASSERT_TRUE(seed.WaitAnnounced(10000)) << seed.Log();

  LibtorrentPeer leech;
  ASSERT_TRUE(leech.Start(PlainLeecher(t, dir)));
  ASSERT_TRUE(leech.WaitFinished(20000)) << leech.Log();
  EXPECT_TRUE(SameFileContents(t.data_path, dir / "leech/payload.bin"));
  EXPECT_TRUE(seed.WaitPeerConnected(5000, leech.address())) << seed.Log();
  auto st = leech.Status();
  // All 64 pieces of 64 KiB, which make up the 4 MiB checked next.
  EXPECT_EQ(st.pieces, t.info.num_pieces) << leech.Log();
  EXPECT_EQ(st.done, 4 * kMiB);
  EXPECT_GE(st.announces, 1);
  EXPECT_EQ(st.encrypted_connections, 0);
}

TEST_F(HarnessE2E, TransmissionSeederToLibtorrentLeecherThroughTracker) {
  TempDir dir;
  OpentrackerProcess tracker;
  ASSERT_TRUE(tracker.Start()) << tracker.Log();
  SmallTorrent t;
  ASSERT_TRUE(MakeSmallTorrent(dir, tracker.AnnounceUrl(), 4 * kMiB, &t));
  ASSERT_TRUE(tracker.AddToWhitelist(t.info.info_hash));

  TransmissionPeer seed;
  ASSERT_TRUE(seed.Start({t.torrent, t.seed_dir})) << seed.Log();
  ASSERT_TRUE(seed.WaitSeeding(15000)) << seed.GetStatus().raw;
  ASSERT_TRUE(seed.WaitAnnounced(10000)) << seed.GetStatus().raw;
  // The tracker lists the seeder under its own loopback address.
  EXPECT_EQ(tracker.Scrape(t.info.info_hash).complete, 1);
  // The whole list is compared, so an extra peer fails the test as surely as a missing one.
  EXPECT_EQ(tracker.Peers(t.info.info_hash), std::vector<std::string>{seed.Endpoint()});

  LibtorrentPeer leech;
  ASSERT_TRUE(leech.Start(PlainLeecher(t, dir)));
  // Transmission unchokes on its 10-second timer.
  ASSERT_TRUE(leech.WaitFinished(30000)) << leech.Log();
  EXPECT_TRUE(SameFileContents(t.data_path, dir / "leech/payload.bin"));
  // The seeder is the only other peer in the swarm, so the first address recorded must be its own.
  EXPECT_EQ(leech.Status().connected_ips.front(), seed.address());
  EXPECT_EQ(leech.Status().encrypted_connections, 0);
}

TEST_F(HarnessE2E, Aria2SeederToLibtorrentLeecherThroughTracker) {
  TempDir dir;
  OpentrackerProcess tracker;
  ASSERT_TRUE(tracker.Start()) << tracker.Log();
  SmallTorrent t;
  ASSERT_TRUE(MakeSmallTorrent(dir, tracker.AnnounceUrl(), 4 * kMiB, &t));
  ASSERT_TRUE(tracker.AddToWhitelist(t.info.info_hash));

  Aria2Peer seed;
  ASSERT_TRUE(seed.Start({t.torrent, t.seed_dir})) << seed.Log();
  ASSERT_TRUE(seed.WaitSeeding(10000)) << seed.GetStatus().raw;
  // Here the announce is observed from the tracker's side, by polling the scrape until it counts
  // the seeder.
  ASSERT_TRUE(WaitFor([&] { return tracker.Scrape(t.info.info_hash).complete == 1; }, 10000)) << seed.Log();
  EXPECT_EQ(tracker.Peers(t.info.info_hash), std::vector<std::string>{seed.Endpoint()});

  LibtorrentPeer leech;
  ASSERT_TRUE(leech.Start(PlainLeecher(t, dir)));
  ASSERT_TRUE(leech.WaitFinished(20000)) << leech.Log();
  EXPECT_TRUE(SameFileContents(t.data_path, dir / "leech/payload.bin"));
  EXPECT_EQ(leech.Status().connected_ips.front(), seed.address());
  EXPECT_EQ(leech.Status().encrypted_connections, 0);
}

// A seeder missing some pieces serves exactly the rest: the leecher ends with
// the same pieces and does not finish.
TEST_F(HarnessE2E, PartialSeederServesOnlyWhatItHas) {
  TempDir dir;
  SmallTorrent t;
  ASSERT_TRUE(MakeSmallTorrent(dir, "http://127.0.0.1:1/announce", 1 * kMiB, &t));
  ASSERT_EQ(t.info.num_pieces, 16);
  // The first, a middle and the last piece are damaged, leaving 13 of 16.
  ASSERT_TRUE(ClobberPieces(t.info, t.seed_dir, {0, 7, 15}));

  LibtorrentPeer seed;
  LibtorrentPeer::Options seed_opt{t.torrent, t.seed_dir};
  seed_opt.no_download = true;
  ASSERT_TRUE(seed.Start(seed_opt));
  // Reaching 13 shows that the seeder has checked its data, so the leecher connects to a peer that
  // already knows what it can offer.
  ASSERT_TRUE(seed.WaitPieces(13, 10000)) << seed.Log();

  LibtorrentPeer leech;
  LibtorrentPeer::Options leech_opt = PlainLeecher(t, dir);
  // No tracker is started for this torrent, so the leecher gets the address directly. The seeder
  // has to be running first.
  leech_opt.connect = {seed.Endpoint()};
  ASSERT_TRUE(leech.Start(leech_opt));
  ASSERT_TRUE(leech.WaitPieces(13, 20000)) << leech.Log();
  EXPECT_FALSE(leech.Status().finished);
  // 1 MiB divides evenly into 64 KiB pieces, so there is no short one and 13 pieces are exactly
  // 851968 bytes.
  EXPECT_EQ(leech.Status().done, 13 * 65536);
}

// Transmission and aria2 verify what is on disk too and hold only the good
// pieces (they would fetch the rest from any other seeder in the swarm).
TEST_F(HarnessE2E, EveryClientVerifiesDamagedPiecesAway) {
  TempDir dir;
  SmallTorrent t;
  ASSERT_TRUE(MakeSmallTorrent(dir, "http://127.0.0.1:1/announce", 1 * kMiB, &t));
  ASSERT_TRUE(ClobberPieces(t.info, t.seed_dir, {1, 2, 3, 9}));
  // Four of the 16 pieces are damaged, and one bad byte costs the whole piece, so 12 × 65536 =
  // 786432 bytes remain. Both clients check the same directory.
  const int64_t have = 12 * 65536;
  TransmissionPeer tr;
  ASSERT_TRUE(tr.Start({t.torrent, t.seed_dir})) << tr.Log();
  EXPECT_TRUE(tr.WaitHave(have, 10000)) << tr.GetStatus().raw;
  Aria2Peer a2;
  ASSERT_TRUE(a2.Start({t.torrent, t.seed_dir})) << a2.Log();
  EXPECT_TRUE(a2.WaitHave(have, 10000)) << a2.GetStatus().raw;
  EXPECT_FALSE(a2.GetStatus().seeder);
}

// A seeder holding a subset of a multi-file torrent's files.
TEST_F(HarnessE2E, SubsetOfFilesSeederHasTheirPieces) {
  TempDir dir;
  // Piece-aligned sizes, so the kept file's pieces are whole.
  ASSERT_TRUE(MakeTree(dir / "full/set", {{"one.bin", 4 * 65536}, {"two.bin", 2 * 65536}}, 11));
  // The torrent is made from the full tree, before the subset is copied, so it still describes
  // both files.
  ASSERT_TRUE(MakeTorrentLibtorrent(dir / "full/set", dir / "set.torrent",
                                    {.piece_length = 65536, .announce = {"http://127.0.0.1:1/announce"}}));
  auto info = LibtorrentInfo(dir / "set.torrent");
  ASSERT_TRUE(info);
  // File paths in the info begin with the torrent's name, so the filter has to match "set/two.bin"
  // and not "two.bin".
  ASSERT_TRUE(CopyTorrentFiles(*info, dir / "full", dir / "part",
                               [](const TorrentFileInfo& f) { return f.path == "set/two.bin"; }));
  EXPECT_FALSE(std::filesystem::exists(dir / "part/set/one.bin"));
  LibtorrentPeer seed;
  LibtorrentPeer::Options opt{dir / "set.torrent", dir / "part"};
  opt.no_download = true;
  ASSERT_TRUE(seed.Start(opt));
  // two.bin fills 2 pieces and one.bin would add 4 more, so a count of 2 comes from the kept file
  // alone.
  ASSERT_TRUE(seed.WaitPieces(2, 10000)) << seed.Log();
}

// The tracker's interval is ~30 minutes; tests that need a second announce ask for it.
TEST_F(HarnessE2E, PeersAnnounceAgainOnRequest) {
  TempDir dir;
  OpentrackerProcess tracker;
  ASSERT_TRUE(tracker.Start()) << tracker.Log();
  SmallTorrent t;
  ASSERT_TRUE(MakeSmallTorrent(dir, tracker.AnnounceUrl(), 256 * 1024, &t));
  ASSERT_TRUE(tracker.AddToWhitelist(t.info.info_hash));

  LibtorrentPeer lt_peer;
  ASSERT_TRUE(lt_peer.Start({t.torrent, t.seed_dir}));
  ASSERT_TRUE(lt_peer.WaitAnnounced(10000)) << lt_peer.Log();
  lt_peer.Reannounce();
  // The 2 is a running total that includes the announce already waited for above.
  EXPECT_TRUE(lt_peer.WaitAnnounced(10000, 2)) << lt_peer.Log();

  TransmissionPeer tr;
  ASSERT_TRUE(tr.Start({t.torrent, t.seed_dir})) << tr.Log();
  ASSERT_TRUE(tr.WaitAnnounced(10000));
  // Transmission is judged by the time of its last announce and not by a count, so the old value
  // must be saved before asking again.
  int64_t first = tr.GetStatus().announce_time;
  // Announce times are whole seconds: let the clock move past the first one.
  ASSERT_TRUE(WaitFor([&] { return std::time(nullptr) > first; }, 2000));
  ASSERT_TRUE(tr.Reannounce());
  EXPECT_TRUE(WaitFor([&] { return tr.GetStatus().announce_time > first; }, 5000)) << tr.GetStatus().raw;

  Aria2Peer a2;
  Aria2Peer::Options a2_opt{t.torrent, t.seed_dir};
  // aria2 is given a one-second interval at start in place of a Reannounce() call.
  a2_opt.tracker_interval_s = 1;
  ASSERT_TRUE(a2.Start(a2_opt)) << a2.Log();
  // All three peers are still in scope and seed the same torrent, so the tracker must count three.
  EXPECT_TRUE(WaitFor([&] { return tracker.Scrape(t.info.info_hash).complete == 3; }, 10000));
  EXPECT_EQ(tracker.Peers(t.info.info_hash).size(), 3u);
}

TEST_F(HarnessE2E, PeersStopByPid) {
  TempDir dir;
  SmallTorrent t;
  ASSERT_TRUE(MakeSmallTorrent(dir, "http://127.0.0.1:1/announce", 256 * 1024, &t));
  // Declared outside the block so they outlive the peers. A failed assertion inside returns from
  // the whole test, so they are never read unset.
  pid_t lt_pid, tr_pid, a2_pid;
  {
    LibtorrentPeer lt_peer;
    TransmissionPeer tr_peer;
    Aria2Peer a2_peer;
    ASSERT_TRUE(lt_peer.Start({t.torrent, t.seed_dir}));
    ASSERT_TRUE(tr_peer.Start({t.torrent, t.seed_dir})) << tr_peer.Log();
    ASSERT_TRUE(a2_peer.Start({t.torrent, t.seed_dir})) << a2_peer.Log();
    lt_pid = lt_peer.pid();
    tr_pid = tr_peer.pid();
    a2_pid = a2_peer.pid();
    EXPECT_NE(lt_peer.address(), tr_peer.address());
    EXPECT_NE(tr_peer.address(), a2_peer.address());
    EXPECT_GT(lt_peer.port(), 0);
    // Shows that the same probe succeeds while the programs run, which gives the opposite check
    // below its meaning.
    for (pid_t p : {lt_pid, tr_pid, a2_pid}) EXPECT_EQ(kill(p, 0), 0);
  }
  // Nothing calls Stop() here: leaving the block destroys the peers, and that alone must end their
  // processes.
  for (pid_t p : {lt_pid, tr_pid, a2_pid}) EXPECT_NE(kill(p, 0), 0) << "pid " << p << " alive";
}
