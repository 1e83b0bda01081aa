#include "torrent/piece.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "foundation/log.h"
#include "foundation/thread_check.h"
#include "platform/tick.h"
#include "torrent/file_layout.h"

std::atomic<int32_t> ZVPiece::live_{0};
std::atomic<int64_t> ZVPiece::buffered_bytes_{0};
std::atomic<int64_t> ZVPiece::budget_{ZVPiece::kBufferBudget};

// ---------------------------------------------------------------------------
// ZVPiece

namespace {

bool AllZero(std::span<const uint8_t> bytes) {
  // The first byte is zero and every byte equals the one before it: one
  // memcmp over the block, which runs far faster than a loop over bytes.
  if (bytes.empty()) return true;
  return bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0;
}

}  // namespace

ZVPiece::ZVPiece(CRefCountPtrT<IPieceOwner> owner, uint32_t index)
    : index_(index), activity_tick_(ZVGetTick()), created_tick_(activity_tick_.load()), owner_(std::move(owner)) {
  live_.fetch_add(1, std::memory_order_relaxed);
}

ZVPiece::~ZVPiece() {
  FreeBuffer();
  live_.fetch_sub(1, std::memory_order_relaxed);
}

void ZVPiece::FreeBuffer() {
  if (!buffer_) return;
  buffer_.reset();
  buffered_bytes_.fetch_sub(length_, std::memory_order_relaxed);
}

std::span<uint8_t> ZVPiece::RegionBytes(uint32_t region) const {
  const uint32_t first = region * chunks_per_region_ * chunk_size_;
  const uint32_t end = std::min(length_, first + chunks_per_region_ * chunk_size_);
  return {buffer_.get() + first, end - first};
}

CRefCountPtrT<ZVPiece> ZVPiece::Create(CRefCountPtrT<IPieceOwner> owner, uint32_t index, bool with_data,
                                       std::span<const uint8_t> data) {
  if (!owner) return {};
  auto piece = MakeRef<ZVPiece>(std::move(owner), index);
  piece->Init(with_data, data);
  return piece;
}

