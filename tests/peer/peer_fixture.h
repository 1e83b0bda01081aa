// A torrent with its peer side for the peer tests: opened from generated data
// (with files in a temporary folder, optionally holding the good data), a
// manual timed-callback queue, an inline hash executor and a fake clock; and a
// scripted remote peer at the other end of a socketpair, which the test drives
// byte by byte while a real ZVSocket and ZVPeer run on our side.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "peer/messages.h"
#include "peer/peer.h"
#include "peer/socket.h"
#include "peer/torrent_peers.h"
#include "peers_only.h"
#include "platform/dispatcher.h"
#include "platform/executor.h"
#include "platform/random.h"
#include "platform/tick.h"
#include "support/process.h"
#include "torrent/lifecycle_util.h"
#include "torrent/limits.h"

namespace zvpeer {

using zvlife::Bytes;
using zvlife::MetaInfoFor;
using zvlife::PatternData;

inline SPeerId IdOf(const std::string& text) {
  SPeerId id{};
  std::memcpy(id.data(), text.data(), std::min<size_t>(text.size(), 20));
  return id;
}

// The remote end of a socketpair: what our socket sent, parsed into messages,
// and what the test makes the remote send.
class CRemote {
 public:
  struct SMessage {
    int id = -1;  // kKeepAliveId for a keep-alive, -2 for the handshake
    std::vector<uint8_t> payload;
  };
  explicit CRemote(int fd) : fd_(fd) {}
  ~CRemote() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

  void Send(const std::vector<uint8_t>& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      at += static_cast<size_t>(n);
    }
  }
  void SendHandshake(const SInfoHash& hash, const SPeerId& id) {
    std::vector<uint8_t> shake(68, 0);
    shake[0] = 19;
    std::memcpy(shake.data() + 1, "BitTorrent protocol", 19);
    std::memcpy(shake.data() + 28, hash.data(), 20);
    std::memcpy(shake.data() + 48, id.data(), 20);
    Send(shake);
  }
  void SendSimple(EMessageId id) { Send(BuildSimpleMessage(id)); }
  void SendHave(uint32_t index) {
    const uint32_t i = index;
    Send(BuildHaves(std::span<const uint32_t>(&i, 1)));
  }
  void SendBitfield(const std::vector<uint8_t>& field) { Send(BuildBitfield(field)); }
  void SendBlock(uint32_t index, uint32_t begin, const std::string& data) {
    std::vector<uint8_t> m(13 + data.size());
    PutU32(m.data(), static_cast<uint32_t>(9 + data.size()));
    m[4] = static_cast<uint8_t>(EMessageId::Piece);
    PutU32(m.data() + 5, index);
    PutU32(m.data() + 9, begin);
    std::memcpy(m.data() + 13, data.data(), data.size());
    Send(m);
  }

  // Reads what has arrived and returns the complete messages since the last call.
  std::vector<SMessage> Take() {
    uint8_t buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      in_.insert(in_.end(), buf, buf + n);
    }
    std::vector<SMessage> out;
    for (;;) {
      if (!shaken_) {
        if (in_.size() < 68) break;
        in_.erase(in_.begin(), in_.begin() + 68);
        shaken_ = true;
        out.push_back({-2, {}});
        continue;
      }
      if (in_.size() < 4) break;
      const uint32_t len = GetU32(in_.data());
      if (in_.size() < 4 + len) break;
      SMessage m;
      if (len == 0) {
        m.id = kKeepAliveId;
      } else {
        m.id = in_[4];
        m.payload.assign(in_.begin() + 5, in_.begin() + 4 + len);
      }
      in_.erase(in_.begin(), in_.begin() + 4 + len);
      out.push_back(std::move(m));
    }
    return out;
  }
  static size_t Count(const std::vector<SMessage>& ms, int id) {
    size_t n = 0;
    for (const auto& m : ms) n += m.id == id;
    return n;
  }
  struct SReq {
    uint32_t index, begin, length;
  };
  static std::vector<SReq> Requests(const std::vector<SMessage>& ms, int id = 6) {
    std::vector<SReq> out;
    for (const auto& m : ms)
      if (m.id == id && m.payload.size() == 12)
        out.push_back({GetU32(m.payload.data()), GetU32(m.payload.data() + 4), GetU32(m.payload.data() + 8)});
    return out;
  }

 private:
  int fd_;
  bool shaken_ = false;
  std::vector<uint8_t> in_;
};

