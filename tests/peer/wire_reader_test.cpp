// The wire reader on its own, without a socket: bytes in, calls to the peer
// out. However the remote's bytes are cut into reads, the peer must see the
// same calls; many messages in one read are all parsed; a connection that
// ends in the middle of a read leaves the rest counted; every length check
// holds.
#include "peer/wire_reader.h"

#include <gtest/gtest.h>

#include <optional>

#include "peer/wire_fakes.h"

using namespace zvtest;

namespace {

// The connection around a reader: the handshake's decisions, the peer, and
// what a close would count as junk.
class ReaderHost final : public IWireReaderHost {
 public:
  ReaderHost() : torrent(MakeRef<FakeTorrent>()), peer(MakeRef<FakePeer>()) {}

  bool OnHandshakeInfoHash(const SInfoHash& hash) override {
    infoHashes.push_back(hash);
    return hash == torrent->hash;
  }
  bool OnHandshakePeerId(const SPeerId& id) override {
    remoteId = id;
    return acceptPeerId;
  }
  IWireTorrent* ReaderTorrent() const override { return torrent.get(); }
  CRefCountPtrT<IWirePeer> ReaderPeer() const override {
    return detached ? CRefCountPtrT<IWirePeer>() : CRefCountPtrT<IWirePeer>(peer.get());
  }
  void Fail() override {
    // What the connection's close does: once, with what the reader holds.
    if (reader->MarkClosed() == ESocketState::Closed) return;
    ++fails;
    closeJunk = reader->HeldBytes();
  }
  void AddReaderJunk(int64_t bytes) override { skippedJunk += bytes; }
  const std::string& LogAddress() const override { return address; }
  int LogPort() const override { return 6881; }
  std::string LogName() const override { return "fake.bin"; }

  CWireReader* reader = nullptr;
  CRefCountPtrT<FakeTorrent> torrent;
  CRefCountPtrT<FakePeer> peer;
  std::vector<SInfoHash> infoHashes;
  std::optional<SPeerId> remoteId;
  bool acceptPeerId = true;
  bool detached = false;
  int fails = 0;
  int64_t closeJunk = 0;
  int64_t skippedJunk = 0;
  std::string address = "127.0.0.5";
};

class WireReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogClock([] { return SLogTime{0, 0, 0}; });
    SetCurrentLogger(&logs);
    Fresh();
  }
  void TearDown() override {
    SetCurrentLogger(nullptr);
    SetLogClock({});
  }
  void Fresh() {
    reader.reset();
    host = std::make_unique<ReaderHost>();
    reader = std::make_unique<CWireReader>(*host);
    host->reader = reader.get();
  }
  size_t Feed(const std::string& bytes) {
    return reader->Feed({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  }
  std::string Shake() const { return Handshake(host->torrent->hash, RemoteId()); }

  CLogStore logs{10000};
  std::unique_ptr<ReaderHost> host;
  std::unique_ptr<CWireReader> reader;
};

std::string Piece(uint32_t index, uint32_t begin, const std::string& data) {
  return Msg(7, U32(index) + U32(begin) + data);
}
std::string Req(uint8_t id, uint32_t index, uint32_t begin, uint32_t length) {
  return Msg(id, U32(index) + U32(begin) + U32(length));
}

// What the peer saw after a stream was fed and its events reported.
struct ReaderOutcome {
  ESocketState state;
  std::vector<std::string> messages;
  std::string block;
  int fails;
  int64_t skippedJunk;
  std::vector<uint8_t> bitfield;
  bool operator==(const ReaderOutcome&) const = default;
};

TEST_F(WireReaderTest, AStreamCutAtEveryByteGivesTheSameCalls) {
  // Every kind of message the reader parses, one after another, each event
  // reported at the end of its read (as a receive notification does).
  std::string block(1000, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 13 + 1);
  const std::string stream = Shake() + Msg(5, std::string("\xF0\0\0\0\x04", 5)) + Msg(4, U32(9)) + Msg(1) +
                             Piece(3, 16384, block) + U32(0) + Msg(20, "xyz") + Req(6, 4, 0, 16384) +
                             Req(8, 4, 0, 16384) + Msg(2) + Msg(9);
  auto run = [&](const std::vector<size_t>& cuts) {
    Fresh();
    host->torrent->SetVerified(4);  // the remote may ask for what we have
    auto chunk = host->peer->Expect(3, 16384, 1000);
    size_t at = 0;
    for (size_t cut : cuts) {
      EXPECT_EQ(Feed(stream.substr(at, cut - at)), cut - at) << "a read not consumed whole";
      reader->ReportEvents();
      at = cut;
    }
    EXPECT_EQ(Feed(stream.substr(at)), stream.size() - at);
    reader->ReportEvents();
    return ReaderOutcome{
        reader->State(), host->peer->Messages(), std::string(chunk->data.begin(), chunk->data.end()),
        host->fails,     host->skippedJunk,      host->peer->bitfield};
  };
  const ReaderOutcome whole = run({});
  EXPECT_EQ(whole.state, ESocketState::Idle);
  EXPECT_EQ(whole.fails, 0);
  EXPECT_EQ(whole.block, block);
  EXPECT_EQ(whole.messages, (std::vector<std::string>{"bitfield 5", "have 9", "block 3 16384", "request 4 0 16384",
                                                      "cancel 4 0 16384", "unchoke", "interested", "keep-alive",
                                                      "block-completed"}));
  ASSERT_TRUE(host->remoteId);
  EXPECT_EQ(*host->remoteId, RemoteId());
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    const ReaderOutcome split = run({cut});
    // Events are reported per read, so a cut may split them into two reports;
    // the messages themselves and their order never change.
    std::vector<std::string> messages;
    for (const auto& m : split.messages)
      if (m != "unchoke" && m != "interested" && m != "keep-alive" && m != "block-completed") messages.push_back(m);
    ASSERT_EQ(messages, (std::vector<std::string>{"bitfield 5", "have 9", "block 3 16384", "request 4 0 16384",
                                                  "cancel 4 0 16384"}))
        << "cut at " << cut;
    ASSERT_EQ(split.state, whole.state) << "cut at " << cut;
    ASSERT_EQ(split.block, whole.block) << "cut at " << cut;
    ASSERT_EQ(split.fails, 0) << "cut at " << cut;
    ASSERT_EQ(split.bitfield, whole.bitfield) << "cut at " << cut;
  }
  // One byte a read: the hardest case of all.
  std::vector<size_t> every;
  for (size_t cut = 1; cut < stream.size(); ++cut) every.push_back(cut);
  const ReaderOutcome bytewise = run(every);
  EXPECT_EQ(bytewise.block, whole.block);
  EXPECT_EQ(bytewise.state, whole.state);
  EXPECT_EQ(bytewise.fails, 0);
}

