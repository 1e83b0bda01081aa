// The torrent's assembly, as its tracker's host, under the threads that use
// it at once: reply threads handing addresses over (and asking whether one is ourselves)
// while the torrent closes and the listener goes away on a shutdown worker.
// Nothing may be added after the close, and nobody may see a half-changed
// listener.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "core/engine.h"
#include "core/torrent_assembly.h"
#include "core/torrent_wiring.h"
#include "peer/torrent_peers.h"
#include "platform/dispatcher.h"
#include "support/process.h"
#include "torrent/piece_hash.h"

namespace {

std::string S(std::string_view s) { return std::to_string(s.size()) + ":" + std::string(s); }
std::string I(int64_t v) { return "i" + std::to_string(v) + "e"; }

std::string WriteTorrent(const zvtest::TempDir& dir, int round) {
  std::string data(16384, static_cast<char>('a' + round));
  const SSha1Digest d = ZVSha1({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  const std::string meta = "d" + S("announce") + S("http://127.0.0.1:1/a") + S("info") + "d" + S("length") +
                           I(16384) + S("name") + S("c" + std::to_string(round)) + S("piece length") + I(16384) +
                           S("pieces") + S(std::string(reinterpret_cast<const char*>(d.data()), d.size())) + "ee";
  const std::string path = dir / ("c" + std::to_string(round) + ".torrent");
  EXPECT_TRUE(zvtest::WriteFile(path, meta));
  return path;
}

TEST(WiringConcurrencyTest, RepliesRacingTheCloseAddNothingAfterIt) {
  zvtest::TempDir config, data;
  for (int round = 0; round < 5; ++round) {
    SWiringOptions options;
    options.bind_address = "127.0.0.1";
    options.port_min = zvtest::FreePort("127.0.0.1");
    options.port_max = options.port_min + 20;
    auto wiring = MakeRef<ZVEngineWiring>(options);
    auto engine = MakeRef<ZVEngine>();
    wiring->Install(*engine);
    SEngineOptions eo;
    eo.config_folder = config / "ZorvaneTorrent";
    eo.location = MakeRef<ZVHeadlessLocation>(data.path());
    ASSERT_TRUE(engine->Start(eo));
    auto torrent = engine->OpenTorrent(WriteTorrent(data, round));
    ASSERT_TRUE(torrent);
    const uint16_t port = wiring->ListenPort();
    ASSERT_NE(port, 0);
    CRefCountPtrT<ZVTorrentAssembly> assembly = ZVTorrentAssembly::Of(*torrent);
    ASSERT_TRUE(assembly);
    CRefCountPtrT<ZVTorrentPeers> peers = assembly->Peers();

    std::atomic<bool> go{false};
    std::atomic<int> self_added{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        CRefCountPtrT<ITrackerHost> host(assembly.get());
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 200; ++i) {
          const std::string address = "127.1." + std::to_string(t) + "." + std::to_string(1 + i % 250);
          (void)host->AddPeer({address, static_cast<uint16_t>(6881 + i), std::nullopt});
          // Ourselves, for as long as the listener is there.
          if (host->AddPeer({"127.0.0.1", port, std::nullopt}) != EAddPeerResult::Unchanged) ++self_added;
        }
      });
    }
    go = true;
    std::thread closer([&] {
      torrent->Close();
      wiring->StopListening();
    });
    closer.join();
    const auto after_close = peers->Counts();
    for (auto& th : threads) th.join();
    EXPECT_EQ(self_added.load(), 0) << "our own address became a record";
    EXPECT_EQ(peers->Counts().records, after_close.records) << "records were added after the close";
    torrent.reset();
    peers.reset();
    assembly.reset();
    EXPECT_TRUE(engine->Shutdown());
    (void)ProcessPosted();
    EXPECT_EQ(ZVEngineWiring::LiveTrackers(), 0);
  }
}

// The ports page copies the core's listener list on the main thread while
// the shutdown worker (or another thread) closes listeners: every copy is a
// consistent list of live listeners, the first one's port is the one
// trackers are told, and nothing is left open afterwards.
TEST(WiringConcurrencyTest, ListenerListCopiesRaceClosesOnAnotherThread) {
  zvtest::TempDir config;
  SWiringOptions options;
  options.bind_address = "127.0.0.1";
  options.port_min = zvtest::FreePort("127.0.0.1");
  options.port_max = options.port_min + 20;
  auto wiring = MakeRef<ZVEngineWiring>(options);
  auto engine = MakeRef<ZVEngine>();
  wiring->Install(*engine);
  SEngineOptions eo;
  eo.config_folder = config / "ZorvaneTorrent";
  eo.load_config = false;
  ASSERT_TRUE(engine->Start(eo));
  ZVCore& core = engine->Core();
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(core.OpenListener());
    std::vector<uint16_t> ports;
    for (const auto& l : core.Listeners()) ports.push_back(l->GetPort());
    ASSERT_EQ(ports.size(), 4u);
    std::atomic<bool> done{false};
    std::thread closer([&] {
      for (size_t i = 1; i < ports.size(); ++i) EXPECT_TRUE(core.StopListening(ports[i]));
      if (round % 2 == 0) {
        wiring->StopListening();  // the shutdown's release of every listener
      } else {
        EXPECT_TRUE(core.StopListening(ports[0]));
      }
      done = true;
    });
    while (!done.load()) {
      const std::vector<CRefCountPtrT<ZVListener>> copy = core.Listeners();
      const uint16_t first = core.ListenPort();
      for (const auto& l : copy) EXPECT_NE(l->GetPort(), 0);
      if (first != 0) {
        EXPECT_TRUE(std::find(ports.begin(), ports.end(), first) != ports.end());
      }
    }
    closer.join();
    EXPECT_TRUE(core.Listeners().empty());
    EXPECT_EQ(core.ListenPort(), 0);
    (void)ProcessPosted();
  }
  EXPECT_TRUE(engine->Shutdown());
  (void)ProcessPosted();
}

}  // namespace
