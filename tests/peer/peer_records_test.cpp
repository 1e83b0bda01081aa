// Peer records and peers of one torrent: the add-peer table, the state
// transitions with their lists and slot counters after every step, dialling,
// the idle sweep, removal and Close.
#include <gtest/gtest.h>

#include "peer_fixture.h"

using namespace zvpeer;

namespace {

// Each test drives real peer records and peers through a dialer that the test controls, with no
// files and no start-up check. After a step, Check compares the lists and flags of the peers with
// the slot counters of the torrent and its parent, so a slot lost or released twice shows at the
// step that caused it.
class PeerRecords : public PeerFixture {
 protected:
  void SetUp() override {
    PeerFixture::SetUp();
    Open(4, /*with_files=*/false, /*checked=*/false);
    InstallDialer();
  }
  // Dials through the test: recorded, then connected, failed or refused as
  // dial_mode_ says.
  void InstallDialer() {
    // The dialer belongs to the current peers_, so a test that reopens the torrent must install it
    // again.
    peers_->SetDialer([this](CRefCountPtrT<IWireTorrent> torrent, CRefCountPtrT<IWirePeer> peer,
                             const std::string& address, uint16_t port) {
      // Recorded before the outcome is chosen, so failed and refused dials count in dials_ too.
      dials_.push_back(address + ":" + std::to_string(port));
      // Fail and Refuse both return no socket, but Fail first tells the peer through
      // ConnectFailed. That call is what costs the peer its port; a plain refusal leaves it
      // dialable.
      if (dial_mode_ == EDial::Fail) {
        if (peer) peer->ConnectFailed();
        return CRefCountPtrT<ZVSocket>();
      }
      if (dial_mode_ == EDial::Refuse) return CRefCountPtrT<ZVSocket>();
      int sv[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
      ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
      // Grows together with sockets_, so remotes_[i] is the far end of sockets_[i]. Failed and
      // refused dials add to neither, and their indexes may therefore differ from those of dials_.
      remotes_.push_back(std::make_unique<CRemote>(sv[1]));
      auto s = ZVSocket::CreateConnected(sv[0], {}, torrent, peer);
      sockets_.push_back(s);
      return s;
    });
  }
  void TearDown() override {
    // Sockets are closed and the test's references dropped before the base class closes the
    // torrent and sweeps, since a reference held here would keep a socket alive past the sweep.
    for (auto& s : sockets_) s->Close();
    sockets_.clear();
    PeerFixture::TearDown();
  }

  // A peer known by its address and port, without a connection (state 2).
  CRefCountPtrT<ZVPeer> KnownPeer(const std::string& address, int32_t port) {
    // Builds a peer directly instead of going through AddPeer, which would make a record. Port and
    // address are set before the state, as Idle means a peer that can be dialled.
    auto p = MakeRef<ZVPeer>(peers_);
    p->SetPort(port);
    p->SetAddress(address);
    p->SetState(EPeerState::Idle, true);
    return p;
  }

  // The invariants after every step: lists and map agree, and the slots held
  // are exactly those the peers' flags say.
  void Check(const char* step) {
    SCOPED_TRACE(step);
    EXPECT_TRUE(peers_->CheckInvariants());
    // The flags are summed as 0 or 1, giving the number of slots the peers claim to hold.
    int32_t pending = 0, connections = 0;
    for (const auto& p : peers_->Peers()) {
      pending += p->HoldsPendingSlot();
      connections += p->HoldsConnectionSlot();
      // This is an implication: a peer holding a pending slot must be Connecting. A holder in
      // state Connected compares true with false and fails, while a peer without a slot compares
      // false with false and passes in any state.
      EXPECT_EQ(p->HoldsPendingSlot(), p->HoldsPendingSlot() && p->State() == EPeerState::Connecting);
      // Holds both ways: a connection slot without a socket fails, and so does a socket without a
      // slot.
      EXPECT_EQ(p->HoldsConnectionSlot(), static_cast<bool>(p->Socket()));
    }
    EXPECT_EQ(Slots().pending, pending);
    EXPECT_EQ(Slots().connections, connections);
    // The parent has this one torrent below it, so its counts must equal the torrent's own.
    EXPECT_EQ(ParentSlots().pending, pending);
    EXPECT_EQ(ParentSlots().connections, connections);
  }

  enum class EDial { Connect, Fail, Refuse };
  EDial dial_mode_ = EDial::Connect;
  std::vector<std::string> dials_;
  std::vector<std::unique_ptr<CRemote>> remotes_;
  std::vector<CRefCountPtrT<ZVSocket>> sockets_;
};

// ---- AddPeer ------------------------------------------------------------------

TEST_F(PeerRecords, AddPeerTable) {
  // The steps share one set of records and build on each other, so their order matters. The record
  // from the first step gets port 7000 in the third and ID a in the fifth; b then gets a record of
  // its own.
  const SPeerId a = IdOf("-AZ2306-aaaaaaaaaaaa"), b = IdOf("-AZ2306-bbbbbbbbbbbb");
  const SPeerId c = IdOf("-AZ2306-cccccccccccc");
  struct SStep {
    const char* what;
    bool duplicates;
    std::string address;
    int32_t port;
    const SPeerId* id;
    // isNew says that nothing matched, not that something was made: an unknown address with port 0
    // gives isNew true, changed false and no new record.
    bool isNew, changed;
    size_t records;
  };
  const SStep steps[] = {
      {"a new address with a port makes a record", false, "10.0.0.1", 6881, nullptr, true, true, 1},
      {"same address, same port: nothing", false, "10.0.0.1", 6881, nullptr, false, false, 1},
      {"same address, other port: the port is updated", false, "10.0.0.1", 7000, nullptr, false, true, 1},
      {"port 0 for an unknown address: nothing is made", false, "10.0.0.2", 0, nullptr, true, false, 1},
      {"an ID is learned for a record", false, "10.0.0.1", 0, &a, false, true, 1},
      {"duplicates on: another ID at the same address is a record of its own", true, "10.0.0.1", 7001, &b, true,
       true, 2},
      {"duplicates on: found by ID", true, "10.0.0.9", 7001, &b, false, false, 2},
      {"duplicates on: a third ID at one address is refused", true, "10.0.0.1", 7002, &c, true, false, 2},
  };
  for (const SStep& s : steps) {
    ZVSetPeerPolicy({s.duplicates, 2});
    const auto r = peers_->AddPeer(s.address, s.port, s.id);
    EXPECT_EQ(r.isNew, s.isNew) << s.what;
    EXPECT_EQ(r.changed, s.changed) << s.what;
    // No connection has been made, so there are records but no peer to return.
    EXPECT_FALSE(r.peer) << s.what;
    EXPECT_EQ(peers_->Records().size(), s.records) << s.what;
  }
  ZVSetPeerPolicy({false, 2});
  // The third step's port stuck.
  EXPECT_EQ(peers_->Records()[0]->Port(), 7000);
  // Our own ID removes the record it matches and makes nothing.
  const SPeerId own = torrent_->peer_id();
  ZVSetPeerPolicy({true, 2});
  (void)peers_->AddPeer("10.0.0.5", 6000, nullptr);
  // The records of a and b, plus the new one at 10.0.0.5.
  ASSERT_EQ(peers_->Records().size(), 3u);
  // A record matching our own ID would have us dial ourselves. It is taken out, 3 records becoming
  // 2, and the call reports no change.
  const auto r = peers_->AddPeer("10.0.0.5", 6000, &own);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(peers_->Records().size(), 2u);
}

TEST_F(PeerRecords, TrackerAddressesMustBeNumericUnicastIPv4) {
  struct {
    const char* address;
    uint16_t port;
    EAddPeerResult result;
  } const cases[] = {
      {"127.0.0.5", 6881, EAddPeerResult::Created},      {"127.0.0.5", 6882, EAddPeerResult::Updated},
      {"127.0.0.5", 6882, EAddPeerResult::Unchanged},    {"tracker.example", 80, EAddPeerResult::Unchanged},
      {"224.0.0.1", 6881, EAddPeerResult::Unchanged},    {"0.1.2.3", 6881, EAddPeerResult::Unchanged},
      {"255.255.255.255", 1, EAddPeerResult::Unchanged}, {"10.1.2.3", 0, EAddPeerResult::Unchanged},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peers_->AddTrackerPeer({c.address, c.port, std::nullopt}), c.result) << c.address;
  }
  EXPECT_EQ(peers_->Records().size(), 1u);
}

TEST_F(PeerRecords, RecordsAndPeersAreCappedByThePeersLimit) {
  torrent_->limits().SetValue(ZVLimit::Peers, 100);
  // The 150 addresses all differ, so none is merged with another and the limit alone explains a
  // count of 100.
  for (int i = 0; i < 150; ++i) (void)peers_->AddPeer("10.0.1." + std::to_string(i), 6881, nullptr);
  EXPECT_EQ(peers_->Records().size(), 100u);
}

TEST_F(PeerRecords, AConnectedPeerKeepsTheIdAndPortOfItsConnection) {
  // With duplicates off, the address alone finds the connected peer, although the ID given is a
  // different one.
  ZVSetPeerPolicy({false, 2});
  SLink link = Connect("-LT2000-remote000001", 6881);
  const auto id = link.peer->Id();
  ASSERT_TRUE(id);
  const SPeerId other = IdOf("-XX0000-intruder0000");
  const auto r = peers_->AddPeer(link.peer->Address(), 9999, &other);
  // The live peer is returned but not altered: what its own handshake established outweighs a
  // later claim about the same address.
  EXPECT_EQ(r.peer, link.peer);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(link.peer->Id(), id);
  EXPECT_EQ(link.peer->Port(), 6881);
  link.socket->Close();
}

// ---- States, lists and slots -------------------------------------------------------

TEST_F(PeerRecords, ConnectHandshakeInterestAndDropKeepListsAndSlotsInStep) {
  auto p = KnownPeer("127.0.0.9", 6881);
  Check("known");
  EXPECT_EQ(p->State(), EPeerState::Idle);
  EXPECT_EQ(peers_->ListSnapshot(EPeerState::Idle), std::vector<ZVPeer*>{p.get()});

  ASSERT_TRUE(p->Connect());
  Check("connecting");
  EXPECT_EQ(p->State(), EPeerState::Connecting);
  EXPECT_EQ(dials_.size(), 1u) << "exactly one socket per Connect";
  EXPECT_EQ(Slots().pending, 1);
  // False is returned while the first dial is under way, and the pending count stays at 1.
  EXPECT_FALSE(p->Connect()) << "a second Connect while connecting dials nothing";
  EXPECT_EQ(dials_.size(), 1u);

  remotes_[0]->SendHandshake(torrent_->info_hash(), IdOf("-LT2000-remote000009"));
  // ReceiveNow handles the bytes already sent before it returns, so the new state can be checked
  // at once.
  sockets_[0]->ReceiveNow();
  Check("handshake");
  EXPECT_EQ(p->State(), EPeerState::Connected);
  // The handshake trades the pending slot for a connection slot; holding both or neither would
  // break the counts in Check.
  EXPECT_EQ(Slots().pending, 0);
  EXPECT_EQ(Slots().connections, 1);

  remotes_[0]->SendSimple(EMessageId::Interested);
  sockets_[0]->ReceiveNow();
  Check("interested");
  EXPECT_EQ(p->State(), EPeerState::Interested);
  EXPECT_EQ(peers_->ListSnapshot(EPeerState::Interested), std::vector<ZVPeer*>{p.get()});

  // The handshake was complete and the port is known, so the peer goes back to Idle and may be
  // dialled again.
  sockets_[0]->Close();  // the remote went away
  Check("closed");
  EXPECT_EQ(p->State(), EPeerState::Idle);
  EXPECT_EQ(Slots(), SSlotCounts{});

  ASSERT_TRUE(p->Connect());
  // Index 1, because the second Connect made a second socketpair.
  remotes_[1]->SendHandshake(torrent_->info_hash(), IdOf("-LT2000-remote000009"));
  sockets_[1]->ReceiveNow();
  // Here our side ends the connection through the peer instead of the socket closing; lists and
  // slots must end up the same.
  p->DropConnection();
  Check("dropped");
  EXPECT_EQ(p->State(), EPeerState::Idle);
  EXPECT_EQ(Slots(), SSlotCounts{});
  EXPECT_EQ(ParentSlots(), SSlotCounts{});
}

TEST_F(PeerRecords, FailedAndRefusedDialsGiveTheirSlotBack) {
  auto p = KnownPeer("127.0.0.9", 6881);
  dial_mode_ = EDial::Refuse;  // e.g. too many handshakes in progress: try later
  // Connect returns true because a dial was tried, even though it gave no socket. The result alone
  // does not say that a connection is on its way.
  EXPECT_TRUE(p->Connect());
  Check("refused");
  EXPECT_EQ(p->State(), EPeerState::Idle);
  EXPECT_EQ(Slots(), SSlotCounts{});

  dial_mode_ = EDial::Fail;  // the connect failed at once: never that port again
  // ConnectFailed arrives from inside the dialer, while Connect is still running, so Connect has
  // to cope with its own state changing under it.
  EXPECT_TRUE(p->Connect());
  Check("failed");
  EXPECT_EQ(p->State(), EPeerState::NoPort);
  EXPECT_EQ(p->Port(), 0);
  EXPECT_EQ(Slots(), SSlotCounts{});
  EXPECT_FALSE(p->Connect()) << "a peer without a port is not dialled";
  // One refused and one failed dial; the last Connect stopped before the dialer.
  EXPECT_EQ(dials_.size(), 2u);

  // A connect that fails later: the socket closes before its handshake.
  auto q = KnownPeer("127.0.0.10", 6881);
  dial_mode_ = EDial::Connect;
  ASSERT_TRUE(q->Connect());
  // Closing before the handshake counts as a failed connect, so q loses its port, unlike a close
  // after the handshake, which leads to Idle.
  sockets_.back()->Close();
  Check("failed later");
  EXPECT_EQ(q->State(), EPeerState::NoPort);
  EXPECT_EQ(Slots(), SSlotCounts{});
}

TEST_F(PeerRecords, APendingSlotThatCannotBeHadLeavesThePeerInStateTwo) {
  torrent_->limits().SetValue(ZVLimit::Pendings, 1);
  auto p = KnownPeer("127.0.0.9", 6881);
  auto q = KnownPeer("127.0.0.10", 6881);
  EXPECT_TRUE(p->Connect());
  // The slot is claimed before dialling: q gets none, so the dialer is not called and q stays
  // Idle.
  EXPECT_FALSE(q->Connect());
  Check("one pending");
  EXPECT_EQ(q->State(), EPeerState::Idle);
  EXPECT_EQ(Slots().pending, 1);
  EXPECT_EQ(dials_.size(), 1u);
}

TEST_F(PeerRecords, DetachingAStateFivePeerWithoutPortMovesItToListOne) {
  // Port 0 means no known listening port, so once the connection ends there is nothing to dial.
  SLink link = Connect("-LT2000-remote000001", 0);
  link.remote->SendSimple(EMessageId::Interested);
  link.socket->ReceiveNow();
  ASSERT_EQ(link.peer->State(), EPeerState::Interested);
  link.socket->Close();
  Check("detached");
  EXPECT_EQ(link.peer->State(), EPeerState::NoPort);
  EXPECT_TRUE(peers_->ListSnapshot(EPeerState::Interested).empty());
  // The peer must leave the Interested list and join the NoPort list; being in both or neither
  // would break the agreement of lists and map.
  EXPECT_EQ(peers_->ListSnapshot(EPeerState::NoPort), std::vector<ZVPeer*>{link.peer.get()});
}

TEST_F(PeerRecords, ASecondAttachIsRefusedAndChangesNothing) {
  SLink link = Connect("-LT2000-remote000001", 6881);
  const auto id = link.peer->Id();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  CRemote other(sv[1]);
  // An incoming connection for the same torrent, completing its handshake.
  auto second = ZVSocket::CreateConnected(sv[0], {}, CRefCountPtrT<IWireTorrent>(peers_.get()), {});
  ASSERT_TRUE(second);
  // The refusal must come before anything is changed: the first socket, the ID, the state and the
  // single connection slot all stay as they were.
  EXPECT_FALSE(link.peer->AttachSocket(second.get()));
  Check("refused");
  EXPECT_EQ(link.peer->Socket(), link.socket);
  EXPECT_EQ(link.peer->Id(), id);
  EXPECT_EQ(link.peer->State(), EPeerState::Connected);
  second->Close();
  link.socket->Close();
}

TEST_F(PeerRecords, RemoveAndTheIdleSweep) {
  auto p = KnownPeer("127.0.0.9", 6881);
  auto q = KnownPeer("127.0.0.10", 6881);
  // A failed dial is the way to bring q into state NoPort, the one the idle sweep looks at below.
  dial_mode_ = EDial::Fail;
  ASSERT_TRUE(q->Connect());  // q: state 1
  EXPECT_TRUE(peers_->RemovePeer(p.get()));
  Check("removed");
  EXPECT_EQ(p->State(), EPeerState::Inactive);
  EXPECT_EQ(p->GetInterval(), 0u) << "a removed peer stops ticking";
  EXPECT_TRUE(peers_->RemovePeer(p.get())) << "removing twice is harmless";

  // The state-1 peer goes after 600,001 ms without a change, not before.
  peers_->RunPeers(*torrent_, 0x10000, now_ + ZVTorrentPeers::kIdleDropMs - 1);
  // The fake clock has not moved since q failed, so now_ is also the time of q's last change. The
  // later time is passed as an argument.
  EXPECT_EQ(q->State(), EPeerState::NoPort);
  peers_->RunPeers(*torrent_, 0x10000, now_ + ZVTorrentPeers::kIdleDropMs);
  Check("swept");
  EXPECT_EQ(q->State(), EPeerState::Inactive);
  // p was removed above and q by the sweep, so no peer is left.
  EXPECT_EQ(peers_->Counts().peers, 0u);
}

// Every known address is dialled in one run, as far as the limits go: the
// torrent's pending and connection slots and the handshake cap. Dead
// addresses ahead of a live one must not delay it by a run each.
TEST_F(PeerRecords, TheRunDialsEveryKnownAddressAtOnceWithinTheLimits) {
  // The caps are shared by all sockets in the process, so they are saved here and put back after
  // the last case.
  const SSocketCaps caps = ZVSocket::Caps();
  const std::vector<std::string> all = {"127.0.0.20:7001", "127.0.0.21:7002", "127.0.0.22:7003", "127.0.0.9:6881"};
  // In each row after the first, one limit is the tightest and sets the first run: with 2
  // pendings, 100 connections, 40 handshakes and 4 addresses it makes 2 dials.
  const struct {
    const char* what;
    int32_t pendings;     // the torrent's "Pendings"
    int32_t connections;  // the torrent's "Connects"
    int handshakes;       // the handshake cap's room
    size_t first_run;     // dials of the first run
  } cases[] = {
      {"room for all", 30, 100, 40, 4},
      {"two pending slots", 2, 100, 40, 2},
      {"one connection slot", 30, 1, 40, 1},
      {"three handshakes", 30, 100, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh torrent, so no record, peer or slot carries over from the one
    // before.
    CloseTorrent();
    dials_.clear();
    Open(4, /*with_files=*/false, /*checked=*/false);
    InstallDialer();
    torrent_->limits().SetValue(ZVLimit::Pendings, c.pendings);
    torrent_->limits().SetValue(ZVLimit::Connects, c.connections);
    // The cap is set relative to the handshakes already counted, so the room is exactly
    // c.handshakes even if earlier sockets have not gone yet.
    ZVSocket::SetCaps({ZVSocket::HandshakingCount() + c.handshakes, caps.perAddress});
    (void)peers_->AddPeer("127.0.0.20", 7001, nullptr);
    (void)peers_->AddPeer("127.0.0.21", 7002, nullptr);
    (void)peers_->AddPeer("127.0.0.22", 7003, nullptr);
    auto p = KnownPeer("127.0.0.9", 6881);
    dial_mode_ = EDial::Refuse;
    peers_->RunPeers(*torrent_, 0x10000, now_);
    (void)ProcessPosted();
    EXPECT_EQ(dials_, std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(c.first_run)));
    // The rest follow in the next runs, in the tracker's order.
    for (int run = 0; run < 4 && dials_.size() < all.size(); ++run) {
      peers_->RunPeers(*torrent_, 0x10000, now_);
      (void)ProcessPosted();
    }
    // Exact equality also shows that no address was dialled twice before the others had their
    // turn.
    EXPECT_EQ(dials_, all);
    // Dialling turns a record into a peer, so none is left once every address has been tried.
    EXPECT_TRUE(peers_->Records().empty());
    Check("after runs");
    p.reset();
  }
  ZVSocket::SetCaps(caps);
}

// A tracker's reply is dialled when it has been read (the end of a reply's
// hand-over asks for DialKnown), not at the next run.
TEST_F(PeerRecords, AddressesFromATrackerAreDialledAtOnce) {
  dial_mode_ = EDial::Refuse;
  EXPECT_EQ(peers_->AddTrackerPeer({"127.0.0.20", 7001, std::nullopt}), EAddPeerResult::Created);
  EXPECT_EQ(peers_->AddTrackerPeer({"127.0.0.21", 7002, std::nullopt}), EAddPeerResult::Created);
  // Adding addresses alone dials nothing, so a whole reply can be taken in before the first dial.
  EXPECT_TRUE(dials_.empty());
  peers_->DialKnown();
  (void)ProcessPosted();
  EXPECT_EQ(dials_, (std::vector<std::string>{"127.0.0.20:7001", "127.0.0.21:7002"}));
}

TEST_F(PeerRecords, CloseTakesEverythingDownAndEveryCounterBackToZero) {
  // Two connected peers, one known peer and one record give Close something of each kind to take
  // down.
  SLink a = Connect("-LT2000-remote000001", 6881);
  SLink b = Connect("-LT2000-remote000002", 6882);
  auto c = KnownPeer("127.0.0.30", 6883);
  (void)peers_->AddPeer("127.0.0.40", 7000, nullptr);
  ASSERT_EQ(Slots().connections, 2);
  torrent_->Close();
  (void)ProcessPosted();
  EXPECT_EQ(peers_->Counts().peers, 0u);
  EXPECT_EQ(peers_->Counts().records, 0u);
  // The references held by the test keep the peers alive after the torrent has let go of them, so
  // their final state can be read.
  for (auto* p : {a.peer.get(), b.peer.get(), c.get()}) {
    EXPECT_EQ(p->State(), EPeerState::Inactive);
    EXPECT_FALSE(p->Socket());
  }
  EXPECT_EQ(Slots(), SSlotCounts{});
  EXPECT_EQ(ParentSlots(), SSlotCounts{});
  EXPECT_EQ(peers_->AddTrackerPeer({"127.0.0.50", 7000, std::nullopt}), EAddPeerResult::Unchanged)
      << "a closed torrent takes no records";
}

}  // namespace

