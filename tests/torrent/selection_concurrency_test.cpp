// Piece selection across its threads: the file list rewriting priorities, the
// periodic run recomputing the selection and sorting, and peers drawing pieces,
// all at once on one selection object.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "torrent/bitfield.h"
#include "torrent/selection.h"

namespace {

constexpr uint32_t kPieces = 257;  // not a multiple of 32: a partial last word

TEST(SelectionConcurrency, UpdatesSortsAndDrawsRunTogether) {
  ZVPieceSelection sel(kPieces);
  // Three files sharing boundary pieces, and a trailing empty file.
  const std::vector<SSelectionFile> base = {{0, 100, 101 * 16384, 4},
                                            {100, 200, 101 * 16384, 4},
                                            {200, kPieces - 1, 57 * 16384, 4},
                                            {kPieces, kPieces, 0, 7}};
  sel.UpdatePieceFlags(base);
  CBitField verified(kPieces);
  for (uint32_t i = 0; i < kPieces; i += 3) verified.Set(i);
  sel.UpdateWeights(verified);
  CIntVector availability(kPieces);
  CBitField candidates(kPieces);
  for (uint32_t i = 1; i < kPieces; i += 3) candidates.Set(i);
  ASSERT_TRUE(sel.UpdateSelection(verified, availability, false));

  std::atomic<bool> bad_pick{false};
  std::atomic<int> picks{0};

  // The file list: priorities and growth styles change, per file and in whole.
  std::thread ui([&] {
    std::vector<SSelectionFile> files = base;
    for (uint32_t round = 0; round < 400; ++round) {
      const uint32_t f = round % 3;
      files[f].priority = (round % 8) | ((round & 1) ? ZVFilePriority::kGrowFromStart : 0) |
                          ((round & 2) ? ZVFilePriority::kGrowFromEnd : 0) |
                          ((round & 4) ? ZVFilePriority::kFillGaps : 0);
      files[3].priority = round;  // the empty file, never covering anything
      if (round % 5 == 0) {
        sel.UpdatePieceFlags(files);
      } else {
        (void)sel.UpdateFilePieceFlags(files, f);
        (void)sel.UpdateFilePieceFlags(files, 3);
      }
      sel.UpdateWeights(verified);
    }
  });

  // The periodic run: availability grows, the selection follows, the active
  // list is re-sorted.
  std::thread periodic([&] {
    std::vector<uint32_t> active = {5, 17, 200, 256, 3, 99};
    for (uint32_t round = 0; round < 400; ++round) {
      (void)availability.AddAt((round * 37) % kPieces, 1 + static_cast<int32_t>(round % 3));
      (void)sel.UpdateSelection(verified, availability, round % 7 == 0);
      sel.SortActivePieces(active, [](uint32_t index) { return index; });
    }
    EXPECT_EQ(active.size(), 6u);
  });

  // Peers drawing new pieces.
  std::vector<std::thread> peers;
  for (int t = 0; t < 2; ++t) {
    peers.emplace_back([&] {
      for (int round = 0; round < 400; ++round) {
        const SPicked p = sel.PickPieces(candidates);
        for (uint32_t i : p.Indexes()) {
          if (i >= kPieces || !candidates.Test(i)) bad_pick.store(true);
        }
        if (p.count == 2 && p.index[0] == p.index[1]) bad_pick.store(true);
        picks.fetch_add(static_cast<int>(p.count));
      }
    });
  }

  ui.join();
  periodic.join();
  for (auto& t : peers) t.join();
  EXPECT_FALSE(bad_pick.load());
  EXPECT_GT(picks.load(), 0);
  EXPECT_EQ(sel.Flags().Size(), kPieces);
}

}  // namespace

// The file list's change (flags, then weights) against the periodic run's
// weight recomputation on another thread: whichever finishes last, once both
// are done the weights are those of the new flags. A periodic run that read
// the old flags must never write its weights after the file list's.
TEST(SelectionConcurrency, APriorityChangeIsNeverUndoneByAConcurrentPeriodicRun) {
  constexpr uint32_t kMany = 40000;  // long enough a pass for the two to overlap
  ZVPieceSelection sel(kMany);
  CBitField verified(kMany);
  CIntVector availability(kMany);
  std::vector<SSelectionFile> files = {{0, kMany - 1, int64_t{kMany} * 16384, 4}};
  sel.UpdatePieceFlags(files);
  sel.UpdateWeights(verified);

  // Both threads on one processor: the periodic run is switched out in the
  // middle of its pass now and then, which is when a stale write would land.
  cpu_set_t saved;
  CPU_ZERO(&saved);
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof saved, &saved), 0);
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &saved)) ++cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
  struct SRestore {
    cpu_set_t set;
    ~SRestore() { (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set); }
  } restore{saved};

  for (uint32_t round = 0; round < 60; ++round) {
    // Alternating between "Paused" (every weight 0) and "High" (every weight 200).
    const uint32_t level = round % 2 == 0 ? 0 : 5;
    const int32_t expected = level == 0 ? 0 : kLevelWeights[5];
    std::atomic<bool> started{false};
    std::thread periodic([&] {
      started.store(true);
      (void)sel.UpdateSelection(verified, availability, true);
    });
    while (!started.load()) std::this_thread::yield();
    files[0].priority = level;
    sel.UpdatePieceFlags(files);
    sel.UpdateWeights(verified);
    periodic.join();
    const CIntVector& w = sel.Weights();
    uint32_t wrong = 0;
    for (uint32_t i = 0; i < kMany; i += 97) wrong += w.Get(i) != expected ? 1 : 0;
    ASSERT_EQ(wrong, 0u) << "round " << round << ": old weights came back";
  }
}
