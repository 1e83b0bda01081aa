/*
 * Drives a ZVSocket from the remote end of its connection and checks the bytes it sends, its
 * state, its log lines and the events its fake peer records. Most tests open a socket through the
 * fixture, feed it a handshake whole or in parts, then messages, and read back the reply. The rest
 * cover closing from either kind of thread, deferred destruction, the handshake time-out,
 * connection caps and failed dials. The fixture's current socket is replaced by each new open, so
 * tests with several sockets keep their own references. Work posted by a worker runs only when the
 * main thread processes it, and a socket released on a worker goes at the next Sweep.
 */
#include "peer/socket.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <thread>

#include "peer/wire_fakes.h"
#include "platform/errors.h"
#include "platform/socket_test_util.h"
#include "platform/tick.h"
#include "support/process.h"

using namespace zvtest;

namespace {

using SocketTest = WireTest;

// What a connection did with one handshake, to compare different ways of
// delivering the same bytes.
struct Outcome {
  ESocketState state;
  std::string sentBeforePeerId;  // what the remote had got before its peer ID was sent
  std::string sentAfter;
  std::vector<std::string> lines;
  // Compares all the fields, so a difference in state, bytes or log text fails the test.
  bool operator==(const Outcome&) const = default;
};

// The first way of cutting sets the reference outcome and is checked in detail; each later one
// only has to equal it.
TEST_F(SocketTest, HandshakeSplitAnyWayBehavesLikeOneRead) {
  torrent->SetVerified(0);
  torrent->SetVerified(37);
  const std::string shake = Handshake(torrent->hash, RemoteId());
  // Ways to cut the 68 bytes into reads; the last part always holds the peer ID.
  const std::vector<std::vector<size_t>> splits = {
      {48},                        // one read up to the peer ID
      {47, 1},                     // the info hash split before its last byte
      {20, 8, 20},                 // field by field
      {1, 19, 3, 5, 10, 10},       // ragged
      std::vector<size_t>(48, 1),  // one byte at a time
  };
  std::optional<Outcome> first;
  for (const auto& split : splits) {
    OpenIncoming();
    size_t off = 0;
    for (size_t part : split) {
      Feed(shake.substr(off, part));
      off += part;
    }
    // Guards the table: each split must add up to 20 protocol bytes, 8 reserved and 20 of info
    // hash.
    ASSERT_EQ(off, 48u);
    Outcome o;
    // Has to be read before the peer ID is fed, or the early handshake could not be told from a
    // late one.
    o.sentBeforePeerId = ReadRemote();
    // The ID arrives byte by byte in each round, so only the cutting of the first 48 bytes varies.
    for (size_t i = 0; i < 20; ++i) Feed(shake.substr(48 + i, 1));
    o.state = sock->GetState();
    o.sentAfter = ReadRemote();
    o.lines = Lines();
    // Clears the log, since leftover lines would make the next round's outcome differ.
    logs.TakeAll(4);
    if (!first) {
      first = o;
      // Our handshake left right after the remote's info hash, before its ID.
      ASSERT_EQ(o.sentBeforePeerId.size(), 68u);
      EXPECT_EQ(o.sentBeforePeerId, Handshake(torrent->hash, torrent->id));
      EXPECT_EQ(o.state, ESocketState::Length);
      // Then the bit field: 38 pieces are 5 bytes, pieces 0 and 37 set.
      EXPECT_EQ(o.sentAfter, Msg(5, std::string("\x80\0\0\0\x04", 5)));
      ASSERT_EQ(torrent->created.size(), 1u);
    } else {
      EXPECT_EQ(o, *first) << "split into " << split.size() << " reads";
    }
    sock->Close();
    sock.reset();
  }
}

TEST_F(SocketTest, OutgoingHandshakeIsExactAndReservedBytesAreZero) {
  auto peer = MakeRef<FakePeer>();
  OpenOutgoing(CRefCountPtrT<IWirePeer>(peer.get()));
  // Read before the remote has sent anything: the dialling side speaks first.
  const std::string sent = ReadRemote();
  EXPECT_EQ(sent, Handshake(torrent->hash, torrent->id));
  EXPECT_TRUE(Logged("ZVSocket::SendShake 127.0.0.1:0"));
  // The remote answers with its reserved bytes set; they are kept, not echoed.
  std::string reply = Handshake(torrent->hash, RemoteId());
  // Byte 25 is byte 5 of the reserved field, which starts at offset 20.
  reply[25] = 0x10;
  Feed(reply);
  EXPECT_EQ(sock->GetState(), ESocketState::Length);
  EXPECT_EQ(sock->Reserved()[5], 0x10);
  EXPECT_EQ(ReadRemote(), "") << "no bit field: nothing is verified";
  EXPECT_EQ(torrent->addPeerCalls, 0) << "the peer was known from the start";
  EXPECT_TRUE(
      Logged("ZVSocket::OnReceive - PeerID 7272727272727272727272727272727272727272 "
             "(127.0.0.1:0) connected for fake.bin."))
      << AllLines();
  EXPECT_EQ(peer->socket, sock.get());
}

// One way to spoil a handshake and the log text expected for it. The setup function may change the
// bytes, the torrent or both, and runs before the socket is opened.
struct RefusalCase {
  const char* name;
  std::function<void(SocketTest&, std::string& shake)> setup;
  bool incoming;
  const char* line;
  // Compared for incoming connections only; an outgoing one has sent its handshake before the
  // answer comes.
  bool ourHandshakeSent;
};

TEST_F(SocketTest, HandshakeRefusals) {
  // The false protocol line is exactly 20 bytes, so the later fields keep their offsets. Flipping
  // byte 30 changes the third byte of the hash, 0x12 ^ 0x55 = 0x47, which is the 47 in the
  // expected line. Our own ID can be recognised only after the info hash was accepted, so in that
  // case our handshake has already left.
  const RefusalCase cases[] = {
      {"bad protocol", [](SocketTest&, std::string& s) { s = "GET /\x1b[2J HTTP/1.1\r\n" + s.substr(20); }, true,
       "Bad protocol ID from 127.0.0.1:0 : GET /\\x1B[2J HTTP/1.1\\x0D\\x0A.", false},
      {"unknown info hash", [](SocketTest&, std::string& s) { s[30] ^= 0x55; }, true,
       "requested unknown torrent 101147131415161718191A1B1C1D1E1F20212223.", false},
      {"closed torrent", [](SocketTest& t, std::string&) { t.torrent->closed = true; }, true,
       "requested unknown torrent 101112131415161718191A1B1C1D1E1F20212223.", false},
      {"own peer id", [](SocketTest& t, std::string& s) { std::memcpy(s.data() + 48, t.torrent->id.data(), 20); },
       true, "received own peer ID 4142434445464748494A4B4C4D4E4F5051525354.", true},
      {"another torrent on an outgoing connection", [](SocketTest&, std::string& s) { s[40] ^= 1; }, false,
       "answered with another torrent", true},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the closed-torrent case, which would otherwise make the cases after it fail for the
    // wrong reason.
    torrent->closed = false;
    std::string shake = Handshake(torrent->hash, RemoteId());
    c.setup(*this, shake);
    if (c.incoming)
      OpenIncoming();
    else
      OpenOutgoing();
    // Takes our opening handshake off the wire before the spoilt answer is fed.
    const std::string handshake_out = c.incoming ? "" : ReadRemote();
    Feed(shake);
    EXPECT_TRUE(Closed());
    EXPECT_TRUE(Logged(c.line)) << AllLines();
    const std::string sent = ReadRemote();
    if (c.incoming) {
      EXPECT_EQ(sent.size(), c.ourHandshakeSent ? 68u : 0u);
    }
    EXPECT_TRUE(torrent->created.empty()) << "no peer for a refused connection";
    logs.TakeAll(4);
    sock.reset();
  }
}

// The known peer already has a socket, which is what sets this apart from the next test, where a
// known peer without one is attached.
TEST_F(SocketTest, DuplicateConnectionLeavesTheExistingOneAlone) {
  auto existing = MakeRef<FakePeer>();
  // Serves only as a recognisable value, to show that the peer's pointer was not replaced.
  ZVSocket* const other = reinterpret_cast<ZVSocket*>(0x1000);  // never dereferenced
  existing->socket = other;
  torrent->knownPeer = existing;
  OpenIncoming();
  Feed(Handshake(torrent->hash, RemoteId()));
  EXPECT_TRUE(Closed());
  EXPECT_TRUE(
      Logged("ZVSocket::OnReceive - PeerID 7272727272727272727272727272727272727272 "
             "(127.0.0.1:0) is already connected from 127.0.0.9:6881."))
      << AllLines();
  EXPECT_EQ(existing->socket, other);
  EXPECT_TRUE(existing->Events().empty()) << "no detach of the existing connection";
  EXPECT_TRUE(torrent->created.empty());
  // Removes the made-up pointer so that nothing in teardown can follow it.
  existing->socket = nullptr;
}

TEST_F(SocketTest, KnownPeerIsAttachedAndNewOneCreated) {
  auto known = MakeRef<FakePeer>();
  torrent->knownPeer = known;
  OpenIncoming();
  Feed(Handshake(torrent->hash, RemoteId()));
  EXPECT_EQ(sock->GetState(), ESocketState::Length);
  EXPECT_EQ(known->socket, sock.get());
  EXPECT_TRUE(Logged("connected for fake.bin."));
  sock->Close();
  EXPECT_EQ(known->Events(), (std::vector<std::string>{"attach", "detach"}));
  sock.reset();

  // With no known peer the torrent has to create one. The other ID letter, 's' or 0x73, keeps the
  // two log lines apart.
  torrent->knownPeer.reset();
  OpenIncoming();
  Feed(Handshake(torrent->hash, RemoteId('s')));
  EXPECT_TRUE(
      Logged("ZVSocket::OnReceive - New PeerID 7373737373737373737373737373737373737373 "
             "(127.0.0.1:0) connected for fake.bin."))
      << AllLines();
  // Exactly one also shows that the first half, with its known peer, created none.
  ASSERT_EQ(torrent->created.size(), 1u);
  EXPECT_EQ(torrent->created[0]->socket, sock.get());
}

// The peer learns on close whether the handshake ever completed, whatever
// state the connection stopped in: after any whole message the state is Idle
// again, and a peer told "never completed" would not be dialled again.
struct CloseCase {
  const char* name;
  size_t handshakeBytes;  // of the remote's 68
  std::string after;      // messages after the handshake
  ESocketState stateAtClose;
  const char* detach;
};

TEST_F(SocketTest, CloseReportsWhetherTheHandshakeCompleted) {
  // The byte counts place each stop: 30 is two bytes into the info hash, after 20 + 8, and 67
  // lacks the last ID byte. A HAVE cut to 6 bytes holds its length, its id and one byte of the
  // index, hence the Index state.
  const CloseCase cases[] = {
      {"nothing received", 0, "", ESocketState::Connecting, "detach-early"},
      {"inside the info hash", 30, "", ESocketState::Info, "detach-early"},
      {"one byte short of the peer ID", 67, "", ESocketState::PeerId, "detach-early"},
      {"handshake complete", 68, "", ESocketState::Length, "detach"},
      {"after a whole message", 68, Msg(1), ESocketState::Idle, "detach"},
      {"after a keep-alive", 68, U32(0), ESocketState::Idle, "detach"},
      {"after several messages", 68, Msg(1) + Msg(4, U32(2)) + Msg(2), ESocketState::Idle, "detach"},
      {"inside a message", 68, Msg(1) + Msg(4, U32(2)).substr(0, 6), ESocketState::Index, "detach"},
  };
  for (const CloseCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = MakeRef<FakePeer>();
    OpenOutgoing(CRefCountPtrT<IWirePeer>(peer.get()));
    (void)ReadRemote();
    const std::string shake = Handshake(torrent->hash, RemoteId()).substr(0, c.handshakeBytes);
    if (!shake.empty()) Feed(shake);
    if (!c.after.empty()) Feed(c.after);
    // Checked before the close, since a case that stopped in another state would not test what its
    // name says.
    ASSERT_EQ(sock->GetState(), c.stateAtClose);
    sock->Close();
    const std::vector<std::string> events = peer->Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), c.detach);
    // Matches by prefix, so a plain and an early detach together would count as two and fail.
    EXPECT_EQ(
        std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.rfind("detach", 0) == 0; }),
        1);
    logs.TakeAll(4);
    sock.reset();
  }
}

