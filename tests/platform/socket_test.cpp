/*
 * Exercises CAsyncSocket against real kernel sockets through CRecordingSocket, whose lists of
 * connects, accepts, sends and closes are compared with what should have been reported. Loopback
 * supplies a listener and connected TCP pairs; AttachPair supplies a Unix socket pair where a test
 * wants the far end as a plain descriptor. The usual course is to act, pump the event loop until a
 * condition holds, and check, often with a short further pump to show that nothing more arrives.
 * The deadline tests swap the tick source for a counter they move by hand, so no test waits out a
 * real deadline.
 */
#include "platform/socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "platform/errors.h"
#include "platform/socket_test_util.h"
#include "platform/tick.h"
#include "support/process.h"

using zvtest::CRecordingSocket;
using zvtest::PumpFor;
using zvtest::PumpUntil;

namespace {

// A listener on 127.0.0.1 with an ephemeral port.
struct Loopback {
  CRecordingSocket listener;
  uint16_t port = 0;

  // Port 0 lets the kernel choose a free port, which can be read back only once the socket is
  // bound. EXPECT is used because ASSERT returns from the function, which a constructor does not
  // allow.
  Loopback() {
    EXPECT_EQ(listener.Create("127.0.0.1", 0), 0);
    EXPECT_EQ(listener.Listen(8), 0);
    port = listener.LocalPort();
  }

  // Connects `client` and accepts into `server`.
  void Connect(CRecordingSocket& client, CRecordingSocket& server) {
    // ZV_EWOULDBLOCK is the normal result here: the connect is under way and its outcome comes as
    // a notification.
    ASSERT_EQ(client.Connect("127.0.0.1", port), ZV_EWOULDBLOCK);
    // Waits for both sides, because the client's connect and the listener's accept may be reported
    // in either order.
    ASSERT_TRUE(PumpUntil([&] { return !client.connects.empty() && !listener.accepts.empty(); }));
    ASSERT_EQ(client.connects, std::vector<int>{0});
    ASSERT_EQ(listener.Accept(server), 0);
    // Emptied so that the next Connect on this listener waits for its own notification and is not
    // satisfied by this one.
    listener.accepts.clear();
  }
};

// A socketpair whose first end is owned by `sock`; the second end is returned.
int AttachPair(CAsyncSocket& sock, int sndbuf = 0) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
  // 0 keeps the kernel's default buffer sizes. A small value makes sends stop partway, which the
  // queue tests need.
  if (sndbuf > 0) {
    (void)setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    (void)setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &sndbuf, sizeof sndbuf);
  }
  if (sock.Attach(fds[0]) != 0) {
    ::close(fds[1]);
    return -1;
  }
  // The caller has to close this end; sock keeps only the first.
  return fds[1];
}

// Byte i is (i * 131 + seed) modulo 256, so seed 1 gives 1, 132, 7. As 131 is odd, the values
// repeat only after 256 bytes, and a lost or swapped piece shows up in a comparison.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xFF);
  return s;
}

// Reads what is available on a plain descriptor without blocking.
void DrainFd(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // Ends both when nothing is waiting and when the stream is over, so callers judge by the
    // number of bytes collected.
    if (n <= 0) return;
    into.append(buf, static_cast<size_t>(n));
  }
}

TEST(ParseIPv4, AcceptsOnlyDottedQuads) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
  } cases[] = {
      {"127.0.0.1", true, 0x7F000001u},
      {"0.0.0.0", true, 0},
      {"255.255.255.255", true, ~0u},
      {"256.0.0.1", false, 0},
      {"127.1", false, 0},
      {"localhost", false, 0},
      {"", false, 0},
      {"1.2.3.4 ", false, 0},
      {"1.2.3.4.5", false, 0},
      {"1234567890123456", false, 0},
  };
  for (const Case& c : cases) {
    const auto v = ZVParseIPv4(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (c.ok && v) {
      EXPECT_EQ(*v, c.value) << c.text;
      EXPECT_EQ(ZVFormatIPv4(*v), c.text);
    }
  }
}

