#include "foundation/refcount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Counts its destructions in a shared counter so a test can see exactly when
// (and how often) the object went.
class CTracked : public CRefCountT<> {
 public:
  explicit CTracked(int* destroyed) : m_destroyed(destroyed) {}
  ~CTracked() override { ++*m_destroyed; }

 private:
  int* m_destroyed;
};

TEST(RefCount, CountsReferencesAndDestroysAtZero) {
  int destroyed = 0;
  auto* raw = new CTracked(&destroyed);
  EXPECT_EQ(raw->GetRefCount(), 0);
  EXPECT_EQ(raw->AddRef(), 1);
  EXPECT_EQ(raw->AddRef(), 2);
  EXPECT_EQ(raw->Release(), 1);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(raw->Release(), 0);
  EXPECT_EQ(destroyed, 1);
}

TEST(RefCount, MakeRefHoldsTheFirstReferenceWhenFinalConstructRuns) {
  struct CProbe : CRefCountT<> {
    int countAtFinalConstruct = -1;
    void FinalConstruct() override { countAtFinalConstruct = GetRefCount(); }
  };
  auto p = MakeRef<CProbe>();
  EXPECT_EQ(p->countAtFinalConstruct, 1);
  EXPECT_EQ(p->GetRefCount(), 1);
}

TEST(RefCount, AddRefIfAliveNeverRevivesACountOfZero) {
  int destroyed = 0;
  auto p = MakeRef<CTracked>(&destroyed);
  EXPECT_TRUE(p->AddRefIfAlive());
  EXPECT_EQ(p->GetRefCount(), 2);
  p->Release();
  CTracked fresh(&destroyed);  // count 0, never wrapped
  EXPECT_FALSE(fresh.AddRefIfAlive());
  EXPECT_EQ(fresh.GetRefCount(), 0);
}

TEST(RefCountPtr, CopyMoveAndResetKeepTheCountExact) {
  int destroyed = 0;
  auto a = MakeRef<CTracked>(&destroyed);
  {
    CRefCountPtrT<CTracked> b = a;
    EXPECT_EQ(a->GetRefCount(), 2);
    CRefCountPtrT<CTracked> c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(a->GetRefCount(), 2);
    CRefCountPtrT<CTracked>& same = c;
    c = same;  // self-assignment
    EXPECT_EQ(a->GetRefCount(), 2);
    c = a;  // same pointer
    EXPECT_EQ(a->GetRefCount(), 2);
    c = std::move(same);  // self-move
    EXPECT_EQ(a->GetRefCount(), 2);
    EXPECT_TRUE(c);
  }
  EXPECT_EQ(a->GetRefCount(), 1);
  CRefCountPtrT<CRefCountT<>> base = a;  // conversion to a base takes its own reference
  EXPECT_EQ(a->GetRefCount(), 2);
  base.reset();
  a.reset();
  EXPECT_EQ(destroyed, 1);
}

// The old object's destructor reads the very pointer that held it: it must
// already see the new value, and the new object must already hold its
// reference when the old one dies.
TEST(RefCountPtr, AssignmentStoresTheNewPointerBeforeReleasingTheOld) {
  struct CWatcher;
  static CRefCountPtrT<CWatcher>* slot = nullptr;
  struct CWatcher : CRefCountT<> {
    CWatcher* seenInSlot = nullptr;
    int32_t otherCountSeen = -1;
    CWatcher** report = nullptr;
    int32_t* reportCount = nullptr;
    ~CWatcher() override {
      if (report) *report = slot->get();
      if (reportCount && slot->get()) *reportCount = slot->get()->GetRefCount();
    }
  };
  CWatcher* seen = reinterpret_cast<CWatcher*>(1);
  int32_t newCount = -1;
  CRefCountPtrT<CWatcher> holder = MakeRef<CWatcher>();
  slot = &holder;
  holder->report = &seen;
  holder->reportCount = &newCount;
  auto b = MakeRef<CWatcher>();
  CWatcher* braw = b.get();
  holder = b.get();  // A's last reference goes here
  EXPECT_EQ(seen, braw);
  EXPECT_EQ(newCount, 2);  // b and holder
  slot = nullptr;
}

TEST(RefCountPtr, ComparesAndHashesByPointer) {
  int destroyed = 0;
  auto a = MakeRef<CTracked>(&destroyed);
  auto b = MakeRef<CTracked>(&destroyed);
  CRefCountPtrT<CTracked> a2 = a;
  EXPECT_TRUE(a == a2);
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a == a.get());
  EXPECT_FALSE(a == nullptr);
  EXPECT_EQ((a < b), (a.get() < b.get()));
  EXPECT_EQ(std::hash<CRefCountPtrT<CTracked>>{}(a), std::hash<CTracked*>{}(a.get()));
}