// The hook sends from inside the attach, the earliest moment a peer can queue something, and the
// bit field must still come first on the wire.
TEST_F(SocketTest, BitfieldLeavesBeforeAnythingAPeerQueuesOnAttach) {
  torrent->SetVerified(3);
  torrent->onNewPeerAttach = [](ZVSocket* s) {
    // A peer that reacts to being attached by declaring interest at once.
    EXPECT_TRUE(s->SendInterest(true));
  };
  OpenIncoming();
  // The refused send must leave no bytes behind either; the exact size checked below would show
  // them.
  EXPECT_FALSE(sock->SendInterest(true)) << "nothing but the handshake before it is complete";
  Feed(Handshake(torrent->hash, RemoteId()));
  const std::string sent = ReadRemote();
  // Our handshake, then a bit field of 4 + 1 + 5 bytes, then interest of 4 + 1.
  ASSERT_EQ(sent.size(), 68u + 10u + 5u);
  // Piece 3 is bit 0x80 >> 3 = 0x10 of the first byte.
  EXPECT_EQ(sent.substr(68), Msg(5, std::string("\x10\0\0\0\0", 5)) + Msg(2));
}

TEST_F(SocketTest, CloseDetachesOnceAndCountsWaitingBytesAsJunk) {
  FakePeer* peer = Connected();
  ASSERT_NE(peer, nullptr);
  Write(Msg(4, U32(1)).substr(0, 6));  // half a HAVE: 6 bytes the peer will never finish
  // Consumes the 4 length bytes, the id and one index byte, and leaves the parser waiting for
  // three more.
  sock->ReceiveNow();
  Write("0123456789");  // and more behind it
  sock->Close();
  // The second close must change nothing: one detach in the events, and the junk counted once.
  sock->Close();
  EXPECT_EQ(peer->Events(), (std::vector<std::string>{"attach", "detach"}));
  // The 1 byte already in the index field, plus the 10 waiting.
  EXPECT_EQ(peer->junk.load(), 11);
  EXPECT_EQ(sock->GetStatusText(), "Closed");
  EXPECT_FALSE(sock->SendKeepAlive());
}

