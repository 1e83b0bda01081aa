#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/refcount.h"

namespace {

class CTarget;
class CTarget : public CRefCountWT<CTarget, CRefCountT<>> {
 public:
  CTarget(std::atomic<int>* destroyed) : m_destroyed(destroyed) {}
  ~CTarget() override {
    m_dying.store(true);
    m_value = 0;
    ++*m_destroyed;
  }
  int Use() const { return m_dying.load() ? -1 : m_value; }

 private:
  std::atomic<int>* m_destroyed;
  std::atomic<bool> m_dying{false};
  int m_value = 42;
};

// Lockers race the final Release: every reference they obtain must be to a live
// object (never one being destroyed), the object dies exactly once, and once it
// is gone Lock() only gives null.
TEST(WeakProxyConcurrency, LockRacingTheFinalReleaseNeverYieldsADyingObject) {
  constexpr int kRounds = 300;
  constexpr int kLockers = 4;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> destroyed{0};
    auto target = MakeRef<CTarget>(&destroyed);
    auto proxy = target->GetProxy();
    std::atomic<bool> go{false};
    std::atomic<int> badUses{0};
    std::atomic<int> lateLocks{0};
    std::vector<std::thread> lockers;
    for (int i = 0; i < kLockers; ++i) {
      lockers.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int n = 0; n < 200; ++n) {
          const bool goneBefore = destroyed.load() != 0;
          auto p = proxy->Lock();
          if (!p) continue;
          if (goneBefore) ++lateLocks;
          if (p->Use() != 42) ++badUses;
        }
      });
    }
    go.store(true);
    target.reset();  // races the lockers for the last reference
    for (auto& t : lockers) t.join();
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(badUses.load(), 0);
    EXPECT_EQ(lateLocks.load(), 0);
    EXPECT_FALSE(proxy->Lock());
    if (HasFailure()) break;
  }
}

TEST(RefCountConcurrency, AddRefAndReleaseFromManyThreadsDestroyOnce) {
  std::atomic<int> destroyed{0};
  auto target = MakeRef<CTarget>(&destroyed);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([p = target] {
      for (int n = 0; n < 5000; ++n) {
        CRefCountPtrT<CTarget> copy = p;
        CRefCountPtrT<CTarget> moved = std::move(copy);
        moved.reset();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(target->GetRefCount(), 1);
  EXPECT_EQ(destroyed.load(), 0);
  target.reset();
  EXPECT_EQ(destroyed.load(), 1);
}

class CMainOnly : public CRefCountMainT<CRefCountT<>> {
 public:
  explicit CMainOnly(std::atomic<int>* destroyed) : m_destroyed(destroyed) {}
  ~CMainOnly() override { ++*m_destroyed; }

 private:
  std::atomic<int>* m_destroyed;
};

// Many threads share one main-thread object and drop it at once while the main
// thread keeps processing posted work: it is deleted exactly once.
TEST(MainThreadDestroyConcurrency, ConcurrentFinalReleasesPostOneDelete) {
  ProcessPosted();
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> destroyed{0};
    auto obj = MakeRef<CMainOnly>(&destroyed);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([p = obj]() mutable { p.reset(); });
    obj.reset();
    for (auto& t : threads) {
      ProcessPosted();
      t.join();
    }
    ProcessPosted();
    ASSERT_EQ(destroyed.load(), 1);
  }
}

}  // namespace

namespace {

// Readers copy a process-wide pointer while the main thread keeps replacing
// it: every copy is a live object.
TEST(RefCountGlobalConcurrency, ReadersNeverSeeAFreedObject) {
  std::atomic<int> destroyed{0};
  CRefCountGlobalT<CTarget> global;
  global.Set(MakeRef<CTarget>(&destroyed));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (auto p = global.Get(); p && p->Use() != 42) ++bad;
      }
    });
  }
  for (int n = 0; n < 2000; ++n) global.Set(n % 10 ? MakeRef<CTarget>(&destroyed) : nullptr);
  global.Take();
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(destroyed.load(), 1801);
}

}  // namespace
