// The engine with its network wired in: the listener on the configured range
// and address, the tracker host that keeps our own address out of the peer
// records and takes nothing once closed, and shutdown's wait for the network
// (bounded, the connections closed once).
#include <gtest/gtest.h>

#include <chrono>

#include "core/engine.h"
#include "core/torrent_assembly.h"
#include "core/torrent_wiring.h"
#include "peer/socket.h"
#include "peer/torrent_peers.h"
#include "platform/dispatcher.h"
#include "support/process.h"
#include "torrent/piece_hash.h"

namespace {

std::string S(std::string_view s) { return std::to_string(s.size()) + ":" + std::string(s); }
std::string I(int64_t v) { return "i" + std::to_string(v) + "e"; }

constexpr uint32_t kPiece = 16384;

// A two-piece torrent whose tracker refuses connections (port 1).
std::string WriteTorrent(const zvtest::TempDir& dir) {
  std::string data(2 * kPiece, 'x');
  std::string pieces;
  for (size_t at = 0; at < data.size(); at += kPiece) {
    const SSha1Digest d = ZVSha1({reinterpret_cast<const uint8_t*>(data.data()) + at, kPiece});
    pieces.append(reinterpret_cast<const char*>(d.data()), d.size());
  }
  const std::string meta = "d" + S("announce") + S("http://127.0.0.1:1/a") + S("info") + "d" + S("length") +
                           I(static_cast<int64_t>(data.size())) + S("name") + S("w.bin") + S("piece length") +
                           I(kPiece) + S("pieces") + S(pieces) + "ee";
  EXPECT_TRUE(zvtest::WriteFile(dir / "w.torrent", meta));
  return dir / "w.torrent";
}

class WiringTest : public ::testing::Test {
 protected:
  CRefCountPtrT<ZVEngine> Start(CRefCountPtrT<ZVEngineWiring> wiring) {
    auto engine = MakeRef<ZVEngine>();
    if (wiring) wiring->Install(*engine);
    SEngineOptions options;
    options.config_folder = config_ / "ZorvaneTorrent";
    options.location = MakeRef<ZVHeadlessLocation>(data_.path());
    EXPECT_TRUE(engine->Start(options));
    return engine;
  }
  zvtest::TempDir config_, data_;
};

TEST_F(WiringTest, TheListenerOpensInTheRangeAndTheTrackerHostLeavesUsOut) {
  const int low = zvtest::FreePort("127.0.0.1");
  SWiringOptions options;
  options.bind_address = "127.0.0.1";
  options.port_min = low;
  options.port_max = low + 20;
  auto wiring = MakeRef<ZVEngineWiring>(options);
  const SSocketCaps caps = ZVSocket::Caps();
  struct SRestore {
    SSocketCaps caps;
    ~SRestore() { ZVSocket::SetCaps(caps); }
  } restore{caps};
  auto engine = Start(wiring);
  // The network's part of opening a torrent is there.
  const STorrentEnv env = engine->TorrentEnv();
  EXPECT_TRUE(env.make_network);
  // The handshake cap follows the loaded "Pendings" with a small allowance.
  EXPECT_EQ(ZVSocket::Caps().handshaking,
            engine->Prefs().CoreLimits().PendingLimit() + ZVEngineWiring::kHandshakeAllowance);
  auto torrent = engine->OpenTorrent(WriteTorrent(data_));
  ASSERT_TRUE(torrent);
  // The first torrent opened the listener, on the bound address in the range.
  const uint16_t port = wiring->ListenPort();
  EXPECT_GE(port, low);
  EXPECT_LE(port, low + 20);
  EXPECT_EQ(wiring->ListenAddress(), "127.0.0.1");
  EXPECT_EQ(engine->Core().GetListenPort(), port);
  // One assembly holds the torrent's tracker and peer side, and they are
  // the ones the torrent runs.
  CRefCountPtrT<ZVTorrentAssembly> assembly = ZVTorrentAssembly::Of(*torrent);
  ASSERT_TRUE(assembly);
  ASSERT_TRUE(assembly->Tracker());
  EXPECT_EQ(torrent->tracker().get(), static_cast<ITorrentTracker*>(assembly.get()));
  EXPECT_EQ(torrent->peers().get(), static_cast<ITorrentPeers*>(assembly->Peers().get()));
  EXPECT_GE(ZVEngineWiring::LiveTrackers(), 1);

  // The tracker's host is the assembly itself.
  CRefCountPtrT<ITrackerHost> host(assembly.get());
  EXPECT_EQ(host->ListenPort(), port);
  struct SCase {
    const char* address;
    uint16_t port;
    EAddPeerResult result;
  } cases[] = {
      {"127.0.0.1", port, EAddPeerResult::Unchanged},  // ourselves
      {"127.0.0.1", static_cast<uint16_t>(port + 1), EAddPeerResult::Created},
      {"127.0.0.2", port, EAddPeerResult::Created},    // our port, another address
      {"127.0.0.2", port, EAddPeerResult::Unchanged},  // known already
  };
  for (const SCase& c : cases) {
    EXPECT_EQ(host->AddPeer({c.address, c.port, std::nullopt}), c.result) << c.address << ":" << c.port;
  }
  const CRefCountPtrT<ZVTorrentPeers> peers = assembly->Peers();
  EXPECT_EQ(peers->Counts().records + peers->Counts().peers, 2u);

  torrent->Close();
  EXPECT_EQ(host->AddPeer({"127.0.0.3", 6881, std::nullopt}), EAddPeerResult::Unchanged) << "closed";
  EXPECT_EQ(peers->Counts().records, 0u);
  // Closed, the torrent is no longer found, and its tracker has gone.
  EXPECT_FALSE(ZVTorrentAssembly::Of(*torrent));
  EXPECT_FALSE(assembly->Tracker());
  host.reset();
  assembly.reset();
  torrent.reset();
  EXPECT_TRUE(engine->Shutdown());
  EXPECT_EQ(wiring->ListenPort(), 0);
  EXPECT_EQ(wiring->AnnouncedPort(), port) << "the stopped announce still names our port";
  EXPECT_EQ(ZVEngineWiring::LiveTrackers(), 0);
  EXPECT_EQ(ZVSocket::LiveCount(), 0);
}

TEST_F(WiringTest, ARangeThatIsTakenLeavesNoListener) {
  // Hold the only port of the range ourselves.
  const int port = zvtest::FreePort("127.0.0.1");
  SWiringOptions options;
  options.bind_address = "127.0.0.1";
  options.port_min = options.port_max = port;
  auto blocker = MakeRef<ZVEngineWiring>(options);
  auto wiring = MakeRef<ZVEngineWiring>(options);
  auto engine = Start(wiring);
  ASSERT_TRUE(blocker->StartListening());
  auto torrent = engine->OpenTorrent(WriteTorrent(data_));
  ASSERT_TRUE(torrent) << "a torrent opens without a listener";
  EXPECT_EQ(wiring->ListenPort(), 0);
  torrent.reset();
  EXPECT_TRUE(engine->Shutdown());
  blocker->StopListening();
  (void)ProcessPosted();
}

// Shutdown's wait for the network: the connections are closed once after the
// torrents, then the main thread turns until the network is idle, or the
// linger time is over.
TEST_F(WiringTest, ShutdownWaitsForTheNetworkWithinItsLinger) {
  struct SCase {
    const char* name;
    int idle_after;  // idle() holds from this call on; -1 never
    int linger_ms;
    bool waits_out;  // the linger runs out
  } cases[] = {
      {"idle at once", 0, 2000, false},
      {"idle after some turns", 5, 2000, false},
      {"never idle", -1, 300, true},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    int closes = 0, idles = 0, sweeps = 0, pumps = 0;
    auto engine = MakeRef<ZVEngine>();
    SNetworkHooks net;
    net.sweep = [&] { ++sweeps; };
    net.close_all = [&] { ++closes; };
    net.idle = [&] { return c.idle_after >= 0 && idles++ >= c.idle_after; };
    net.linger_ms = c.linger_ms;
    engine->SetNetworkHooks(net);
    SEngineOptions options;
    options.config_folder = config_ / "ZorvaneTorrent";
    options.pump = [&] { ++pumps; };
    ASSERT_TRUE(engine->Start(options));
    engine->Tick();
    EXPECT_EQ(sweeps, 1) << "the engine tick sweeps";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(engine->Shutdown());
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(closes, 1);
    EXPECT_GE(pumps, 1);
    if (c.waits_out) {
      EXPECT_GE(ms, c.linger_ms);
      EXPECT_LT(ms, c.linger_ms + 3000);
    } else {
      EXPECT_LT(ms, c.linger_ms);
      EXPECT_GE(sweeps, 1 + c.idle_after);
    }
    engine.reset();
  }
}

}  // namespace
