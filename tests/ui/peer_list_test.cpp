// The peer list: the status text of each connection state, the columns and
// their sort order, each menu command to the engine call it makes, and, over
// real peers with scripted remotes at the other end of their sockets, the
// refresh that skips a turn while the peer lock is held, Choke emptying the
// received requests and Remove that never holds up the window.
#include "ui/peer_list.h"

#include <gtest/gtest.h>
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <chrono>
#include <future>
#include <thread>

#include "core/prefs.h"
#include "foundation/format.h"
#include "peer/client_id.h"
#include "peer/peer_fixture.h"

namespace {

using zvpeer::CRemote;
using zvpeer::IdOf;

SPeerFigures Connection(bool incoming, int32_t state, bool choking, bool interested, uint32_t outstanding,
                        uint32_t depth, uint32_t queued) {
  SPeerFigures f;
  f.connected = true;
  f.incoming = incoming;
  f.state = state;
  f.peer_choking = choking;
  f.am_interested = interested;
  f.outstanding = outstanding;
  f.depth = depth;
  f.received_requests = queued;
  f.socket_status = "Connected";
  return f;
}

TEST(PeerStatus, FlagsInTheirOrderForEachState) {
  struct SCase {
    SPeerFigures figures;
    const char* text;
  };
  SPeerFigures none;
  none.state = 2;
  none.received_requests = 4;  // left from an earlier connection: no connection, no text
  none.socket_status = "stale";
  const SCase cases[] = {
      {Connection(true, 5, false, true, 2, 8, 3), "[R][CON][CKd][IN][INd][2/8][3]"},
      {Connection(false, 4, true, false, 0, 0, 0), "[L][CON][CKd][CK]"},
      {Connection(false, 4, true, true, 5, 9, 0), "[L][CON][CKd][CK][IN]"},
      {Connection(false, 4, false, true, 0, 12, 0), "[L][CON][CKd][IN][0/12]"},
      {Connection(true, 5, true, false, 0, 0, 0), "[R][CON][CKd][CK][INd]"},
      {Connection(false, 3, true, false, 0, 0, 1), "[L][CON][CKd][CK][1]"},
      // State 6 and above: the queue length shows even when empty, and the
      // peer is no longer choked by this side.
      {Connection(false, 6, false, false, 1, 2, 0), "[L][CON][INd][1/2][0]"},
      {none, ""},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.text);
    const QString expected = c.text;
    EXPECT_EQ(PeerStatusText(c.figures), expected);
    EXPECT_EQ(PeerColumnText(c.figures, ZVPeerColumn::kStatus, 0), expected);
    EXPECT_EQ(PeerColumnText(c.figures, ZVPeerColumn::kSocketStatus, 0),
              c.figures.connected ? c.figures.socket_status : QString());
  }
}