TEST_F(SocketTest, BytesReadBehindAMessageThatEndsTheConnectionAreJunk) {
  // One read brings a HAVE, a HAVE beyond the last piece and more behind it:
  // the connection ends in the middle of its buffer, and what it read but
  // never parsed counts like what was still waiting in the socket.
  FakePeer* peer = Connected();
  ASSERT_NE(peer, nullptr);
  const std::string behind = Msg(2) + std::string(4000, 'w');
  // Pieces run from 0 to 37, so 38 is the first index out of range.
  Write(Msg(4, U32(1)) + Msg(4, U32(38)) + behind);
  sock->ReceiveNow();
  EXPECT_TRUE(Closed());
  EXPECT_EQ(peer->Messages(), (std::vector<std::string>{"have 1"})) << "nothing after the bad HAVE";
  // Here 5 + 4000 = 4005. The bad HAVE itself was parsed, so its 9 bytes are not junk.
  EXPECT_EQ(peer->junk.load(), static_cast<int64_t>(behind.size()));
  // That makes 68 + 18 + 4005 = 4091; junk is counted within the received total, not taken out of
  // it.
  EXPECT_EQ(peer->received.load(), 68 + 18 + static_cast<int64_t>(behind.size()))
      << "every byte read is traffic, the handshake's included";
}

