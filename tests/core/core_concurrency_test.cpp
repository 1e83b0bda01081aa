// The core's torrent set under concurrent use: adds of one torrent from many
// threads, searches (handshakes) while torrents close on workers, and CloseAll
// racing both. Every change and every copy must see the set whole.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/core.h"
#include "torrent/piece_hash.h"

namespace {

std::string S(std::string_view s) { return std::to_string(s.size()) + ":" + std::string(s); }
std::string I(int64_t v) { return "i" + std::to_string(v) + "e"; }

// A torrent of one 16 KiB piece, distinct per seed.
std::string MetaInfo(uint32_t seed) {
  // The cast keeps the low byte, so seeds 256 apart share their data; the seed in the name still
  // gives them different info hashes.
  std::string data(16384, static_cast<char>(seed));
  const SSha1Digest d = ZVSha1({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  return "d" + S("announce") + S("http://127.0.0.1:1/a") + S("info") + "d" + S("length") + I(16384) + S("name") +
         S("t" + std::to_string(seed)) + S("piece length") + I(16384) + S("pieces") +
         S(std::string(reinterpret_cast<const char*>(d.data()), d.size())) + "ee";
}

CRefCountPtrT<ZVTorrent> OpenLoose(uint32_t seed, const CRefCountPtrT<CTimedCBQueue>& queue) {
  const std::string meta = MetaInfo(seed);
  // No registry is set, so opening does not add the torrent to a core and the tests decide when
  // AddTorrent runs.
  STorrentEnv env;
  env.queue = queue;
  return OpenTorrentBytes({reinterpret_cast<const uint8_t*>(meta.data()), meta.size()}, "t.torrent", nullptr, env);
}

TEST(CoreConcurrencyTest, ConcurrentAddsOfTheSameTorrentLeaveOne) {
  auto queue = MakeRef<CTimedCBQueue>(CTimedCBQueue::Mode::Manual);
  for (int round = 0; round < 20; ++round) {
    // A new core for each round, because one that has run CloseAll refuses further torrents.
    auto core = MakeRef<ZVCore>();
    core->SetCloseAllPause(0);
    std::vector<CRefCountPtrT<ZVTorrent>> copies;
    for (int i = 0; i < 8; ++i) {
      copies.push_back(OpenLoose(static_cast<uint32_t>(round), queue));
      ASSERT_TRUE(copies.back());
    }
    std::atomic<int> added{0};
    std::vector<std::thread> threads;
    // The pointer is captured by value, giving each thread its own reference; the loop variable is
    // gone once the iteration ends.
    for (auto& t : copies) threads.emplace_back([&, t] { added += core->AddTorrent(t) ? 1 : 0; });
    for (auto& th : threads) th.join();
    EXPECT_EQ(added.load(), 1);
    EXPECT_EQ(core->TorrentCount(), 1u);
    core->CloseAll();
    // Seven of the eight copies were refused, so CloseAll did not reach them and they are closed
    // here.
    for (auto& t : copies) t->Close();
  }
  queue->Stop();
}

TEST(CoreConcurrencyTest, SearchesWhileTorrentsCloseOnWorkersAndCloseAllRuns) {
  auto core = MakeRef<ZVCore>();
  auto queue = MakeRef<CTimedCBQueue>(CTimedCBQueue::Mode::Manual);
  std::vector<CRefCountPtrT<ZVTorrent>> torrents;
  for (uint32_t i = 0; i < 24; ++i) {
    torrents.push_back(OpenLoose(100 + i, queue));
    ASSERT_TRUE(core->AddTorrent(torrents.back()));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> found_closed{0};
  std::thread searcher([&] {
    while (!stop) {
      for (const auto& t : torrents) {
        // Finding nothing is fine, as the torrent may have just closed. What counts as an error is
        // getting a different torrent for this hash.
        if (auto f = core->FindTorrent(t->info_hash()); f && f != t) found_closed++;
      }
      for (const auto& t : core->Torrents()) (void)t->info_hash();
    }
  });
  std::vector<std::thread> closers;
  for (size_t k = 0; k < 3; ++k) {
    closers.emplace_back([&, k] {
      // Closer 0 takes 0, 6, 12 and 18, closer 1 starts at 1 and closer 2 at 2. That covers 12 of
      // the 24, leaving the others to CloseAll.
      for (size_t i = k; i < torrents.size(); i += 6) torrents[i]->Close();
    });
  }
  std::thread shutdown([&] { core->CloseAll(); });
  for (auto& th : closers) th.join();
  shutdown.join();
  // Set after the closers and CloseAll have been joined, so searching overlaps the whole of the
  // closing.
  stop = true;
  searcher.join();
  EXPECT_EQ(found_closed.load(), 0);
  EXPECT_EQ(core->TorrentCount(), 0u);
  for (const auto& t : torrents) EXPECT_TRUE(t->IsClosed());
  // Seed 999 was not used before, so the refusal cannot be that of a duplicate.
  EXPECT_FALSE(core->AddTorrent(OpenLoose(999, queue))) << "a torrent got in after CloseAll";
  queue->Stop();
}

}  // namespace