TEST(PeerColumns, TextsColoursAndSortKeys) {
  SPeerFigures f = Connection(false, 4, true, true, 0, 0, 0);
  f.address = "10.0.0.7";
  f.port = 6881;
  f.junk_bytes = 2048;
  f.junk_chunks = 3;
  f.junk_pieces = 1;
  f.have = 5;
  f.pieces = 10;
  f.id = IdOf("-LT2000-abcdefghijkl");
  using namespace ZVPeerColumn;
  EXPECT_EQ(PeerColumnText(f, kAddress, 0), "10.0.0.7:6881");
  EXPECT_EQ(PeerColumnText(f, kJunked, 0), QString::fromStdString(FormatSize(2048)) + " (3c, 1p)");
  EXPECT_EQ(PeerColumnText(f, kCompleted, 0), QString::fromStdString(FormatCompletion(5, 10)));
  for (uint32_t style : {0u, 1u, 2u}) {
    EXPECT_EQ(PeerColumnText(f, kClientId, style), QString::fromLatin1(FormatPeerId(f.id, style).c_str()));
  }
  EXPECT_TRUE(PeerColumnText(f, kPieces, 0).isEmpty());
  EXPECT_TRUE(PeerColumnText(f, kScore, 0).isEmpty());
  EXPECT_EQ(PeerColumnHeaders().size(), kCount);
  EXPECT_EQ(PeerRowColour(0), QColor(255, 255, 255));
  EXPECT_EQ(PeerRowColour(1), QColor(239, 255, 239));
  EXPECT_EQ(PeerRowColour(4), QColor(255, 255, 255));

  // Ascending: later address text first, larger figures first, peer IDs in
  // byte order (as unsigned bytes).
  SPeerFigures a = f, b = f;
  a.address = "10.0.0.9";
  b.address = "10.0.0.10";
  EXPECT_LT(ComparePeerFigures(a, b, kAddress), 0);
  a.received_total = 10;
  b.received_total = 20;
  EXPECT_GT(ComparePeerFigures(a, b, kDown), 0);
  a.have = 9;
  b.have = 1;
  EXPECT_LT(ComparePeerFigures(a, b, kPieces), 0);
  EXPECT_LT(ComparePeerFigures(a, b, kCompleted), 0);
  a.id = IdOf("-LT2000-aaaaaaaaaaaa");
  b.id = IdOf("-LT2000-aaaaaaaaaaaa");
  (*b.id)[19] = 0xF0;  // above every ASCII byte when compared unsigned
  EXPECT_LT(ComparePeerFigures(a, b, kClientId), 0);
  EXPECT_EQ(ComparePeerFigures(a, b, kStatus), 0);
}

// Records the engine calls the menu commands make.
class CRecordingCommands final : public IPeerCommands {
 public:
  std::vector<std::pair<std::string, ZVPeer*>> calls;
  void Choke(const CRefCountPtrT<ZVPeer>& p) override { calls.emplace_back("Choke", p.get()); }
  void Unchoke(const CRefCountPtrT<ZVPeer>& p) override { calls.emplace_back("Unchoke", p.get()); }
  void Remove(const CRefCountPtrT<ZVPeer>& p) override { calls.emplace_back("Remove", p.get()); }
  void Connect(const CRefCountPtrT<ZVPeer>& p) override { calls.emplace_back("Connect", p.get()); }
  void Disconnect(const CRefCountPtrT<ZVPeer>& p) override { calls.emplace_back("Disconnect", p.get()); }
};

class PeerListTest : public zvpeer::PeerFixture {
 protected:
  void SetUp() override {
    PeerFixture::SetUp();
    prefs_ = MakeRef<ZVPrefs>();
    prefs_->SetPeerIdStyle(2);
  }
  void TearDown() override {
    WorkExecutor().Drain(10000);
    PeerFixture::TearDown();
  }

