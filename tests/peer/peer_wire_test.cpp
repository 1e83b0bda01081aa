// A ZVPeer at work over a real ZVSocket, with a scripted remote at the other
// end of a socketpair and a fake clock: interest, choking, the pipeline,
// keep-alives, HAVE batches, and a peer whose data keeps failing
// verification.
#include <gtest/gtest.h>

#include "peer_fixture.h"
#include "support/small_fs.h"
#include "torrent/chunk.h"
#include "torrent/piece.h"

using namespace zvpeer;

namespace {

class PeerWire : public PeerFixture {
 protected:
  // The remote has every piece and unchokes us.
  void Seed(SLink& link) {
    std::vector<uint8_t> field(CBitField::ByteCountFor(torrent_->piece_count()), 0xFF);
    if (const uint32_t spare = field.size() * 8 - torrent_->piece_count())
      field.back() = static_cast<uint8_t>(0xFF << spare);
    link.remote->SendBitfield(field);
    link.socket->ReceiveNow();
  }
  // Answers every request the remote has seen (good or corrupted data) until
  // nothing new is asked or rounds run out; returns the requests answered.
  size_t Serve(SLink& link, bool good, int rounds = 200, std::vector<CRemote::SReq> first = {}) {
    size_t answered = 0;
    for (int r = 0; r < rounds; ++r) {
      const auto reqs = r == 0 && !first.empty() ? first : CRemote::Requests(link.remote->Take());
      if (reqs.empty()) break;
      for (const auto& q : reqs) {
        std::string block = PieceData(q.index).substr(q.begin, q.length);
        if (!good) block[0] = static_cast<char>(block[0] ^ 0x55);
        link.remote->SendBlock(q.index, q.begin, block);
        ++answered;
        // Read as they come: a deep pipeline's blocks outgrow the socket
        // pair's buffer, and the remote's send would wait for us.
        link.socket->ReceiveNow();
      }
    }
    return answered;
  }
  int32_t FreeChunks() const {
    int32_t n = 0;
    for (const auto& p : torrent_->ActivePieces()) {
      EXPECT_TRUE(p->CheckFreeCount());
      n += p->FreeCount();
    }
    return n;
  }
};

TEST_F(PeerWire, InterestFollowsThePiecesTheRemoteHasAndWeLack) {
  Open(4);
  SLink link = Connect();
  EXPECT_FALSE(link.peer->AmInterested()) << "a new connection starts uninterested";
  link.remote->Take();
  link.remote->SendHave(2);
  link.socket->ReceiveNow();
  const auto sent = link.remote->Take();
  EXPECT_EQ(CRemote::Count(sent, 2), 1u) << "INTERESTED after a HAVE of a piece we lack";
  EXPECT_TRUE(link.peer->AmInterested());
  EXPECT_EQ(torrent_->availability().Get(2), 1);
  link.remote->SendHave(2);
  link.socket->ReceiveNow();
  EXPECT_EQ(torrent_->availability().Get(2), 1) << "a repeated HAVE counts once";
  link.socket->Close();
}

TEST_F(PeerWire, UnchokeFillsThePipelineAndBlocksGrowIt) {
  Open(8);
  SLink link = Connect();
  Seed(link);
  EXPECT_TRUE(link.peer->AmInterested());
  link.remote->Take();
  EXPECT_EQ(link.peer->OutstandingCount(), 0u) << "nothing is requested while choked";
  link.remote->SendSimple(EMessageId::Unchoke);
  link.socket->ReceiveNow();
  // A new connection starts at the slow-start floor, not at one request: all
  // of it goes out at once, as far as the pieces the remote has allow.
  EXPECT_EQ(link.peer->PipelineDepth(), kPipelineFloor) << "a new peer starts at the floor";
  EXPECT_EQ(link.peer->OutstandingCount(), kPipelineFloor);
  auto asked = CRemote::Requests(link.remote->Take());
  EXPECT_EQ(asked.size(), kPipelineFloor) << "every request of the refill reached the remote";
  // Blocks arrive quickly: with the rate sampled, the depth grows and more
  // requests go out at once, never more than the depth.
  for (int i = 0; i < 8; ++i) {
    (void)Serve(link, true, 1, i == 0 ? asked : std::vector<CRemote::SReq>{});
    Tick(ZVPeer::kTickInterval);
    EXPECT_LE(link.peer->OutstandingCount(), link.peer->PipelineDepth());
  }
  EXPECT_GT(link.peer->PipelineDepth(), 1u);
  (void)Serve(link, true);
  EXPECT_EQ(torrent_->VerifiedCount(), 8u) << "every piece fetched and verified";
  link.socket->Close();
}

TEST_F(PeerWire, AChokeHandsEveryRequestBackWithoutCancel) {
  Open(8);
  SLink link = Connect();
  Seed(link);
  link.remote->SendSimple(EMessageId::Unchoke);
  link.socket->ReceiveNow();
  ASSERT_GT(link.peer->OutstandingCount(), 0u);
  const int32_t free_before = FreeChunks();
  const size_t out = link.peer->OutstandingCount();
  link.remote->Take();
  link.remote->SendSimple(EMessageId::Choke);
  link.socket->ReceiveNow();
  EXPECT_EQ(link.peer->OutstandingCount(), 0u);
  EXPECT_EQ(link.peer->ServingCount(), 0u);
  EXPECT_EQ(FreeChunks(), free_before + static_cast<int32_t>(out)) << "the chunks are free again";
  EXPECT_EQ(CRemote::Count(link.remote->Take(), 8), 0u) << "no CANCEL after a choke";
  // Choke and unchoke in one notification: requests go out again at once.
  link.remote->SendSimple(EMessageId::Unchoke);
  link.remote->SendSimple(EMessageId::Choke);
  link.remote->SendSimple(EMessageId::Unchoke);
  link.socket->ReceiveNow();
  EXPECT_FALSE(link.peer->PeerChoking());
  EXPECT_GT(CRemote::Requests(link.remote->Take()).size(), 0u);
  link.socket->Close();
}

// A refill on the tick's thread may pass its choke check just before a CHOKE
// is read on the main thread: whatever it asks for after that must not stay
// out with a remote that throws requests away while it chokes.
TEST_F(PeerWire, NothingIsRequestedOfAChokingRemoteEvenByARefillInFlight) {
  Open(4 * kPipelineFloor);  // pieces left over after the first refill
  SLink link = Connect();
  Seed(link);
  link.remote->SendSimple(EMessageId::Unchoke);
  link.socket->ReceiveNow();
  ASSERT_GT(link.peer->OutstandingCount(), 0u);
  link.remote->SendSimple(EMessageId::Choke);
  link.socket->ReceiveNow();
  ASSERT_TRUE(link.peer->PeerChoking());
  ASSERT_EQ(link.peer->OutstandingCount(), 0u);
  link.remote->Take();
  const int32_t free_before = FreeChunks();
  // The refill's next steps, as they would run after the choke: a piece in
  // progress, a new one, and the end game's duplicates.
  uint32_t asked = 0;
  for (const auto& piece : torrent_->ActivePieces()) asked += link.peer->RequestPieceFrom(piece.get());
  CRefCountPtrT<ZVPiece> fresh;
  for (uint32_t i = 0; i < torrent_->piece_count() && !fresh; ++i) fresh = torrent_->CreatePiece(i, false);
  ASSERT_TRUE(fresh);
  asked += link.peer->RequestPieceFrom(fresh.get());
  for (const auto& piece : torrent_->ActivePieces()) asked += piece->RequestDuplicates(link.peer.get(), 8);
  EXPECT_EQ(asked, 0u);
  EXPECT_EQ(link.peer->OutstandingCount(), 0u);
  EXPECT_EQ(FreeChunks(), free_before + static_cast<int32_t>(fresh->FreeCount())) << "every chunk stays free";
  EXPECT_EQ(CRemote::Requests(link.remote->Take()).size(), 0u) << "no REQUEST reached the choking remote";
  // Once unchoked, the same chunks go out at once.
  link.remote->SendSimple(EMessageId::Unchoke);
  link.socket->ReceiveNow();
  EXPECT_GT(CRemote::Requests(link.remote->Take()).size(), 0u);
  link.socket->Close();
}

TEST_F(PeerWire, TheRemotesNotInterestedLeavesOurRequestsAlone) {
  Open(8);
  SLink link = Connect();
  Seed(link);
  link.remote->SendSimple(EMessageId::Unchoke);
  link.remote->SendSimple(EMessageId::Interested);
  link.socket->ReceiveNow();
  ASSERT_EQ(link.peer->State(), EPeerState::Interested);
  const size_t out = link.peer->OutstandingCount();
  ASSERT_GT(out, 0u);
  link.remote->SendSimple(EMessageId::NotInterested);
  link.socket->ReceiveNow();
  EXPECT_EQ(link.peer->State(), EPeerState::Connected);
  EXPECT_FALSE(link.peer->PeerChoking()) << "its interest is not a choke";
  EXPECT_EQ(link.peer->OutstandingCount(), out);
  // The blocks asked for are still taken, and the connection stays.
  EXPECT_GT(Serve(link, true, 1), 0u);
  EXPECT_EQ(link.socket->GetState() == ESocketState::Closed, false);
  EXPECT_GT(torrent_->stats().ReceivedData(), 0);
  link.socket->Close();
}

TEST_F(PeerWire, AKeepAliveAfterAHundredSecondsOfSilence) {
  Open(2);
  SLink link = Connect();
  link.remote->Take();
  // Nothing to say (the remote has nothing): ticks for 99 s send nothing.
  uint32_t elapsed = 0;
  while (elapsed + ZVPeer::kTickInterval < kKeepAliveSilence) {
    Tick(ZVPeer::kTickInterval);
    elapsed += ZVPeer::kTickInterval;
  }
  EXPECT_EQ(CRemote::Count(link.remote->Take(), kKeepAliveId), 0u);
  Tick(ZVPeer::kTickInterval);
  Tick(ZVPeer::kTickInterval);
  EXPECT_EQ(CRemote::Count(link.remote->Take(), kKeepAliveId), 1u);
  // And the next one a hundred seconds after that, not earlier.
  for (int i = 0; i < 80; ++i) Tick(ZVPeer::kTickInterval);
  EXPECT_EQ(CRemote::Count(link.remote->Take(), kKeepAliveId), 0u);
  for (int i = 0; i < 12; ++i) Tick(ZVPeer::kTickInterval);
  EXPECT_EQ(CRemote::Count(link.remote->Take(), kKeepAliveId), 1u);
  link.socket->Close();
}

TEST_F(PeerWire, RequestsFromTheRemoteAreRecordedNeverServed) {
  Open(2);
  // Make piece 0 verified so the remote may ask for it.
  SLink seeder = Connect("-LT2000-seeder000001");
  Seed(seeder);
  seeder.remote->SendSimple(EMessageId::Unchoke);
  seeder.socket->ReceiveNow();
  (void)Serve(seeder, true);
  ASSERT_EQ(torrent_->VerifiedCount(), 2u);

  SLink leech = Connect("-LT2000-leecher00001", 6990);
  leech.remote->Take();
  std::vector<uint8_t> req = BuildRequest(EMessageId::Request, {SPieceIndex(0), 0, 16384});
  leech.remote->Send(req);
  leech.remote->Send(req);
  leech.socket->ReceiveNow();
  EXPECT_EQ(leech.peer->ReceivedRequests().size(), 1u);
  EXPECT_EQ(CRemote::Count(leech.remote->Take(), 7), 0u) << "no block is ever sent";
  leech.remote->Send(BuildRequest(EMessageId::Cancel, {SPieceIndex(0), 0, 16384}));
  leech.socket->ReceiveNow();
  EXPECT_TRUE(leech.peer->ReceivedRequests().empty());
  leech.socket->Close();
  seeder.socket->Close();
}

TEST_F(PeerWire, VerifiedPiecesReachConnectedPeersInHaveBatches) {
  Open(4);
  SLink watcher = Connect("-LT2000-watcher00001", 6991);
  SLink seeder = Connect("-LT2000-seeder000001", 6992);
  // Three of the four pieces: the torrent stays unfinished and keeps its
  // connections.
  seeder.remote->SendBitfield({0xE0});
  seeder.socket->ReceiveNow();
  seeder.remote->SendSimple(EMessageId::Unchoke);
  seeder.socket->ReceiveNow();
  (void)Serve(seeder, true);
  ASSERT_EQ(torrent_->VerifiedCount(), 3u);
  watcher.remote->Take();
  // The periodic run retires finished pieces into the completed ring (after
  // they are kept 5 s); the watcher hears of them with its batch 60 s on.
  now_ += 6000;
  (void)torrent_->Run();
  ASSERT_EQ(torrent_->NewestSequence(), 3u);
  std::vector<CRemote::SMessage> sent;
  for (int i = 0; i < 60; ++i) {
    Tick(ZVPeer::kTickInterval);
    auto m = watcher.remote->Take();
    sent.insert(sent.end(), m.begin(), m.end());
  }
  EXPECT_EQ(CRemote::Count(sent, 4), 3u);
  EXPECT_EQ(watcher.peer->HaveSequence(), 3u);
  watcher.socket->Close();
  seeder.socket->Close();
}

TEST_F(PeerWire, APeerWhoseDataKeepsFailingIsDroppedAndNotDialledAgain) {
  Open(6);
  SLink bad = Connect("-XX0001-poisoner0001", 6993);
  Seed(bad);
  bad.remote->SendSimple(EMessageId::Unchoke);
  bad.socket->ReceiveNow();
  (void)Serve(bad, /*good=*/false);
  (void)ProcessPosted();  // the drop happens on the main thread
  EXPECT_GE(bad.peer->BadPieces(), ZVPeer::kBadPieceLimit);
  EXPECT_EQ(bad.peer->State(), EPeerState::Inactive);
  EXPECT_FALSE(bad.peer->Socket());
  EXPECT_EQ(bad.socket->GetState(), ESocketState::Closed);
  EXPECT_EQ(torrent_->VerifiedCount(), 0u);
  // Its address is refused from now on: no record from a tracker, no peer for
  // a new connection from it.
  const std::string address = bad.peer->Address();
  EXPECT_TRUE(peers_->IsBanned(address, nullptr));
  EXPECT_EQ(peers_->AddTrackerPeer({address, 6993, std::nullopt}), EAddPeerResult::Unchanged);
  EXPECT_TRUE(peers_->Records().empty());
  EXPECT_EQ(Slots(), SSlotCounts{});

  // An honest seeder still completes the torrent (after the failed pieces'
  // pause).
  SLink good = Connect("-LT2000-honest000001", 6994);
  Seed(good);
  good.remote->SendSimple(EMessageId::Unchoke);
  good.socket->ReceiveNow();
  for (int round = 0; round < 10 && torrent_->VerifiedCount() < 6; ++round) {
    (void)Serve(good, true);
    now_ += ZVPiece::kHashFailedPause / 4;
    (void)torrent_->Run();
    Tick(ZVPeer::kTickInterval);
  }
  EXPECT_EQ(torrent_->VerifiedCount(), 6u);
  good.socket->Close();
}

TEST_F(PeerWire, SeedsAreDetectedAndAFinishedTorrentWantsNothingOfThem) {
  Open(2);
  SLink seeder = Connect("-LT2000-seeder000001", 6995);
  Seed(seeder);
  EXPECT_FALSE(seeder.peer->IsSeed());
  Tick(ZVPeer::kTickInterval);
  EXPECT_TRUE(seeder.peer->IsSeed()) << "the tick sees the full bit field";
  seeder.remote->SendSimple(EMessageId::Unchoke);
  seeder.socket->ReceiveNow();
  (void)Serve(seeder, true);
  ASSERT_EQ(torrent_->VerifiedCount(), 2u);
  now_ += 6000;
  (void)torrent_->Run();  // retires the pieces and finishes
  ASSERT_TRUE(torrent_->IsFinished());
  Tick(ZVPeer::kTickInterval);
  EXPECT_FALSE(seeder.peer->AmInterested()) << "a finished torrent loses interest";

  // Another seed connecting now: nothing to gain, never dialled again.
  SLink late = Connect("-LT2000-seeder000002", 6996);
  late.remote->Take();
  Seed(late);
  EXPECT_EQ(late.peer->Port(), 0);
  EXPECT_FALSE(late.peer->AmInterested());
  // A HAVE of a piece we have does not make us interested either.
  late.remote->SendHave(1);
  late.socket->ReceiveNow();
  EXPECT_EQ(CRemote::Count(late.remote->Take(), 2), 0u);
  late.socket->Close();
  seeder.socket->Close();
}

// Download only: once every piece is verified nobody can give the torrent
// anything, so it closes its connections, dials nobody and takes no new one.
TEST_F(PeerWire, AFinishedTorrentClosesItsConnectionsAndDialsNobody) {
  Open(2);
  std::vector<std::string> dials;
  peers_->SetDialer(
      [&dials](CRefCountPtrT<IWireTorrent>, CRefCountPtrT<IWirePeer>, const std::string& address, uint16_t port) {
        dials.push_back(address + ":" + std::to_string(port));
        return CRefCountPtrT<ZVSocket>();
      });
  SLink seeder = Connect("-LT2000-seeder000001", 6995);
  SLink other = Connect("-LT2000-leecher00001", 6996);
  Seed(seeder);
  seeder.remote->SendSimple(EMessageId::Unchoke);
  seeder.socket->ReceiveNow();
  (void)Serve(seeder, true);
  ASSERT_EQ(torrent_->VerifiedCount(), 2u);
  ASSERT_TRUE(torrent_->IsFinished());
  (void)peers_->AddPeer("127.0.0.77", 7000, nullptr);
  auto idle = MakeRef<ZVPeer>(peers_);
  idle->SetPort(7001);
  idle->SetAddress("127.0.0.78");
  idle->SetState(EPeerState::Idle, true);

  for (int run = 0; run < 3; ++run) {
    (void)torrent_->Run();
    (void)ProcessPosted();
    now_ += 1000;
  }
  peers_->DialKnown();
  (void)ProcessPosted();
  EXPECT_TRUE(dials.empty()) << dials.front();
  for (SLink* link : {&seeder, &other}) {
    EXPECT_EQ(link->peer->State(), EPeerState::Inactive);
    EXPECT_FALSE(link->peer->Socket());
  }
  EXPECT_EQ(peers_->Counts().connected(), 0u);
  EXPECT_EQ(Slots().connections, 0);
  // An incoming handshake finds no peer to attach to.
  SLink late = Connect("-LT2000-seeder000002", 6997);
  EXPECT_FALSE(peers_->CreatePeerForSocket(late.socket.get(), IdOf("-LT2000-seeder000003")));
  late.socket->Close();
}

TEST_F(PeerWire, ASilentRequestIsCancelledAndItsLateBlockIsOnlyJunk) {
  Open(2);
  SLink link = Connect();
  Seed(link);
  link.remote->SendSimple(EMessageId::Unchoke);
  link.socket->ReceiveNow();
  auto asked = CRemote::Requests(link.remote->Take());
  ASSERT_EQ(asked.size(), 4u) << "both pieces' blocks asked for at once";
  // 81 s without an answer: the piece withdraws the requests with a CANCEL.
  now_ += 81000;
  (void)torrent_->Run();
  EXPECT_EQ(CRemote::Requests(link.remote->Take(), 8).size(), 4u) << "CANCEL for each silent request";
  // 31 s later the cancelled chunk is free again and leaves the peer.
  now_ += 31000;
  (void)torrent_->Run();
  EXPECT_EQ(link.peer->OutstandingCount(), 0u);
  // Its block arrives after all: thrown away, the connection stays.
  const int64_t junk = link.peer->Stats().JunkBytes();
  link.remote->SendBlock(asked[0].index, asked[0].begin,
                         PieceData(asked[0].index).substr(asked[0].begin, asked[0].length));
  link.socket->ReceiveNow();
  EXPECT_NE(link.socket->GetState(), ESocketState::Closed);
  EXPECT_EQ(link.peer->Stats().JunkBytes(), junk + asked[0].length);
  link.socket->Close();
}

// A write that fails for good (here a full disk) stops the requests: blocks
// that cannot be stored are not asked for again and again, and the storage
// error names the file and the system's reason.
TEST_F(PeerWire, AFullDiskStopsTheRequests) {
  zvtest::SmallFilesystem small;
  // Room for two of the eight pieces.
  if (!small.Mount(dir_.path(), 2 * kPiece)) GTEST_SKIP() << "no tmpfs mount here";
  Open(8);
  SLink link = Connect();
  Seed(link);
  link.remote->SendSimple(EMessageId::Unchoke);
  link.socket->ReceiveNow();
  size_t rounds = 0;
  for (; rounds < 400 && !torrent_->files()->HasStorageError(); ++rounds) {
    if (Serve(link, true, 1) == 0) Tick(ZVPeer::kTickInterval);
  }
  ASSERT_TRUE(torrent_->files()->HasStorageError()) << "the disk never filled";
  EXPECT_NE(torrent_->files()->StorageError().find("No space left on device"), std::string::npos)
      << torrent_->files()->StorageError();
  EXPECT_EQ(torrent_->files()->StorageError().rfind(dir_.path() + "/", 0), 0u) << torrent_->files()->StorageError();
  // The requests still out are answered; nothing new is asked for, on any tick.
  (void)Serve(link, true);
  for (int i = 0; i < 20; ++i) {
    Tick(ZVPeer::kTickInterval);
    link.socket->ReceiveNow();
  }
  EXPECT_TRUE(CRemote::Requests(link.remote->Take()).empty()) << "requests after the disk filled";
  EXPECT_EQ(link.peer->OutstandingCount(), 0u);
  EXPECT_LT(torrent_->VerifiedCount(), 8u);
  link.socket->Close();
}

}  // namespace