void ZVPiece::Init(bool with_data, std::span<const uint8_t> data) {
  storage_ = owner_->BlockStorage();
  length_ = owner_->PieceSize(index_);
  uint32_t size = owner_->ChunkSize();
  chunk_size_ = size == 0 || size > kMaxChunkSize ? kMaxChunkSize : size;
  // Chunks cover the piece's bytes except the known zeros of padding, so no
  // request ever asks for a pad byte; a piece that is all padding has no
  // chunks and goes straight to its hash.
  std::vector<std::pair<uint32_t, uint32_t>> spans;  // [offset, length) of each chunk
  {
    uint32_t at = 0;
    auto cut = [&](uint32_t from, uint32_t to) {
      for (uint32_t o = from; o < to; o += chunk_size_) spans.emplace_back(o, std::min(chunk_size_, to - o));
    };
    for (const auto& [from, to] : owner_->KnownZeros(index_)) {
      if (from > at) cut(at, std::min(from, length_));
      at = std::max(at, std::min(to, length_));
    }
    cut(at, length_);
  }
  chunk_count_ = static_cast<uint32_t>(spans.size());

  // The data to look at: the caller's bytes, or the piece read from disk.
  // Bytes in hand that cover the piece are looked at where they are: a new
  // piece is made for every piece a peer is asked for, on the main thread.
  std::vector<uint8_t> buffer;
  std::span<const uint8_t> view;
  // A piece the start-up check found empty has nothing to presume: no read.
  const bool look =
      (with_data || owner_->IsPieceChecked(index_)) && (!data.empty() || !owner_->IsPieceKnownEmpty(index_));
  if (look) {
    if (data.size() >= length_) {
      view = data.first(length_);
    } else {
      buffer.assign(length_, 0);
      if (!data.empty()) {
        std::copy_n(data.begin(), data.size(), buffer.begin());
      } else {
        (void)owner_->ReadPiece(buffer, index_);  // short reads are zero-filled
      }
      view = buffer;
    }
  }

  const std::string name = ZVLogActive() ? PrintableName(owner_->PieceOwnerName()) : std::string();
  uint32_t presumed = 0;
  bool queue_hash = false;
  {
    std::lock_guard lock(lock_);
    requested_.Resize(chunk_count_);
    received_.Resize(chunk_count_);
    free_.store(static_cast<int32_t>(chunk_count_), std::memory_order_relaxed);
    chunks_.reserve(chunk_count_);
    for (uint32_t n = 0; n < chunk_count_; ++n) {
      const auto [offset, len] = spans[n];
      const bool has = look && !AllZero(view.subspan(offset, len));
      chunks_.push_back(MakeRef<ZVChunk>(this, offset, len, n, has));
      if (has) {
        ZVLog(kLogChunkResume, "ZVChunk - Non-NULL data, presume a resume for [%u] %u -> %u", index_, offset, len);
        received_.Set(n);
        free_.fetch_sub(1, std::memory_order_relaxed);
        ++presumed;
      }
    }
    held_chunks_.store(static_cast<uint32_t>(chunks_.size()), std::memory_order_relaxed);
    if (chunk_count_ == 0 && length_ > 0) {
      SetStateCode(ZVPieceState::Complete, false);
      queue_hash = true;
    } else if (look && presumed == chunk_count_ && chunk_count_ > 0) {
      ZVLog(kLogPieces, "ZVPiece - %s [%u], all chunks are non-NULL, optimistically hashing...", name.c_str(),
            index_);
      // Every byte came from the disk, none from a peer: a failed check has
      // nobody to pause for, so the flag makes it junk the presumed chunks and
      // fetch the piece at once instead of waiting out the hash-failure pause.
      state_.store(static_cast<uint32_t>(ZVPieceState::Complete) | kOptimistic, std::memory_order_relaxed);
      queue_hash = true;
    } else if (presumed > 0) {
      state_.store(static_cast<uint32_t>(ZVPieceState::NeedsChunks) | kOptimistic, std::memory_order_relaxed);
      ZVLog(kLogPieces, "ZVPiece - %s [%u], some chunks are non-NULL, optimistically resuming.", name.c_str(),
            index_);
    }
  }
  // A piece with nothing on disk gathers its blocks in memory, within the
  // process-wide budget; a resumed piece keeps writing block by block, so its
  // presumed bytes stay where they are.
  if (presumed == 0 && chunk_count_ > 0 && length_ <= kMaxBufferedPiece) {
    if (buffered_bytes_.fetch_add(length_, std::memory_order_relaxed) + length_ <=
        budget_.load(std::memory_order_relaxed)) {
      buffered_ = true;
      buffer_.reset(new uint8_t[length_]);
      // The piece is hashed from this buffer, and no block ever covers its
      // padding: those bytes must be the zeros they stand for, not whatever
      // the allocation held.
      for (const auto& [from, to] : owner_->KnownZeros(index_)) {
        if (from < std::min(to, length_)) std::memset(buffer_.get() + from, 0, std::min(to, length_) - from);
      }
      chunks_per_region_ = std::max<uint32_t>(1, kWriteRegion / chunk_size_);
      region_state_.assign((chunk_count_ + chunks_per_region_ - 1) / chunks_per_region_, 0);
    } else {
      buffered_bytes_.fetch_sub(length_, std::memory_order_relaxed);
    }
  }
  if (queue_hash) QueueHash();
}

void ZVPiece::SetStateCode(ZVPieceState code, bool keep_flag) {
  const uint32_t flag = keep_flag ? StateWord() & kOptimistic : 0;
  state_.store(static_cast<uint32_t>(code) | flag, std::memory_order_relaxed);
}

bool ZVPiece::IsMine(const ZVChunk* chunk) const {
  return chunk && chunk->piece_.get() == this && chunk->number_ < chunks_.size() &&
         chunks_[chunk->number_].get() == chunk;
}

void ZVPiece::QueueHash() {
  if (!owner_->QueuePieceHash(CRefCountPtrT<ZVPiece>(this))) {
    // The piece stays Complete; the next Tick tries to queue it again.
    ZVLog(kLogHashing, "ZVPiece::HashPiece - Unable to queue %s [%u] for hashing",
          PrintableName(owner_->PieceOwnerName()).c_str(), index_);
    retry_hash_.store(true, std::memory_order_relaxed);
  }
}

