#pragma once
// The request side of a peer (what keeps a connected peer busy): the pipeline
// depth that follows the peer's download rate, the list of requests the peer
// sent us (recorded, never served), and the planning of HAVE batches from the
// torrent's completed ring. ZVPeer (peer/peer.h) uses these; they are pure
// functions and small value types so that their rules can be tested on their
// own with a fake clock.
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/refcount.h"
#include "torrent/block.h"

#include "torrent/torrent.h"  // SCompletedPiece

// The deepest pipeline: requests a peer may have outstanding. The formula
// reaches it from about 4 MiB/s (about 150 at 1 MiB/s, 34 at 128 KiB/s). A
// shallow bound starves fast peers: a seeder that serves queued requests in
// rounds gives depth x 16 KiB per round, and a refill at three quarters of a
// deep pipeline sends its requests in one burst. Some peers drop requests
// beyond about 510, so it never goes above 500.
inline constexpr uint32_t kMaxPipelineDepth = 500;
static_assert(kMaxPipelineDepth >= 1 && kMaxPipelineDepth <= 500);

// Received requests kept per peer; the oldest goes when a new one arrives.
inline constexpr size_t kMaxReceivedRequests = 256;
// A request longer than this is a peer gone wrong: the connection is dropped.
inline constexpr uint32_t kMaxReceivedRequestLength = 128 * 1024;

// Keep-alive and HAVE timing, in milliseconds.
inline constexpr uint32_t kKeepAliveSilence = 100000;     // nothing sent for this long: keep-alive
inline constexpr uint32_t kKeepAliveOutstanding = 20000;  // remote keep-alive with requests out
inline constexpr uint32_t kKeepAliveIdle = 120000;        // remote keep-alive without
inline constexpr uint32_t kHaveTickInterval = 60000;      // batches from the peer's tick
inline constexpr uint32_t kHavePieceInterval = 30000;     // when a piece the peer helped finishes
inline constexpr uint32_t kHaveBatchTrigger = 30;         // this many pending: send at once
inline constexpr uint32_t kHaveBatchMax = 50;             // at most this many per batch

// The next pipeline depth from the current one and the useful-receive rate
// in bytes per second: r = rate >> 9, l = index of r's top bit;
// depth = (((r >> 4) + depth) >> 1) + l + 1, within 1..kMaxPipelineDepth.
uint32_t NextPipelineDepth(uint32_t depth, int64_t rate);
// Refill while fewer than this many requests are outstanding.
constexpr uint32_t RefillThreshold(uint32_t depth) { return depth * 3 / 4 + 1; }

// A new connection has no rate yet, and the formula above would keep it at one
// or two requests (30-40 MiB/s on loopback) until the first sample a second
// later. Instead it starts at a floor and, like a TCP window, adds one request
// for every block that arrives (about doubling each round trip), up to the
// cap; once the rate has been sampled the formula takes over from the depth
// reached. The floor is small enough that a slow peer works through it well
// within the request time-outs.
inline constexpr uint32_t kPipelineFloor = 16;
// How long after a connection is unchoked slow start may raise the depth.
inline constexpr uint32_t kSlowStartMs = 2500;
// The depth during slow start after `blocks` blocks on this connection.
constexpr uint32_t SlowStartDepth(uint32_t blocks) {
  return blocks >= kMaxPipelineDepth - kPipelineFloor ? kMaxPipelineDepth : kPipelineFloor + blocks;
}

// The rate the depth follows. A peer's own rate is an average over its
// statistics window (about 72 s), and for a young connection that window still
// holds the wait before the remote unchoked us: a seeder that unchokes in
// rounds may keep us waiting ten seconds, and the diluted average would pull
// the depth back down to a tenth of what the connection carries as soon as
// slow start ends. So while the unchoke is younger than the window, the rate
// since the unchoke counts too, divided by its whole seconds plus one (as the
// window's own rate is) so that it never overstates what arrived. After that
// the window holds no choked time and its rate alone is used.
inline constexpr uint32_t kUnchokeRateMs = 72000;
int64_t PipelineRate(int64_t window_rate, uint64_t bytes_since_unchoke, uint32_t ms_since_unchoke);

// A refill asks the torrent's selection for new pieces at most this many
// times (each pick adds up to two pieces): enough to fill a deep pipeline with
// 16 KiB pieces in a few refills, without one refill walking the torrent's
// list of active pieces without end.
inline constexpr int kMaxPickRounds = 128;

