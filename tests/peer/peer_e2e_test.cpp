// Our peer connection against real BitTorrent programs on loopback: a
// libtorrent seeder (and transmission-daemon) dialled by us, and the seeder
// dialling our listener.
#include <gtest/gtest.h>

#include <fstream>

#include "peer/listener.h"
#include "peer/wire_fakes.h"
#include "platform/socket_test_util.h"
#include "support/process.h"
#include "support/reference_peers.h"
#include "support/torrent_data.h"

using namespace zvtest;

namespace {

// Two 16384-byte blocks fit in one piece, and FetchOneBlock relies on this when it asks for the
// second half of a piece.
constexpr int64_t kPieceLength = 32768;
// 40 * 32768 - 5000 = 1305720 bytes, so the last piece holds 27768 bytes instead of 32768.
constexpr int64_t kSize = 40 * kPieceLength - 5000;  // 40 pieces, the last one short

// SetUp writes a random file, has libtorrent make the torrent, and reads the info hash back so
// that our FakeTorrent carries the same identity as the real program's torrent. Without the
// matching hash neither side could recognise the other's handshake. The tests then connect, wait
// for the bit field and fetch a block to compare with the file.
class PeerE2E : public WireTest {
 public:
  void SetUp() override {
    WireTest::SetUp();
    ASSERT_TRUE(MakeRandomFile(tmp / "data/file.bin", kSize, 77));
    TorrentOptions topt;
    topt.piece_length = kPieceLength;
    ASSERT_TRUE(MakeTorrentLibtorrent(tmp / "data/file.bin", tmp / "file.torrent", topt));
    auto parsed = LibtorrentInfo(tmp / "file.torrent");
    ASSERT_TRUE(parsed);
    info = *parsed;
    ASSERT_EQ(info.num_pieces, 40);
    // Our side of the torrent: its identity, nothing verified.
    SInfoHash hash{};
    // The info hash comes as 40 hex digits, two per byte: "a3" at positions 0 and 1 becomes
    // hash[0] = 163.
    for (int i = 0; i < 20; ++i)
      hash[i] = static_cast<uint8_t>(std::stoi(info.info_hash.substr(2 * i, 2), nullptr, 16));
    torrent = MakeRef<FakeTorrent>(3, 40u, static_cast<uint32_t>(kPieceLength),
                                   static_cast<uint32_t>(kSize - 39 * kPieceLength));
    torrent->hash = hash;
    // Must be exactly 20 characters, since the copy below takes 20 bytes whatever the string's
    // length.
    const std::string id = "-ZV0001-e2etest12345";
    std::memcpy(torrent->id.data(), id.data(), 20);
    // Leaves our torrent as the one entry, which the listener test needs when an incoming
    // handshake is looked up by its hash.
    dir->torrents.clear();
    dir->torrents.push_back(torrent);
  }

  // The string starts as n zero bytes, so a read past the end of the file leaves zeros at its tail
  // instead of shortening the result. Callers should ask for ranges inside the file.
  std::string FileBytes(int64_t offset, size_t n) {
    std::ifstream f(tmp / "data/file.bin", std::ios::binary);
    std::string s(n, '\0');
    f.seekg(offset);
    f.read(s.data(), static_cast<std::streamsize>(n));
    return s;
  }

  // Pumps until the peer's bit field has arrived; checks it holds all 40 pieces.
  void ExpectFullBitfield(FakePeer* peer) {
    ASSERT_TRUE(PumpUntil(
        [&] {
          std::lock_guard<std::mutex> g(peer->lock);
          return !peer->bitfield.empty();
        },
        15000))
        << AllLines();
    // Taken after PumpUntil has returned: the predicate locks the same std::mutex, which is not
    // recursive.
    std::lock_guard<std::mutex> g(peer->lock);
    // 40 pieces at one bit each fill 5 bytes exactly, so every byte must be 0xFF.
    EXPECT_EQ(peer->bitfield, std::vector<uint8_t>(5, 0xFF)) << "40 pieces, no spare bits";
  }