namespace {

// The core's side for accepted connections: one torrent.
class COneTorrent final : public CRefCountT<>, public ITorrentDirectory {
 public:
  explicit COneTorrent(CRefCountPtrT<ZVTorrentPeers> peers) : peers_(std::move(peers)) {}
  // Both bases declare the counting calls; forwarding them gives the object one count, whichever
  // base it is held through.
  int32_t AddRef() override { return CRefCountT<>::AddRef(); }
  int32_t Release() override { return CRefCountT<>::Release(); }
  CRefCountPtrT<IWireTorrent> FindTorrent(const SInfoHash& hash) override {
    // An empty pointer tells the socket that the hash in the handshake belongs to no torrent here.
    if (hash != peers_->InfoHash()) return {};
    return CRefCountPtrT<IWireTorrent>(peers_.get());
  }
  void AddTraffic(int64_t, int64_t) override {}
  void AddJunk(int64_t) override {}

 private:
  CRefCountPtrT<ZVTorrentPeers> peers_;
};

TEST_F(PeerRecords, AnIncomingConnectionBecomesAPeerAndKeepsItsRecordsPort) {
  ZVSetPeerPolicy({true, 2});
  const SPeerId id = IdOf("-LT2000-incoming0001");
  // The tracker told us this peer listens at 6999; it then dials us.
  (void)peers_->AddPeer("127.0.0.1", 6999, &id);
  ASSERT_EQ(peers_->Records().size(), 1u);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  CRemote remote(sv[1]);
  auto directory = MakeRef<COneTorrent>(peers_);
  // The socket gets a directory but no torrent or peer, as for an accepted connection: it has to
  // find the torrent by the hash in the handshake.
  auto s = ZVSocket::CreateConnected(sv[0], CRefCountPtrT<ITorrentDirectory>(directory.get()), {}, {});
  ASSERT_TRUE(s);
  remote.SendHandshake(torrent_->info_hash(), id);
  s->ReceiveNow();
  // The cast holds because the torrent here is a real ZVTorrentPeers, whose peers are ZVPeer
  // objects.
  auto peer = CRefCountPtrT<ZVPeer>(static_cast<ZVPeer*>(s->Peer().get()));
  ASSERT_TRUE(peer) << "no peer for the accepted connection";
  EXPECT_EQ(peer->State(), EPeerState::Connected);
  EXPECT_EQ(peer->Id(), std::optional<SPeerId>(id));
  EXPECT_TRUE(peers_->Records().empty()) << "the record became the peer";
  // Matched by ID, the record passes on the port where the peer listens; the port of an incoming
  // connection itself is no use for dialling back.
  EXPECT_EQ(peer->Port(), 6999) << "the record's listening port is kept for later dials";
  Check("incoming");
  EXPECT_EQ(Slots().connections, 1);
  s->Close();
  EXPECT_EQ(peer->State(), EPeerState::Idle) << "dialable again at its listening port";
  Check("closed");
  // A banned address gets no peer at all.
  peers_->BanPeer(peer.get());
  // sv can be reused, since s and remote own the first pair of descriptors.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  CRemote again(sv[1]);
  auto s2 = ZVSocket::CreateConnected(sv[0], CRefCountPtrT<ITorrentDirectory>(directory.get()), {}, {});
  ASSERT_TRUE(s2);
  again.SendHandshake(torrent_->info_hash(), id);
  s2->ReceiveNow();
  // The hash and ID are the same as before, so the ban alone makes the difference: no peer is
  // attached and the socket closes itself.
  EXPECT_FALSE(s2->Peer());
  EXPECT_EQ(s2->GetState(), ESocketState::Closed);
  // The refused connection must not have taken a slot or left a peer in the lists.
  Check("banned");
}

}  // namespace
