// A piece being fetched: its chunks, which of them are requested and stored,
// and its way from the first request to a verified (or junked) piece.
//
// A ZVPiece exists only while its piece is in progress. It cuts the piece into
// chunks of the torrent's chunk size (at most 16384 bytes, the block size peers
// accept), hands free chunks to peers (RequestChunks), writes each arriving
// chunk to disk at once (ChunkArrived), and once every chunk is on disk queues
// the piece for verification (HashPiece on a hash worker). A piece that starts
// without data gathers its blocks in memory instead, writes them a region of
// 256 KiB at a time as each region fills (one write instead of sixteen), and is
// verified from memory without reading it back; the memory of all such pieces
// together is capped, and a piece beyond the cap writes block by block. Data already on disk
// when the piece is created is taken optimistically: every chunk whose bytes are
// not all zero is presumed present and not requested, until the hash says
// otherwise.
//
// Piece state: the low byte is the state code, bit 0x1000 the optimistic flag
// (some chunks are presumed and not yet proven).
//   NeedsChunks -> AllRequested -> Complete -> Hashing -> Finished (kept 5 s)
//                                                      -> HashFailed (all junked, 90 s pause)
//                                                      -> NeedsChunks without the flag
//                                                         (optimistic failure: presumed
//                                                          chunks junked; a later failure
//                                                          junks everything)
//
// Threads and locks: the network thread (arrivals), the timed-callback thread
// and the torrent's periodic run (Tick, requests), and hash workers (HashPiece)
// all come here. Every change of a chunk's state, the bit fields, the free
// count and the piece state is made under the piece's lock (recursive: a peer's
// QueueRequest may re-enter RequestChunks). Lock order: torrent lock, then
// piece lock, then a peer's lock; the piece calls its peers with its lock
// held, its owner without it (see chunk_peer.h, piece_owner.h). Disk writes and
// hashing run without the piece lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "foundation/refcount.h"
#include "torrent/bitfield.h"
#include "torrent/chunk.h"
#include "torrent/chunk_peer.h"
#include "torrent/piece_owner.h"

enum class ZVPieceState : uint32_t {
  NeedsChunks = 1,   // some chunks are Free
  AllRequested = 2,  // no chunk is Free, some are not yet stored
  Complete = 4,      // every chunk has data; verification is queued
  Hashing = 8,       // verification running
  HashFailed = 16,   // verification failed, chunks junked; 90 s before fetching again
  Finished = 64,     // verified; kept 5 s, then dropped
};

// What became of a block handed to ZVPiece::ChunkArrived.
enum class EBlockOutcome : uint8_t {
  Stored,       // on disk, or in the piece's memory on its way there
  Junk,         // not wanted (not out with the sender, wrong length, piece gone)
  WriteFailed,  // wanted, but the disk refused it: the chunk is fetched again
};

class ZVPiece : public CRefCountT<> {
 public:
  static constexpr uint32_t kOptimistic = 0x1000;
  // Requests never ask for more than this, whatever "ChunkSize" says.
  static constexpr uint32_t kMaxChunkSize = 16384;
  // Time-outs of the chunk ladder and the piece, in milliseconds.
  static constexpr uint32_t kRequestSilence = 20000;    // a request unanswered this long is examined
  static constexpr uint32_t kRequestKeepAlive = 75000;  // up to here: keep-alive, keep waiting
  static constexpr uint32_t kInTransferLimit = 120000;  // a block in transfer may take this long
  static constexpr uint32_t kCancelledFree = 30000;     // a cancelled chunk is freed after this
  static constexpr uint32_t kHashFailedPause = 90000;
  static constexpr uint32_t kFinishedKeep = 5000;
  static constexpr size_t kMaxDuplicates = 2;
  // Buffered pieces: the unit of a disk write, the largest piece that is
  // buffered, and the memory all buffered pieces may hold at once.
  static constexpr uint32_t kWriteRegion = 256 * 1024;
  static constexpr uint32_t kMaxBufferedPiece = 8 * 1024 * 1024;
  static constexpr int64_t kBufferBudget = 32 * 1024 * 1024;
  // The budget pieces made from now on work within (kBufferBudget unless
  // set); 0 makes every new piece write block by block. Any thread.
  static void SetBufferBudget(int64_t bytes) { budget_.store(bytes, std::memory_order_relaxed); }

