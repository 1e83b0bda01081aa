/*
 * Drives a connected peer socket with raw wire bytes and checks how it parses them, what it
 * reports to its peer and what it writes back. A typical test calls Connected(), which yields the
 * fake peer behind the fixture's sock, registers wanted blocks with Expect(), pushes bytes in with
 * Feed(), and then compares the peer's recorded messages, the log lines, the status text and
 * whether the socket closed. Outgoing operations are checked through ReadRemote() instead.
 * Table-driven tests take a new connection per case and drop sock at the end, so parser state
 * cannot leak from one case into the next.
 */
#include "peer/messages.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "peer/wire_fakes.h"

using namespace zvtest;

namespace {

using MessagesTest = WireTest;

// The fake torrent: 38 pieces of 32768 bytes, the last one 20000, so its bit
// field is 5 bytes and the largest message accepted is a 16384-byte block
// (16393 bytes after the length prefix).
constexpr uint32_t kCap = 9 + 16384;

// The header before the data is 13 bytes: 4 of length prefix, 1 of id, 4 of index and 4 of begin.
// Tests that deliver a block in parts therefore cut at 13 + n to hand over exactly n data bytes.
std::string Piece(uint32_t index, uint32_t begin, const std::string& block) {
  return Msg(7, U32(index) + U32(begin) + block);
}
// The id is a parameter because REQUEST (6) and CANCEL (8) carry the same three fields; both have
// a message length of 13.
std::string Req(uint8_t id, uint32_t index, uint32_t begin, uint32_t length) {
  return Msg(id, U32(index) + U32(begin) + U32(length));
}

// The events are compared for equality, so an empty list asserts that the peer heard nothing. A
// case with an empty line is not looked up in the log, which is why its channel can be -1.
struct FrameCase {
  const char* name;
  std::string bytes;
  bool closes;
  const char* line;  // a log line part expected ("" for none)
  int channel;
  std::vector<std::string> events;  // peer messages expected
};

// Cases that break two rules show which check comes first: the 12-byte request names piece 39,
// which does not exist, yet the line expected is the one about its length.
TEST_F(MessagesTest, FramingTable) {
  // Piece 37 is the only one marked verified, so a request for piece 1 is refused as a piece we
  // lack, while requests for 37 get as far as the offset check.
  torrent->SetVerified(37);
  const std::string block(16384, 'b');
  // Worked bounds: the last piece has 20000 bytes, so 19999 + 1 just fits and 20000 + 1 does not.
  // 38 pieces in 5 bytes leave 40 - 38 = 2 spare low bits in the last byte; 0xFF sets them and
  // closes the connection, 0x80 sets only the bit of piece 32.
  const FrameCase cases[] = {
      // Length prefixes.
      {"keep-alive", U32(0), false, "", -1, {"keep-alive"}},
      {"largest block", Piece(0, 0, block), false, "sent fake.bin [0]0->16384", 4, {"block 0 0", "block-completed"}},
      {"one above the cap",
       U32(kCap + 1) + "\x07",
       true,
       "Suspiciously sized (16394 bytes) packet from 127.0.0.1:0 for torrent fake.bin, dropping connection.",
       7,
       {}},
      {"top bit set", U32(0x80000000u), true, "Suspiciously sized (-2147483648 bytes)", 7, {}},
      // Each id has exactly one length.
      {"unchoke with payload", U32(2) + "\x01" + "x", true, "sent a Unchoke message of 2 bytes", 4, {}},
      {"have of length 6", U32(6) + "\x04" + U32(1) + "x", true, "sent a Have message of 6 bytes", 4, {}},
      {"bitfield one short", Msg(5, std::string(4, '\0')), true, "sent a Bitfield message of 5 bytes", 4, {}},
      {"bitfield one long", Msg(5, std::string(6, '\0')), true, "sent a Bitfield message of 7 bytes", 4, {}},
      {"request of length 12",
       U32(12) + "\x06" + U32(39) + U32(0) + "abc",
       true,
       "sent a Request message of 12 bytes",
       4,
       {}},
      {"piece without data", U32(9) + "\x07" + U32(0) + U32(0), true, "sent a Piece message of 9 bytes", 4, {}},
      {"piece of length 8", U32(8) + "\x07" + U32(0) + "abc", true, "sent a Piece message of 8 bytes", 4, {}},
      // Indexes and offsets.
      {"have beyond the end", Msg(4, U32(38)), true, "127.0.0.1:0 refered to a piece beyond EOF for fake.bin", 4, {}},
      {"have of the last piece", Msg(4, U32(37)), false, "127.0.0.1:0 has piece 37 of fake.bin", 4, {"have 37"}},
      {"request for a piece we lack",
       Req(6, 1, 0, 16384),
       true,
       "requested piece 1 which you do not have for fake.bin",
       4,
       {}},
      {"request at the last piece's end",
       Req(6, 37, 20000, 1),
       true,
       "requested piece data beyond piece size",
       4,
       {}},
      {"request one below it",
       Req(6, 37, 19999, 1),
       false,
       "requested fake.bin, [37] 19999 -> 1",
       4,
       {"request 37 19999 1"}},
      {"cancel", Req(8, 5, 16384, 16384), false, "cancelled request [5] 16384 -> 16384", 4, {"cancel 5 16384 16384"}},
      {"cancel beyond the end", Req(8, 38, 0, 16384), true, "refered to a piece beyond EOF", 4, {}},
      // Blocks.
      {"unexpected piece", Piece(1, 0, "xyz"), true, "127.0.0.1:0 is sending unexpected fake.bin [1]0->3", 4, {}},
      {"piece beyond the piece", Piece(37, 20000, "x"), true, "requested piece data beyond piece size", 4, {}},
      // Bit fields.
      {"bitfield", Msg(5, std::string("\xFF\xFF\xFF\xFF\xFF", 5)), true, "spare bits set", 4, {}},
      {"bitfield, spare bits clear",
       Msg(5, std::string("\xFF\x00\x00\x00\x80", 5)),
       false,
       "sent a bitfield for fake.bin",
       4,
       {"bitfield 5"}},
      // Unknown ids are skipped by their length.
      {"unknown id, then a have",
       Msg(20, "0123456789") + Msg(4, U32(7)),
       false,
       "sent unknown message #20 (11 bytes) for fake.bin, skipping it.",
       4,
       {"have 7"}},
      {"unknown id of length 1", Msg(9) + Msg(1), false, "unknown message #9", 4, {"unchoke"}},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer* peer = Connected();
    ASSERT_NE(peer, nullptr);
    // The one block that may arrive. It lets the "largest block" case through, while a block of
    // piece 1 stays unexpected.
    peer->Expect(0, 0, 16384);
    // Lines logged while connecting are dropped, so a match on channel 4 has to come from the
    // bytes fed below.
    logs.TakeAll(4);
    Feed(c.bytes);
    EXPECT_EQ(Closed(), c.closes);
    if (*c.line) {
      EXPECT_TRUE(Logged(c.line, c.channel)) << AllLines();
    }
    EXPECT_EQ(peer->Messages(), c.events);
    // Once a length prefix is complete the status text names the message's size, so an idle text
    // here means that no message was left half read.
    if (!c.closes) {
      EXPECT_EQ(sock->GetStatusText(), "Idle...") << "whole message consumed";
    }
    // Each channel is emptied, or a later case could pass on a line logged by this one.
    for (unsigned ch = 0; ch < kLogChannels; ++ch) logs.TakeAll(ch);
    sock->Close();
    sock.reset();
  }
}

// The cap has to grow with the piece count: 300000 / 8 = 37500 bytes of field plus the id give
// 37501, well above the 16393 that a full block needs.
TEST_F(MessagesTest, LargeTorrentBitfieldIsWithinTheCap) {
  // 300000 pieces: a 37500-byte bit field, longer than any block message.
  torrent = MakeRef<FakeTorrent>(2, 300000u, 16384u, 16384u);
  // The new torrent has to be in the directory before Connected() makes the connection that uses
  // it.
  dir->torrents.push_back(torrent);
  FakePeer* peer = Connected();
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(MaxMessageLength(37500), 37501u);
  Feed(Msg(5, std::string(37500, '\0')));
  EXPECT_FALSE(Closed()) << AllLines();
  EXPECT_EQ(peer->bitfield.size(), 37500u);
}

// Piece 99 is past the end of the 38 pieces, so the HAVE closes the connection, yet it still shows
// up in the count for id 4, as does the unknown id 13.
TEST_F(MessagesTest, IdsAreCountedBeforeTheyAreChecked) {
  FakePeer* peer = Connected();
  ASSERT_NE(peer, nullptr);
  Feed(Msg(2) + Msg(13) + Msg(4, U32(99)));
  EXPECT_EQ(peer->Count(2), 1);
  EXPECT_EQ(peer->Count(13), 1);
  EXPECT_EQ(peer->Count(4), 1);
  EXPECT_TRUE(Closed());
}

struct EventCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> events;
};