TEST_F(WireReaderTest, ManyMessagesInOneReadAreAllParsedInOrder) {
  ASSERT_EQ(Feed(Shake()), 68u);
  std::string stream;
  std::vector<std::string> expected;
  for (uint32_t i = 0; i < 2000; ++i) {
    stream += Msg(4, U32(i % 38));
    expected.push_back("have " + std::to_string(i % 38));
    if (i % 500 == 0) stream += U32(0);  // keep-alives in between
  }
  std::vector<CRefCountPtrT<FakeChunk>> chunks;
  for (uint32_t b = 0; b < 16; ++b) {
    chunks.push_back(host->peer->Expect(5, b * 2048, 2048));
    stream += Piece(5, b * 2048, std::string(2048, static_cast<char>('a' + b)));
    expected.push_back("block 5 " + std::to_string(b * 2048));
  }
  expected.push_back("keep-alive");
  expected.push_back("block-completed");
  EXPECT_EQ(Feed(stream), stream.size());
  reader->ReportEvents();
  EXPECT_EQ(host->peer->Messages(), expected);
  for (uint32_t b = 0; b < 16; ++b)
    EXPECT_EQ(chunks[b]->data, std::vector<uint8_t>(2048, static_cast<uint8_t>('a' + b)));
  EXPECT_EQ(reader->HeldBytes(), 0) << "nothing left over after whole messages";
  EXPECT_EQ(reader->PendingEvents(), 0u) << "reported once, then cleared";
}