TEST_F(SocketTest, AReadLargerThanTheBufferIsParsedWholeInOneNotification) {
  // More than one buffer's worth of HAVEs waiting at once: all of them are
  // parsed now, none left for a notification that might not come.
  FakePeer* peer = Connected();
  ASSERT_NE(peer, nullptr);
  std::string many;
  // A HAVE is 9 bytes on the wire, so the extra 1000 put the total nearly 9000 bytes above the
  // buffer size.
  const size_t count = ZVSocket::kReceiveBuffer / 9 + 1000;
  // The remainder keeps each index valid; one out of range would end the connection.
  for (size_t i = 0; i < count; ++i) many += Msg(4, U32(static_cast<uint32_t>(i % 38)));
  ASSERT_GT(many.size(), ZVSocket::kReceiveBuffer);
  // The socket pair holds less than that: feed it as the remote can.
  size_t off = 0;
  // Sending and receiving take turns on this one thread. When the pair is full the send fails
  // without blocking, and the receive that follows makes room for the next try.
  while (off < many.size()) {
    const ssize_t n = ::send(remote, many.data() + off, many.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) off += static_cast<size_t>(n);
    sock->ReceiveNow();
  }
  EXPECT_FALSE(Closed());
  EXPECT_EQ(peer->Messages().size(), count);
  EXPECT_EQ(sock->GetStatusText(), "Idle...");
}