// ---------------------------------------------------------------------------
// Requests

uint32_t ZVPiece::RequestChunks(IChunkPeer* peer) {
  if (State() != ZVPieceState::NeedsChunks || !peer) return 0;
  std::lock_guard lock(lock_);
  if (released_ || State() != ZVPieceState::NeedsChunks) return 0;
  uint32_t count = 0;
  const auto proxy = peer->ChunkPeerProxy();
  for (size_t i = 0; i < chunks_.size() && free_.load(std::memory_order_relaxed) > 0; ++i) {
    ZVChunk* chunk = chunks_[i].get();
    if (chunk->State() != ZVChunkState::Free) continue;
    if (TimedOutOnLocked(chunk, proxy.get())) continue;
    if (!RequestChunkLocked(peer, chunk)) break;
    requested_.Set(chunk->number_);
    free_.fetch_sub(1, std::memory_order_relaxed);
    ++count;
  }
  if (count > 0) {
    SetStateCode(free_.load(std::memory_order_relaxed) > 0 ? ZVPieceState::NeedsChunks
                                                           : ZVPieceState::AllRequested);
    activity_tick_.store(ZVGetTick(), std::memory_order_relaxed);
  }
  return count;
}

uint32_t ZVPiece::RequestDuplicates(IChunkPeer* peer, uint32_t max) {
  if (!peer || max == 0) return 0;
  const ZVPieceState code = State();
  if (code != ZVPieceState::AllRequested && code != ZVPieceState::NeedsChunks) return 0;
  std::lock_guard lock(lock_);
  if (released_) return 0;
  const auto proxy = peer->ChunkPeerProxy();
  uint32_t count = 0;
  for (size_t i = 0; i < chunks_.size() && count < max; ++i) {
    ZVChunk* chunk = chunks_[i].get();
    if (!ChunkIsOut(chunk->State()) || chunk->peer_.get() == proxy.get()) continue;
    if (chunk->dups_.size() >= kMaxDuplicates || TimedOutOnLocked(chunk, proxy.get())) continue;
    if (std::find(chunk->dups_.begin(), chunk->dups_.end(), proxy) != chunk->dups_.end()) continue;
    // Listed before the request goes out: its block may arrive at once.
    chunk->dups_.push_back(proxy);
    if (!peer->QueueRequest(chunk)) {
      chunk->dups_.pop_back();
      break;  // the pipeline is full
    }
    ++count;
  }
  return count;
}

bool ZVPiece::TimedOutOnLocked(const ZVChunk* chunk, const CRefCountProxyT<IChunkPeer>* proxy) const {
  return chunk->timed_out_ && chunk->timed_out_.get() == proxy && owner_->PieceAvailability(index_) > 1;
}

bool ZVPiece::PromoteDuplicateLocked(ZVChunk* chunk) {
  while (!chunk->dups_.empty()) {
    CRefCountPtrT<CRefCountProxyT<IChunkPeer>> next = std::move(chunk->dups_.front());
    chunk->dups_.erase(chunk->dups_.begin());
    CRefCountPtrT<IChunkPeer> peer = next->Lock();
    if (!peer || peer->PeerState() < kChunkPeerConnected) continue;
    chunk->peer_ = std::move(next);
    chunk->state_.store(ZVChunkState::Requested, std::memory_order_relaxed);
    chunk->state_tick_.store(ZVGetTick(), std::memory_order_relaxed);
    return true;
  }
  return false;
}

void ZVPiece::DropDuplicatesLocked(ZVChunk* chunk, const CRefCountProxyT<IChunkPeer>* keep) {
  std::vector<CRefCountPtrT<CRefCountProxyT<IChunkPeer>>> dups;
  dups.swap(chunk->dups_);
  for (auto& d : dups) {
    if (d.get() == keep) continue;
    if (CRefCountPtrT<IChunkPeer> peer = d->Lock()) peer->CancelDuplicate(chunk);
  }
}

