// Files shared by readers, writers, the idle close and the descriptor cap at
// once: every read must see what was written, and no descriptor may be left
// open once the torrent closes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/timed_cb.h"
#include "platform/tick.h"
#include "support/process.h"
#include "torrent/file_ctrl.h"

namespace {

std::atomic<uint32_t> g_now{1000};

TEST(FileConcurrency, ReadersWritersIdleCloseAndCapTogether) {
  ZVSetTickSource([] { return g_now.load(std::memory_order_relaxed); });
  zvtest::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/dl");
  auto queue = MakeRef<CTimedCBQueue>(CTimedCBQueue::Mode::Manual);
  // 40 files of 1000 bytes, at most 4 open at a time.
  SStorageSpec spec;
  spec.name = "t";
  spec.multi_file = true;
  for (int i = 0; i < 40; ++i) spec.files.push_back({{"f" + std::to_string(i)}, 1000});
  spec.piece_length = 16384;
  spec.piece_count = 3;
  auto files = MakeRef<ZVFileCtrl>(queue, 4);
  ASSERT_EQ(files->Setup(spec, MakeRef<ZVHeadlessLocation>(dir.path() + "/dl"), {}, nullptr), ZVSetupResult::Ok);

  // Each writer owns a stripe of 100-byte blocks, so the expected content is known.
  auto byte_at = [](int64_t off) { return static_cast<uint8_t>(1 + off % 253); };
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> bad{0}, bad_writes{0}, io{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int pass = 0; pass < 25; ++pass) {
        for (int64_t block = w; block < 400; block += 2) {
          std::vector<uint8_t> data(100);
          for (int i = 0; i < 100; ++i) data[i] = byte_at(block * 100 + i);
          if (files->WriteData(data, block * 100) != 100) ++bad_writes;
          ++io;
        }
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 rng(r);
      std::vector<uint8_t> buf(1500);
      while (!stop.load()) {
        const int64_t off = rng() % 39000;
        // Files grow as they are written, so a read may stop short; what it
        // returns must be the written bytes (or zeros where a later block of the
        // same file is still missing).
        const uint32_t got = files->ReadData(buf, off);
        for (uint32_t i = 0; i < got; ++i) {
          if (buf[i] != 0 && buf[i] != byte_at(off + i)) {
            ++bad;
            break;
          }
        }
        ++io;
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      g_now.fetch_add(7000);
      (void)queue->RunPass(g_now.load());
      std::this_thread::yield();
    }
  });
  for (int w = 0; w < 2; ++w) threads[w].join();
  stop = true;
  for (size_t t = 2; t < threads.size(); ++t) threads[t].join();

  EXPECT_EQ(bad.load(), 0u);
  EXPECT_EQ(bad_writes.load(), 0u);
  EXPECT_GT(io.load(), 400u);
  EXPECT_LE(files->OpenFileCount(), 6u);  // the cap, give or take files busy at the moment
  std::vector<uint8_t> all(40000);
  ASSERT_EQ(files->ReadData(all, 0), 40000u);
  for (int64_t i = 0; i < 40000; ++i) ASSERT_EQ(all[i], byte_at(i)) << i;
  auto held = files->Files();
  files->Close();
  for (auto& f : held) EXPECT_FALSE(f->IsOpen());
  (void)queue->RunPass(g_now.load() + 1);
  EXPECT_EQ(queue->DueCount(), 0u);
  queue->Stop();
  ZVResetTickSource();
}

}  // namespace