// Whatever arrives in one Feed() is reported as a net result in a fixed order, not message by
// message. A choke is reported if one arrived at all, an unchoke only if it is the final state,
// and interest just as its last value. Thus not-interested, keep-alive, unchoke comes out as
// unchoke, not-interested, keep-alive.
TEST_F(MessagesTest, EventsOfOneNotification) {
  const EventCase cases[] = {
      {"three keep-alives", U32(0) + U32(0) + U32(0), {"keep-alive"}},
      // The choke cancels our requests even though the peer unchoked again.
      {"choke then unchoke", Msg(0) + Msg(1), {"choke", "unchoke"}},
      {"unchoke then choke", Msg(1) + Msg(0), {"choke"}},
      {"unchoke, choke, unchoke", Msg(1) + Msg(0) + Msg(1), {"choke", "unchoke"}},
      {"interest flips", Msg(2) + Msg(3) + Msg(2), {"interested"}},
      {"in report order", Msg(3) + U32(0) + Msg(1), {"unchoke", "not-interested", "keep-alive"}},
      {"a block, then choked", Piece(0, 0, std::string(100, 'x')) + Msg(0), {"block 0 0", "choke"}},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer* peer = Connected();
    ASSERT_NE(peer, nullptr);
    // Needed by the last case only, whose 100-byte block would otherwise be unexpected and close
    // the connection.
    peer->Expect(0, 0, 100);
    Feed(c.bytes);
    EXPECT_FALSE(Closed());
    EXPECT_EQ(peer->Messages(), c.events);
    sock->Close();
    sock.reset();
  }
}