  // Creates the piece and its chunks. with_data (or a piece the owner has
  // checked): look at the piece's data, from `data` when given (the bytes the
  // whole-piece check just read; shorter data counts as zeros) or else read
  // from disk, and presume every chunk that is not all zeros. When every chunk
  // is presumed, the piece is queued for verification at once. Reads disk only
  // when with_data and no data is given: do not hold the torrent lock then.
  static CRefCountPtrT<ZVPiece> Create(CRefCountPtrT<IPieceOwner> owner, uint32_t index, bool with_data,
                                       std::span<const uint8_t> data = {});
  ~ZVPiece() override;

  // Called once a second by the torrent; false asks it to drop the piece.
  virtual bool Tick(uint32_t now);

  // Requests free chunks of peer until the peer's pipeline refuses one. Returns
  // how many were requested (0 at once unless the state is NeedsChunks).
  uint32_t RequestChunks(IChunkPeer* peer);

  // End game (every missing block of the torrent is out): asks peer for up to
  // max blocks of this piece that are out with other peers, at most
  // kMaxDuplicates extra holders a block, never a block whose request timed
  // out on this peer while another peer has the piece. The first answer is
  // stored; every other holder gets a CANCEL. Returns how many went out.
  uint32_t RequestDuplicates(IChunkPeer* peer, uint32_t max);

  // A whole block for chunk arrived from peer `from`. It is written to disk when
  // the chunk is out with that peer (Requested or Cancelled) and the length
  // matches; anything else (a chunk reset meanwhile, asked of someone else,
  // already stored) changes nothing. The outcome says which: the sender counts
  // a Junk or WriteFailed block as its junk (the piece does not call back into
  // it); a block without a sender is charged to the owner here. A block
  // taken into a buffered piece's memory is Stored; should its region's write
  // fail later, that loss is the torrent's own. The call that stores the last
  // chunk queues the hash.
  [[nodiscard]] EBlockOutcome ChunkArrived(ZVChunk* chunk, IChunkPeer* from, std::span<const uint8_t> data);

  // Withdraws an out chunk from its peer: with wait it becomes Cancelled (a late
  // block is still accepted), without wait it is Free again.
  void CancelChunk(ZVChunk* chunk, bool wait);
  // Makes an out chunk Free again; with only_from, only when it is out with that
  // peer (a peer dropping its own requests). Chunks with data are never reset.
  void ResetChunk(ZVChunk* chunk, const IChunkPeer* only_from = nullptr);

  // Verifies the piece (on a hash worker): Finished, or junks the chunks.
  bool HashPiece();

  // Tells peers (pending HAVEs for a finished piece, cancels otherwise) and drops
  // every chunk. The piece accepts nothing afterwards.
  void ReleaseChunks();

  // Reading, from any thread (the view's figures may be a moment old).
  uint32_t Index() const { return index_; }
  uint32_t Length() const { return length_; }
  uint32_t ChunkSize() const { return chunk_size_; }
  uint32_t ChunkCount() const { return chunk_count_; }
  uint32_t StateWord() const { return state_.load(std::memory_order_relaxed); }
  ZVPieceState State() const { return static_cast<ZVPieceState>(StateWord() & 0xFF); }
  bool IsOptimistic() const { return (StateWord() & kOptimistic) != 0; }
  int32_t FreeCount() const { return free_.load(std::memory_order_relaxed); }
  uint32_t ActivityTick() const { return activity_tick_.load(std::memory_order_relaxed); }
  uint32_t CreatedTick() const { return created_tick_; }
  const CBitField& RequestedBits() const { return requested_; }
  const CBitField& ReceivedBits() const { return received_; }
  // A snapshot of the chunks (empty once released).
  std::vector<CRefCountPtrT<ZVChunk>> Chunks() const;
  // How many chunk objects the piece holds: its chunk count until the chunks
  // are released (finished or dropped), then 0. Read without the piece lock.
  uint32_t HeldChunkCount() const { return held_chunks_.load(std::memory_order_relaxed); }
  // The invariant: the free count equals the number of Free chunks.
  bool CheckFreeCount() const;

