// The tracker across threads: the announce gate on pool threads, the reply's
// peer-list thread writing the status while the user interface reads it, and
// the last reference dropped off the main thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/dispatcher.h"
#include "platform/thread.h"
#include "tracker/fake_host.h"
#include "tracker/tracker.h"

namespace {

// Content-Length is computed from the body, so the reply is whole whatever its size.
std::string Http(const std::string& body) {
  return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Records where it was destroyed.
class CProbeTracker : public ZVTracker {
 public:
  // The flag is written from the destructor, so it must outlive the last reference to the tracker.
  CProbeTracker(CRefCountPtrT<ITrackerHost> host, STrackerTiers tiers, std::atomic<int>* destroyed_on)
      : ZVTracker(std::move(host), std::move(tiers)), m_destroyedOn(destroyed_on) {}
  // 1 means destroyed on the main thread, 2 on another; 0, the starting value, means not destroyed
  // yet.
  ~CProbeTracker() override { m_destroyedOn->store(IsMainThread() ? 1 : 2); }

 private:
  std::atomic<int>* m_destroyedOn;
};

TEST(TrackerThreads, PeerListThreadsRunWhileTheStatusIsRead) {
  auto host = MakeRef<CFakeTrackerHost>();
  auto tracker =
      MakeRef<ZVTracker>(CRefCountPtrT<ITrackerHost>(host.get()), STrackerTiers{{"http://127.0.0.1:1/a"}});
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      size_t n = 0;
      while (!stop.load()) n += tracker->Status().size() + tracker->DisplayUrl().size() + tracker->PeersReceived();
      EXPECT_GT(n, 0u);
    });
  }
  for (int round = 0; round < 50; ++round) {
    std::string peers;
    for (int k = 0; k < 20; ++k) {
      // A compact peer: four address bytes, then the port, high byte first. The address
      // 10.round.0.(k+1) differs for every round and k, so no peer repeats and 50 rounds of 20 add
      // 1000.
      const char rec[6] = {10, static_cast<char>(round), 0, static_cast<char>(k + 1), 0x1a, 0x01};
      peers.append(rec, 6);
    }
    const std::string raw = Http("d5:peers" + std::to_string(peers.size()) + ":" + peers + "e");
    tracker->ProcessResponse(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
  }
  // ProcessResponse leaves the peer list to engine threads, so the counts are final only once
  // these are idle.
  ASSERT_TRUE(EngineThreads().WaitIdle(10000));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(host->Added().size(), 50u * 20u);
  // Every round ends with this same text, so it doesn't matter which thread wrote last.
  EXPECT_EQ(tracker->Status(), "20 new, 0 updated, 0 dropped.");
  tracker.reset();
  // Dropping the last reference posts the destruction; running the posted work here carries it out
  // before the test returns.
  ProcessPosted();
}

TEST(TrackerThreads, TheLastReferenceDroppedOnAWorkerDestroysOnTheMainThread) {
  for (int i = 0; i < 20; ++i) {
    std::atomic<int> where{0};
    auto host = MakeRef<CFakeTrackerHost>();
    CRefCountPtrT<ZVTracker> tracker = MakeRef<CProbeTracker>(CRefCountPtrT<ITrackerHost>(host.get()),
                                                              STrackerTiers{{"http://127.0.0.1:1/a"}}, &where);
    // The reference is moved, not copied, so the worker holds the last one; mutable lets the
    // lambda reset it.
    std::thread worker([t = std::move(tracker)]() mutable { t.reset(); });
    worker.join();
    // The join has already made the drop complete, so 0 proves that destruction was put off, not
    // merely slow.
    EXPECT_EQ(where.load(), 0);  // not on the worker
    ProcessPosted();
    EXPECT_EQ(where.load(), 1);
  }
}

TEST(TrackerThreads, TheGateCalledFromManyThreadsPostsOneAnnounce) {
  auto host = MakeRef<CFakeTrackerHost>();
  // With no tiers the announce ends at once with "No tracker URL", so the test needs no network.
  auto tracker = MakeRef<ZVTracker>(CRefCountPtrT<ITrackerHost>(host.get()), STrackerTiers{});
  std::atomic<int> posted{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) {
    pool.emplace_back([&] {
      while (!stop.load()) posted += tracker->CheckAnnounce() ? 1 : 0;
    });
  }
  // The main thread must keep running posted work while the pool calls the gate, so that the
  // announce really runs and the gate is also tried after it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) ProcessPosted();
  stop = true;
  for (auto& t : pool) t.join();
  // Runs anything posted just before the threads stopped, so the status below is the final one.
  ProcessPosted();
  // The first announce went out once; the period (600 s) holds back every other.
  EXPECT_EQ(posted.load(), 1);
  EXPECT_EQ(tracker->Status(), "No tracker URL");
  tracker.reset();
  ProcessPosted();
}

}  // namespace
