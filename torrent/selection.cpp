#include "torrent/selection.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>

#include "platform/random.h"
#include "platform/tick.h"
#include "torrent/file.h"
#include "torrent/file_layout.h"
#include "torrent/torrent.h"

SSelectionFile SelectionFileOf(const SLayoutFile& layout, uint32_t priority) {
  SSelectionFile file;
  file.first_piece = layout.first_piece;
  file.last_piece = layout.last_piece;
  // The layout's own word for "covers no piece"; a size of 0 always implies it.
  file.length = layout.piece_span == 0 ? 0 : layout.size;
  file.priority = priority;
  return file;
}

std::vector<SSelectionFile> SelectionFilesOf(std::span<const CRefCountPtrT<ZVFile>> files) {
  std::vector<SSelectionFile> out;
  out.reserve(files.size());
  for (const CRefCountPtrT<ZVFile>& file : files) {
    // Padding is no file of the user's: it neither raises nor skips a piece.
    if (!file || file->Layout().pad) {
      out.push_back(SSelectionFile{0, 0, 0, ZVFilePriority::kDefault});
      continue;
    }
    out.push_back(SelectionFileOf(file->Layout(), file->Priority()));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Drawing

uint64_t MixDraw(uint64_t tick, uint64_t seed, uint32_t r) {
  uint64_t y = tick * (seed + r);
  y ^= (y >> 16) + (y << 16);
  return y;
}

uint32_t PieceAtSeed(std::span<const int64_t> weights, uint64_t seed) {
  const auto n = static_cast<uint32_t>(std::min<size_t>(weights.size(), std::numeric_limits<uint32_t>::max()));
  uint64_t rest = seed;
  for (uint32_t i = 0; i < n; ++i) {
    if (weights[i] <= 0) continue;
    const auto w = static_cast<uint64_t>(weights[i]);
    if (rest < w) return i;
    rest -= w;
  }
  return n;
}

SPicked PickPiecesFrom(std::span<const int64_t> selection, const CBitField& candidates) {
  SPicked picked;
  const auto n =
      static_cast<uint32_t>(std::min<size_t>({selection.size(), static_cast<size_t>(candidates.Bits()),
                                              static_cast<size_t>(std::numeric_limits<uint32_t>::max())}));
  std::vector<int64_t> v(n, 0);
  // The sum of positive weights. Callers keep every weight at or below
  // INT64_MAX / n (see SelectionCap), so this cannot wrap; unsigned keeps even
  // a careless caller defined, and the saturation keeps the draw in range.
  uint64_t total = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (selection[i] <= 0 || !candidates.Test(i)) continue;
    v[i] = selection[i];
    const auto w = static_cast<uint64_t>(v[i]);
    total = total > std::numeric_limits<uint64_t>::max() - w ? std::numeric_limits<uint64_t>::max() : total + w;
  }
  if (total == 0) return picked;

  uint64_t seed = ZVGetTick();
  while (total != 0 && picked.count < kMaxPicks) {
    const auto r = static_cast<uint32_t>(ZVRand()) & 0x7FFF;
    const uint64_t y = MixDraw(ZVGetTick(), seed, r);
    seed = y % total;
    const uint32_t i = PieceAtSeed(v, seed);
    // Only reachable if the sum saturated; stop rather than guess.
    if (i >= n) break;
    picked.index[picked.count++] = i;
    total -= static_cast<uint64_t>(v[i]);
    v[i] = 0;
  }
  return picked;
}

// ---------------------------------------------------------------------------
// ZVPieceSelection

ZVPieceSelection::ZVPieceSelection(uint32_t piece_count)
    : m_pieceCount(piece_count),
      m_selectionCap(std::numeric_limits<int64_t>::max() / std::max<int64_t>(1, piece_count)),
      m_flags(piece_count),
      m_weights(piece_count),
      m_selection(std::make_unique<std::atomic<int64_t>[]>(piece_count)) {
  for (uint32_t i = 0; i < piece_count; ++i) m_selection[i].store(0, std::memory_order_relaxed);
}

std::vector<int32_t> ZVPieceSelection::ComputeFlags(std::span<const SSelectionFile> files, uint32_t lo,
                                                    uint32_t hi) const {
  std::vector<int32_t> out(hi - lo + 1, 0);
  for (const SSelectionFile& file : files) {
    // An empty file covers no piece. Its piece numbers may point one past the
    // end (a trailing empty file of a torrent that fills its last piece).
    if (file.length <= 0) continue;
    if (file.first_piece >= m_pieceCount || file.first_piece > file.last_piece) continue;
    const uint32_t first = file.first_piece;
    const uint32_t last = std::min(file.last_piece, m_pieceCount - 1);
    if (last < lo || first > hi) continue;

    const auto level = static_cast<int32_t>(FileLevel(file.priority));
    const bool gaps = (file.priority & ZVFilePriority::kFillGaps) != 0;
    for (uint32_t p = std::max(first, lo); p <= std::min(last, hi); ++p) {
      int32_t& word = out[p - lo];
      const int32_t piece_level = std::max(word & ZVPieceFlags::kLevelMask, level);
      word = (word & ~ZVPieceFlags::kLevelMask) | piece_level;
      if (gaps) word |= ZVPieceFlags::kGaps;
    }
    // A shared boundary piece takes the anchors only from the file whose first
    // (or last) piece it is: a neighbour that grows from its own start does
    // not make the piece before its start an anchor.
    if ((file.priority & ZVFilePriority::kGrowFromStart) != 0 && first >= lo && first <= hi) {
      out[first - lo] |= ZVPieceFlags::kForwardAnchor;
    }
    if ((file.priority & ZVFilePriority::kGrowFromEnd) != 0 && last >= lo && last <= hi) {
      out[last - lo] |= ZVPieceFlags::kBackwardAnchor;
    }
  }
  return out;
}

void ZVPieceSelection::UpdatePieceFlags(std::span<const SSelectionFile> files) {
  if (files.empty() || m_pieceCount == 0) return;
  std::lock_guard lock(m_updateLock);
  m_flags.Assign(ComputeFlags(files, 0, m_pieceCount - 1));
}

bool ZVPieceSelection::UpdateFilePieceFlags(std::span<const SSelectionFile> files, uint32_t file) {
  if (file >= files.size()) return false;
  const SSelectionFile& f = files[file];
  if (f.length <= 0 || f.first_piece >= m_pieceCount || f.first_piece > f.last_piece) return true;
  const uint32_t lo = f.first_piece;
  const uint32_t hi = std::min(f.last_piece, m_pieceCount - 1);
  std::lock_guard lock(m_updateLock);
  const std::vector<int32_t> flags = ComputeFlags(files, lo, hi);
  for (uint32_t p = lo; p <= hi; ++p) m_flags.SetAt(p, flags[p - lo]);
  return true;
}

namespace {

// One step of the running bonuses. b is the anchor bonus, c the gap bonus.
// >> on a negative value is an arithmetic shift (C++20), which is what keeps
// both decay formulas at 0 once they reach it: (0 - 1) - ((0 - 1) >> k) = 0.
void StepBonuses(bool verified, int32_t flags, int32_t anchor_bit, int64_t d, int64_t& b, int64_t& c) {
  const bool anchor = (flags & anchor_bit) != 0;
  if (verified) {
    c = (flags & ZVPieceFlags::kGaps) != 0 ? 8 * d : 0;
    b = anchor ? (d + 250) * 16 : b - (b >> 4);
  } else {
    c = (c - 1) - ((c - 1) >> 2);
    b = anchor ? (d + 250) * 16 : (b - 1) - ((b - 1) >> 3);
  }
}

int32_t ClampToInt32(int64_t value) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

void ZVPieceSelection::UpdateWeights(const CBitField& verified) {
  std::lock_guard lock(m_updateLock);
  UpdateWeightsLocked(verified);
}

void ZVPieceSelection::UpdateWeightsLocked(const CBitField& verified) {
  const uint32_t n = m_pieceCount;
  const std::vector<int32_t> flags = m_flags.Values();
  std::vector<int64_t> w(n, 0);
  // Every term is bounded by the level weights (at most 1000): b <= 20000 and
  // c <= 8000 per pass, so a weight never exceeds 57000.
  int64_t b = 0;
  int64_t c = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const int64_t d = LevelWeight(flags[i]);
    StepBonuses(verified.Test(i), flags[i], ZVPieceFlags::kForwardAnchor, d, b, c);
    w[i] = d + b + c;
  }
  // The backward pass continues from where the forward pass ended.
  for (uint32_t i = n; i-- > 0;) {
    const int64_t d = LevelWeight(flags[i]);
    StepBonuses(verified.Test(i), flags[i], ZVPieceFlags::kBackwardAnchor, d, b, c);
    w[i] += b + c;
  }
  std::vector<int32_t> values(n);
  for (uint32_t i = 0; i < n; ++i) values[i] = ClampToInt32(w[i]);
  m_weights.Assign(values);
  m_weights.Statistics();
}

bool ZVPieceSelection::UpdateSelection(const CBitField& verified, const CIntVector& availability,
                                       bool pieces_retired) {
  std::lock_guard lock(m_updateLock);
  if (pieces_retired) UpdateWeightsLocked(verified);
  const uint32_t counter = availability.ChangeCounter();
  if (!pieces_retired && m_selectionDone.load(std::memory_order_relaxed) &&
      counter == m_availabilitySeen.load(std::memory_order_relaxed)) {
    return false;
  }
  m_availabilitySeen.store(counter, std::memory_order_relaxed);
  m_selectionDone.store(true, std::memory_order_relaxed);

  const std::vector<int32_t> counts = availability.Values();
  // Counts are never negative in practice; reading them as at least 0 keeps
  // the rarity factor in 1 .. 2^31 whatever the vector holds.
  int64_t max = 0;
  for (int32_t a : counts) max = std::max<int64_t>(max, a);
  for (uint32_t i = 0; i < m_pieceCount; ++i) {
    const int64_t a = i < counts.size() ? std::max<int64_t>(0, counts[i]) : 0;
    const int64_t w = m_weights.Get(i);
    // factor <= 2^31 and w < 2^31, so the product fits in 63 bits.
    int64_t s = w > 0 ? (max + 1 - a) * w : 0;
    if (s > m_selectionCap) s = m_selectionCap;
    m_selection[i].store(s, std::memory_order_relaxed);
  }
  m_selectionChange.fetch_add(1, std::memory_order_relaxed);
  return true;
}

std::vector<int64_t> ZVPieceSelection::SelectionWeights() const {
  std::vector<int64_t> out(m_pieceCount);
  for (uint32_t i = 0; i < m_pieceCount; ++i) out[i] = SelectionWeight(i);
  return out;
}

std::vector<uint32_t> ZVPieceSelection::ActiveOrder(std::span<const uint32_t> indexes) const {
  std::vector<std::pair<int64_t, uint32_t>> keys;
  keys.reserve(indexes.size());
  for (size_t p = 0; p < indexes.size(); ++p) {
    keys.emplace_back(SelectionWeight(indexes[p]), static_cast<uint32_t>(p));
  }
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<uint32_t> order;
  order.reserve(keys.size());
  for (const auto& key : keys) order.push_back(key.second);
  return order;
}

SPicked ZVPieceSelection::PickPieces(const CBitField& candidates) const {
  return PickPiecesFrom(SelectionWeights(), candidates);
}

namespace {

bool IsRunning(uint32_t state) {
  const uint32_t low = state & 0xFF;
  return (low & ZVTorrentState::kClosed) == 0 && (low & ZVTorrentState::kRunningResumed) != 0;
}

// Whether the peer has a piece this torrent has not verified, checked or not.
bool PeerHasWanted(const CBitField& verified, const CBitField& peer) {
  const uint32_t words = peer.WordCount();
  for (uint32_t w = 0; w < words; ++w) {
    if ((peer.Word(w) & ~verified.Word(w)) != 0) return true;
  }
  return false;
}

}  // namespace

uint32_t ZVPieceSelection::RequestForPeer(IRequestSite& site, const SRequestBits& bits) const {
  if (!IsRunning(site.TorrentState())) return 0;
  if (!site.TryLockTorrent()) return 0;

  uint32_t count = 0;
  bool not_interested = false;
  // Checked again under the lock: a Close that ran before we got it must not
  // see pieces created after it.
  const uint32_t state = site.TorrentState();
  if (IsRunning(state)) {
    bool full = false;
    bool peer_has_active = false;
    const uint32_t active = site.ActiveCount();
    for (uint32_t pos = 0; pos < active && pos < site.ActiveCount(); ++pos) {
      if (!bits.peer.Test(site.ActivePieceIndex(pos))) continue;
      peer_has_active = true;
      if (!site.ActivePieceNeedsChunks(pos)) continue;
      const uint32_t n = site.RequestChunks(pos);
      if (n == 0) {
        full = true;
        break;
      }
      count += n;
    }

    if (!full && (state & ZVTorrentState::kParked) == 0) {
      const CBitField candidates = CBitField::Candidates(bits.verified, bits.active, bits.checked, bits.peer);
      if (candidates.Count() != 0) {
        const SPicked picked = PickPieces(candidates);
        const uint32_t first_new = site.ActiveCount();
        for (uint32_t index : picked.Indexes()) {
          // A refusal (closed, or made active by a hash job meanwhile) just
          // leaves that piece out; the draw never repeats an index.
          (void)site.CreatePiece(index);
        }
        for (uint32_t pos = first_new; pos < site.ActiveCount(); ++pos) {
          const uint32_t n = site.RequestPieceFrom(pos);
          if (n == 0) break;
          count += n;
          if (n < site.ActivePieceChunkCount(pos)) break;  // the pipeline filled in this piece
        }
      } else if (!peer_has_active && !site.PeerHasOutstandingRequests() &&
                 !PeerHasWanted(bits.verified, bits.peer)) {
        // Pieces the start-up check has not reached yet are no candidates, but
        // they are still wanted: a peer that has them stays interesting.
        not_interested = true;
      }
    }
  }
  site.UnlockTorrent();
  if (not_interested) site.SendNotInterested();
  return count;
}