TEST_F(WireReaderTest, AConnectionEndingMidReadLeavesTheRestCounted) {
  struct Case {
    const char* name;
    std::string before;  // parsed, then the bad message
    std::string bad;
    std::string after;  // in the same read, never parsed
    int64_t partial;    // bytes of a field the reader held at the end
  } const cases[] = {
      {"HAVE beyond the last piece", Msg(1), Msg(4, U32(38)), Msg(2) + std::string(500, 'x'), 0},
      {"a length over the cap", "", U32(9 + 16384 + 1), std::string(3000, 'y'), 0},
      {"a block nobody asked for", Msg(0), Piece(2, 0, std::string(100, 'd')).substr(0, 13),
       std::string(100, 'd') + std::string(777, 'z'), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    ASSERT_EQ(Feed(Shake()), 68u);
    const std::string read = c.before + c.bad + c.after;
    EXPECT_EQ(Feed(read), c.before.size() + c.bad.size());
    EXPECT_EQ(reader->State(), ESocketState::Closed);
    EXPECT_EQ(host->fails, 1);
    EXPECT_EQ(host->closeJunk, static_cast<int64_t>(c.after.size()) + c.partial)
        << "the bytes behind the bad message count at the close";
    EXPECT_EQ(reader->HeldBytes(), 0) << "outside Feed only a partial field is held";
    EXPECT_EQ(Feed(Msg(1)), 0u) << "a closed reader reads nothing";
  }
  // A close from outside while a block is half in: what arrived of it is held.
  Fresh();
  ASSERT_EQ(Feed(Shake()), 68u);
  (void)host->peer->Expect(3, 0, 1000);
  ASSERT_EQ(Feed(Piece(3, 0, std::string(1000, 'q')).substr(0, 13 + 321)), 13u + 321u);
  EXPECT_EQ(reader->State(), ESocketState::Block);
  EXPECT_EQ(reader->HeldBytes(), 321);
  ASSERT_NE(reader->ChunkInTransfer(), nullptr);
  reader->Reset();
  EXPECT_EQ(reader->ChunkInTransfer(), nullptr);
}

TEST_F(WireReaderTest, EveryIdHasItsLengthChecked) {
  struct Case {
    uint8_t id;
    uint32_t length;  // the length prefix
    bool fails;
  } const cases[] = {
      {0, 1, false},
      {0, 2, true},
      {1, 1, false},
      {1, 5, true},
      {2, 1, false},
      {2, 0x100, true},
      {3, 1, false},
      {3, 13, true},
      {4, 5, false},
      {4, 4, true},
      {4, 6, true},
      {5, 6, false},  // 38 pieces: 5 bytes of field
      {5, 5, true},
      {5, 7, true},
      {6, 13, false},
      {6, 12, true},
      {6, 14, true},
      {7, 9, true},  // a PIECE without a byte of data
      {7, 10, false},
      {8, 13, false},
      {8, 17, true},
      {9, 1, false},
      {200, 30, false},  // unknown ids are skipped by their length
      {7, 9 + 16384 + 1, true},
      {200, 9 + 16384 + 1, true},  // beyond the cap, whatever the id
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("id " + std::to_string(c.id) + ", length " + std::to_string(c.length));
    Fresh();
    host->torrent->SetVerified(0);
    (void)host->peer->Expect(0, 0, 1);
    ASSERT_EQ(Feed(Shake()), 68u);
    // A payload of zeros that would be valid wherever the length is.
    const std::string message = U32(c.length) + static_cast<char>(c.id) + std::string(c.length - 1, '\0');
    (void)Feed(message);
    EXPECT_EQ(host->fails, c.fails ? 1 : 0);
    EXPECT_EQ(reader->State() == ESocketState::Closed, c.fails);
    if (!c.fails) {
      EXPECT_EQ(reader->State(), ESocketState::Idle) << "the whole message consumed";
    }
  }
}

TEST_F(WireReaderTest, TheHandshakeDecidesThroughTheHost) {
  struct Case {
    const char* name;
    std::string bytes;
    bool acceptPeerId;
    ESocketState state;
    size_t infoHashes;
  } const cases[] = {
      {"a whole handshake", Shake(), true, ESocketState::Length, 1},
      {"another protocol",
       "\x13"
       "BitTorrent protocoL" +
           Shake().substr(20),
       true, ESocketState::Closed, 0},
      {"a torrent the host does not know", Handshake(SInfoHash{}, RemoteId()), true, ESocketState::Closed, 1},
      {"the host refuses the peer", Shake(), false, ESocketState::Closed, 1},
      {"cut inside the reserved bytes", Shake().substr(0, 25), true, ESocketState::Opts, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    host->acceptPeerId = c.acceptPeerId;
    (void)Feed(c.bytes);
    EXPECT_EQ(reader->State(), c.state);
    EXPECT_EQ(host->infoHashes.size(), c.infoHashes);
  }
  // The reserved bytes are kept as they came.
  Fresh();
  std::string shake = Shake();
  shake[20 + 5] = 0x10;
  (void)Feed(shake);
  EXPECT_EQ(reader->Reserved()[5], 0x10);
}

TEST_F(WireReaderTest, APeerThatDroppedTheConnectionEndsIt) {
  ASSERT_EQ(Feed(Shake()), 68u);
  host->detached = true;
  EXPECT_EQ(Feed(Msg(1) + Msg(2)), 0u);
  EXPECT_EQ(reader->State(), ESocketState::Closed);
  EXPECT_EQ(host->closeJunk, 10);
}

}  // namespace
