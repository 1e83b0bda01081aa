#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/socket.h"
#include "platform/socket_test_util.h"

using zvtest::CRecordingSocket;
using zvtest::PumpUntil;

namespace {

// Frames as the peer wire has them: a 4-byte big-endian length, then the body.
// The body is (thread, sequence, filler) where every filler byte is derived
// from thread and sequence, so a frame spliced from two messages is caught.
std::string MakeFrame(uint8_t thread, uint32_t seq) {
  const uint32_t filler = 1 + (seq * 7919u + thread * 131u) % 3000u;
  const uint32_t len = 1 + 4 + filler;
  std::string f;
  f.reserve(4 + len);
  for (int i = 3; i >= 0; --i) f.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
  f.push_back(static_cast<char>(thread));
  for (int i = 3; i >= 0; --i) f.push_back(static_cast<char>((seq >> (8 * i)) & 0xFF));
  for (uint32_t i = 0; i < filler; ++i) f.push_back(static_cast<char>((thread * 31 + seq + i) & 0xFF));
  return f;
}

struct FrameChecker {
  std::string buffer;
  std::array<uint32_t, 8> nextSeq{};
  size_t frames = 0;
  std::string error;

  void Feed(const char* data, size_t n) {
    buffer.append(data, n);
    size_t pos = 0;
    while (error.empty() && buffer.size() - pos >= 4) {
      const auto* p = reinterpret_cast<const uint8_t*>(buffer.data() + pos);
      const uint32_t len = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
      if (len < 5 || len > 4000) {
        error = "bad length " + std::to_string(len);
        break;
      }
      if (buffer.size() - pos < 4 + len) break;
      const uint8_t thread = p[4];
      const uint32_t seq = (uint32_t{p[5]} << 24) | (uint32_t{p[6]} << 16) | (uint32_t{p[7]} << 8) | p[8];
      if (thread >= nextSeq.size() || seq != nextSeq[thread]) {
        error = "frame out of order";
        break;
      }
      if (std::string(buffer, pos, 4 + len) != MakeFrame(thread, seq)) {
        error = "frame body corrupted";
        break;
      }
      ++nextSeq[thread];
      ++frames;
      pos += 4 + len;
    }
    buffer.erase(0, pos);
  }
};

int AttachPair(CAsyncSocket& sock, int sndbuf) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
  (void)setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  (void)setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &sndbuf, sizeof sndbuf);
  if (sock.Attach(fds[0]) != 0) return -1;
  return fds[1];
}

TEST(AsyncSocketConcurrency, FourSendingThreadsProduceOnlyWholeFrames) {
  constexpr int kThreads = 4;
  constexpr uint32_t kFrames = 1500;
  CRecordingSocket sock;
  const int peer = AttachPair(sock, 8192);  // small buffers: most sends queue
  sock.SetSendQueueLimit(256 * 1024);       // and the queue fills now and then
  ASSERT_GE(peer, 0);

  std::atomic<int> failures{0};
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t seq = 0; seq < kFrames; ++seq) {
        const std::string f = MakeFrame(static_cast<uint8_t>(t), seq);
        // A full queue refuses the whole frame; wait for the main thread to
        // flush and offer it again (bounded).
        int rc = sock.Send(f);
        for (int tries = 0; rc == ZV_ENOBUFS && tries < 20000; ++tries) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          rc = sock.Send(f);
        }
        if (rc != 0) failures++;
      }
      running--;
    });
  }
  // The main thread flushes the queue (notifications) and reads the far end.
  FrameChecker checker;
  char buf[65536];
  const bool done = PumpUntil(
      [&] {
        for (;;) {
          const ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
          if (n <= 0) break;
          checker.Feed(buf, static_cast<size_t>(n));
        }
        return !checker.error.empty() || checker.frames == kThreads * kFrames;
      },
      60000);
  for (auto& th : threads) th.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(checker.error, "");
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(checker.frames, static_cast<size_t>(kThreads * kFrames));
  EXPECT_EQ(sock.QueuedBytes(), 0u);
  ::close(peer);
}

TEST(AsyncSocketConcurrency, CloseWhileOtherThreadsSend) {
  // Senders race a close on the main thread: each send either goes through or
  // reports the socket closed; nothing crashes and nothing is written after.
  for (int round = 0; round < 20; ++round) {
    CRecordingSocket sock;
    const int peer = AttachPair(sock, 8192);
    ASSERT_GE(peer, 0);
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        for (uint32_t seq = 0; !stop.load(); ++seq) {
          const int rc = sock.Send(MakeFrame(static_cast<uint8_t>(t), seq));
          if (rc != 0 && rc != ZV_ENOTCONN && rc != ZV_ENOBUFS) unexpected++;
          if (rc == ZV_ENOTCONN) break;
        }
      });
    }
    PumpUntil([] { return false; }, 5);
    // A close requested from a worker, run here.
    std::thread closer([&] { sock.PostClose(); });
    closer.join();
    PumpUntil([&] { return !sock.IsOpen(); }, 2000);
    EXPECT_FALSE(sock.IsOpen());
    stop = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(sock.Send(std::string_view("x")), ZV_ENOTCONN);
    ::close(peer);
  }
}

}  // namespace