class PeerFixture : public ::testing::Test {
 protected:
  static constexpr uint32_t kPiece = 32768;

  void SetUp() override {
    ZVSetTickSource([this] { return now_.load(); });
    ZVSetPeerPolicy(SPeerPolicy{});
    underflows_ = ZVPrefsConn::UnderflowCount();
  }
  void TearDown() override {
    CloseTorrent();
    (void)ProcessPosted();
    ZVSocket::Sweep();
    ZVSocket::Sweep();
    EXPECT_EQ(ZVPrefsConn::UnderflowCount(), underflows_) << "a slot was released twice";
    ZVResetTickSource();
    ZVSetRandSource({});
    ZVSetPeerPolicy(SPeerPolicy{});
  }

  // Opens a torrent of `pieces` pieces (the last one `last` bytes when not 0).
  // with_files: real files in a folder (empty), so blocks can be stored and
  // verified; checked: run the start-up check, so every piece may be fetched.
  void Open(uint32_t pieces, bool with_files = true, bool checked = true, uint32_t last = 0) {
    data_ = PatternData(static_cast<size_t>(pieces - 1) * kPiece + (last ? last : kPiece), 7);
    env_ = zvlife::EnvFor(with_files ? dir_.path() : std::string(), &hash_);
    env_.make_network = PeersOnly(&peers_);
    limits_parent_ = std::make_unique<ZVPrefsConn>();
    env_.limit_parent = limits_parent_.get();
    torrent_ = OpenTorrentBytes(Bytes(MetaInfoFor(data_, kPiece)), dir_ / "t.torrent", nullptr, env_);
    ASSERT_TRUE(torrent_);
    ASSERT_TRUE(peers_);
    // The tests run the torrent's periodic work themselves, when they mean
    // to: its own schedule fires once more and stops.
    torrent_->SetInterval(0);
    (void)env_.queue->RunPass(now_.load());
    WorkExecutor().Drain();
    if (checked) torrent_->StartHash();
  }
  void CloseTorrent() {
    if (torrent_) torrent_->Close();
    (void)ProcessPosted();
    peers_.reset();
    torrent_.reset();
    if (env_.queue) env_.queue->Stop();
  }

  // Runs the peers' ticks due by now (the manual queue).
  void Tick(uint32_t advance_ms) {
    now_ += advance_ms;
    (void)env_.queue->RunPass(now_.load());
  }

  std::string PieceData(uint32_t index) const {
    const size_t at = static_cast<size_t>(index) * kPiece;
    return data_.substr(at, std::min<size_t>(kPiece, data_.size() - at));
  }

  // A peer connected to a scripted remote: our socket dials (CreateConnected),
  // the remote answers the handshake, the peer ends in state 4.
  struct SLink {
    CRefCountPtrT<ZVPeer> peer;
    CRefCountPtrT<ZVSocket> socket;
    std::unique_ptr<CRemote> remote;
  };
  SLink Connect(const std::string& id_text = "-LT2000-remote000001", int32_t port = 6881) {
    SLink link;
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    link.remote = std::make_unique<CRemote>(sv[1]);
    link.peer = MakeRef<ZVPeer>(peers_);
    link.peer->SetPort(port);
    link.socket = ZVSocket::CreateConnected(sv[0], {}, CRefCountPtrT<IWireTorrent>(peers_.get()),
                                            CRefCountPtrT<IWirePeer>(link.peer.get()));
    EXPECT_TRUE(link.socket);
    EXPECT_EQ(link.peer->State(), EPeerState::Connecting);
    link.remote->SendHandshake(torrent_->info_hash(), IdOf(id_text));
    link.socket->ReceiveNow();
    EXPECT_EQ(link.peer->State(), EPeerState::Connected);
    return link;
  }

  // Slot counters of the torrent and the core's set.
  SSlotCounts Slots() const { return torrent_->limits().Counts(); }
  SSlotCounts ParentSlots() const { return limits_parent_->Counts(); }

  zvtest::TempDir dir_;
  std::atomic<uint32_t> now_{5000000};
  zvlife::CTestHashExecutor hash_{true};
  STorrentEnv env_;
  std::unique_ptr<ZVPrefsConn> limits_parent_;
  std::string data_;
  CRefCountPtrT<ZVTorrent> torrent_;
  CRefCountPtrT<ZVTorrentPeers> peers_;
  uint32_t underflows_ = 0;
};

}  // namespace zvpeer