  // Asks for one block and checks it against the file.
  void FetchOneBlock(ZVSocket* s, FakePeer* peer, uint32_t index) {
    // The chunk is registered with the fake peer before the request goes out, so the buffer is
    // known by the time the block arrives.
    auto chunk = peer->Expect(index, 16384, 16384);
    ASSERT_TRUE(s->SendInterest(true));
    // A peer may ignore requests while it chokes us, so the request waits for the unchoke that our
    // interest should bring.
    ASSERT_TRUE(PumpUntil(
        [&] {
          auto ev = peer->Messages();
          return std::find(ev.begin(), ev.end(), "unchoke") != ev.end();
        },
        20000))
        << "never unchoked";
    ASSERT_TRUE(s->SendRequest(CRefCountPtrT<IWireChunk>(chunk.get())));
    const std::string want = "block " + std::to_string(index) + " 16384";
    ASSERT_TRUE(PumpUntil(
        [&] {
          auto ev = peer->Messages();
          return std::find(ev.begin(), ev.end(), want) != ev.end();
        },
        20000))
        << AllLines();
    // For piece 38 the file offset is 38 * 32768 + 16384 = 1261568. kPieceLength is 64 bits wide,
    // so the product is too.
    EXPECT_EQ(std::string(chunk->data.begin(), chunk->data.end()), FileBytes(index * kPieceLength + 16384, 16384));
  }

  // What the remote sent, by message id, for the record of the run.
  static void PrintCounts(const char* who, FakePeer* peer) {
    std::string line;
    std::lock_guard<std::mutex> g(peer->lock);
    for (const auto& [id, n] : peer->counts)
      line += std::string(line.empty() ? "" : ", ") + GetMessageName(id) + " " + std::to_string(n);
    std::printf("%s sent: %s\n", who, line.c_str());
  }