bool ZVPiece::RequestChunkLocked(IChunkPeer* peer, ZVChunk* chunk) {
  const uint32_t now = ZVGetTick();
  // The chunk points at its peer before the request goes out, so that a block
  // arriving at once on the network thread finds it assigned.
  chunk->peer_ = peer->ChunkPeerProxy();
  chunk->state_.store(ZVChunkState::Requested, std::memory_order_relaxed);
  chunk->state_tick_.store(now, std::memory_order_relaxed);
  chunk->request_tick_.store(now, std::memory_order_relaxed);
  if (peer->QueueRequest(chunk)) return true;
  chunk->state_.store(ZVChunkState::Free, std::memory_order_relaxed);
  chunk->peer_.reset();
  return false;
}

void ZVPiece::ResetLocked(ZVChunk* chunk) {
  // A block still out with another peer stays out with it.
  if (ChunkIsOut(chunk->State()) && PromoteDuplicateLocked(chunk)) return;
  chunk->peer_.reset();
  if (State() == ZVPieceState::AllRequested) SetStateCode(ZVPieceState::NeedsChunks);
  requested_.Reset(chunk->number_);
  free_.fetch_add(1, std::memory_order_relaxed);
  chunk->state_.store(ZVChunkState::Free, std::memory_order_relaxed);
  chunk->state_tick_.store(ZVGetTick(), std::memory_order_relaxed);
}

void ZVPiece::ResetChunk(ZVChunk* chunk, const IChunkPeer* only_from) {
  std::lock_guard lock(lock_);
  if (released_ || !IsMine(chunk) || !ChunkIsOut(chunk->State())) return;
  if (only_from) {
    const auto proxy = only_from->ChunkPeerProxy();
    if (chunk->peer_.get() != proxy.get()) {
      // A duplicate holder gives its request up; the block stays with the others.
      std::erase(chunk->dups_, proxy);
      return;
    }
  }
  ResetLocked(chunk);
}

void ZVPiece::CancelLocked(ZVChunk* chunk, bool wait) {
  if (!ChunkIsOut(chunk->State())) return;
  if (chunk->peer_) {
    if (auto peer = chunk->peer_->Lock()) (void)peer->Withdraw(chunk, wait);
  }
  if (wait) {
    chunk->state_.store(ZVChunkState::Cancelled, std::memory_order_relaxed);
    chunk->state_tick_.store(ZVGetTick(), std::memory_order_relaxed);
  } else {
    ResetLocked(chunk);
  }
}

void ZVPiece::CancelChunk(ZVChunk* chunk, bool wait) {
  std::lock_guard lock(lock_);
  if (released_ || !IsMine(chunk)) return;
  CancelLocked(chunk, wait);
}

// ---------------------------------------------------------------------------
// Arrivals

void ZVPiece::JunkLocked(ZVChunk* chunk) {
  CRefCountPtrT<IChunkPeer> peer;
  if (chunk->peer_) peer = chunk->peer_->Lock();
  if (peer) {
    peer->AddJunk(chunk->length_, 1, 0);
  } else {
    owner_->AddJunk(chunk->length_, 1, 0);
  }
  chunk->state_.store(ZVChunkState::Free, std::memory_order_relaxed);
  chunk->peer_.reset();
  chunk->dups_.clear();
}

