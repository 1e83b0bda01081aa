/*
 * Puts sockets under several threads at once and checks what must still hold: whole messages on
 * the wire, at most one detach, and no socket left alive. In the first test workers send while the
 * main thread pumps, drains the remote end and passes the bytes to a checker. The other two race
 * closes and releases against sends and sweeps. A worker's close takes effect only while the main
 * thread pumps, and released sockets are freed by Sweep, so the threads are joined before the
 * final checks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "peer/wire_fakes.h"
#include "platform/socket_test_util.h"

using namespace zvtest;

namespace {

using SocketConcurrencyTest = WireTest;

// Reads the remote's stream and checks every message: only whole, known
// messages, and each thread's HAVEs in its own order.
struct WireChecker {
  std::string buf;
  // The sequence number due next from each sender thread; a lost, repeated or overtaking HAVE
  // shows up as a mismatch.
  std::array<uint32_t, 4> nextHave{};
  size_t messages = 0;
  std::string error;

  void Feed(const char* p, size_t n) {
    buf.append(p, n);
    size_t pos = 0;
    while (error.empty() && buf.size() - pos >= 4) {
      const uint32_t len = GetU32(reinterpret_cast<const uint8_t*>(buf.data() + pos));
      // A message cut off by the end of a read stays in buf until the next Feed brings the rest.
      if (buf.size() - pos < 4 + len) break;
      const auto* m = reinterpret_cast<const uint8_t*>(buf.data() + pos + 4);
      if (len == 0) {
        // keep-alive
      } else if (m[0] == 4 && len == 5) {
        const uint32_t v = GetU32(m + 1);
        // Undoes the sender's packing: 0x02000005 is thread 2, HAVE number 5.
        const uint32_t thread = v >> 24, seq = v & 0xFFFFFF;
        if (thread >= nextHave.size() || seq != nextHave[thread])
          error = "HAVE out of order";
        else
          ++nextHave[thread];
      } else if ((m[0] == 6 || m[0] == 8) && len == 13) {
        // The id byte and two 4-byte fields come first, so the length starts at m + 9.
        if (GetU32(m + 9) != 16384) error = "bad request length";
      } else if (m[0] == 2 && len == 1) {
      } else {
        error = "bad message id " + std::to_string(m[0]) + " length " + std::to_string(len);
      }
      ++messages;
      pos += 4 + len;
    }
    buf.erase(0, pos);
  }
};

TEST_F(SocketConcurrencyTest, SendsFromFourThreadsStayWholeMessages) {
  FakePeer* peer = Connected();
  ASSERT_NE(peer, nullptr);
  // Small buffers against 12,000 HAVEs of 9 bytes, 108,000 bytes in all, so that sends can meet a
  // full socket in the middle of a message.
  const int small = 4096;
  ASSERT_EQ(setsockopt(sock->Descriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(setsockopt(remote, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  auto chunk = peer->Expect(1, 16384, 16384);
  // The log lines are not what this test is about; a disabled channel drops
  // them without formatting.
  logs.SetEnabled(4, false);

  constexpr uint32_t kPerThread = 3000;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t seq = 0; seq < kPerThread; ++seq) {
        const uint32_t have = (t << 24) | seq;
        bool ok = sock->SendHave(std::span<const uint32_t>(&have, 1));
        // Every few HAVEs a message of another size from the same thread.
        if (ok && seq % 7 == 0) {
          switch (t) {
            case 0: ok = sock->SendRequest(CRefCountPtrT<IWireChunk>(chunk.get())); break;
            case 1: ok = sock->SendCancel(CRefCountPtrT<IWireChunk>(chunk.get())); break;
            case 2: ok = sock->SendKeepAlive(); break;
            default: ok = sock->SendInterest(true); break;
          }
        }
        if (!ok) failed++;
      }
    });
  }
  WireChecker checker;
  char buf[65536];
  const bool all = PumpUntil(
      [&] {
        for (;;) {
          // Must not block: the lambda has to return for the pump to go on.
          const ssize_t n = ::recv(remote, buf, sizeof buf, MSG_DONTWAIT);
          if (n <= 0) break;
          checker.Feed(buf, static_cast<size_t>(n));
        }
        bool done = true;
        for (uint32_t v : checker.nextHave) done = done && v == kPerThread;
        // An error ends the wait as well, so a true result alone proves nothing and the error is
        // checked separately below.
        return !checker.error.empty() || done;
      },
      60000);
  for (auto& th : threads) th.join();
  EXPECT_TRUE(all);
  EXPECT_EQ(checker.error, "");
  EXPECT_EQ(failed.load(), 0);
}

TEST_F(SocketConcurrencyTest, ClosesFromWorkersRaceSendsAndReleases) {
  for (int round = 0; round < 20; ++round) {
    FakePeer* peer = Connected();
    ASSERT_NE(peer, nullptr);
    logs.SetEnabled(4, false);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // Senders, each with its own reference, released when it stops.
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, ref = sock] {
        while (!stop.load()) (void)ref->SendKeepAlive();
      });
    }
    // One worker asks for the close, another for the peer to drop it.
    threads.emplace_back([ref = sock] { ref->Close(); });
    threads.emplace_back([ref = sock] { ref->Disconnect(); });
    ASSERT_TRUE(PumpUntil([&] { return sock->GetState() == ESocketState::Closed; }, 5000));
    stop = true;
    for (auto& th : threads) th.join();
    EXPECT_FALSE(sock->SendKeepAlive());
    const auto events = peer->Events();
    // None is allowed too: a Disconnect that gets in first leaves the peer without a detach event.
    EXPECT_LE(std::count(events.begin(), events.end(), "detach"), 1) << "detached at most once";
    sock.reset();
    ZVSocket::Sweep();
  }
}

TEST_F(SocketConcurrencyTest, LastReferencesDroppedOnManyThreads) {
  const int32_t before = ZVSocket::LiveCount();
  std::vector<CRefCountPtrT<ZVSocket>> socks;
  for (int i = 0; i < 16; ++i) {
    OpenIncoming();
    socks.push_back(sock);
    // Gives up the open connection's own reference, so the vector entry becomes the last one.
    sock->Close();
    sock.reset();
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each worker has its own slots, thread 1 for example 1, 5, 9 and 13, so no vector element
      // is touched by two threads.
      for (int i = t; i < 16; i += 4) {
        // Several references of one socket go at about the same time.
        CRefCountPtrT<ZVSocket> a = socks[i], b = socks[i];
        socks[i].reset();
        a.reset();
        b.reset();
      }
    });
  }
  // Sweeps run on the main thread while the workers release.
  for (int i = 0; i < 50; ++i) {
    ZVSocket::Sweep();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& th : threads) th.join();
  // Frees whatever was released after the loop's last sweep.
  ZVSocket::Sweep();
  EXPECT_EQ(ZVSocket::LiveCount(), before);
}

}  // namespace
