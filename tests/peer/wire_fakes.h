/*
 * Records what a connection does as plain data that a test can compare. Bytes written by
 * WireTest::Feed reach the socket, the handshake's hash picks a FakeTorrent out of the
 * FakeDirectory, and that torrent makes a FakePeer, whose callbacks turn later messages into short
 * strings in one ordered list. Blocks land in FakeChunk buffers that the test has registered
 * beforehand with Expect. The peer guards its lists with a mutex, while the torrent's plain fields
 * have no lock and are best set before bytes are fed.
 */
#pragma once
// Fakes of what a peer connection talks to (torrent, peer, chunk, directory)
// and a fixture that runs a ZVSocket over a socketpair: the test writes the
// remote's bytes into its end, runs the receive notification, and reads what
// the socket sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/log.h"
#include "foundation/log_store.h"
#include "peer/messages.h"
#include "peer/socket.h"
#include "peer/wire.h"
#include "platform/dispatcher.h"

namespace zvtest {

// Sends reference calls made through the interface to the counter in CRefCountT, so pointers to
// the fake and pointers to its interface share one count.
#define ZV_FAKE_REFCOUNT                                       \
  int32_t AddRef() override { return CRefCountT<>::AddRef(); } \
  int32_t Release() override { return CRefCountT<>::Release(); }

class FakePeer;

class FakeChunk : public CRefCountT<>, public IWireChunk {
 public:
  ZV_FAKE_REFCOUNT
  FakeChunk(uint32_t index, uint32_t begin, uint32_t length)
      : index(index), begin(begin), length(length), data(length, 0) {}
  SBlock Block() const override { return {SPieceIndex(index), begin, length}; }
  std::span<uint8_t> Data() override { return data; }
  // Clearing assigned makes this false even for the owner, which lets a test take a chunk away in
  // the middle of a transfer.
  bool IsAssignedTo(const IWirePeer* peer) const override { return assigned && peer == owner; }
  void Touch(uint32_t) override { ++touches; }

  uint32_t index, begin, length;
  std::vector<uint8_t> data;
  // Not counted: the peer's chunks list already holds this chunk, and a counted pointer back would
  // form a cycle that is never freed.
  const IWirePeer* owner = nullptr;
  std::atomic<bool> assigned{true};
  int touches = 0;
};

class FakePeer : public CRefCountT<>, public IWirePeer {
 public:
  ZV_FAKE_REFCOUNT

  bool AttachSocket(ZVSocket* s) override {
    std::lock_guard<std::mutex> g(lock);
    // A second socket is refused while another is attached; the same socket may attach again and
    // is recorded again.
    if (socket && socket != s) return false;
    socket = s;
    events.push_back("attach");
    // Runs with lock held, and std::mutex is not recursive, so the callback must not call this
    // peer's locking methods, such as Events or DetachSocket.
    if (onAttach) onAttach(s);
    return true;
  }
  void DetachSocket(ZVSocket* s, bool handshake_done) override {
    std::lock_guard<std::mutex> g(lock);
    // A socket that was refused may detach too: it is recorded, but the attached one stays.
    if (socket == s) socket = nullptr;
    events.push_back(handshake_done ? "detach" : "detach-early");
    detachOnMain = IsMainThread();
  }
  void ConnectFailed() override { Record("connect-failed"); }
  std::string PeerAddress() const override { return "127.0.0.9"; }
  int PeerPort() const override { return 6881; }
  void OnChoke(bool choked) override { Record(choked ? "choke" : "unchoke"); }
  void OnInterest(bool interested) override { Record(interested ? "interested" : "not-interested"); }
  void OnKeepAlive() override { Record("keep-alive"); }
  void OnBlockCompleted() override { Record("block-completed"); }
  void CountMessage(uint8_t id) override {
    std::lock_guard<std::mutex> g(lock);
    // Kept apart from events, so counting a message adds nothing to what Messages returns.
    ++counts[id];
  }
  void OnHave(SPieceIndex piece) override { Record("have " + std::to_string(piece.value)); }
  void OnBitfield(std::span<const uint8_t> bits) override {
    std::lock_guard<std::mutex> g(lock);
    bitfield.assign(bits.begin(), bits.end());
    // The number is the size in bytes, not pieces: a field for 38 pieces reads "bitfield 5".
    events.push_back("bitfield " + std::to_string(bits.size()));
  }
  static std::string Text(const SBlock& b) {
    return std::to_string(b.piece.value) + " " + std::to_string(b.begin) + " " + std::to_string(b.length);
  }
  void OnRequest(const SBlock& b) override { Record("request " + Text(b)); }
  void OnCancel(const SBlock& b) override { Record("cancel " + Text(b)); }
  CRefCountPtrT<IWireChunk> FindRequest(const SBlock& b) override {
    std::lock_guard<std::mutex> g(lock);
    // A match stays in the list, so the same block can be found again; a block that was never
    // expected gives an empty pointer.
    for (auto& c : chunks)
      if (c->Block() == b) return CRefCountPtrT<IWireChunk>(c.get());
    return {};
  }
  bool OnBlock(const CRefCountPtrT<IWireChunk>& chunk) override {
    const SBlock b = chunk->Block();
    // The length is left out, unlike in request and cancel: a block of piece 3 at 16384 reads
    // "block 3 16384".
    Record("block " + std::to_string(b.piece.value) + " " + std::to_string(b.begin));
    return true;
  }
  void AddTraffic(int64_t s, int64_t r) override {
    sent += s;
    received += r;
  }
  void AddJunk(int64_t bytes) override { junk += bytes; }