EBlockOutcome ZVPiece::ChunkArrived(ZVChunk* chunk, IChunkPeer* from, std::span<const uint8_t> data) {
  // The sender counts its own junk from the outcome; only a block nobody
  // sent (no peer to tell) is charged here, to the torrent.
  auto junk = [&](EBlockOutcome outcome) {
    if (!from) owner_->AddJunk(data.size(), 1, 0);
    return outcome;
  };
  {
    std::lock_guard lock(lock_);
    if (released_ || !IsMine(chunk) || !ChunkIsOut(chunk->State()) || !from || data.size() != chunk->length_) {
      return junk(EBlockOutcome::Junk);
    }
    const auto proxy = from->ChunkPeerProxy();
    if (chunk->peer_.get() != proxy.get()) {
      // End game: a duplicate holder answered first; the block is its now.
      if (std::find(chunk->dups_.begin(), chunk->dups_.end(), proxy) == chunk->dups_.end()) {
        return junk(EBlockOutcome::Junk);  // asked of someone else now
      }
      if (chunk->peer_) {
        if (CRefCountPtrT<IChunkPeer> owner = chunk->peer_->Lock()) owner->CancelDuplicate(chunk);
      }
      chunk->peer_ = proxy;
    }
    // The other holders are told at once: their answers would only be junk.
    DropDuplicatesLocked(chunk, proxy.get());
    // Received but its received bit not yet set: no longer out (time-outs and
    // resets leave it alone), not yet on disk (the piece cannot complete).
    chunk->state_.store(ZVChunkState::Received, std::memory_order_relaxed);
    chunk->state_tick_.store(ZVGetTick(), std::memory_order_relaxed);
  }

  if (buffered_) {
    // Into the piece's memory; the region goes to disk once all of it is in.
    std::memcpy(buffer_.get() + chunk->offset_, data.data(), data.size());
    uint32_t region = 0;
    bool write = false;
    {
      std::lock_guard lock(lock_);
      if (released_ || !IsMine(chunk)) return EBlockOutcome::Stored;
      received_.Set(chunk->number_);
      region = RegionOf(chunk->number_);
      const uint32_t first = region * chunks_per_region_;
      const uint32_t end = std::min(chunk_count_, first + chunks_per_region_);
      write = region_state_[region] == 0;
      for (uint32_t n = first; write && n < end; ++n) write = received_.Test(n);
      if (write) region_state_[region] = 1;
    }
    if (write && WriteRegion(region)) QueueHash();
    return EBlockOutcome::Stored;
  }

  const uint32_t written = Write(chunk->offset_, data);

  bool complete = false;
  {
    std::lock_guard lock(lock_);
    if (released_ || !IsMine(chunk)) {
      return written == chunk->length_ ? EBlockOutcome::Stored : EBlockOutcome::WriteFailed;
    }
    if (written < chunk->length_) {
      // Counted once, as junk of the peer that sent it; fetched again later.
      ResetLocked(chunk);
      return junk(EBlockOutcome::WriteFailed);
    }
    received_.Set(chunk->number_);
    const ZVPieceState code = State();
    if (received_.AllSet() && (code == ZVPieceState::NeedsChunks || code == ZVPieceState::AllRequested)) {
      SetStateCode(ZVPieceState::Complete);
      complete = true;
    }
  }
  if (complete) QueueHash();
  return EBlockOutcome::Stored;
}

uint32_t ZVPiece::Write(uint32_t offset, std::span<const uint8_t> bytes) {
  return storage_ ? storage_->WriteBlock(SPieceIndex(index_), offset, bytes) : 0;
}