TEST(AsyncSocket, ConnectsAcceptsAndExchangesBothWays) {
  Loopback lo;
  CRecordingSocket client, server;
  lo.Connect(client, server);
  EXPECT_EQ(client.State(), CAsyncSocket::EState::kConnected);
  EXPECT_EQ(server.State(), CAsyncSocket::EState::kConnected);
  EXPECT_EQ(client.RemoteAddress(), "127.0.0.1");
  EXPECT_EQ(client.RemotePort(), lo.port);
  // The client's port was picked by the kernel, so a match shows that the accepted socket is the
  // other end of this very connection.
  EXPECT_EQ(server.RemotePort(), client.LocalPort());

  ASSERT_EQ(client.Send(std::string_view("hello")), 0);
  ASSERT_EQ(server.Send(std::string_view("world!")), 0);
  // Waits on totals because TCP may deliver a message in pieces. The two lengths differ, 5 and 6.
  ASSERT_TRUE(PumpUntil([&] { return server.received.size() == 5 && client.received.size() == 6; }));
  EXPECT_EQ(server.received, "hello");
  EXPECT_EQ(client.received, "world!");
  EXPECT_TRUE(client.closes.empty());
  EXPECT_TRUE(server.closes.empty());
}

TEST(AsyncSocket, ConnectRefusedReports10061) {
  const uint16_t port = zvtest::FreePort();  // nobody listens there
  CRecordingSocket client;
  ASSERT_EQ(client.Connect("127.0.0.1", port), ZV_EWOULDBLOCK);
  ASSERT_TRUE(PumpUntil([&] { return !client.connects.empty(); }));
  EXPECT_EQ(client.connects, std::vector<int>{ZV_ECONNREFUSED});
  // The codes follow the Winsock numbering, where a refused connection is 10061, and not Linux's
  // errno values.
  EXPECT_EQ(ZV_ECONNREFUSED, 10061);
  PumpFor(50);
  EXPECT_EQ(client.connects.size(), 1u) << "exactly one OnConnect";
  // A connection that was not established reports its failure through connects alone, with no
  // close after it.
  EXPECT_TRUE(client.closes.empty());
}

TEST(AsyncSocket, ImmediateConnectFailuresAreReturnedNotNotified) {
  struct Case {
    const char* host;
    uint16_t port;
    int expected;
  } cases[] = {
      {"127.0.0.1", 0, ZV_EINVAL},
      {"", 80, ZV_EINVAL},
  };
  for (const Case& c : cases) {
    CRecordingSocket s;
    EXPECT_EQ(s.Connect(c.host, c.port), c.expected) << c.host << ":" << c.port;
    // The return value is the whole report in these cases; the pump would bring out a notification
    // sent on top of it.
    PumpFor(10);
    EXPECT_TRUE(s.connects.empty());
  }
  // A second Connect while the first is running is refused.
  Loopback lo;
  CRecordingSocket s;
  ASSERT_EQ(s.Connect("127.0.0.1", lo.port), ZV_EWOULDBLOCK);
  // Refused even though the first connect has not finished. The single 0 below shows that the
  // first one carries on undisturbed.
  EXPECT_EQ(s.Connect("127.0.0.1", lo.port), ZV_EISCONN);
  ASSERT_TRUE(PumpUntil([&] { return !s.connects.empty(); }));
  EXPECT_EQ(s.connects, std::vector<int>{0});
}