  TempDir tmp;
  TorrentInfo info;
};

struct EncryptionCase {
  const char* name;
  bool encryption;
};
class PeerE2EEncryption : public PeerE2E, public ::testing::WithParamInterface<EncryptionCase> {};

// The case name becomes the end of the test's name, so it has to be unique and made of characters
// gtest accepts there.
INSTANTIATE_TEST_SUITE_P(Encryption, PeerE2EEncryption,
                         ::testing::Values(EncryptionCase{"off", false}, EncryptionCase{"enabled", true}),
                         [](const auto& p) { return std::string(p.param.name); });

// Seeders we dial: the same steps and checks whoever seeds.
enum class ESeeder { Libtorrent, Transmission };
struct SDialCase {
  const char* name;
  ESeeder seeder;
  bool encryption;  // offered (libtorrent: enabled; transmission: preferred, never required)
  uint32_t piece;   // the piece whose second block is fetched
};
class PeerE2EDial : public PeerE2E, public ::testing::WithParamInterface<SDialCase> {};

TEST_P(PeerE2EDial, WeDialASeeder) {
  const SDialCase& c = GetParam();
  // Both are declared outside the branches so that the one started lives until the test ends; the
  // other is never started.
  LibtorrentPeer libtorrent;
  TransmissionPeer transmission;
  std::string address;
  uint16_t port = 0;
  if (c.seeder == ESeeder::Libtorrent) {
    LibtorrentPeer::Options opt(tmp / "file.torrent", tmp / "data");
    opt.encryption = c.encryption;
    opt.max_seconds = 300;
    ASSERT_TRUE(libtorrent.Start(opt));
    // We dial after the seeder reports that it is seeding; earlier it might still be checking its
    // data and announce fewer than 40 pieces.
    ASSERT_TRUE(libtorrent.WaitSeeding(15000)) << libtorrent.Log();
    address = libtorrent.address();
    port = libtorrent.port();
  } else {
    if (!HaveProgram("transmission-daemon")) ZV_CANNOT_RUN_HERE("transmission-daemon missing");
    TransmissionPeer::Options opt(tmp / "file.torrent", tmp / "data");
    opt.encryption = c.encryption ? 1 : 0;
    ASSERT_TRUE(transmission.Start(opt));
    ASSERT_TRUE(transmission.WaitSeeding(20000)) << transmission.Log();
    address = transmission.address();
    port = transmission.port();
  }

  auto peer = MakeRef<FakePeer>();
  auto s = ZVSocket::CreateOutgoing(CRefCountPtrT<IWireTorrent>(torrent.get()),
                                    CRefCountPtrT<IWirePeer>(peer.get()), address, port);
  ASSERT_TRUE(s);
  ASSERT_NO_FATAL_FAILURE(ExpectFullBitfield(peer.get()));
  EXPECT_TRUE(s->IsWireReady());
  EXPECT_FALSE(s->IsIncoming());
  // Message id 5 is the bit field in the BitTorrent protocol; it must come exactly once.
  EXPECT_EQ(peer->Count(5), 1);
  // Transmission unchokes on its 10-second timer; the wait allows for it.
  ASSERT_NO_FATAL_FAILURE(FetchOneBlock(s.get(), peer.get(), c.piece));
  // Checked after the block has arrived, so the log covers the handshake, the bit field and the
  // transfer.
  EXPECT_FALSE(Logged("Suspiciously sized"));
  EXPECT_FALSE(Logged("unexpected"));
  PrintCounts(c.name, peer.get());
  s->Close();
}

// Piece 38 is the last full one, so its second block lies near the end of the file. Piece 0 reads
// at offset 16384.
INSTANTIATE_TEST_SUITE_P(Seeders, PeerE2EDial,
                         ::testing::Values(SDialCase{"libtorrent_plain", ESeeder::Libtorrent, false, 38},
                                           SDialCase{"libtorrent_encryption_enabled", ESeeder::Libtorrent, true,
                                                     38},
                                           SDialCase{"transmission", ESeeder::Transmission, true, 0}),
                         [](const auto& p) { return std::string(p.param.name); });

// We never declare interest here, so the seeder has no request to serve and the connection falls
// silent after the bit field.
TEST_F(PeerE2E, LibtorrentKeepAlivesAreSeen) {
  LibtorrentPeer seed;
  LibtorrentPeer::Options opt(tmp / "file.torrent", tmp / "data");
  opt.encryption = false;
  opt.max_seconds = 300;
  ASSERT_TRUE(seed.Start(opt));
  ASSERT_TRUE(seed.WaitSeeding(15000)) << seed.Log();
  auto peer = MakeRef<FakePeer>();
  auto s = ZVSocket::CreateOutgoing(CRefCountPtrT<IWireTorrent>(torrent.get()),
                                    CRefCountPtrT<IWirePeer>(peer.get()), seed.address(), seed.port());
  ASSERT_TRUE(s);
  ASSERT_NO_FATAL_FAILURE(ExpectFullBitfield(peer.get()));
  // A seeder with nothing to tell an uninterested peer sends keep-alives
  // (libtorrent: after half its 120-second peer time-out). We answer in kind so
  // that it keeps the connection.
  const auto start = std::chrono::steady_clock::now();
  auto last = start;
  // The keep-alives go out from inside the polled predicate, a little over 30 seconds apart and
  // the first not before 30 seconds. The 150-second limit leaves ample room beyond the 60 seconds
  // expected of libtorrent.
  const bool seen = PumpUntil(
      [&] {
        if (std::chrono::steady_clock::now() - last > std::chrono::seconds(30)) {
          last = std::chrono::steady_clock::now();
          (void)s->SendKeepAlive();
        }
        auto ev = peer->Messages();
        return std::find(ev.begin(), ev.end(), "keep-alive") != ev.end();
      },
      150000);
  EXPECT_TRUE(seen) << AllLines();
  EXPECT_NE(s->GetState(), ESocketState::Closed);
  std::printf("keep-alive after %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  s->Close();
}

TEST_P(PeerE2EEncryption, LibtorrentSeederDialsOurListener) {
  // The listener has to exist before the seeder starts, because its port goes into the seeder's
  // list of addresses to connect to.
  auto listener =
      ZVListener::CreateListener(FreePort(), 65535, CRefCountPtrT<ITorrentDirectory>(dir.get()), "127.0.0.1");
  ASSERT_TRUE(listener);
  LibtorrentPeer seed;
  LibtorrentPeer::Options opt(tmp / "file.torrent", tmp / "data");
  opt.encryption = GetParam().encryption;
  opt.max_seconds = 300;
  opt.connect = {"127.0.0.1:" + std::to_string(listener->GetPort())};
  ASSERT_TRUE(seed.Start(opt));
  // An entry appears in created once an incoming handshake has been matched to our torrent, so
  // this wait covers the dial and the handshake, encrypted or not.
  ASSERT_TRUE(PumpUntil([&] { return !torrent->created.empty(); }, 60000)) << AllLines() << seed.Log();
  FakePeer* peer = torrent->created[0].get();
  ASSERT_NO_FATAL_FAILURE(ExpectFullBitfield(peer));
  ZVSocket* s = peer->socket;
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->IsIncoming());
  // At least one, not exactly one: the seeder is free to connect more than once. The test follows
  // the first peer created.
  EXPECT_GE(listener->GetAccepts(), 1u);
  EXPECT_TRUE(Logged("connected for fake.bin."));
  ASSERT_NO_FATAL_FAILURE(FetchOneBlock(s, peer, 5));
  std::printf("accepted %u connection(s)\n", listener->GetAccepts());
  PrintCounts("libtorrent (dialling us)", peer);
}

}  // namespace
