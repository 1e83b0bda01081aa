#pragma once
// Piece selection: which pieces a torrent fetches and in which order.
//
// The user gives every file a priority word: a level (0 "Paused" .. 7
// "Highest") and up to three growth styles. From the words the selection
// derives, per piece:
//   - a flags word: the piece's level and whether it anchors growth from the
//     start or from the end of a file, or belongs to a "Fill Gaps" file;
//   - a priority weight: the level's weight plus bonuses that decay with the
//     distance from an anchor or from a verified "Fill Gaps" piece, so that
//     wanted growth continues next to what is already there;
//   - a selection weight: the priority weight times a rarity factor
//     (max availability + 1 - the piece's availability), so rare pieces come
//     first.
// Active pieces are served in descending selection weight; when a peer has
// nothing left to do on them, up to two new pieces are picked at random, each
// with a probability proportional to its selection weight.
//
// ZVPieceSelection is a member of its torrent. It needs nothing of the torrent
// itself: every call takes what it works from (the file list, the bit fields,
// the availability counts) and returns what it decided; RequestForPeer reaches
// the active-piece list and the peer through the small IRequestSite.
//
// Threads: the file list (user-interface thread) runs UpdatePieceFlags,
// UpdateFilePieceFlags and UpdateWeights; the torrent's periodic run (a pool
// thread) runs UpdateSelection, SortActivePieces and UpdateWeights; peers run
// PickPieces / RequestForPeer under the torrent lock. Every element is a
// relaxed atomic written in place (the vectors are sized once, at
// construction), so readers never race; a reader may see a mix of old and new
// values for one round, which the next round corrects. The recomputations
// themselves (flags, priority weights, selection weights) take one update lock
// each, so a periodic run that read the old flags can never finish after the
// file list's update and put the old weights back over the new ones.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "foundation/refcount.h"
#include "torrent/bitfield.h"

class ZVFile;
struct SLayoutFile;

// The file priority word.
namespace ZVFilePriority {
inline constexpr uint32_t kLevelMask = 0xFF;  // bits 0-7: the level
inline constexpr uint32_t kMaxLevel = 7;      // larger levels count as 7
inline constexpr uint32_t kGrowFromStart = 0x1000;
inline constexpr uint32_t kGrowFromEnd = 0x2000;
inline constexpr uint32_t kFillGaps = 0x4000;
inline constexpr uint32_t kDefault = 4;  // level "Normal", no growth
}  // namespace ZVFilePriority

// The piece flags word.
namespace ZVPieceFlags {
inline constexpr int32_t kLevelMask = 0xFF;
inline constexpr int32_t kGaps = 0x1000000;
inline constexpr int32_t kForwardAnchor = 0x2000000;
inline constexpr int32_t kBackwardAnchor = 0x4000000;
}  // namespace ZVPieceFlags

// Weight of each level, "Paused" (0) to "Highest" (7); "Normal" (4) is 100.
inline constexpr std::array<int32_t, 8> kLevelWeights = {0, 10, 25, 50, 100, 200, 400, 1000};

// The level of a priority word, clamped to 0..7.
constexpr uint32_t FileLevel(uint32_t priority_word) {
  const uint32_t level = priority_word & ZVFilePriority::kLevelMask;
  return level > ZVFilePriority::kMaxLevel ? ZVFilePriority::kMaxLevel : level;
}
// The weight of a piece's level (flags AND 7).
constexpr int32_t LevelWeight(int32_t piece_flags) { return kLevelWeights[piece_flags & 7]; }

// One file as the selection sees it. Pieces [first_piece, last_piece]; a file
// of length 0 covers no piece and is skipped (its piece numbers mean nothing:
// a trailing empty file may name the piece count itself).
struct SSelectionFile {
  uint32_t first_piece = 0;
  uint32_t last_piece = 0;
  int64_t length = 0;
  uint32_t priority = ZVFilePriority::kDefault;
};
SSelectionFile SelectionFileOf(const SLayoutFile& layout, uint32_t priority);
// The torrent's files in order with their current priority words. The list
// comes from the file map (ZVFileCtrl::Files, which holds the map lock while
// it copies); the words are read once here.
std::vector<SSelectionFile> SelectionFilesOf(std::span<const CRefCountPtrT<ZVFile>> files);