TEST(AsyncSocket, ResolvesHostNamesOffTheMainThread) {
  Loopback lo;
  CRecordingSocket client;
  ASSERT_EQ(client.Connect("localhost", lo.port), ZV_EWOULDBLOCK);
  // Checked before the loop turns again, while the lookup is still the current step.
  EXPECT_EQ(client.State(), CAsyncSocket::EState::kResolving);
  // Bytes sent while the name is looked up leave once connected.
  ASSERT_EQ(client.Send(std::string_view("early")), 0);
  ASSERT_TRUE(PumpUntil([&] { return !client.connects.empty(); }));
  ASSERT_EQ(client.connects, std::vector<int>{0});
  EXPECT_EQ(client.RemoteAddress(), "127.0.0.1");
  CRecordingSocket server;
  ASSERT_TRUE(PumpUntil([&] { return !lo.listener.accepts.empty(); }));
  ASSERT_EQ(lo.listener.Accept(server), 0);
  ASSERT_TRUE(PumpUntil([&] { return server.received.size() == 5; }));
  EXPECT_EQ(server.received, "early");
}

TEST(AsyncSocket, CloseDuringLookupDropsTheAnswer) {
  Loopback lo;
  CRecordingSocket client;
  ASSERT_EQ(client.Connect("localhost", lo.port), ZV_EWOULDBLOCK);
  client.Close();
  // Long enough for the lookup to finish, so an answer that was still acted on would appear in
  // connects.
  PumpFor(300);
  EXPECT_TRUE(client.connects.empty());
  EXPECT_EQ(client.State(), CAsyncSocket::EState::kNone);
  // Also when the object itself is gone before the answer comes.
  auto gone = std::make_unique<CRecordingSocket>();
  ASSERT_EQ(gone->Connect("localhost", lo.port), ZV_EWOULDBLOCK);
  gone.reset();
  PumpFor(300);
}

TEST(AsyncSocket, BindsToTheChosenLocalAddress) {
  Loopback lo;
  {
    CRecordingSocket client, server;
    ASSERT_EQ(client.Create("127.0.0.3", 0), 0);
    lo.Connect(client, server);
    EXPECT_EQ(server.RemoteAddress(), "127.0.0.3");
    EXPECT_EQ(client.LocalAddress(), "127.0.0.3");
  }
  {
    ZVSetDefaultBindAddress("127.0.0.4");
    CRecordingSocket client, server;
    lo.Connect(client, server);
    // The default is shared by the whole process, so it is reset before the check; the connection
    // already made keeps its address.
    ZVSetDefaultBindAddress("");
    EXPECT_EQ(server.RemoteAddress(), "127.0.0.4");
  }
  CRecordingSocket bad;
  EXPECT_EQ(bad.Create("not-an-address", 0), ZV_EINVAL);
  EXPECT_FALSE(bad.IsOpen());
}

TEST(AsyncSocket, CloseIsReportedOnlyAfterBufferedDataWasRead) {
  Loopback lo;
  CRecordingSocket client, server;
  lo.Connect(client, server);
  // 200000 bytes at 1000 a read take at least 200 reads, so the end of the stream is waiting in
  // the kernel long before the data has been read.
  server.readChunk = 1000;  // many notifications for the bytes below
  const std::string payload = Pattern(200000, 7);
  ASSERT_EQ(client.Send(payload), 0);
  // By now the bytes have left the object's own queue for the kernel, which still delivers them
  // ahead of the FIN after the close.
  ASSERT_TRUE(PumpUntil([&] { return client.QueuedBytes() == 0; }));
  client.Close();  // FIN right behind the data
  ASSERT_TRUE(PumpUntil([&] { return !server.closes.empty(); }));
  EXPECT_EQ(server.closes, std::vector<int>{0});
  EXPECT_EQ(server.receivedAtClose, payload.size());
  EXPECT_EQ(server.received, payload);
  PumpFor(30);
  EXPECT_EQ(server.closes.size(), 1u);
}

