#pragma once
// Per-piece and per-chunk bookkeeping: CBitField (a fixed-length bit set) and
// CIntVector (a vector of signed 32-bit counts with summary statistics), plus
// the availability rules that tie a peer's bit field to its torrent's counts.
//
// Both types carry a change counter: every operation that changes the values
// increments it, and a reader remembers the counter it last worked from
// (counted-at) so that it can skip work while nothing changed. Counters start
// at 1 and counted-at at 0, so the first look always does the work.
//
// Threads: single bits are set by the socket thread while the user interface,
// the timed-callback thread and the torrent's periodic run read them without a
// lock, so every word and element is a relaxed atomic and every reader only
// ever reads. A reader may see a field between a bit change and the counter's
// increment; it catches up at the next change. Whole-field writes (Resize,
// Assign, And, the recount) are made under the owner's lock (the piece lock,
// the torrent's peer lock); they never reallocate while the size stays the
// same, so a field that is shared across threads must be sized once, before
// it is published, and only rewritten in place afterwards.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

class CIntVector;

// The change counter and counted-at pair shared by both types.
class CChangeTracked {
 public:
  // Incremented by every change of the values.
  uint32_t ChangeCounter() const { return m_change.load(std::memory_order_relaxed); }
  void BumpChange() { m_change.fetch_add(1, std::memory_order_relaxed); }

  // The caller's cache key: the change counter the caller last worked from.
  uint32_t CountedAt() const { return m_countedAt.load(std::memory_order_relaxed); }
  void SetCountedAt(uint32_t counter) { m_countedAt.store(counter, std::memory_order_relaxed); }

  // True when the values changed since the last TakeChange (or ever, for a new
  // object); counted-at then takes the current counter. For the one reader
  // that owns counted-at (a peer's seed check, the torrent's statistics run).
  bool TakeChange() {
    const uint32_t now = ChangeCounter();
    if (now == CountedAt()) return false;
    SetCountedAt(now);
    return true;
  }

 protected:
  CChangeTracked() = default;
  explicit CChangeTracked(uint32_t counter) : m_change(counter) {}
  CChangeTracked(const CChangeTracked&) = delete;
  CChangeTracked& operator=(const CChangeTracked&) = delete;

 private:
  std::atomic<uint32_t> m_change{1};
  std::atomic<uint32_t> m_countedAt{0};
};

// A fixed-length set of bits in the peer-wire order: bit i lives in byte i / 8
// under the mask 0x80 >> (i mod 8), so bit 0 is the most significant bit of the
// first byte. That byte string is what a BITFIELD message carries and what the
// "BitField" resume value stores. The bits are kept in 32-bit words whose value
// is the big-endian reading of four such bytes (bit i is word i / 32 under
// 0x80000000 >> (i mod 32)), which keeps whole-field operations word-wide
// without depending on the machine's byte order.
//
// The spare bits after the last bit are always clear: every operation that
// writes words masks them (input from a peer included), so a peer that sets
// them gains nothing, and counting needs no write at all.
class CBitField : public CChangeTracked {
 public:
  CBitField() = default;
  explicit CBitField(uint32_t bits);
  // Copies the bits; the copy's change counter is the source's plus one.
  CBitField(const CBitField& other);
  CBitField& operator=(const CBitField& other);
  // Moves the storage; not for fields other threads can see.
  CBitField(CBitField&& other) noexcept;
  CBitField& operator=(CBitField&& other) noexcept;
  ~CBitField() = default;

  static constexpr uint32_t ByteCountFor(uint32_t bits) { return bits / 8 + (bits % 8 != 0 ? 1 : 0); }
  static constexpr uint32_t WordCountFor(uint32_t bits) { return bits / 32 + (bits % 32 != 0 ? 1 : 0); }

  uint32_t Bits() const { return m_bits; }
  uint32_t ByteCount() const { return ByteCountFor(m_bits); }
  uint32_t WordCount() const { return WordCountFor(m_bits); }
  bool Empty() const { return m_bits == 0; }
  // The mask that keeps the positions below Bits() of the last word (in this
  // class's word value order); all ones when Bits() is a multiple of 32.
  uint32_t LastWordMask() const { return LastWordMaskFor(m_bits); }