TEST_F(SocketTest, CloseFromAWorkerRunsOnTheMainThread) {
  FakePeer* peer = Connected();
  ASSERT_NE(peer, nullptr);
  std::thread worker([&] { sock->Close(); });
  worker.join();
  // The worker has been joined, so its Close has returned, yet the state is unchanged: the call
  // only posted the work.
  EXPECT_EQ(sock->GetState(), ESocketState::Length) << "the close waits for the main thread";
  ProcessPosted();
  EXPECT_TRUE(Closed());
  // The peer's detach has to run on the main thread even though a worker asked for the close.
  EXPECT_TRUE(peer->detachOnMain.load());
}

// Disconnect cuts the peer off at once, while the close itself waits for the main thread. Nothing
// that arrives in between may reach the peer.
TEST_F(SocketTest, DisconnectedPeerHearsNothingMore) {
  FakePeer* peer = Connected();
  ASSERT_NE(peer, nullptr);
  std::thread worker([&] { sock->Disconnect(); });
  worker.join();
  // Fed before the posted close has run, so the socket is still open when the HAVE arrives.
  Feed(Msg(4, U32(2)));
  EXPECT_TRUE(peer->Messages().empty());
  ProcessPosted();
  EXPECT_TRUE(Closed());
  EXPECT_EQ(peer->Events(), std::vector<std::string>{"attach"}) << "the peer left on its own";
}

TEST_F(SocketTest, LastReleaseOnAWorkerDestroysAtTheNextSweep) {
  const int32_t before = ZVSocket::LiveCount();
  OpenIncoming();
  EXPECT_EQ(ZVSocket::LiveCount(), before + 1);
  sock->Close();  // drops the open-connection reference; ours is the last
  // Moving leaves the fixture's pointer empty, so the worker's reset really drops the last
  // reference.
  CRefCountPtrT<ZVSocket> last = std::move(sock);
  std::thread worker([&] { last.reset(); });
  worker.join();
  EXPECT_EQ(ZVSocket::LiveCount(), before + 1) << "not destroyed on the worker";
  ZVSocket::Sweep();
  EXPECT_EQ(ZVSocket::LiveCount(), before);
  ZVSocket::Sweep();  // nothing left to free twice
  EXPECT_EQ(ZVSocket::LiveCount(), before);
}

// Replaces the tick source with a counter the test moves by hand, so sixty seconds pass without
// waiting.
class SweepTest : public SocketTest {
 protected:
  void SetUp() override {
    SocketTest::SetUp();
    ZVSetTickSource([this] { return now.load(); });
  }
  void TearDown() override {
    // The base teardown goes first, so that it still sees the test clock. The source must be reset
    // before the fixture goes, because the lambda holds a pointer to it.
    SocketTest::TearDown();
    ZVResetTickSource();
  }
  // Starts 16,384 ms before the wrap, so 60,000 ms later the tick reads 43,616. Comparing absolute
  // times would fail here; the unsigned difference still gives the right age.
  std::atomic<uint32_t> now{0xFFFFC000u};  // the 60 s pass the tick's wrap
};

// Three sockets share the clock: one silent, one through its handshake and one halfway. Only the
// unfinished two may be closed, and not a millisecond early.
TEST_F(SweepTest, SilentConnectionsAreClosedAfterSixtySeconds) {
  OpenIncoming();
  // Keeps the socket alive and reachable, since the next open overwrites the fixture's pointer.
  CRefCountPtrT<ZVSocket> silent = sock;
  FakePeer* peer = Connected();  // a second socket, through its handshake
  ASSERT_NE(peer, nullptr);
  CRefCountPtrT<ZVSocket> talker = sock;
  // And one halfway through its handshake.
  OpenIncoming();
  Feed(Handshake(torrent->hash, RemoteId('h')).substr(0, 30));
  CRefCountPtrT<ZVSocket> half = sock;
  EXPECT_EQ(half->GetStatusText(), "HandShake:Info");

  // One millisecond short of the limit, where nothing may be closed yet.
  now += ZVSocket::kHandshakeTimeoutMs - 1;
  ZVSocket::Sweep();
  EXPECT_EQ(silent->GetState(), ESocketState::Connecting);
  EXPECT_EQ(half->GetState(), ESocketState::Info);
  now += 1;
  ZVSocket::Sweep();
  EXPECT_EQ(silent->GetState(), ESocketState::Closed);
  EXPECT_EQ(half->GetState(), ESocketState::Closed);
  // Just as quiet as the others since it connected, but its handshake is complete, so this limit
  // no longer applies.
  EXPECT_EQ(talker->GetState(), ESocketState::Length);
  EXPECT_TRUE(Logged("did not complete its handshake in time"));
  silent.reset();
  half.reset();
  // The sweep left this one open, so it needs a close of its own before its reference goes.
  talker->Close();
  talker.reset();
  sock.reset();
}