TEST(AsyncSocket, PartialSendsAreQueuedAndFlushedInOrder) {
  CRecordingSocket sock;
  const int peer = AttachPair(sock, 4096);
  ASSERT_GE(peer, 0);
  const std::string big = Pattern(1 << 20, 1);
  const std::string small = "tail";
  ASSERT_EQ(sock.Send(big), 0);
  // Send returned 0 although only a part went out: the remainder is kept and counted here.
  EXPECT_GT(sock.QueuedBytes(), 0u) << "a small send buffer takes only part of 1 MiB";
  ASSERT_EQ(sock.Send(small), 0);
  // No send notification yet, as the queue still holds bytes.
  EXPECT_TRUE(sock.sends.empty());
  std::string got;
  // Each pass empties the far end, which gives the kernel room and lets the socket flush more of
  // its queue.
  ASSERT_TRUE(PumpUntil([&] {
    DrainFd(peer, got);
    return got.size() == big.size() + small.size();
  }));
  // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of bytes.
  EXPECT_TRUE(got == big + small) << "bytes out of order or lost";
  ASSERT_TRUE(PumpUntil([&] { return !sock.sends.empty(); }));
  EXPECT_EQ(sock.sends, std::vector<int>{0});
  EXPECT_EQ(sock.QueuedBytes(), 0u);
  ::close(peer);
}

TEST(AsyncSocket, QueueLimitRefusesWholeMessages) {
  CRecordingSocket sock;
  const int peer = AttachPair(sock, 4096);
  ASSERT_GE(peer, 0);
  sock.SetSendQueueLimit(100000);
  const std::string chunk = Pattern(60000, 3);
  // Fill the kernel's buffers, then the queue.
  int accepted = 0;
  int refused = 0;
  // The loop is not pumped and the far end does not read, so nothing drains. With a limit of
  // 100000, one whole chunk of 60000 fits in the queue, while a second would make 120000 and is
  // refused.
  for (int i = 0; i < 200 && refused == 0; ++i) {
    const int rc = sock.Send(chunk);
    if (rc == 0)
      ++accepted;
    else if (rc == ZV_ENOBUFS)
      ++refused;
    else
      FAIL() << "unexpected " << rc;
  }
  ASSERT_EQ(refused, 1);
  EXPECT_LE(sock.QueuedBytes(), 100000u);
  std::string got;
  ASSERT_TRUE(PumpUntil([&] {
    DrainFd(peer, got);
    return got.size() == chunk.size() * static_cast<size_t>(accepted);
  }));
  // Pumps on after the expected total, since a piece of the refused chunk could only arrive now.
  PumpFor(20);
  DrainFd(peer, got);
  EXPECT_EQ(got.size(), chunk.size() * static_cast<size_t>(accepted)) << "refused bytes leaked out";
  ::close(peer);
}

