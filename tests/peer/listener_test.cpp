#include "peer/listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "peer/wire_fakes.h"
#include "platform/errors.h"
#include "platform/socket_test_util.h"

using namespace zvtest;

namespace {

// A listening socket that keeps a port busy.
struct Blocker {
  CRecordingSocket s;
  explicit Blocker(int port) { ok = s.Create("127.0.0.1", static_cast<uint16_t>(port)) == 0 && s.Listen(1) == 0; }
  bool ok = false;
};

// Three consecutive free ports on 127.0.0.1 (base, base+1, base+2), found by
// binding them; 0 when none was found.
int FreeRun(int n) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    CRecordingSocket probe;
    if (probe.Create("127.0.0.1", 0) != 0) return 0;
    const int base = probe.LocalPort();
    probe.Close();
    if (base + n > 65535) continue;
    bool all = true;
    std::vector<std::unique_ptr<CRecordingSocket>> held;
    for (int p = base; p < base + n && all; ++p) {
      held.push_back(std::make_unique<CRecordingSocket>());
      all = held.back()->Create("127.0.0.1", static_cast<uint16_t>(p)) == 0 && held.back()->Listen(1) == 0;
    }
    if (all) return base;
  }
  return 0;
}

using ListenerTest = WireTest;

TEST_F(ListenerTest, TakesTheFirstFreePortOfTheRange) {
  const int base = FreeRun(3);
  ASSERT_NE(base, 0);
  Blocker a(base), b(base + 1);
  ASSERT_TRUE(a.ok && b.ok);
  auto l = ZVListener::CreateListener(base, base + 2, CRefCountPtrT<ITorrentDirectory>(dir.get()), "127.0.0.1");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->GetPort(), base + 2);
  EXPECT_EQ(l->GetAddress(), "127.0.0.1");
  EXPECT_TRUE(Logged("ZVListener::ZVListener, listening to 127.0.0.1:" + std::to_string(base + 2)));
}

TEST_F(ListenerTest, NoListenerWhenTheRangeHasNoFreePort) {
  const int base = FreeRun(1);
  ASSERT_NE(base, 0);
  Blocker a(base);
  ASSERT_TRUE(a.ok);
  struct Case {
    const char* name;
    int min, max;
  } cases[] = {
      {"min = max = a busy port", base, base},
      {"max below min", base + 1, base},
      {"port 0 only (never an ephemeral port)", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ZVListener::CreateListener(c.min, c.max, {}, "127.0.0.1")) << c.name;
  }
  // The top of the port range: the loop ends after 65535. The port is busy
  // either way: held here, or by another program when the blocker could not
  // take it.
  Blocker top(65535);
  EXPECT_FALSE(ZVListener::CreateListener(65535, 65535, {}, "127.0.0.1"));
  bool below_free = false;
  {
    Blocker probe(65534);
    below_free = probe.ok;
  }
  auto l = ZVListener::CreateListener(65534, 65535, {}, "127.0.0.1");
  if (below_free) {
    ASSERT_TRUE(l);
    EXPECT_EQ(l->GetPort(), 65534);
  } else {
    EXPECT_FALSE(l) << "both top ports are busy, yet it listens on " << l->GetPort();
  }
}

TEST_F(ListenerTest, AcceptCreatesOneConnectingSocket) {
  auto l = ZVListener::CreateListener(FreeRun(1), 65535, CRefCountPtrT<ITorrentDirectory>(dir.get()), "127.0.0.1");
  ASSERT_TRUE(l);
  const int32_t before = ZVSocket::LiveCount();
  CRecordingSocket client;
  ASSERT_EQ(client.Connect("127.0.0.1", l->GetPort()), ZV_EWOULDBLOCK);
  ASSERT_TRUE(PumpUntil([&] { return l->GetAccepts() == 1; }));
  EXPECT_EQ(ZVSocket::LiveCount(), before + 1);
  EXPECT_NE(l->GetLastAccept(), 0u);
  EXPECT_TRUE(Logged("ZVListener::OnAccept 127.0.0.1:" + std::to_string(l->GetPort()), 6));
  EXPECT_TRUE(Logged("ZVSocket::ZVSocket Connected to 127.0.0.1:" + std::to_string(client.LocalPort())));

  // The accepted socket completes a handshake for a torrent of the directory.
  ASSERT_EQ(client.Send(Handshake(torrent->hash, RemoteId())), 0);
  ASSERT_TRUE(PumpUntil([&] { return client.received.size() >= 68; }));
  EXPECT_EQ(client.received.substr(0, 68), Handshake(torrent->hash, torrent->id));
  ASSERT_TRUE(PumpUntil([&] { return !torrent->created.empty(); }));
  EXPECT_TRUE(Logged("connected for fake.bin."));
  client.Close();
  ASSERT_TRUE(PumpUntil([&] { return torrent->created[0]->socket == nullptr; }));
}

