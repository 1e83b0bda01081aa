// A fake torrent and a fake peer for the piece and chunk tests: an in-memory
// "disk" with the pieces' expected hashes, and a peer with a request pipeline of
// fixed depth that records what the piece asks of it.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "torrent/chunk.h"
#include "torrent/chunk_peer.h"
#include "torrent/piece.h"
#include "torrent/piece_hash.h"
#include "torrent/piece_owner.h"

namespace zvtest {

// Owner and disk in one object: blocks written through BlockStorage land in disk_, and the check
// methods hash against digests made from good_. lock_ guards what changes while pieces run; the
// counters are atomic so that a test can read them without it.
class CFakeOwner : public CRefCountT<>, public IPieceOwner, public IBlockStorage {
 public:
  // Pieces of piece_length, the last one shorter when total is not a multiple.
  CFakeOwner(uint32_t piece_length, uint64_t total, uint32_t chunk_size = 16384)
      : piece_length_(piece_length), total_(total), chunk_size_(chunk_size) {
    // Rounds up so that a short tail gets its own piece: a total of 100 with piece length 40 gives
    // 139 / 40 = 3 pieces, sized 40, 40 and 20.
    const uint32_t count = static_cast<uint32_t>((total + piece_length - 1) / piece_length);
    for (uint32_t i = 0; i < count; ++i) {
      std::vector<uint8_t> good(PieceSize(i));
      // Values run from 1 to 251, never 0, while the disk starts zeroed, so a byte that was never
      // written can't pass for a good one. Adding i makes neighbouring pieces differ.
      for (size_t b = 0; b < good.size(); ++b) good[b] = static_cast<uint8_t>(1 + (b * 7 + i) % 251);
      expected_.push_back(ZVSha1(good));
      good_.push_back(std::move(good));
      disk_.emplace_back(PieceSize(i), 0);
    }
  }

  // Forwards to the single CRefCountT count, so a reference held as IBlockStorage keeps the same
  // object alive as one held as the owner.
  int32_t AddRef() override { return CRefCountT<>::AddRef(); }
  int32_t Release() override { return CRefCountT<>::Release(); }

  std::string PieceOwnerName() const override { return "fake"; }
  uint32_t PieceSize(uint32_t index) const override {
    // Widened before multiplying, so the start offset can't wrap in 32 bits. The constructor
    // already calls this, so it may use only members set in the initialiser list.
    const uint64_t start = uint64_t{index} * piece_length_;
    if (start >= total_) return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(piece_length_, total_ - start));
  }
  uint32_t ChunkSize() const override { return chunk_size_; }
  std::vector<std::pair<uint32_t, uint32_t>> KnownZeros(uint32_t) const override { return known_zeros_; }
  bool IsPieceChecked(uint32_t index) const override {
    std::lock_guard lock(lock_);
    return checked_.count(index) != 0;
  }
  uint32_t ReadPiece(std::span<uint8_t> buf, uint32_t index) override {
    std::lock_guard lock(lock_);
    const auto& d = disk_.at(index);
    const size_t n = std::min(buf.size(), d.size());
    std::copy_n(d.begin(), n, buf.begin());
    return static_cast<uint32_t>(n);
  }
  CRefCountPtrT<IBlockStorage> BlockStorage() override {
    return has_storage_ ? CRefCountPtrT<IBlockStorage>(this) : CRefCountPtrT<IBlockStorage>();
  }
  uint32_t WriteBlock(SPieceIndex piece, uint32_t offset, std::span<const uint8_t> data) override {
    const uint32_t index = piece.value;
    std::lock_guard lock(lock_);
    // Each failing call uses up one count and leaves the disk untouched; this comes before the
    // range check, so an oversized block uses one up too.
    if (fail_writes_ > 0) {
      --fail_writes_;
      return 0;
    }
    auto& d = disk_.at(index);
    // A block running past the piece's end is refused whole, and neither writes_ nor write_sizes_
    // records it.
    if (offset + data.size() > d.size()) return 0;
    std::copy(data.begin(), data.end(), d.begin() + offset);
    ++writes_;
    write_sizes_.push_back(static_cast<uint32_t>(data.size()));
    return static_cast<uint32_t>(data.size());
  }
  int32_t PieceAvailability(uint32_t) const override { return availability_.load(); }
  // The queue holds a counted reference, so a piece stays alive until TakeQueued hands it over. On
  // false nothing is kept.
  bool QueuePieceHash(CRefCountPtrT<ZVPiece> piece) override {
    std::lock_guard lock(lock_);
    if (!queue_ok_) return false;
    queued_.push_back(std::move(piece));
    return true;
  }
  bool CheckPiece(uint32_t index) override {
    std::lock_guard lock(lock_);
    // Marked before the comparison, so IsPieceChecked means that a check ran, not that it passed.
    checked_.insert(index);
    return ZVSha1(disk_.at(index)) == expected_.at(index);
  }
  bool CheckPieceBytes(uint32_t index, std::span<const uint8_t> data) override {
    std::lock_guard lock(lock_);
    checked_.insert(index);
    ++bytes_checks_;
    // The verdict below rests on the caller's bytes alone; this only counts the calls where they
    // differ from the disk in content or length.
    if (!std::equal(data.begin(), data.end(), disk_.at(index).begin(), disk_.at(index).end())) ++bytes_unlike_disk_;
    return ZVSha1(data) == expected_.at(index);
  }
  void AddJunk(uint64_t bytes, uint32_t chunks, uint32_t pieces) override {
    junk_bytes_ += bytes;
    junk_chunks_ += chunks;
    junk_pieces_ += pieces;
  }