  // Sets the size to bits, all clear. The storage is kept when the size is the
  // same. Bumps the change counter.
  void Resize(uint32_t bits);
  // Sets the size to bits and the bits to bytes, which must hold exactly
  // ByteCountFor(bits) bytes (spare bits of the last byte are dropped). A
  // length mismatch changes nothing and returns false.
  [[nodiscard]] bool Resize(uint32_t bits, std::span<const uint8_t> bytes);
  // Overwrites the bits, keeping the size: Resize(Bits(), bytes).
  [[nodiscard]] bool Assign(std::span<const uint8_t> bytes) { return Resize(m_bits, bytes); }
  // Size 0, no storage.
  void Clear() { Resize(0); }
  // Clears every bit, keeping the size.
  void ClearAll() { Resize(m_bits); }

  // Single bits. Out-of-range indexes read as clear and are never written.
  // Set and Reset bump the change counter when the bit actually changed, after
  // changing it, and report whether it did: Set returns true only for a 0 to 1
  // transition, which is how a HAVE is counted once.
  bool Test(uint32_t i) const;
  bool Set(uint32_t i);
  bool Reset(uint32_t i);

  // Number of set bits. Reads only; the result is also kept as the cached
  // count (LastCount) for readers that only want the latest figure.
  uint32_t Count() const;
  uint32_t CountClear() const { return m_bits - Count(); }
  uint32_t LastCount() const { return m_count.load(std::memory_order_relaxed); }
  // Every bit set (false for an empty field).
  bool AllSet() const { return m_bits != 0 && Count() == m_bits; }

  // this = this AND other. A field of another size counts as clear where it
  // has no bits (then false is returned, the result still applied).
  bool And(const CBitField& other);

  // this = this OR bytes, which must be exactly ByteCount() long (otherwise
  // nothing changes and false is returned). Each word is merged atomically, so
  // a bit that a concurrent Set turns on is reported as gained by exactly one
  // of the two. gained (when given) is sized to Bits() and receives the bits
  // that went from 0 to 1. Bumps the change counter when a bit was gained.
  [[nodiscard]] bool Merge(std::span<const uint8_t> bytes, CBitField* gained = nullptr);

  // New fields, the size of the first argument; a shorter input counts as
  // clear beyond its end.
  static CBitField AndOf(const CBitField& a, const CBitField& b);
  static CBitField NotOf(const CBitField& a);
  // The pieces a peer could give us that we may fetch now: NOT verified AND
  // peer AND NOT active AND checked.
  static CBitField Candidates(const CBitField& verified, const CBitField& active, const CBitField& checked,
                              const CBitField& peer);
  // Bit i set where element i of the vector is below (FromBelow) or above
  // (FromAbove) the limit; the size of the vector.
  static CBitField FromBelow(const CIntVector& vector, int32_t limit);
  static CBitField FromAbove(const CIntVector& vector, int32_t limit);

  // The wire/resume bytes: ByteCount() bytes, spare bits clear; empty when the
  // field is empty.
  std::vector<uint8_t> ToBytes() const;

  // Whether bytes is a well-formed field of bits: exactly ByteCountFor(bits)
  // long with the spare bits of its last byte clear.
  static bool IsWellFormed(uint32_t bits, std::span<const uint8_t> bytes);

  // Word w in this class's value order (0 beyond the end). For whole-field
  // loops in the same layer.
  uint32_t Word(uint32_t w) const { return w < WordCount() ? m_words[w].load(std::memory_order_relaxed) : 0; }

 private:
  static constexpr uint32_t LastWordMaskFor(uint32_t bits) {
    return bits % 32 == 0 ? 0xFFFFFFFFu : 0xFFFFFFFFu << (32 - bits % 32);
  }
  // Storage for bits, all clear; reused when the size stays the same.
  void Allocate(uint32_t bits);
  void StoreWord(uint32_t w, uint32_t value) {
    if (w + 1 == WordCount()) value &= LastWordMask();
    m_words[w].store(value, std::memory_order_relaxed);
  }

  std::unique_ptr<std::atomic<uint32_t>[]> m_words;
  uint32_t m_bits = 0;
  mutable std::atomic<uint32_t> m_count{0};
};

// Summary statistics of a CIntVector.
struct SIntStatistics {
  int32_t max = 0;
  int32_t min = 0;
  float mean = 0;
  float stddev = 0;     // sample standard deviation (n - 1), 0 for fewer than 2
  float variation = 0;  // stddev / mean, 0 while |mean| <= 0.01
};