// At most this many new pieces per pick.
inline constexpr uint32_t kMaxPicks = 2;

struct SPicked {
  uint32_t count = 0;
  std::array<uint32_t, kMaxPicks> index{};
  std::span<const uint32_t> Indexes() const { return {index.data(), count}; }
};

// The weighted draw behind PickPieces, over a plain weight vector (tests and
// tools use it directly). Elements <= 0 or whose candidate bit is clear (or
// that lie beyond the candidate field) are never picked. Random values come
// from ZVRand(), the mixing tick from ZVGetTick(); both are injectable.
SPicked PickPiecesFrom(std::span<const int64_t> selection, const CBitField& candidates);
// The piece a draw lands on: the first i at which seed, less the positive
// weights before i, is below weight(i). Never reads past the vector; returns
// weights.size() when seed is not below the sum of the positive weights.
uint32_t PieceAtSeed(std::span<const int64_t> weights, uint64_t seed);
// The tick/random mixing of one draw (in unsigned arithmetic, so it is defined
// for every input): y = tick * (seed + r); y ^= (y >> 16) + (y << 16).
uint64_t MixDraw(uint64_t tick, uint64_t seed, uint32_t r);

// What RequestForPeer needs from the torrent and the one peer it serves. The
// torrent implements it (around its active-piece list, its lock and the peer)
// for the call. Positions index the active-piece list as it is while the lock
// is held; CreatePiece appends.
class IRequestSite {
 public:
  // The torrent's state word (read without a lock).
  virtual uint32_t TorrentState() const = 0;
  // The torrent lock, without waiting; false when another thread holds it.
  virtual bool TryLockTorrent() = 0;
  virtual void UnlockTorrent() = 0;

  virtual uint32_t ActiveCount() const = 0;
  virtual uint32_t ActivePieceIndex(uint32_t position) const = 0;
  virtual bool ActivePieceNeedsChunks(uint32_t position) const = 0;
  virtual uint32_t ActivePieceChunkCount(uint32_t position) const = 0;
  // The piece's RequestChunks for this peer: chunks requested, 0 when the
  // peer's pipeline took none.
  virtual uint32_t RequestChunks(uint32_t position) = 0;
  // The peer's RequestPieceFrom for the piece at position: chunks requested
  // (the piece joins the peer's serving list when any were).
  virtual uint32_t RequestPieceFrom(uint32_t position) = 0;
  // Creates the piece (without data) and appends it to the active list. False
  // when refused: the torrent closed meanwhile or the index is already active.
  [[nodiscard]] virtual bool CreatePiece(uint32_t index) = 0;

  virtual bool PeerHasOutstandingRequests() const = 0;
  // Tells the peer this side is not interested. Called after the torrent lock
  // is released.
  virtual void SendNotInterested() = 0;

 protected:
  ~IRequestSite() = default;
};

// The bit fields RequestForPeer reads: the torrent's verified, active and
// checked pieces and the peer's pieces.
struct SRequestBits {
  const CBitField& verified;
  const CBitField& active;
  const CBitField& checked;
  const CBitField& peer;
};

class ZVPieceSelection {
 public:
  explicit ZVPieceSelection(uint32_t piece_count);
  ZVPieceSelection(const ZVPieceSelection&) = delete;
  ZVPieceSelection& operator=(const ZVPieceSelection&) = delete;

  uint32_t PieceCount() const { return m_pieceCount; }

  // Recomputes the flags of every piece from the files. An empty file list
  // changes nothing (a torrent without files has no flags to speak of).
  void UpdatePieceFlags(std::span<const SSelectionFile> files);
  // Recomputes the flags of the pieces of files[file] only, taking the files
  // that share its first or last piece into account. False for an index out of
  // range; a zero-length file changes nothing.
  bool UpdateFilePieceFlags(std::span<const SSelectionFile> files, uint32_t file);