TEST_F(MessagesTest, BlockArrivesInPartsStraightIntoTheChunk) {
  FakePeer* peer = Connected();
  ASSERT_NE(peer, nullptr);
  auto chunk = peer->Expect(3, 16384, 1000);
  std::string data(1000, '\0');
  // The multiplier is odd, so the bytes repeat only after 256 positions. A part written at the
  // wrong place, say 400 bytes off, would then change the contents compared below.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  const std::string msg = Piece(3, 16384, data);
  Feed(msg.substr(0, 13 + 400));
  EXPECT_EQ(sock->GetState(), ESocketState::Block);
  // The size is 9 header bytes plus 1000 of data, without the prefix. The last two numbers are the
  // bytes received and the bytes still to come.
  EXPECT_EQ(sock->GetStatusText(), "Size=1009B Type#7=Piece, [3] 16384 -> 400 / 600");
  EXPECT_EQ(chunk->touches, 1);
  Feed(msg.substr(13 + 400, 50));  // 50 bytes: not enough to count as activity
  EXPECT_EQ(chunk->touches, 1);
  Feed(msg.substr(13 + 450));
  EXPECT_EQ(sock->GetState(), ESocketState::Idle);
  EXPECT_EQ(std::string(chunk->data.begin(), chunk->data.end()), data);
  EXPECT_EQ(peer->Messages(), (std::vector<std::string>{"block 3 16384", "block-completed"}));
}

// A request we withdrew without a CANCEL (a choke handed it back, it timed
// out) while its block was arriving: the rest of the block is read and thrown
// away, the whole block is junk, and the next message is parsed as usual.
struct WithdrawnCase {
  const char* name;
  uint32_t length;   // the block's length
  size_t beforeCut;  // block bytes delivered before the request is withdrawn
};