  // A chunk requested from this peer.
  CRefCountPtrT<FakeChunk> Expect(uint32_t index, uint32_t begin, uint32_t length) {
    // The returned pointer and the list share one chunk, so the test can read the received bytes
    // from the chunk it got here.
    auto c = MakeRef<FakeChunk>(index, begin, length);
    c->owner = this;
    std::lock_guard<std::mutex> g(lock);
    chunks.push_back(c);
    return c;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> g(lock);
    return events;
  }
  // Events other than attach/detach.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    // The prefix test drops both "detach" and "detach-early", so a new event whose name starts
    // with "detach" would vanish here as well.
    for (auto& e : Events())
      if (e != "attach" && e.rfind("detach", 0) != 0) out.push_back(e);
    return out;
  }
  int Count(uint8_t id) {
    std::lock_guard<std::mutex> g(lock);
    // An id not seen yet is inserted with a count of 0, so even this read changes the map and
    // needs the lock.
    return counts[id];
  }

  // Takes the lock itself; methods that already hold it push to events directly instead.
  void Record(std::string e) {
    std::lock_guard<std::mutex> g(lock);
    events.push_back(std::move(e));
  }

  std::mutex lock;
  ZVSocket* socket = nullptr;
  std::vector<std::string> events;
  std::map<uint8_t, int> counts;
  std::vector<uint8_t> bitfield;
  std::vector<CRefCountPtrT<FakeChunk>> chunks;
  std::function<void(ZVSocket*)> onAttach;
  std::atomic<int64_t> sent{0}, received{0}, junk{0};
  std::atomic<bool> detachOnMain{false};
};

class FakeTorrent : public CRefCountT<>, public IWireTorrent {
 public:
  ZV_FAKE_REFCOUNT
  explicit FakeTorrent(uint8_t seed = 1, uint32_t pieces = 38, uint32_t piece_size = 32768,
                       uint32_t last_piece = 20000)
      : pieces(pieces), pieceSize(piece_size), lastPiece(last_piece), verified((pieces + 7) / 8, 0) {
    // Seed 1 gives hash bytes 16 to 35. The product is cut to a byte, so seeds 16 apart share a
    // hash; the peer id is the same for every seed.
    for (int i = 0; i < 20; ++i) {
      hash[i] = static_cast<uint8_t>(seed * 16 + i);
      id[i] = static_cast<uint8_t>('A' + i);
    }
  }
  SInfoHash InfoHash() const override { return hash; }
  SPeerId PeerId() const override { return id; }
  std::string TorrentName() const override { return "fake.bin"; }
  uint32_t PieceCount() const override { return pieces; }
  // With the defaults, piece 37 has 20000 bytes and the others 32768. An index past the end is not
  // caught and gives the full size.
  uint32_t PieceSize(uint32_t index) const override { return index + 1 == pieces ? lastPiece : pieceSize; }
  bool IsClosed() const override { return closed; }
  std::vector<uint8_t> VerifiedField() const override { return verified; }
  bool HasVerified(uint32_t index) const override {
    // The highest bit stands for the lowest piece: piece 9 is byte 1, mask 0x40. The range check
    // comes first so that a bad index never reads past the field.
    return index < pieces && (verified[index / 8] & (0x80 >> (index % 8)));
  }
  bool AnyVerified() const override {
    return std::any_of(verified.begin(), verified.end(), [](uint8_t b) { return b != 0; });
  }
  SHandshakePeer AddPeerFromHandshake(const std::string& address, const SPeerId& pid) override {
    ++addPeerCalls;
    lastAddress = address;
    SHandshakePeer r;
    // There are three outcomes: without knownPeer the address is new and no peer is returned; with
    // a matching or unset knownId the known peer is returned; with another id there is neither a
    // peer nor a new address.
    if (knownPeer && (!knownId || *knownId == pid)) r.peer = knownPeer;
    r.newAddress = !knownPeer;
    return r;
  }
  CRefCountPtrT<IWirePeer> CreatePeerForSocket(ZVSocket* socket, const SPeerId&) override {
    if (refusePeers) return {};
    auto p = MakeRef<FakePeer>();
    // Must be set before AttachSocket, which calls it. The attach result can be ignored, as a
    // fresh peer has no socket and cannot refuse.
    p->onAttach = onNewPeerAttach;
    (void)p->AttachSocket(socket);
    // Keeps the peer alive after the socket lets go of it, so its events can still be read.
    created.push_back(p);
    return CRefCountPtrT<IWirePeer>(p.get());
  }
  void AddTraffic(int64_t s, int64_t r) override {
    sent += s;
    received += r;
  }
  void AddJunk(int64_t bytes) override { junk += bytes; }