  // Recomputes the priority weights from the flags and the verified pieces
  // (forward pass, then a backward pass continuing its running values) and
  // their statistics.
  void UpdateWeights(const CBitField& verified);

  // The periodic run's update. With pieces_retired, UpdateWeights first. Then,
  // if pieces were retired or the availability counts changed since the last
  // update (or there was none yet): selection(i) = (max + 1 - availability(i))
  // * weight(i), in 64 bits, never negative. Returns whether the selection
  // weights were recomputed. A priority change alone waits for the next
  // availability change or retirement.
  bool UpdateSelection(const CBitField& verified, const CIntVector& availability, bool pieces_retired);

  // The order of the active-piece list: positions into `indexes` (the piece
  // index of each list entry), stable, highest selection weight first.
  std::vector<uint32_t> ActiveOrder(std::span<const uint32_t> indexes) const;
  // Sorts the torrent's active-piece list in place by that order. index_of(e)
  // gives the piece index of an element. Weights are read once per element, so
  // a concurrent update cannot disturb the sort.
  template <class T, class IndexOf>
  void SortActivePieces(std::vector<T>& active, IndexOf&& index_of) const;

  // Up to two distinct new pieces among candidates, each drawn with a
  // probability proportional to its selection weight. Nothing when no
  // candidate has a positive weight. The caller creates them (in the order
  // given) with the torrent lock held.
  SPicked PickPieces(const CBitField& candidates) const;

  // A peer's pipeline refill: serve the active pieces the peer has (in list
  // order), then, unless the torrent is parked or the pipeline is full, pick
  // and request new pieces. Returns the number of chunks requested. Returns 0
  // at once when the torrent is not running (closed, finished, new or resumed
  // bit clear) or its lock is busy. A peer with nothing this torrent lacks
  // (unchecked pieces count as lacking) and no request outstanding is told
  // that this side is not interested.
  uint32_t RequestForPeer(IRequestSite& site, const SRequestBits& bits) const;

  // ---- Results, for the pages and tests ---------------------------------------
  const CIntVector& Flags() const { return m_flags; }
  const CIntVector& Weights() const { return m_weights; }
  int64_t SelectionWeight(uint32_t i) const {
    return i < m_pieceCount ? m_selection[i].load(std::memory_order_relaxed) : 0;
  }
  std::vector<int64_t> SelectionWeights() const;
  // Incremented every time the selection weights are recomputed.
  uint32_t SelectionChangeCounter() const { return m_selectionChange.load(std::memory_order_relaxed); }
  // The per-piece ceiling of a selection weight: the sum over all pieces stays
  // within int64_t.
  int64_t SelectionCap() const { return m_selectionCap; }

 private:
  // The flags of pieces [lo, hi] from every file that covers them.
  std::vector<int32_t> ComputeFlags(std::span<const SSelectionFile> files, uint32_t lo, uint32_t hi) const;

  void UpdateWeightsLocked(const CBitField& verified);

  const uint32_t m_pieceCount;
  const int64_t m_selectionCap;
  // Serialises the recomputations (see the top of this file); a leaf lock.
  std::mutex m_updateLock;
  CIntVector m_flags;
  CIntVector m_weights;
  std::unique_ptr<std::atomic<int64_t>[]> m_selection;
  std::atomic<uint32_t> m_selectionChange{0};
  std::atomic<uint32_t> m_availabilitySeen{0};
  std::atomic<bool> m_selectionDone{false};
};

template <class T, class IndexOf>
void ZVPieceSelection::SortActivePieces(std::vector<T>& active, IndexOf&& index_of) const {
  std::vector<uint32_t> indexes;
  indexes.reserve(active.size());
  for (const T& element : active) indexes.push_back(index_of(element));
  const std::vector<uint32_t> order = ActiveOrder(indexes);
  std::vector<T> sorted;
  sorted.reserve(active.size());
  for (uint32_t position : order) sorted.push_back(std::move(active[position]));
  active.swap(sorted);
}