// The half-way case in numbers: 13 + 487 bytes go in first and leave 513, which are split into 256
// and 257 with the 9-byte HAVE behind them. The junk must be 1000, including the 487 already in
// the chunk.
TEST_F(MessagesTest, BlockOfAWithdrawnRequestIsDiscardedAndTheConnectionStays) {
  const WithdrawnCase cases[] = {
      {"withdrawn before any data", 1000, 0},
      {"withdrawn half-way", 1000, 487},
      {"withdrawn with one byte to go", 1000, 999},
      {"a block at the length cap", kCap - 9, 5000},
      {"a one-byte block", 1, 0},
  };
  for (const WithdrawnCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer* peer = Connected();
    ASSERT_NE(peer, nullptr);
    auto chunk = peer->Expect(3, 0, c.length);
    const std::string msg = Piece(3, 0, std::string(c.length, 'z'));
    // Rules out the length cap as a reason to close; the 4 bytes taken off are the prefix, which
    // the cap does not cover.
    ASSERT_LE(msg.size() - 4, kCap);
    Feed(msg.substr(0, 13 + c.beforeCut));
    ASSERT_EQ(sock->GetState(), ESocketState::Block);
    // Withdrawn only after the header was accepted, as the Block state above shows. Cleared
    // earlier, it would test a block that was never expected instead.
    chunk->assigned = false;
    // The rest arrives in two reads, with a HAVE right behind it.
    const std::string rest = msg.substr(13 + c.beforeCut);
    // With a single byte left the half is 0, so this feeds nothing and the byte arrives together
    // with the HAVE.
    Feed(rest.substr(0, rest.size() / 2));
    EXPECT_FALSE(Closed());
    Feed(rest.substr(rest.size() / 2) + Msg(4, U32(7)));
    EXPECT_FALSE(Closed()) << AllLines();
    EXPECT_EQ(sock->GetStatusText(), "Idle...");
    EXPECT_TRUE(Logged("ZVSocket::OnReceive - 127.0.0.1:0 sent data too late for fake.bin [3]0->" +
                           std::to_string(c.length) + ", discarding it.",
                       4))
        << AllLines();
    EXPECT_EQ(peer->junk.load(), c.length) << "every byte of the block, received and waiting";
    EXPECT_EQ(peer->Messages(), (std::vector<std::string>{"have 7"}))
        << "no block reported, the next message parsed";
    EXPECT_EQ(std::count(chunk->data.begin(), chunk->data.end(), 'z'), static_cast<std::ptrdiff_t>(c.beforeCut))
        << "nothing written into the chunk after it was withdrawn";
    // The junk was counted once: closing now adds nothing.
    sock->Close();
    EXPECT_EQ(peer->junk.load(), c.length);
    EXPECT_EQ(peer->Events().back(), "detach");
    for (unsigned ch = 0; ch < kLogChannels; ++ch) logs.TakeAll(ch);
    sock.reset();
  }
}

// Unlike a block that is discarded to its end and counted whole, an interrupted one counts only
// what arrived: 300 + 200 = 500 of the 1000.
TEST_F(MessagesTest, CloseWhileDiscardingCountsTheBlockOnce) {
  FakePeer* peer = Connected();
  ASSERT_NE(peer, nullptr);
  auto chunk = peer->Expect(3, 0, 1000);
  const std::string msg = Piece(3, 0, std::string(1000, 'z'));
  Feed(msg.substr(0, 13 + 300));
  chunk->assigned = false;
  Feed(msg.substr(13 + 300, 200));  // 200 more, discarded; 500 never come
  EXPECT_EQ(sock->GetState(), ESocketState::Skip);
  sock->Close();
  EXPECT_EQ(peer->junk.load(), 500) << "the 300 in the chunk and the 200 skipped, once";
}

