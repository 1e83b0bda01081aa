// One torrent's peer side under every thread that reaches it at once: tracker
// reply threads adding records, the periodic run (dials, recounts, the idle
// sweep, piece time-outs), the timed-callback thread running peer ticks, and
// the main thread with live connections receiving blocks, chokes and closes.
// Afterwards the lists agree with the states, every free count matches its
// chunks and every slot is back.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>

#include "peer_fixture.h"
#include "torrent/piece.h"

using namespace zvpeer;

namespace {

class TorrentPeersConcurrency : public PeerFixture {};

TEST_F(TorrentPeersConcurrency, TrackersRunsTicksAndConnectionsTogether) {
  Open(48);
  peers_->SetDialer([](CRefCountPtrT<IWireTorrent>, CRefCountPtrT<IWirePeer>, const std::string&, uint16_t) {
    return CRefCountPtrT<ZVSocket>();
  });
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;

  // Tracker reply threads: overlapping addresses, some with IDs.
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      uint32_t x = 17u + static_cast<uint32_t>(t);
      while (!stop.load()) {
        x = x * 1103515245u + 12345u;
        STrackerPeer p;
        p.address = "127.1.0." + std::to_string(1 + (x >> 8) % 40);
        p.port = static_cast<uint16_t>(6000 + (x >> 4) % 4);
        if ((x >> 20) & 1) p.peer_id = IdOf("-TR0001-" + std::to_string(x % 7));
        (void)peers_->AddTrackerPeer(p);
      }
    });
  }
  // The periodic run: connection management and piece time-outs. Each run
  // posts a dial of every known address to this test's main thread, which
  // here fail at once and come back: a run without a pause would post them
  // faster than the main thread (slow under the thread checker) runs them,
  // and its loop would never get back to the clock.
  threads.emplace_back([&] {
    while (!stop.load()) {
      (void)torrent_->Run();
      now_ += 700;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // The timed-callback thread: peer ticks.
  threads.emplace_back([&] {
    while (!stop.load()) {
      (void)env_.queue->RunPass(now_.load());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // A reader, as a view would be.
  threads.emplace_back([&] {
    while (!stop.load()) {
      (void)peers_->Counts();
      for (const auto& p : peers_->Peers()) (void)p->OutstandingCount();
    }
  });

  // The main thread: seeders that serve every request, one of which keeps
  // choking, another going away and coming back.
  std::vector<SLink> links;
  for (int i = 0; i < 3; ++i) links.push_back(Connect("-LT2000-seeder00000" + std::to_string(i), 7000 + i));
  // Every piece but the last: the torrent never finishes, so the connections
  // stay open (a finished torrent closes them) and the churn lasts the whole
  // run.
  std::vector<uint8_t> all(CBitField::ByteCountFor(torrent_->piece_count()), 0xFF);
  const uint32_t last = torrent_->piece_count() - 1;
  all[last / 8] = static_cast<uint8_t>(all[last / 8] & ~(0x80u >> (last % 8)));
  for (auto& l : links) {
    l.remote->SendBitfield(all);
    l.remote->SendSimple(EMessageId::Unchoke);
    l.socket->ReceiveNow();
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int round = 0;
  // The remotes write with blocking sends on this thread, which is also the
  // one that reads them: a round answers a few requests only, so the blocks
  // never fill the socket pair's buffer whatever the pipeline's depth.
  constexpr size_t kBlocksPerRound = 6;
  std::vector<std::deque<CRemote::SReq>> pending(links.size());
  while (std::chrono::steady_clock::now() < end) {
    ++round;
    (void)ProcessPosted();
    for (size_t i = 0; i < links.size(); ++i) {
      SLink& l = links[i];
      for (const auto& q : CRemote::Requests(l.remote->Take())) pending[i].push_back(q);
      for (size_t k = 0; k < kBlocksPerRound && !pending[i].empty(); ++k) {
        const auto q = pending[i].front();
        pending[i].pop_front();
        l.remote->SendBlock(q.index, q.begin, PieceData(q.index).substr(q.begin, q.length));
      }
      if (i == 1 && round % 7 == 0) {
        l.remote->SendSimple(EMessageId::Choke);
        l.remote->SendSimple(EMessageId::Unchoke);
      }
      l.socket->ReceiveNow();
    }
    if (round % 25 == 0) {
      links[2].socket->Close();
      (void)peers_->RemovePeer(links[2].peer.get());
      links[2] = Connect("-LT2000-seeder0000x" + std::to_string(round), 7100);
      pending[2].clear();
      links[2].remote->SendBitfield(all);
      links[2].remote->SendSimple(EMessageId::Unchoke);
      links[2].socket->ReceiveNow();
    }
  }
  stop.store(true);
  for (auto& t : threads) t.join();
  (void)ProcessPosted();

  EXPECT_TRUE(peers_->CheckInvariants());
  for (const auto& p : torrent_->ActivePieces()) EXPECT_TRUE(p->CheckFreeCount()) << p->Index();
  EXPECT_GT(torrent_->VerifiedCount(), 0u) << "nothing was downloaded in " << round << " rounds";
  for (auto& l : links) l.socket->Close();
  CRefCountPtrT<ZVTorrent> torrent = torrent_;
  CloseTorrent();
  EXPECT_EQ(torrent->limits().Counts(), SSlotCounts{});
  EXPECT_EQ(ParentSlots(), SSlotCounts{});
}

}  // namespace
