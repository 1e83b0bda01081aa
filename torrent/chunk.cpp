/*
 * Sets a chunk's starting state and counts live chunks from constructor to destructor.
 */
#include "torrent/chunk.h"

#include "platform/tick.h"
#include "torrent/piece.h"

std::atomic<int32_t> ZVChunk::live_{0};

ZVChunk::ZVChunk(ZVPiece* piece, uint32_t offset, uint32_t length, uint32_t number, bool presumed)
    : piece_(piece),
      offset_(offset),
      length_(length),
      number_(number),
      state_(presumed ? ZVChunkState::Presumed : ZVChunkState::Free),
      state_tick_(ZVGetTick()) {
  // Relaxed is enough: the count orders no other memory.
  live_.fetch_add(1, std::memory_order_relaxed);
}

ZVChunk::~ZVChunk() { live_.fetch_sub(1, std::memory_order_relaxed); }

// The returned copy holds its own reference, so the piece can outlive this chunk.
CRefCountPtrT<ZVPiece> ZVChunk::PieceRef() const { return piece_; }