// A vector of signed 32-bit values: availability counts, priority and selection
// weights, histogram bands. Arithmetic saturates at the int32 range instead of
// wrapping, so counts a peer can drive never turn negative.
class CIntVector : public CChangeTracked {
 public:
  CIntVector() = default;
  explicit CIntVector(uint32_t n);
  // Copies the values and the last statistics; counter is the source's plus one.
  CIntVector(const CIntVector& other);
  CIntVector& operator=(const CIntVector& other);
  CIntVector(CIntVector&& other) noexcept;
  CIntVector& operator=(CIntVector&& other) noexcept;
  ~CIntVector() = default;

  uint32_t Size() const { return m_size; }
  bool Empty() const { return m_size == 0; }
  // Element i; 0 out of range.
  int32_t Get(uint32_t i) const { return i < m_size ? m_data[i].load(std::memory_order_relaxed) : 0; }
  // A snapshot of the values.
  std::vector<int32_t> Values() const;

  // Single elements; false (and no change) out of range. AddAt saturates and
  // may run concurrently with other AddAt calls.
  bool SetAt(uint32_t i, int32_t value);
  bool AddAt(uint32_t i, int32_t k);

  // n zeros / a copy of values / a copy of other's values. Storage is kept when
  // the size stays the same. Each bumps the change counter.
  void Assign(uint32_t n);
  void Assign(std::span<const int32_t> values);
  void Assign(const CIntVector& other);
  // Size 0.
  void Clear() { Assign(0u); }

  // Element i = bit i (resizing to the field's size).
  void SetBits(const CBitField& bits);
  // Element i += bit i / element i = 0 where bit i is clear. A field of another
  // size counts as clear beyond its end (false is returned, the rest applied).
  bool AddBits(const CBitField& bits);
  bool MaskBits(const CBitField& bits);
  void Negate();
  void AddScalar(int32_t k);
  // Element by element; a shorter other counts as 0 beyond its end (false).
  bool MultiplyBy(const CIntVector& other);

  // Computes the statistics of the current values, keeps them for
  // GetStatistics and returns them. Squares and sums are taken in 64-bit and
  // double precision, so any int32 input gives a finite result.
  SIntStatistics Statistics();
  // The statistics of the last Statistics call (zeros before the first).
  SIntStatistics GetStatistics() const;
  static SIntStatistics ComputeStatistics(std::span<const int32_t> values);

 private:
  void Allocate(uint32_t n);
  void Store(uint32_t i, int64_t value);

  std::unique_ptr<std::atomic<int32_t>[]> m_data;
  uint32_t m_size = 0;
  mutable std::mutex m_statsLock;  // guards m_stats only
  SIntStatistics m_stats;
};

// Availability: for every piece, how many holders the torrent knows of (this
// client's verified pieces plus the pieces of every peer it holds). A peer's
// bit field only ever gains bits (peers never lose pieces), and a piece counts
// once per peer: only a 0 to 1 transition of that peer's bit adds to the
// count, so repeated HAVEs or BITFIELDs cannot inflate it. Nothing is
// subtracted between recounts: a peer that left still counts until the next
// Recount, which rebuilds the counts from scratch.

// HAVE (index): sets the peer's bit; adds 1 to the piece's count when the bit
// was clear. Returns true when it counted (false: already announced, or an
// index out of range, which the caller should treat as a protocol error).
bool AvailabilityOnHave(CBitField& peer, CIntVector& availability, uint32_t index);

// BITFIELD (bytes): merges the bytes into the peer's bits and adds 1 for every
// piece the peer did not have yet. bytes must be exactly the peer field's byte
// count long; otherwise nothing changes and false is returned. *added (when
// given) receives the number of pieces newly counted.
[[nodiscard]] bool AvailabilityOnBitField(CBitField& peer, CIntVector& availability, std::span<const uint8_t> bytes,
                                          uint32_t* added = nullptr);

// Recount: availability = verified + the sum of the peers' bits, written in
// place (the vector keeps its storage when its size equals verified's). Run
// under the torrent's peer lock. A HAVE handled on another thread while the
// recount runs may leave its piece one off until the next recount; handling
// HAVE and BITFIELD under the same peer lock avoids even that.
void AvailabilityRecount(CIntVector& availability, const CBitField& verified,
                         std::span<const CBitField* const> peers);