bool ZVPiece::WriteRegion(uint32_t region) {
  const std::span<uint8_t> bytes = RegionBytes(region);
  const uint32_t offset = static_cast<uint32_t>(bytes.data() - buffer_.get());
  const uint32_t written = Write(offset, bytes);
  std::lock_guard lock(lock_);
  if (released_) return false;
  const uint32_t first = region * chunks_per_region_;
  const uint32_t end = std::min(chunk_count_, first + chunks_per_region_);
  if (written < bytes.size()) {
    // The disk refused it: those chunks are fetched again. Their senders did
    // nothing wrong, so the junk is the torrent's own.
    region_state_[region] = 0;
    uint32_t lost = 0;
    for (uint32_t n = first; n < end; ++n) {
      ZVChunk* c = chunks_[n].get();
      if (c->State() != ZVChunkState::Received) continue;
      c->peer_.reset();
      c->state_.store(ZVChunkState::Free, std::memory_order_relaxed);
      c->state_tick_.store(ZVGetTick(), std::memory_order_relaxed);
      received_.Reset(n);
      requested_.Reset(n);
      free_.fetch_add(1, std::memory_order_relaxed);
      ++lost;
    }
    if (State() == ZVPieceState::AllRequested && lost > 0) SetStateCode(ZVPieceState::NeedsChunks);
    owner_->AddJunk(bytes.size(), lost, 0);
    return false;
  }
  region_state_[region] = 2;
  ++regions_written_;
  const ZVPieceState code = State();
  if (regions_written_ == region_state_.size() && received_.AllSet() &&
      (code == ZVPieceState::NeedsChunks || code == ZVPieceState::AllRequested)) {
    SetStateCode(ZVPieceState::Complete);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Verification

bool ZVPiece::HashPiece() {
  ZV_ASSERT_HASH_WORKER();
  if (!owner_) return false;
  const std::string name = ZVLogActive() ? PrintableName(owner_->PieceOwnerName()) : std::string();
  {
    std::lock_guard lock(lock_);
    if (released_ || State() != ZVPieceState::Complete) return false;
    SetStateCode(ZVPieceState::Hashing);
    activity_tick_.store(ZVGetTick(), std::memory_order_relaxed);
  }
  ZVLog(kLogHashStart, "ZVPiece::HashPiece - Hashing %s [%u]", name.c_str(), index_);

  // A buffered piece is checked from its memory: every byte of it is there,
  // and on disk already.
  const bool passed =
      buffer_ ? owner_->CheckPieceBytes(index_, {buffer_.get(), length_}) : owner_->CheckPiece(index_);

  if (passed) {
    {
      std::lock_guard lock(lock_);
      if (released_) return true;
      SetStateCode(ZVPieceState::Finished, false);
      // Nothing arrives for a verified piece: its memory goes now, not with
      // the object (finished pieces are kept a few seconds).
      FreeBuffer();
    }
    ReleaseChunks();
    ZVLog(kLogHashing, "ZVPiece::HashPiece - Finished %s [%u]", name.c_str(), index_);
    return true;
  }

  std::vector<CRefCountPtrT<IChunkPeer>> peers;
  {
    std::lock_guard lock(lock_);
    if (released_) return false;
    if (IsOptimistic()) {
      ZVLog(kLogHashing, "ZVPiece::HashPiece - Hash failed, junking old chunks for %s [%u]", name.c_str(), index_);
      for (auto& c : chunks_) {
        if (c->State() != ZVChunkState::Presumed) continue;
        JunkLocked(c.get());
        received_.Reset(c->number_);
        requested_.Reset(c->number_);
        free_.fetch_add(1, std::memory_order_relaxed);
      }
      // Presumed data is proven wrong; what is left was downloaded, so the next
      // failure must junk everything (HashFailed), not look for presumed chunks.
      SetStateCode(ZVPieceState::NeedsChunks, false);
      return false;
    }
    ZVLog(kLogHashing, "ZVPiece::HashPiece - Hash failed for %s [%u]", name.c_str(), index_);
    for (auto& c : chunks_) {
      if (c->peer_) {
        if (auto peer = c->peer_->Lock()) {
          if (std::find(peers.begin(), peers.end(), peer) == peers.end()) peers.push_back(peer);
        }
      }
      JunkLocked(c.get());
    }
    requested_.ClearAll();
    received_.ClearAll();
    std::fill(region_state_.begin(), region_state_.end(), 0);
    regions_written_ = 0;
    free_.store(static_cast<int32_t>(chunks_.size()), std::memory_order_relaxed);
    // The 90 s pause counts from the start of this verification (activity tick).
    SetStateCode(ZVPieceState::HashFailed, false);
  }
  // One junked piece for every peer that took part, and one for the torrent.
  for (auto& p : peers) p->AddJunk(0, 0, 1);
  owner_->AddJunk(0, 0, 1);
  return false;
}

void ZVPiece::ReleaseChunks() {
  CRefCountPtrT<ZVPiece> keep(this);
  std::vector<CRefCountPtrT<ZVChunk>> chunks;
  std::vector<CRefCountPtrT<IChunkPeer>> have_peers;
  std::vector<std::pair<CRefCountPtrT<IChunkPeer>, ZVChunk*>> cancels;
  std::vector<std::pair<CRefCountPtrT<IChunkPeer>, ZVChunk*>> dup_cancels;
  const bool finished = State() == ZVPieceState::Finished;
  {
    std::lock_guard lock(lock_);
    if (released_) return;
    released_ = true;
    for (auto& c : chunks_) {
      for (auto& d : c->dups_) {
        if (CRefCountPtrT<IChunkPeer> dup = d->Lock()) dup_cancels.emplace_back(std::move(dup), c.get());
      }
      c->dups_.clear();
      CRefCountPtrT<IChunkPeer> peer;
      if (c->peer_) peer = c->peer_->Lock();
      if (!peer) continue;
      if (finished) {
        if (std::find(have_peers.begin(), have_peers.end(), peer) == have_peers.end()) have_peers.push_back(peer);
      } else if (ChunkIsOut(c->State())) {
        c->state_.store(ZVChunkState::Cancelled, std::memory_order_relaxed);
        cancels.emplace_back(peer, c.get());
      }
    }
    chunks.swap(chunks_);
    held_chunks_.store(0, std::memory_order_relaxed);
  }
  // Peers are told with the piece lock released; the chunks they still hold keep
  // the objects alive until they drop them.
  const uint32_t now = ZVGetTick();
  for (auto& p : have_peers) p->SendPendingHaves(now, 30000);
  for (auto& [peer, chunk] : cancels) (void)peer->Withdraw(chunk, true);
  for (auto& [peer, chunk] : dup_cancels) peer->CancelDuplicate(chunk);
  chunks.clear();
}

// ---------------------------------------------------------------------------
// Time

namespace {

// How long ago `tick` was at `now`. The periodic run reads its time once and
// then ticks its pieces while blocks are requested on the network thread and
// pieces are checked on the hash workers: a tick taken after `now` is young
// (age 0), not a wrapped-around 49 days, which once had a fresh request taken
// for a dead one, cancelled, and its chunk held back for the cancelled wait.
uint32_t AgeAt(uint32_t now, uint32_t tick) {
  const uint32_t age = now - tick;
  return static_cast<int32_t>(age) < 0 ? 0 : age;
}

}  // namespace

bool ZVPiece::Tick(uint32_t now) {
  const uint32_t elapsed = AgeAt(now, activity_tick_.load(std::memory_order_relaxed));
  switch (State()) {
    case ZVPieceState::NeedsChunks:
    case ZVPieceState::AllRequested:
      if (owner_->PieceAvailability(index_) != 0) {
        std::lock_guard lock(lock_);
        if (released_) return true;
        for (size_t i = 0; i < chunks_.size(); ++i) TimeoutLocked(now, chunks_[i].get());
        assert(CheckFreeCount() && "free count differs from the Free chunks");
      }
      return true;
    case ZVPieceState::HashFailed:
      if (elapsed > kHashFailedPause) {
        std::lock_guard lock(lock_);
        if (State() == ZVPieceState::HashFailed) SetStateCode(ZVPieceState::NeedsChunks, false);
      }
      return true;
    case ZVPieceState::Finished: return elapsed < kFinishedKeep;
    case ZVPieceState::Complete:
      if (retry_hash_.exchange(false, std::memory_order_relaxed)) QueueHash();
      return true;
    default: return true;
  }
}

void ZVPiece::TimeoutLocked(uint32_t now, ZVChunk* chunk) {
  const uint32_t age = AgeAt(now, chunk->StateTick());
  switch (chunk->State()) {
    case ZVChunkState::Requested: {
      if (age <= kRequestSilence) return;
      CRefCountPtrT<IChunkPeer> peer;
      if (chunk->peer_) peer = chunk->peer_->Lock();
      if (!peer || peer->PeerState() < kChunkPeerConnected) {
        CancelLocked(chunk, false);
      } else if (age <= kRequestKeepAlive) {
        peer->KeepAlive();
      } else if (peer->IsReceiving(chunk) && age <= kInTransferLimit) {
        // The block is coming in right now; give it time.
      } else {
        // This peer let the request time out: while another peer has the
        // piece, the block goes to that one, not back to this one.
        chunk->timed_out_ = chunk->peer_;
        if (!chunk->dups_.empty()) {
          peer->CancelDuplicate(chunk);
          if (PromoteDuplicateLocked(chunk)) return;
        }
        CancelLocked(chunk, true);
      }
      return;
    }
    case ZVChunkState::Cancelled:
      if (age > kCancelledFree) CancelLocked(chunk, false);
      return;
    default: return;
  }
}

// ---------------------------------------------------------------------------
// Views

std::vector<CRefCountPtrT<ZVChunk>> ZVPiece::Chunks() const {
  std::lock_guard lock(lock_);
  return chunks_;
}

bool ZVPiece::CheckFreeCount() const {
  std::lock_guard lock(lock_);
  if (released_) return true;
  const auto n =
      std::count_if(chunks_.begin(), chunks_.end(), [](const auto& c) { return c->State() == ZVChunkState::Free; });
  return n == free_.load(std::memory_order_relaxed);
}