TEST_F(SocketTest, CapsRefuseConnections) {
  // The caps are shared by all sockets, so they are saved here and put back at the end for the
  // tests that follow.
  const SSocketCaps saved = ZVSocket::Caps();
  // The address cap is set well above three, so only the handshake cap can refuse.
  ZVSocket::SetCaps({.handshaking = 2, .perAddress = 10});
  const int32_t handshaking = ZVSocket::HandshakingCount();
  std::vector<CRefCountPtrT<ZVSocket>> open;
  for (int i = 0; i < 3; ++i) {
    int ours;
    Pair(&ours);
    open.push_back(ZVSocket::CreateConnected(ours, dir, {}, {}));
  }
  EXPECT_TRUE(open[0] && open[1]);
  EXPECT_FALSE(open[2]) << "a third connection still in its handshake";
  // The refused connection must not stay in the count, or it would use up room for later ones.
  EXPECT_EQ(ZVSocket::HandshakingCount(), handshaking + 2);
  EXPECT_TRUE(Logged("2 connections are still in their handshake"));

  // The limits trade places: the two sockets still open now fill the address cap, while the
  // handshake cap has plenty of room.
  ZVSocket::SetCaps({.handshaking = 50, .perAddress = 2});
  int ours;
  Pair(&ours);
  EXPECT_FALSE(ZVSocket::CreateConnected(ours, dir, {}, {})) << "a third from 127.0.0.1";
  EXPECT_TRUE(Logged("2 connections with that address already"));
  // The refused third entry is a null pointer, hence the check.
  for (auto& s : open)
    if (s) s->Close();
  open.clear();
  // Closing must give back the handshake places even though these connections never finished
  // theirs.
  EXPECT_EQ(ZVSocket::HandshakingCount(), handshaking);
  ZVSocket::SetCaps(saved);
}

// Port 0 makes the connect fail inside the call. The caller gets a null pointer, and the peer
// hears of the failure without ever being attached.
TEST_F(SocketTest, ImmediateConnectFailureTellsThePeer) {
  auto peer = MakeRef<FakePeer>();
  auto s = ZVSocket::CreateOutgoing(CRefCountPtrT<IWireTorrent>(torrent.get()),
                                    CRefCountPtrT<IWirePeer>(peer.get()), "127.0.0.1", 0);
  EXPECT_FALSE(s);
  EXPECT_EQ(peer->Events(), std::vector<std::string>{"connect-failed"});
  EXPECT_EQ(peer->socket, nullptr);
  EXPECT_TRUE(Logged("ZVSocket::OnConnect#"));
}

TEST_F(SocketTest, RefusedConnectReportsAndClosesThroughTheLoop) {
  auto peer = MakeRef<FakePeer>();
  // Nothing should be listening on this port, so the connect starts normally and is refused later.
  const uint16_t port = zvtest::FreePort();
  auto s = ZVSocket::CreateOutgoing(CRefCountPtrT<IWireTorrent>(torrent.get()),
                                    CRefCountPtrT<IWirePeer>(peer.get()), "127.0.0.1", port);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetStatusText(), "Connecting");
  // The refusal is reported through the event loop, so the main thread has to pump for it to
  // arrive.
  ASSERT_TRUE(PumpUntil([&] { return s->GetState() == ESocketState::Closed; }));
  // Unlike the immediate failure, the peer was attached here, so it must also be detached, as one
  // whose handshake never completed.
  EXPECT_EQ(peer->Events(), (std::vector<std::string>{"attach", "connect-failed", "detach-early"}));
  EXPECT_TRUE(Logged(", Error #10061 - ")) << AllLines();
}

TEST(SocketText, EscapesPeerBytes) {
  // Covers the edges of the printable range: '~' is 0x7E and stays, 0x7F is the first above it to
  // be escaped.
  const uint8_t raw[] = {'a', 0, '\\', 0x7F, 0xFF, '\n', '~'};
  // The backslash is escaped too, so a peer cannot send text that looks like one of our escapes.
  EXPECT_EQ(EscapePeerBytes(raw), "a\\x00\\x5C\\x7F\\xFF\\x0A~");
  EXPECT_EQ(HexBytes(std::span<const uint8_t>(raw, 3)), "61005C");
}

}  // namespace