TEST_F(MessagesTest, BlockNeverRequestedStillClosesAtAnyLength) {
  // Only a request we made and then withdrew is forgiven; a block nobody
  // asked for is a protocol error, and the length cap holds before any of it
  // is read.
  const std::pair<std::string, const char*> cases[] = {
      {Piece(3, 0, std::string(kCap - 9, 'z')), "is sending unexpected fake.bin [3]0->16384"},
      {U32(kCap + 1) + "\x07" + U32(3) + U32(0), "Suspiciously sized (16394 bytes)"},
  };
  // The first block is exactly at the cap, so only the missing request can refuse it. The second
  // announces one byte more and delivers just its header, so the socket has to close without
  // waiting for data.
  for (const auto& [bytes, line] : cases) {
    SCOPED_TRACE(line);
    FakePeer* peer = Connected();
    ASSERT_NE(peer, nullptr);
    // Same piece and length but a different begin, so a lookup that ignored the offset would
    // wrongly accept the block.
    peer->Expect(3, 16384, 16384);  // another block of the piece
    Feed(bytes);
    EXPECT_TRUE(Closed());
    EXPECT_TRUE(Logged(line)) << AllLines();
    EXPECT_TRUE(peer->Messages().empty());
    for (unsigned ch = 0; ch < kLogChannels; ++ch) logs.TakeAll(ch);
    sock.reset();
  }
}

// The steps are one continuous stream, so their order matters: a request for piece 37, begin 5,
// length 9, cut inside its fields, followed by the start of a bit field. The number pairs give the
// bytes received and missing of the part being read, as in 1 / 3 after the first byte of the
// index.
TEST_F(MessagesTest, StatusTexts) {
  FakePeer* peer = Connected();
  ASSERT_NE(peer, nullptr);
  struct Step {
    std::string bytes;
    const char* text;
  } steps[] = {
      {U32(13).substr(0, 2), "Idle..."},
      {U32(13).substr(2), "Size=13B, Type#?=? (0 / 0)"},
      {"\x06", "Size=13B, Type#6=Request, [?] (0 / 0)"},
      {U32(37).substr(0, 1), "Size=13B, Type#6=Request, [?] (1 / 3)"},
      {U32(37).substr(1), "Size=13B Type#6=Request, [37] -> ? (0 / 0)"},
      {U32(5), "Size=13B Type#6=Request, [37] 5 -> ? (0 / 0)"},
      {U32(9) + U32(6), "Size=6B, Type#?=? (0 / 0)"},
      {"\x05\x01", "Size=6B Type#5=Bitfield, 1 / 4"},
  };
  // Without this the finished request would ask for a piece we lack and close the connection
  // before the last two steps.
  torrent->SetVerified(37);
  for (const Step& s : steps) {
    Feed(s.bytes);
    EXPECT_EQ(sock->GetStatusText(), s.text);
  }
  EXPECT_FALSE(Closed());
}

TEST_F(MessagesTest, SendOperationsWriteWholeMessages) {
  FakePeer* peer = Connected();
  ASSERT_NE(peer, nullptr);
  const uint32_t haves[] = {3, 7, 9};
  EXPECT_TRUE(sock->SendHave(haves));
  EXPECT_EQ(ReadRemote(), Msg(4, U32(3)) + Msg(4, U32(7)) + Msg(4, U32(9)));
  // The log lists the pieces last to first, while the messages on the wire keep the caller's
  // order.
  EXPECT_TRUE(Logged("ZVSocket::SendHave 127.0.0.1:0, 3 pieces (9, 7, 3)"));

  EXPECT_TRUE(sock->SendChoked(true));
  EXPECT_TRUE(sock->SendChoked(false));
  EXPECT_TRUE(sock->SendInterest(true));
  EXPECT_TRUE(sock->SendInterest(false));
  EXPECT_TRUE(sock->SendKeepAlive());
  // ReadRemote() returns only what was written since the previous read. The keep-alive is a bare
  // zero length, with no id.
  EXPECT_EQ(ReadRemote(), Msg(0) + Msg(1) + Msg(2) + Msg(3) + U32(0));
  EXPECT_TRUE(Logged("ZVSocket::SendChoked 127.0.0.1:0, Un-Choked"));
  EXPECT_TRUE(Logged("ZVSocket::SendInterest 127.0.0.1:0, Not-Interested"));
  EXPECT_TRUE(Logged("ZVSocket::SendKeepAlive 127.0.0.1:0, fake.bin"));

  auto chunk = peer->Expect(2, 16384, 16384);
  EXPECT_TRUE(sock->SendRequest(CRefCountPtrT<IWireChunk>(chunk.get())));
  EXPECT_TRUE(sock->SendCancel(CRefCountPtrT<IWireChunk>(chunk.get())));
  EXPECT_EQ(ReadRemote(), Req(6, 2, 16384, 16384) + Req(8, 2, 16384, 16384));
  EXPECT_TRUE(Logged("ZVSocket::SendRequest 127.0.0.1:0, fake.bin, [2] 16384 -> 16384 (0x"));

  // A request above 16 KiB is never sent.
  auto big = peer->Expect(2, 0, 32768);
  EXPECT_FALSE(sock->SendRequest(CRefCountPtrT<IWireChunk>(big.get())));
  EXPECT_EQ(ReadRemote(), "");

  const uint8_t field[] = {0xAA, 0, 0, 0, 0x80};
  EXPECT_TRUE(sock->SendField(field));
  // The explicit length is needed because the literal contains zero bytes; without it the string
  // would end after 0xAA.
  EXPECT_EQ(ReadRemote(), Msg(5, std::string("\xAA\0\0\0\x80", 5)));
}