  // Unlike HasVerified, this does not check the index, which must be below pieces.
  void SetVerified(uint32_t index) { verified[index / 8] |= static_cast<uint8_t>(0x80 >> (index % 8)); }

  SInfoHash hash{};
  SPeerId id{};
  uint32_t pieces, pieceSize, lastPiece;
  // One bit per piece, rounded up to whole bytes: 38 pieces take (38 + 7) / 8 = 5 bytes, with two
  // bits spare.
  std::vector<uint8_t> verified;
  std::atomic<bool> closed{false};
  bool refusePeers = false;
  CRefCountPtrT<FakePeer> knownPeer;
  std::optional<SPeerId> knownId;
  std::function<void(ZVSocket*)> onNewPeerAttach;
  std::vector<CRefCountPtrT<FakePeer>> created;
  int addPeerCalls = 0;
  std::string lastAddress;
  std::atomic<int64_t> sent{0}, received{0}, junk{0};
};

class FakeDirectory : public CRefCountT<>, public ITorrentDirectory {
 public:
  ZV_FAKE_REFCOUNT
  CRefCountPtrT<IWireTorrent> FindTorrent(const SInfoHash& h) override {
    for (auto& t : torrents)
      if (t->hash == h) return CRefCountPtrT<IWireTorrent>(t.get());
    return {};
  }
  void AddTraffic(int64_t s, int64_t r) override {
    sent += s;
    received += r;
  }
  void AddJunk(int64_t bytes) override { junk += bytes; }
  std::vector<CRefCountPtrT<FakeTorrent>> torrents;
  std::atomic<int64_t> sent{0}, received{0}, junk{0};
};

// The remote's handshake bytes.
inline std::string Handshake(const SInfoHash& hash, const SPeerId& id) {
  // The parts add up to 1 + 19 + 8 + 20 + 20 = 68 bytes, with the reserved bytes at offsets 20 to
  // 27.
  std::string s;
  s.push_back(19);
  s += "BitTorrent protocol";
  s.append(8, '\0');
  s.append(reinterpret_cast<const char*>(hash.data()), 20);
  s.append(reinterpret_cast<const char*>(id.data()), 20);
  return s;
}

inline SPeerId RemoteId(char c = 'r') {
  SPeerId id;
  id.fill(static_cast<uint8_t>(c));
  return id;
}

inline std::string U32(uint32_t v) {
  std::string s(4, '\0');
  PutU32(reinterpret_cast<uint8_t*>(s.data()), v);
  return s;
}
// One message: length prefix, id, payload.
inline std::string Msg(uint8_t id, const std::string& payload = {}) {
  // The prefix counts the id as well: a HAVE with its 4-byte payload has length 5 and takes 9
  // bytes. A keep-alive has length 0 and no id, so tests write it as U32(0).
  return U32(static_cast<uint32_t>(1 + payload.size())) + static_cast<char>(id) + payload;
}