TEST_F(ListenerTest, TwoListenersAndStoppingOne) {
  const int base = FreeRun(2);
  ASSERT_NE(base, 0);
  auto first = ZVListener::CreateListener(base, base + 1, {}, "127.0.0.1");
  auto second = ZVListener::CreateListener(base, base + 1, {}, "127.0.0.1");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->GetPort(), base);
  EXPECT_EQ(second->GetPort(), base + 1);
  // Released on a worker: the listener goes away on the main thread.
  std::thread worker([&] { first.reset(); });
  worker.join();
  Blocker still_busy(base);
  EXPECT_FALSE(still_busy.ok) << "closed before the main thread ran the release";
  ProcessPosted();
  EXPECT_TRUE(Logged("ZVListener::~ZVListener - 127.0.0.1:" + std::to_string(base), 0));
  Blocker now_free(base);
  EXPECT_TRUE(now_free.ok);
  CRecordingSocket client;
  ASSERT_EQ(client.Connect("127.0.0.1", second->GetPort()), ZV_EWOULDBLOCK);
  ASSERT_TRUE(PumpUntil([&] { return second->GetAccepts() == 1; }));
}

TEST_F(ListenerTest, RebindsItsPortRightAfterAClose) {
  const int base = FreeRun(1);
  ASSERT_NE(base, 0);
  auto l = ZVListener::CreateListener(base, base, CRefCountPtrT<ITorrentDirectory>(dir.get()), "127.0.0.1");
  ASSERT_TRUE(l);
  CRecordingSocket client;
  ASSERT_EQ(client.Connect("127.0.0.1", l->GetPort()), ZV_EWOULDBLOCK);
  ASSERT_TRUE(PumpUntil([&] { return l->GetAccepts() == 1; }));
  // Our side closes first (a bad handshake), so its end of the connection
  // waits in TIME_WAIT.
  ASSERT_TRUE(PumpUntil([&] { return !client.connects.empty(); }));
  ASSERT_EQ(client.Send(std::string_view("not a handshake, 20 bytes long")), 0);
  ASSERT_TRUE(PumpUntil([&] { return !client.closes.empty(); }));
  l.reset();
  ProcessPosted();
  auto again = ZVListener::CreateListener(base, base, {}, "127.0.0.1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->GetPort(), base);
}

// A listener whose first accepts fail as if the process were out of
// descriptors; once the descriptors are "back" it accepts for real.
class COutOfDescriptors : public ZVListener {
 public:
  explicit COutOfDescriptors(CRefCountPtrT<ITorrentDirectory> d) : ZVListener(std::move(d)) {}
  static CRefCountPtrT<COutOfDescriptors> Make(int port, CRefCountPtrT<ITorrentDirectory> d, int failures) {
    auto l = MakeRef<COutOfDescriptors>(std::move(d));
    l->failures_left = failures;
    if (!l->Open(port, port, "127.0.0.1")) return {};
    return l;
  }
  std::atomic<int> attempts{0};
  std::atomic<int> failures_left{0};

 protected:
  int AcceptConnection() override {
    ++attempts;
    if (failures_left.fetch_sub(1) > 0) return ZV_EMFILE;
    return ZVListener::AcceptConnection();
  }
};

TEST_F(ListenerTest, OutOfDescriptorsPausesAcceptingThenResumes) {
  auto l = COutOfDescriptors::Make(FreeRun(1), CRefCountPtrT<ITorrentDirectory>(dir.get()), 1);
  ASSERT_TRUE(l);
  CRecordingSocket client;
  ASSERT_EQ(client.Connect("127.0.0.1", l->GetPort()), ZV_EWOULDBLOCK);
  ASSERT_TRUE(PumpUntil([&] { return l->attempts.load() >= 1; }));
  const auto failed_at = std::chrono::steady_clock::now();
  PumpFor(300);
  // The connection is still queued, so without the pause the notifier would
  // have fired on every turn of the loop.
  EXPECT_EQ(l->attempts.load(), 1);
  EXPECT_TRUE(Logged("ZVListener::OnAccept - Error #10024 - ", 6)) << AllLines();
  EXPECT_EQ(l->GetAccepts(), 0u);
  // Past the pause the queued connection is taken, without a new one knocking.
  ASSERT_TRUE(PumpUntil([&] { return l->GetAccepts() == 1; }, 5000)) << "accepting never resumed";
  // Not before the pause is over (Qt's coarse timers may fire up to 5% early).
  EXPECT_GE(std::chrono::steady_clock::now() - failed_at,
            std::chrono::milliseconds(ZVListener::kOutOfDescriptorsPauseMs * 9 / 10));
  EXPECT_EQ(l->attempts.load(), 2);
  // And the socket it made is a working connection.
  ASSERT_EQ(client.Send(Handshake(torrent->hash, RemoteId())), 0);
  ASSERT_TRUE(PumpUntil([&] { return client.received.size() >= 68; }));
  EXPECT_EQ(client.received.substr(0, 68), Handshake(torrent->hash, torrent->id));
}

}  // namespace