class CPeerLike;
using CPeerLikeBase = CRefCountWT<CPeerLike, CRefCountT<>>;
class CPeerLike : public CPeerLikeBase {
 public:
  explicit CPeerLike(int* destroyed) : m_destroyed(destroyed) {}
  ~CPeerLike() override {
    // While the object tears down its own fields nobody may obtain it again.
    if (m_probe) lockedDuringDestruction = static_cast<bool>(m_probe->Lock());
    ++*m_destroyed;
  }
  CRefCountPtrT<CRefCountProxyT<CPeerLike>> m_probe;
  static inline bool lockedDuringDestruction = false;

 private:
  int* m_destroyed;
};

TEST(WeakProxy, LockGivesTheTargetWhileItLivesAndNullFromItsDestructionOn) {
  int destroyed = 0;
  auto peer = MakeRef<CPeerLike>(&destroyed);
  auto proxy = peer->GetProxy();
  EXPECT_EQ(proxy, peer->GetProxy());  // one proxy per object
  {
    auto locked = proxy->Lock();
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked.get(), peer.get());
    EXPECT_EQ(peer->GetRefCount(), 2);
  }
  EXPECT_EQ(peer->GetRefCount(), 1);
  // The proxy is held by the object and by this test.
  EXPECT_EQ(proxy->GetRefCount(), 2);
  peer->m_probe = proxy;  // a holder that the object itself owns
  CPeerLike::lockedDuringDestruction = true;
  peer.reset();
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(CPeerLike::lockedDuringDestruction);
  EXPECT_FALSE(proxy->Lock());
  // The proxy outlives its target while someone holds it.
  EXPECT_EQ(proxy->GetRefCount(), 1);
}

// Another thread's Lock() that lands after the count has reached zero, but
// before the object is torn down, must not revive it.
class CLockedAtZero;
class CLockedAtZero : public CRefCountWT<CLockedAtZero, CRefCountT<>> {
 public:
  CLockedAtZero(bool* locked, int* destroyed) : m_locked(locked), m_destroyed(destroyed) {}
  ~CLockedAtZero() override { ++*m_destroyed; }

 protected:
  int32_t FinalRelease() override {
    if (!*m_locked) *m_locked = static_cast<bool>(GetProxy()->Lock());
    return CRefCountWT::FinalRelease();
  }

 private:
  bool* m_locked;
  int* m_destroyed;
};

TEST(WeakProxy, LockAfterTheCountReachedZeroGivesNull) {
  bool locked = false;
  int destroyed = 0;
  auto obj = MakeRef<CLockedAtZero>(&locked, &destroyed);
  auto proxy = obj->GetProxy();
  obj.reset();
  EXPECT_FALSE(locked);
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(proxy->Lock());
}

// Objects that must die on the main thread: the final Release, from any
// thread, only posts the delete; it happens once, on the main thread.
class CMainOnly : public CRefCountMainT<CRefCountT<>> {
 public:
  CMainOnly(std::atomic<int>* destroyed, std::atomic<bool>* onMain) : m_destroyed(destroyed), m_onMain(onMain) {}
  ~CMainOnly() override {
    m_onMain->store(IsMainThread());
    ++*m_destroyed;
  }

 private:
  std::atomic<int>* m_destroyed;
  std::atomic<bool>* m_onMain;
};

TEST(MainThreadDestroy, FinalReleaseOnAnotherThreadDeletesOnceOnTheMainThread) {
  ProcessPosted();
  std::atomic<int> destroyed{0};
  std::atomic<bool> onMain{false};
  auto obj = MakeRef<CMainOnly>(&destroyed, &onMain);
  CMainOnly* raw = obj.get();
  std::thread t([p = std::move(obj)]() mutable { p.reset(); });
  t.join();
  EXPECT_EQ(destroyed.load(), 0);
  EXPECT_TRUE(raw->IsDeletePosted());
  EXPECT_EQ(ProcessPosted(), 1);
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_TRUE(onMain.load());
  EXPECT_EQ(ProcessPosted(), 0);
}

TEST(MainThreadDestroy, DeletesEvenWhenTheLoopHasEnded) {
  ProcessPosted();
  std::atomic<int> destroyed{0};
  std::atomic<bool> onMain{false};
  auto obj = MakeRef<CMainOnly>(&destroyed, &onMain);
  obj.reset();  // posted
  EXPECT_EQ(destroyed.load(), 0);
  CloseDispatcher();  // the queued delete is discarded, which deletes
  EXPECT_EQ(destroyed.load(), 1);
  auto late = MakeRef<CMainOnly>(&destroyed, &onMain);
  late.reset();  // posting after the end deletes at once
  EXPECT_EQ(destroyed.load(), 2);
  ReopenDispatcher();
  EXPECT_EQ(ProcessPosted(), 0);
}

#ifndef NDEBUG
TEST(RefCountDeathTest, ReleaseBelowZeroAsserts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        int destroyed = 0;
        CTracked t(&destroyed);
        t.Release();
      },
      "below zero");
}
#endif

}  // namespace