  // Whether the piece gathers its blocks in memory (decided at creation).
  bool IsBuffered() const { return buffered_; }
  // Bytes held by buffered pieces in the process.
  static int64_t BufferedBytes() { return buffered_bytes_.load(std::memory_order_relaxed); }

  // Existing piece objects in the process.
  static int32_t LiveCount() { return live_.load(std::memory_order_relaxed); }

  // Use Create; public for MakeRef.
  ZVPiece(CRefCountPtrT<IPieceOwner> owner, uint32_t index);

 private:
  void Init(bool with_data, std::span<const uint8_t> data);
  void SetStateCode(ZVPieceState code, bool keep_flag = true);
  bool IsMine(const ZVChunk* chunk) const;
  bool RequestChunkLocked(IChunkPeer* peer, ZVChunk* chunk);
  void ResetLocked(ZVChunk* chunk);
  // A chunk whose holder let it go passes to its first live duplicate holder
  // (true) instead of becoming Free.
  bool PromoteDuplicateLocked(ZVChunk* chunk);
  // Cancels every duplicate holder of chunk except keep.
  void DropDuplicatesLocked(ZVChunk* chunk, const CRefCountProxyT<IChunkPeer>* keep);
  // The chunk timed out on this peer, and another peer has the piece.
  bool TimedOutOnLocked(const ZVChunk* chunk, const CRefCountProxyT<IChunkPeer>* proxy) const;
  void CancelLocked(ZVChunk* chunk, bool wait);
  void JunkLocked(ZVChunk* chunk);
  void TimeoutLocked(uint32_t now, ZVChunk* chunk);
  void QueueHash();
  // Buffered pieces: the region a chunk lies in, and its bytes.
  uint32_t RegionOf(uint32_t chunk_number) const { return chunk_number / chunks_per_region_; }
  std::span<uint8_t> RegionBytes(uint32_t region) const;
  // Writes a region whose chunks have all arrived (without the lock); true
  // when the piece became complete with it.
  bool WriteRegion(uint32_t region);
  // Writes bytes from offset of the piece to storage; the bytes written.
  uint32_t Write(uint32_t offset, std::span<const uint8_t> bytes);
  void FreeBuffer();

  CBitField requested_;
  CBitField received_;
  mutable std::recursive_mutex lock_;
  std::vector<CRefCountPtrT<ZVChunk>> chunks_;
  std::atomic<int32_t> free_{0};
  std::atomic<uint32_t> held_chunks_{0};  // chunks_.size(), for readers without the lock
  const uint32_t index_;
  uint32_t length_ = 0;
  uint32_t chunk_size_ = kMaxChunkSize;
  uint32_t chunk_count_ = 0;
  std::atomic<uint32_t> activity_tick_;
  const uint32_t created_tick_;
  CRefCountPtrT<IPieceOwner> owner_;
  CRefCountPtrT<IBlockStorage> storage_;  // set by Init, then fixed
  std::atomic<uint32_t> state_{static_cast<uint32_t>(ZVPieceState::NeedsChunks)};
  bool released_ = false;                // under lock_
  std::atomic<bool> retry_hash_{false};  // queuing the hash failed; Tick tries again

  // Buffered pieces. The buffer is allocated at creation and freed once the
  // piece is verified or the object goes; blocks are copied in without the
  // lock (a Received chunk's bytes belong to the one arrival storing them).
  bool buffered_ = false;
  std::unique_ptr<uint8_t[]> buffer_;
  uint32_t chunks_per_region_ = 1;
  // Per region, under lock_: 0 waiting for chunks, 1 being written, 2 on disk.
  std::vector<uint8_t> region_state_;
  uint32_t regions_written_ = 0;

  static std::atomic<int32_t> live_;
  static std::atomic<int64_t> buffered_bytes_;
  static std::atomic<int64_t> budget_;
};