// A ZVSocket over a socketpair, with a log store installed as the logger.
class WireTest : public ::testing::Test {
 public:
  void SetUp() override {
    SetLogClock([] { return SLogTime{0, 0, 0}; });
    SetCurrentLogger(&logs);
    // Sockets already alive before this test are not held against it in TearDown.
    baseline = ZVSocket::LiveCount();
    dir = MakeRef<FakeDirectory>();
    torrent = MakeRef<FakeTorrent>();
    dir->torrents.push_back(torrent);
  }
  void TearDown() override {
    if (sock) sock->Close();
    sock.reset();
    ZVSocket::CloseAll();
    for (int fd : remotes) ::close(fd);
    remotes.clear();
    // Posted work runs before the sweeps and the count, since a queued closure could still hold a
    // reference to a socket.
    ProcessPosted();
    ZVSocket::Sweep();
    ZVSocket::Sweep();
    EXPECT_EQ(ZVSocket::LiveCount(), baseline) << "a socket was not destroyed";
    // The logger points at a member of this fixture, so it must be unset before the fixture is
    // destroyed.
    SetCurrentLogger(nullptr);
    SetLogClock({});
  }

  // A socketpair: the first end goes to the socket, the second is returned
  // (non-blocking) as the remote.
  int Pair(int* ours) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // With this flag, a full buffer makes Write fail its assertion instead of hanging the test.
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    remotes.push_back(fds[1]);
    *ours = fds[0];
    return fds[1];
  }

  // An accepted connection waiting for the remote's handshake.
  void OpenIncoming() {
    int ours;
    remote = Pair(&ours);
    // Neither torrent nor peer is given, because the remote's handshake has yet to name the
    // torrent; the directory is there to look it up.
    sock = ZVSocket::CreateConnected(ours, dir, {}, {});
    ASSERT_TRUE(sock);
  }
  // An outgoing connection (its handshake already sent).
  void OpenOutgoing(CRefCountPtrT<IWirePeer> peer = {}) {
    int ours;
    remote = Pair(&ours);
    // Here the torrent is known from the start, so no directory is passed; the peer may be empty.
    sock = ZVSocket::CreateConnected(ours, {}, CRefCountPtrT<IWireTorrent>(torrent.get()), peer);
    ASSERT_TRUE(sock);
  }
  // An incoming connection through its handshake; returns the peer created.
  FakePeer* Connected() {
    OpenIncoming();
    // A failed ASSERT in OpenIncoming only leaves that function, so the socket has to be tested
    // again here.
    if (!sock) return nullptr;
    // The socket's answer is read and dropped afterwards, so a later ReadRemote returns only what
    // follows the handshake.
    Feed(Handshake(torrent->hash, RemoteId()));
    (void)ReadRemote();
    EXPECT_EQ(sock->GetState(), ESocketState::Length);
    return torrent->created.empty() ? nullptr : torrent->created.back().get();
  }

  void Write(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed socket into an error instead of a SIGPIPE that would end the test program.
      const ssize_t n = ::send(remote, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << "the socketpair is full";
      off += static_cast<size_t>(n);
    }
  }
  // Writes bytes as the remote and runs the receive notification.
  void Feed(const std::string& bytes) {
    Write(bytes);
    sock->ReceiveNow();
  }
  std::string ReadRemote() {
    std::string out;
    char buf[65536];
    for (;;) {
      // Zero means the socket closed its end and a negative value usually that nothing is waiting;
      // both end the loop, so the result does not tell them apart.
      const ssize_t n = ::recv(remote, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  bool Closed() const { return sock->GetState() == ESocketState::Closed; }

  // Every pending log line, on every channel, without the time stamp.
  std::vector<std::string> Lines(int channel = -1) {
    std::vector<std::string> out;
    // Lines come grouped by channel, not in the order they were logged across channels; -1 selects
    // all channels.
    for (unsigned c = 0; c < kLogChannels; ++c) {
      if (channel >= 0 && static_cast<unsigned>(channel) != c) continue;
      for (auto& l : logs.Peek(c)) out.push_back(l.size() > 10 ? l.substr(10) : l);
    }
    return out;
  }
  bool Logged(const std::string& part, int channel = -1) {
    for (auto& l : Lines(channel))
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::string AllLines() {
    std::string s;
    for (auto& l : Lines()) s += l + "\n";
    return s;
  }

  CLogStore logs{10000};
  int32_t baseline = 0;
  CRefCountPtrT<FakeDirectory> dir;
  CRefCountPtrT<FakeTorrent> torrent;
  CRefCountPtrT<ZVSocket> sock;
  // The end opened last. The descriptor is owned by remotes, and TearDown closes it from there, so
  // a test that closes it must also remove it from that list.
  int remote = -1;
  std::vector<int> remotes;
};

}  // namespace zvtest
