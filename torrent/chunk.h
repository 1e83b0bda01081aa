// One block of a piece being fetched: a chunk of the piece's chunk size (the
// last one holds the remainder), tracked from free through requested from a peer
// to stored on disk.
//
// Threads: the state, the peer and the request tick change only under the
// owning piece's lock (ZVPiece does every change); anyone may read the state
// and ticks without it (atomics), e.g. the piece list view. The peer layer may
// call NoteProgress from the network thread as bytes arrive.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "foundation/refcount.h"
#include "torrent/chunk_peer.h"

class ZVPiece;

enum class ZVChunkState : uint32_t {
  Free = 1,       // not on disk and not asked for
  Requested = 2,  // asked of the peer in the peer field
  Cancelled = 4,  // withdrawn from that peer; its data may still arrive and is accepted
  Received = 16,  // data arrived (and, once the received bit is set, is on disk)
  Presumed = 48,  // taken from data found on disk when the piece was created
};

// Received and Presumed chunks "have data".
constexpr bool ChunkHasData(ZVChunkState s) { return s == ZVChunkState::Received || s == ZVChunkState::Presumed; }
// Requested and Cancelled chunks are out with a peer.
constexpr bool ChunkIsOut(ZVChunkState s) { return s == ZVChunkState::Requested || s == ZVChunkState::Cancelled; }

class ZVChunk : public CRefCountT<> {
 public:
  ZVChunk(ZVPiece* piece, uint32_t offset, uint32_t length, uint32_t number, bool presumed);
  ~ZVChunk() override;

  // The piece this chunk belongs to (kept alive by the chunk).
  ZVPiece* Piece() const { return piece_.get(); }
  CRefCountPtrT<ZVPiece> PieceRef() const;
  uint32_t Offset() const { return offset_; }
  uint32_t Length() const { return length_; }
  uint32_t Number() const { return number_; }
  ZVChunkState State() const { return state_.load(std::memory_order_relaxed); }
  uint32_t StateTick() const { return state_tick_.load(std::memory_order_relaxed); }
  uint32_t RequestTick() const { return request_tick_.load(std::memory_order_relaxed); }

  // Data of this chunk is arriving (the header of its PIECE message, or more
  // than 100 bytes of its data): restarts the time-out.
  void NoteProgress(uint32_t now) { state_tick_.store(now, std::memory_order_relaxed); }

  // Existing chunk objects in the process.
  static int32_t LiveCount() { return live_.load(std::memory_order_relaxed); }

 private:
  friend class ZVPiece;

  CRefCountPtrT<ZVPiece> piece_;
  const uint32_t offset_;
  const uint32_t length_;
  const uint32_t number_;
  // Under the piece's lock.
  CRefCountPtrT<CRefCountProxyT<IChunkPeer>> peer_;
  // End game: other peers asked for the same block; the first answer is
  // stored and the rest are cancelled.
  std::vector<CRefCountPtrT<CRefCountProxyT<IChunkPeer>>> dups_;
  // The peer whose request for this block timed out: not asked again while
  // another peer has the piece.
  CRefCountPtrT<CRefCountProxyT<IChunkPeer>> timed_out_;
  std::atomic<ZVChunkState> state_;
  std::atomic<uint32_t> state_tick_;
  std::atomic<uint32_t> request_tick_{0};

  static std::atomic<int32_t> live_;
};