TEST(AsyncSocket, PeerResetIsAnErrorNotSigpipe) {
  // Over a socketpair: the other end goes away, sending gets EPIPE.
  {
    CRecordingSocket sock;
    const int peer = AttachPair(sock);
    ASSERT_GE(peer, 0);
    ::close(peer);
    // A write to a closed peer raises SIGPIPE by default, which would end the test program; here
    // it has to come back as an error code.
    EXPECT_EQ(sock.Send(std::string_view("x")), ZV_ESHUTDOWN);
    EXPECT_EQ(sock.Send(std::string_view("y")), ZV_ESHUTDOWN);
    ASSERT_TRUE(PumpUntil([&] { return !sock.closes.empty(); }));
    // The peer closed in an orderly way, so the close is reported with 0 even though the sends
    // failed.
    EXPECT_EQ(sock.closes, std::vector<int>{0});
  }
  // Over TCP: the remote aborts (RST) with our bytes unread.
  {
    Loopback lo;
    CRecordingSocket client, server;
    lo.Connect(client, server);
    ASSERT_EQ(client.Send(std::string_view("unread")), 0);
    ASSERT_TRUE(PumpUntil([&] { return server.receiveNotifications > 0; }));
    // Lingering switched on with a time of 0 makes close drop the connection with an RST instead
    // of the usual FIN.
    const linger lg{1, 0};
    ASSERT_EQ(setsockopt(server.Descriptor(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
    server.Close();
    ASSERT_TRUE(PumpUntil([&] { return !client.closes.empty(); }));
    EXPECT_EQ(client.closes, std::vector<int>{ZV_ECONNRESET});
    int rc = 0;
    for (int i = 0; i < 3 && rc == 0; ++i) rc = client.Send(Pattern(100000, 9));
    // Either code is right: it depends on whether the send still meets the reset itself or a
    // connection already known to be finished.
    EXPECT_TRUE(rc == ZV_ECONNRESET || rc == ZV_ESHUTDOWN) << rc;
  }
}

TEST(AsyncSocket, CloseFromAnotherThreadRunsOnTheMainThread) {
  struct CThreadRecordingSocket : CRecordingSocket {
    std::atomic<int> closesOnMain{0}, closesElsewhere{0};
    // Notes which thread the call runs on before passing it on, so the test sees where the posted
    // request ends up.
    void Close() override {
      (IsMainThread() ? closesOnMain : closesElsewhere)++;
      CRecordingSocket::Close();
    }
  };
  CThreadRecordingSocket sock;
  const int peer = AttachPair(sock);
  ASSERT_GE(peer, 0);
  std::thread worker([&] { sock.PostClose(); });
  worker.join();
  EXPECT_TRUE(sock.IsOpen()) << "nothing closes before the main thread runs the request";
  // Runs the requests queued for the main thread; until then the worker's call has had no effect
  // on the socket.
  ProcessPosted();
  EXPECT_FALSE(sock.IsOpen());
  EXPECT_EQ(sock.closesOnMain.load(), 1);
  EXPECT_EQ(sock.closesElsewhere.load(), 0);
  EXPECT_EQ(sock.Send(std::string_view("late")), ZV_ENOTCONN);

  // The base Close() called on a worker turns into a posted request too.
  CRecordingSocket plain;
  const int peer2 = AttachPair(plain);
  ASSERT_GE(peer2, 0);
  std::thread worker2([&] { plain.Close(); });
  worker2.join();
  EXPECT_TRUE(plain.IsOpen());
  ProcessPosted();
  EXPECT_FALSE(plain.IsOpen());
  ::close(peer);
  ::close(peer2);
}

TEST(AsyncSocket, PostedCloseOfADestroyedSocketDoesNothing) {
  auto sock = std::make_unique<CRecordingSocket>();
  const int peer = AttachPair(*sock);
  ASSERT_GE(peer, 0);
  sock->PostClose();
  sock.reset();
  // The request outlives the socket and is still taken from the queue, so running it must not
  // reach the destroyed object.
  EXPECT_GE(ProcessPosted(), 1);
  ::close(peer);
}

TEST(AsyncSocket, NoNotificationAfterClose) {
  CRecordingSocket sock;
  const int peer = AttachPair(sock);
  ASSERT_GE(peer, 0);
  // The bytes are already waiting in the kernel when the socket closes, but the loop has not
  // turned, so there is a notification to suppress.
  ASSERT_EQ(::send(peer, "abc", 3, 0), 3);
  sock.Close();
  ::close(peer);
  PumpFor(50);
  EXPECT_EQ(sock.receiveNotifications, 0);
  EXPECT_TRUE(sock.closes.empty());
}

// Makes the tick source return now, so a test moves time by adding to it. The source is global and
// refers to the fixture, so TearDown has to reset it before the fixture is gone.
class FakeClock : public ::testing::Test {
 protected:
  void SetUp() override {
    ZVSetTickSource([this] { return now.load(); });
  }
  void TearDown() override { ZVResetTickSource(); }
  // 4096 ticks before the 32-bit counter returns to 0. Adding 19999 gives 15903, so comparing the
  // plain tick values would go wrong, while an unsigned difference still gives 19999.
  std::atomic<uint32_t> now{0xFFFFF000u};  // a few seconds before the wrap
};

TEST_F(FakeClock, ConnectDeadlineReportsTimeOut) {
  Loopback lo;
  CRecordingSocket client;
  ASSERT_EQ(client.Connect("127.0.0.1", lo.port), ZV_EWOULDBLOCK);
  client.SetDeadlines(20000, 60000);
  // One tick short of the limit nothing is reported; at exactly 20000 the deadline is due.
  now += 19999;
  client.CheckDeadlines();
  EXPECT_TRUE(client.connects.empty());
  now += 1;
  client.CheckDeadlines();  // before the loop has seen the connect complete
  EXPECT_EQ(client.connects, std::vector<int>{ZV_ETIMEDOUT});
  PumpFor(50);
  EXPECT_EQ(client.connects.size(), 1u) << "the late connect is not reported";
}

TEST_F(FakeClock, OverallDeadlineReportsCloseOnce) {
  CRecordingSocket sock;
  const int peer = AttachPair(sock);
  ASSERT_GE(peer, 0);
  sock.SetDeadlines(20000, 60000);
  // The connect limit of 20000 has long passed but does not concern a socket that is already
  // connected; only the overall limit of 60000 applies.
  now += 59999;
  sock.CheckDeadlines();
  EXPECT_TRUE(sock.closes.empty());
  now += 1;
  sock.CheckDeadlines();
  // Checked twice at the same tick, because an expired deadline has to be reported once and not on
  // each check.
  sock.CheckDeadlines();
  EXPECT_EQ(sock.closes, std::vector<int>{ZV_ETIMEDOUT});
  ::close(peer);
}

TEST(AsyncSocket, ListenAndAcceptEdges) {
  Loopback lo;
  CRecordingSocket nothing;
  // An empty accept queue is reported with a code and does not block.
  EXPECT_EQ(lo.listener.Accept(nothing), ZV_EWOULDBLOCK);
  CRecordingSocket client, server;
  lo.Connect(client, server);
  CRecordingSocket client2;
  ASSERT_EQ(client2.Connect("127.0.0.1", lo.port), ZV_EWOULDBLOCK);
  ASSERT_TRUE(PumpUntil([&] { return !lo.listener.accepts.empty(); }));
  // A connection is waiting this time, so the refusal comes from the target socket being in use.
  EXPECT_EQ(lo.listener.Accept(server), ZV_EISCONN) << "into a socket that is already open";
  // Two listeners on one port: the second one's bind fails.
  CRecordingSocket second;
  EXPECT_EQ(second.Create("127.0.0.1", lo.port), ZV_EADDRINUSE);
}

TEST(AsyncSocket, PausedListenerIsNotNotified) {
  Loopback lo;
  lo.listener.PauseReading(200);
  CRecordingSocket client;
  ASSERT_EQ(client.Connect("127.0.0.1", lo.port), ZV_EWOULDBLOCK);
  // The kernel completes the connection on its own, so it is already waiting; 100 ms is still
  // inside the pause of 200.
  PumpFor(100);
  EXPECT_TRUE(lo.listener.accepts.empty());
  // The pause delays the notification but does not lose it.
  ASSERT_TRUE(PumpUntil([&] { return !lo.listener.accepts.empty(); }, 2000));
}

TEST(AsyncSocket, NoDelayAndCorkOptions) {
  // Each row pairs a kernel option with the setter meant to change it, so one body checks both by
  // reading the option back.
  struct {
    const char* name;
    int option;
    int (CAsyncSocket::*set)(bool);
  } const cases[] = {
      {"TCP_NODELAY", TCP_NODELAY, &CAsyncSocket::SetNoDelay},
      {"TCP_CORK", TCP_CORK, &CAsyncSocket::SetCork},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback lo;
    CRecordingSocket client, server;
    lo.Connect(client, server);
    for (bool on : {true, false}) {
      ASSERT_EQ((client.*c.set)(on), 0);
      int v = -1;
      socklen_t len = sizeof v;
      ASSERT_EQ(getsockopt(client.Descriptor(), IPPROTO_TCP, c.option, &v, &len), 0);
      // Compared with zero and not with 1, since getsockopt promises only a nonzero value for an
      // option that is on.
      EXPECT_EQ(v != 0, on);
    }
    CRecordingSocket closed;
    EXPECT_EQ((closed.*c.set)(true), ZV_ENOTCONN);
  }
}

}  // namespace