  // Test controls.
  std::span<const uint8_t> Good(uint32_t index, uint32_t offset, uint32_t length) const {
    // A view into good_, not a copy: it lasts as long as the owner, and the range must lie within
    // the piece.
    return {good_.at(index).data() + offset, length};
  }
  // Padding at these ranges of every piece: the good bytes there become the
  // zeros the hash expects (set before pieces are made).
  void Pad(std::vector<std::pair<uint32_t, uint32_t>> zeros) {
    known_zeros_ = std::move(zeros);
    for (size_t i = 0; i < good_.size(); ++i) {
      for (const auto& [from, to] : known_zeros_) {
        // Ranges are half-open and clipped to the piece: {90, 120} in a 100-byte piece zeroes
        // bytes 90 to 99. The digest must be remade afterwards, or good data would fail its check.
        for (uint32_t b = from; b < to && b < good_[i].size(); ++b) good_[i][b] = 0;
      }
      expected_[i] = ZVSha1(good_[i]);
    }
  }
  void SetDisk(uint32_t index, uint32_t offset, std::span<const uint8_t> bytes) {
    std::lock_guard lock(lock_);
    std::copy(bytes.begin(), bytes.end(), disk_.at(index).begin() + offset);
  }
  std::vector<CRefCountPtrT<ZVPiece>> TakeQueued() {
    std::lock_guard lock(lock_);
    // Empties the queue under the lock but lets the caller hash after it is released; CheckPiece
    // takes the same non-recursive mutex.
    return std::exchange(queued_, {});
  }
  void FailWrites(int n) {
    std::lock_guard lock(lock_);
    // Replaces any failures still pending rather than adding to them.
    fail_writes_ = n;
  }
  void SetQueueOk(bool ok) {
    std::lock_guard lock(lock_);
    queue_ok_ = ok;
  }

  // Padding ranges reported for every piece (set before pieces are made).
  std::vector<std::pair<uint32_t, uint32_t>> known_zeros_;
  std::atomic<int32_t> availability_{1};
  std::atomic<uint64_t> junk_bytes_{0};
  std::atomic<uint32_t> junk_chunks_{0}, junk_pieces_{0};
  std::atomic<uint32_t> writes_{0};
  bool has_storage_ = true;            // false: the owner has no files to give (set before Create)
  std::vector<uint32_t> write_sizes_;  // under lock_ while pieces run
  std::atomic<uint32_t> bytes_checks_{0}, bytes_unlike_disk_{0};

 private:
  const uint32_t piece_length_;
  const uint64_t total_;
  const uint32_t chunk_size_;
  mutable std::mutex lock_;
  std::vector<std::vector<uint8_t>> good_, disk_;
  std::vector<SSha1Digest> expected_;
  std::set<uint32_t> checked_;
  std::vector<CRefCountPtrT<ZVPiece>> queued_;
  int fail_writes_ = 0;
  bool queue_ok_ = true;
};

class CFakePeer : public CChunkPeerT<CRefCountT<>> {
 public:
  explicit CFakePeer(size_t pipeline = 100) : pipeline_(pipeline) {}

  bool QueueRequest(ZVChunk* chunk) override {
    std::lock_guard lock(lock_);
    // With a pipeline of 4, the fifth request is refused until TakeOutstanding or a withdrawal
    // without wait makes room.
    if (outstanding_.size() >= pipeline_) return false;
    outstanding_.push_back(chunk);
    ++requests_;
    return true;
  }
  bool Withdraw(ZVChunk* chunk, bool wait) override {
    std::lock_guard lock(lock_);
    withdrawals_.emplace_back(chunk, wait);
    // With wait set the chunk stays outstanding, so TakeOutstanding can still deliver it, like a
    // block already on its way.
    if (!wait) outstanding_.erase(std::remove(outstanding_.begin(), outstanding_.end(), chunk), outstanding_.end());
    return true;
  }
  void SendPendingHaves(uint32_t, uint32_t) override { ++haves_; }
  void KeepAlive() override { ++keepalives_; }
  uint32_t PeerState() const override { return state_.load(); }
  bool IsReceiving(const ZVChunk* chunk) const override { return receiving_.load() == chunk; }
  void AddJunk(uint64_t bytes, uint32_t chunks, uint32_t pieces) override {
    junk_bytes_ += bytes;
    junk_chunks_ += chunks;
    junk_pieces_ += pieces;
  }

  // Takes the requests the piece queued (the blocks to "send" back).
  std::vector<ZVChunk*> TakeOutstanding() {
    std::lock_guard lock(lock_);
    return std::exchange(outstanding_, {});
  }
  std::vector<std::pair<ZVChunk*, bool>> Withdrawals() {
    std::lock_guard lock(lock_);
    // A copy of the whole history; reading it clears nothing.
    return withdrawals_;
  }

  size_t pipeline_;
  std::atomic<uint32_t> state_{5};
  std::atomic<const ZVChunk*> receiving_{nullptr};
  std::atomic<uint32_t> requests_{0}, keepalives_{0}, haves_{0};
  std::atomic<uint64_t> junk_bytes_{0};
  std::atomic<uint32_t> junk_chunks_{0}, junk_pieces_{0};

 private:
  std::mutex lock_;
  std::vector<ZVChunk*> outstanding_;
  std::vector<std::pair<ZVChunk*, bool>> withdrawals_;
};

}  // namespace zvtest