  std::unique_ptr<ZVPeerListCtrl> MakeList(IPeerCommands* commands = nullptr) {
    SPeerListHooks hooks;
    hooks.prefs = [this] { return prefs_.get(); };
    hooks.try_peers = [this](std::vector<CRefCountPtrT<ZVPeer>>& out) { return peers_->TryPeers(out); };
    hooks.commands = commands;
    auto list = std::make_unique<ZVPeerListCtrl>(torrent_, hooks);
    tester_ = std::make_unique<QAbstractItemModelTester>(&list->Model(),
                                                         QAbstractItemModelTester::FailureReportingMode::Fatal);
    list->resize(900, 300);
    return list;
  }
  static void SelectRows(ZVPeerListCtrl& list, std::initializer_list<int> rows) {
    list.selectionModel()->clearSelection();
    for (int r : rows) {
      list.selectionModel()->select(list.model()->index(r, 0),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    if (rows.size() > 0) {
      list.selectionModel()->setCurrentIndex(list.model()->index(*rows.begin(), 0), QItemSelectionModel::NoUpdate);
    }
  }

  CRefCountPtrT<ZVPrefs> prefs_;
  std::unique_ptr<QAbstractItemModelTester> tester_;
};

TEST_F(PeerListTest, RowsFollowThePeerMapAndKeepThemWhileTheLockIsBusy) {
  Open(4);
  SLink a = Connect("-LT2000-remote000001", 6881);
  SLink b = Connect("-qB4500-remote000002", 6882);
  auto list = MakeList();
  ASSERT_TRUE(list->Refresh());
  ASSERT_EQ(list->Model().RowCount(), 2);
  for (int r = 0; r < 2; ++r) {
    const CRefCountPtrT<ZVPeer>& peer = list->Model().ObjectAt(r);
    EXPECT_EQ(list->Model().TextAt(r, ZVPeerColumn::kClientId),
              QString::fromLatin1(FormatPeerId(peer->Id(), 2).c_str()));
    EXPECT_TRUE(list->Model().TextAt(r, ZVPeerColumn::kStatus).startsWith("[L][CON][CKd][CK]"))
        << list->Model().TextAt(r, ZVPeerColumn::kStatus).toStdString();
    EXPECT_FALSE(list->Model().TextAt(r, ZVPeerColumn::kSocketStatus).isEmpty());
    EXPECT_EQ(list->Model().data(list->Model().index(r, 0), Qt::BackgroundRole).value<QColor>(), PeerRowColour(r));
  }

  // The "Pieces" cell paints the peer's bar: one pixel per piece, blue where
  // the peer has the piece.
  a.remote->SendHave(1);
  a.socket->ReceiveNow();
  const int row_a = list->Model().RowOf(a.peer.get());
  const QImage bar =
      list->Model().data(list->Model().index(row_a, ZVPeerColumn::kPieces), kBarImageRole).value<QImage>();
  ASSERT_EQ(bar.width(), 4);
  EXPECT_EQ(bar.pixelColor(1, 0), QColor(64, 96, 224));
  EXPECT_EQ(bar.pixelColor(0, 0), QColor(240, 240, 224));

  // Another thread holds the peer lock while a third peer joins the map
  // (the lock is recursive: the joining runs on this thread only after the
  // holder lets go, so the holder joins it itself).
  std::promise<void> held, release;
  std::shared_future<void> go = release.get_future().share();
  std::thread holder([&] {
    std::lock_guard lock(peers_->PeerLock());
    held.set_value();
    go.wait_for(std::chrono::seconds(10));
  });
  held.get_future().wait();
  QElapsedTimer timer;
  timer.start();
  EXPECT_FALSE(list->Refresh()) << "the refresh must skip a turn, not wait";
  EXPECT_LT(timer.elapsed(), 1000);
  EXPECT_EQ(list->Model().RowCount(), 2) << "the old rows stay";
  release.set_value();
  holder.join();

  SLink c = Connect("-TR3000-remote000003", 6883);
  ASSERT_TRUE(list->Refresh());
  EXPECT_EQ(list->Model().RowCount(), 3);

  // A peer whose connection went stays listed (it stays known) with empty
  // connection columns.
  c.socket->Close();
  (void)ProcessPosted();
  ASSERT_TRUE(list->Refresh());
  const int row = list->Model().RowOf(c.peer.get());
  if (row >= 0) {
    EXPECT_TRUE(list->Model().TextAt(row, ZVPeerColumn::kStatus).isEmpty());
    EXPECT_TRUE(list->Model().TextAt(row, ZVPeerColumn::kSocketStatus).isEmpty());
  }
  a.socket->Close();
  b.socket->Close();
}

// The Peers page left for another nested page keeps no peer: the torrent
// drops a finished download's peers, and rows kept until the next showing
// held them alive (the wait dialog counted them) after the finish.
TEST_F(PeerListTest, APageLeftForAnotherHoldsNoPeer) {
  Open(4);
  SLink a = Connect("-LT2000-remote000001", 6881);
  SPeerListHooks hooks;
  hooks.prefs = [this] { return prefs_.get(); };
  hooks.try_peers = [this](std::vector<CRefCountPtrT<ZVPeer>>& out) { return peers_->TryPeers(out); };
  const int32_t unlisted = a.peer->GetRefCount();
  ZVPPgPeers page(torrent_, hooks);
  page.OnSetActive();
  ASSERT_EQ(page.List()->Model().RowCount(), 1);
  EXPECT_GT(a.peer->GetRefCount(), unlisted) << "a row holds its peer";
  page.OnKillActive();
  EXPECT_FALSE(page.Timer().isActive());
  EXPECT_EQ(page.List()->Model().RowCount(), 0);
  EXPECT_EQ(a.peer->GetRefCount(), unlisted);
  page.OnSetActive();
  EXPECT_EQ(page.List()->Model().RowCount(), 1) << "read afresh when shown again";
  page.OnKillActive();
  a.socket->Close();
}

TEST_F(PeerListTest, StyleChangesRewriteClientIdAndHeaderClicksSort) {
  Open(4);
  SLink a = Connect("-LT2000-remote000001", 6881);
  SLink b = Connect("-AZ2500-remote000002", 6882);
  auto list = MakeList();
  ASSERT_TRUE(list->Refresh());
  ASSERT_EQ(list->Model().RowCount(), 2);

  prefs_->SetPeerIdStyle(0);
  list->OnCommand(ZVPeerCommand::kIdHex);
  EXPECT_EQ(prefs_->PeerIdStyle(), 1u);
  for (int r = 0; r < 2; ++r) {
    EXPECT_EQ(list->Model().TextAt(r, ZVPeerColumn::kClientId),
              QString::fromLatin1(FormatPeerId(list->Model().ObjectAt(r)->Id(), 1).c_str()));
  }
  const std::vector<SMenuEntry> entries = list->MenuEntries();
  EXPECT_TRUE(FindMenuEntry(entries, ZVPeerCommand::kIdHex)->checked);
  EXPECT_FALSE(FindMenuEntry(entries, ZVPeerCommand::kIdRaw)->checked);
  EXPECT_FALSE(FindMenuEntry(entries, ZVPeerCommand::kRemove)->enabled) << "nothing selected";

  // "Client ID" once: ascending byte order ("-AZ" before "-LT").
  list->OnHeaderClicked(ZVPeerColumn::kClientId);
  EXPECT_EQ(list->Model().ObjectAt(0).get(), b.peer.get());
  list->OnHeaderClicked(ZVPeerColumn::kClientId);
  EXPECT_EQ(list->Model().ObjectAt(0).get(), a.peer.get());
  a.socket->Close();
  b.socket->Close();
}

TEST_F(PeerListTest, EachCommandMakesItsEngineCallForEverySelectedPeer) {
  Open(4);
  SLink a = Connect("-LT2000-remote000001", 6881);
  SLink b = Connect("-LT2000-remote000002", 6882);
  SLink c = Connect("-LT2000-remote000003", 6883);
  CRecordingCommands record;
  auto list = MakeList(&record);
  ASSERT_TRUE(list->Refresh());
  ASSERT_EQ(list->Model().RowCount(), 3);

  struct SCase {
    int id;
    const char* call;
  };
  const SCase cases[] = {{ZVPeerCommand::kChoke, "Choke"},
                         {ZVPeerCommand::kUnchoke, "Unchoke"},
                         {ZVPeerCommand::kRemove, "Remove"},
                         {ZVPeerCommand::kConnect, "Connect"},
                         {ZVPeerCommand::kDisconnect, "Disconnect"}};
  for (const SCase& k : cases) {
    SCOPED_TRACE(k.call);
    record.calls.clear();
    SelectRows(*list, {});
    list->OnCommand(k.id);
    EXPECT_TRUE(record.calls.empty()) << "nothing selected, nothing done";

    SelectRows(*list, {0, 2});
    EXPECT_TRUE(FindMenuEntry(list->MenuEntries(), k.id)->enabled);
    list->OnCommand(k.id);
    ASSERT_EQ(record.calls.size(), 2u);
    EXPECT_EQ(record.calls[0], std::make_pair(std::string(k.call), list->Model().ObjectAt(0).get()));
    EXPECT_EQ(record.calls[1], std::make_pair(std::string(k.call), list->Model().ObjectAt(2).get()));
  }
  // The style commands make no peer call.
  record.calls.clear();
  list->OnCommand(ZVPeerCommand::kStyleData);
  EXPECT_EQ(prefs_->BwStyle(), 1u);
  EXPECT_TRUE(record.calls.empty());
  prefs_->SetBwStyle(0);
  a.socket->Close();
  b.socket->Close();
  c.socket->Close();
}

TEST_F(PeerListTest, ChokeSendsTheMessageAndEmptiesTheReceivedRequests) {
  Open(2);
  SLink link = Connect("-LT2000-remote000001", 6881);
  (void)link.remote->Take();
  // The requests as the connection hands them over (it passes on only those
  // for pieces this side has; this side has none yet).
  link.peer->OnRequest({SPieceIndex(0), 0, 16384});
  link.peer->OnRequest({SPieceIndex(0), 16384, 16384});
  ASSERT_EQ(link.peer->ReceivedRequestCount(), 2u);

  ZVEnginePeerCommands::UnchokeNow(*link.peer);
  ZVEnginePeerCommands::ChokeNow(*link.peer);
  const std::vector<CRemote::SMessage> sent = link.remote->Take();
  EXPECT_EQ(CRemote::Count(sent, static_cast<int>(EMessageId::Unchoke)), 1u);
  EXPECT_EQ(CRemote::Count(sent, static_cast<int>(EMessageId::Choke)), 1u);
  EXPECT_EQ(link.peer->ReceivedRequestCount(), 0u);

  // Without a connection the queue is emptied all the same.
  auto loose = MakeRef<ZVPeer>(peers_);
  loose->OnRequest({SPieceIndex(1), 0, 16384});
  ASSERT_EQ(loose->ReceivedRequestCount(), 1u);
  ZVEnginePeerCommands::ChokeNow(*loose);
  EXPECT_EQ(loose->ReceivedRequestCount(), 0u);
  link.socket->Close();
}

TEST_F(PeerListTest, RemoveReturnsAtOnceWhileThePeerLockIsHeldAndCompletesAfter) {
  Open(4);
  SLink a = Connect("-LT2000-remote000001", 6881);
  SLink b = Connect("-LT2000-remote000002", 6882);
  auto list = MakeList();  // the engine's commands
  ASSERT_TRUE(list->Refresh());
  const int row = list->Model().RowOf(a.peer.get());
  ASSERT_GE(row, 0);
  SelectRows(*list, {row});

  std::promise<void> held, release;
  std::shared_future<void> go = release.get_future().share();
  std::thread holder([&] {
    std::lock_guard lock(peers_->PeerLock());
    held.set_value();
    go.wait_for(std::chrono::seconds(10));
  });
  held.get_future().wait();
  QElapsedTimer timer;
  timer.start();
  list->OnCommand(ZVPeerCommand::kRemove);
  EXPECT_LT(timer.elapsed(), 1000) << "the window must not wait for the peer lock";
  EXPECT_NE(a.peer->State(), EPeerState::Inactive) << "not removed while the lock is held";
  release.set_value();
  holder.join();
  ASSERT_TRUE(WorkExecutor().Drain(10000));
  (void)ProcessPosted();
  EXPECT_EQ(a.peer->State(), EPeerState::Inactive);
  ASSERT_TRUE(list->Refresh());
  EXPECT_EQ(list->Model().RowOf(a.peer.get()), -1);
  EXPECT_EQ(list->Model().BarOf(a.peer.get()), nullptr) << "the bar goes with its row";
  EXPECT_GE(list->Model().RowOf(b.peer.get()), 0);
  b.socket->Close();
}

}  // namespace