TEST_F(MessagesTest, ARefillsRequestsLeaveAsOneMessageWithoutTheRefusedOnes) {
  FakePeer* peer = Connected();
  ASSERT_NE(peer, nullptr);
  const std::vector<CRefCountPtrT<IWireChunk>> chunks = {
      CRefCountPtrT<IWireChunk>(peer->Expect(2, 0, 16384).get()),
      CRefCountPtrT<IWireChunk>(peer->Expect(2, 16384, 32768).get()),  // too long: left out
      CRefCountPtrT<IWireChunk>(peer->Expect(3, 0, 100).get()),
      CRefCountPtrT<IWireChunk>(peer->Expect(4, 0, 0).get()),  // empty: left out
  };
  // True as soon as one request can go: the refused chunks are skipped and the others keep their
  // order.
  EXPECT_TRUE(sock->SendRequests(chunks));
  EXPECT_EQ(ReadRemote(), Req(6, 2, 0, 16384) + Req(6, 3, 0, 100));
  EXPECT_TRUE(Logged("ZVSocket::SendRequest 127.0.0.1:0, fake.bin, [2] 16384 -> 32768 refused"));
  EXPECT_TRUE(Logged("ZVSocket::SendRequest 127.0.0.1:0, fake.bin, [3] 0 -> 100 (0x"));
  // Nothing that may go: nothing is queued, and the caller learns it.
  EXPECT_FALSE(sock->SendRequests(std::span(chunks).subspan(3)));
  EXPECT_FALSE(sock->SendRequests({}));
  EXPECT_EQ(ReadRemote(), "");
}

// The first 200 bytes hold 13 of header and 187 of data, so the block is already on its way when
// the cancel is asked for.
TEST_F(MessagesTest, CancelOfTheChunkInTransferSendsNothing) {
  FakePeer* peer = Connected();
  ASSERT_NE(peer, nullptr);
  auto chunk = peer->Expect(1, 0, 1000);
  Feed(Piece(1, 0, std::string(1000, 'q')).substr(0, 200));
  EXPECT_FALSE(sock->SendCancel(CRefCountPtrT<IWireChunk>(chunk.get())));
  EXPECT_EQ(ReadRemote(), "");
  EXPECT_TRUE(Logged("ZVSocket::SendCancel - Chunk timed out during transfer, not bothering to Cancel."));
}

TEST(MessageNames, Table) {
  EXPECT_STREQ(GetMessageName(0), "Choke");
  EXPECT_STREQ(GetMessageName(3), "Not Interested");
  EXPECT_STREQ(GetMessageName(8), "Cancel");
  EXPECT_STREQ(GetMessageName(9), "Unknown");
  // A keep-alive has no id on the wire, so 254 stands in for one when a name is looked up.
  EXPECT_STREQ(GetMessageName(254), "KeepAlive");
  EXPECT_STREQ(GetMessageName(-1), "Unknown");
  EXPECT_EQ(MaxMessageLength(0), 9u + 16384u);
  // The cap is the larger of a full block message and a bit field plus its id: 16384 + 1 is still
  // below 16393, while 20000 + 1 exceeds it.
  EXPECT_EQ(MaxMessageLength(16384), 9u + 16384u);
  EXPECT_EQ(MaxMessageLength(20000), 20001u);
}

}  // namespace