// Where a block starts: piece index and offset. A request on the wire and the
// block that answers it carry the same pair (the length is checked apart).
struct SBlockKey {
  SPieceIndex piece;
  uint32_t begin = 0;
  static SBlockKey Of(const SBlock& block) { return {block.piece, block.begin}; }
  bool operator==(const SBlockKey&) const = default;
  uint64_t Packed() const { return (uint64_t{piece.value} << 32) | begin; }
};

// The requests a peer has outstanding with its remote: each once by its chunk
// (what the pieces hand in and take back) and once by its block (what an
// arriving PIECE names), so neither look-up walks the list. Two requests for
// the same block are refused: the answer could not tell them apart. Wire is
// a counted type with Block() (an SBlock); Chunk is the piece's chunk
// type. Not thread-safe: the owner guards it.
template <class Chunk, class Wire>
class COutstandingRequests {
 public:
  // Adds the request; false when the chunk or its block is out already.
  bool Add(Chunk* chunk, CRefCountPtrT<Wire> wire) {
    const SBlockKey key = SBlockKey::Of(wire->Block());
    if (m_byChunk.count(chunk) != 0 || m_byBlock.count(key.Packed()) != 0) return false;
    m_byBlock.emplace(key.Packed(), chunk);
    m_byChunk.emplace(chunk, std::move(wire));
    return true;
  }
  // The request for chunk, or null.
  Wire* Find(const Chunk* chunk) const {
    auto it = m_byChunk.find(const_cast<Chunk*>(chunk));
    return it == m_byChunk.end() ? nullptr : it->second.get();
  }
  // The request for the block at key, or null.
  Wire* FindBlock(SBlockKey key) const {
    auto it = m_byBlock.find(key.Packed());
    return it == m_byBlock.end() ? nullptr : Find(it->second);
  }
  // Removes the request for chunk and returns it (null when there was none).
  CRefCountPtrT<Wire> Remove(const Chunk* chunk) {
    auto it = m_byChunk.find(const_cast<Chunk*>(chunk));
    if (it == m_byChunk.end()) return {};
    CRefCountPtrT<Wire> wire = std::move(it->second);
    m_byChunk.erase(it);
    m_byBlock.erase(SBlockKey::Of(wire->Block()).Packed());
    return wire;
  }
  // Every request, emptying the set.
  std::vector<std::pair<Chunk*, CRefCountPtrT<Wire>>> TakeAll() {
    std::vector<std::pair<Chunk*, CRefCountPtrT<Wire>>> out;
    out.reserve(m_byChunk.size());
    for (auto& [chunk, wire] : m_byChunk) out.emplace_back(chunk, std::move(wire));
    m_byChunk.clear();
    m_byBlock.clear();
    return out;
  }
  size_t Size() const { return m_byChunk.size(); }
  bool Empty() const { return m_byChunk.empty(); }

 private:
  std::unordered_map<Chunk*, CRefCountPtrT<Wire>> m_byChunk;
  std::unordered_map<uint64_t, Chunk*> m_byBlock;
};

// The requests a peer sent and did not cancel, in arrival order, each once,
// at most kMaxReceivedRequests (the oldest is dropped for a new one). Not
// thread-safe: the owner guards it.
class CReceivedRequests {
 public:
  // Adds the request unless it is there already; true when added.
  bool Add(const SBlock& req);
  // Removes the first equal request; true when there was one.
  bool Cancel(const SBlock& req);
  void Clear() { m_list.clear(); }
  size_t Size() const { return m_list.size(); }
  const std::vector<SBlock>& List() const { return m_list; }
  // Requests dropped for room since construction.
  uint64_t Dropped() const { return m_dropped; }

 private:
  std::vector<SBlock> m_list;
  uint64_t m_dropped = 0;
};

// What one HAVE check decides for a peer.
struct SHavePlan {
  bool send = false;              // the tick moves to now (a batch is due)
  uint32_t sequence = 0;          // the peer's HAVE sequence afterwards
  std::vector<uint32_t> indexes;  // newest first; empty when nothing goes out
};
// The HAVE batch rule: nothing when the peer is up to date (sequence ==
// newest) or when fewer than kHaveBatchTrigger completions are pending and
// less than interval has passed since the last batch. Otherwise a batch is due:
// the sequence is raised to just before the oldest record kept in ring, and up
// to kHaveBatchMax records after it go out, newest first. connected false: a
// due batch only moves the tick (nothing is sent, the sequence stays).
SHavePlan PlanHaveBatch(uint32_t sequence, uint32_t newest, std::span<const SCompletedPiece> ring, uint32_t now,
                        uint32_t have_tick, uint32_t interval, bool connected);
