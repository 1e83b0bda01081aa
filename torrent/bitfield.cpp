/*
 * Implements a bit set and a vector of int32 counters, both stored as arrays of relaxed atomics,
 * and uses them to track how many sources hold each piece. Single elements can be updated from
 * several threads, but an operation over the whole array is no snapshot, and a change of size
 * replaces the storage, so nobody else may be using the object then. Changes bump a change counter
 * that readers can compare. For availability, the bit set reports which bits are new, and the
 * vector is raised by just those, so a repeated message does not count twice.
 */
#include "torrent/bitfield.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "foundation/log.h"

namespace {

// Word w of a byte string in CBitField's word order: byte 4w in the top eight
// bits. Bytes past the end read as 0.
uint32_t WordFromBytes(std::span<const uint8_t> bytes, uint32_t w) {
  // For bytes {0x80, 0x01}, word 0 is 0x80010000: bit 0 is the top bit of the first byte and bit
  // 15 the lowest of the second.
  uint32_t value = 0;
  const size_t first = static_cast<size_t>(w) * 4;
  for (size_t k = 0; k < 4; ++k) {
    const size_t i = first + k;
    if (i < bytes.size()) value |= static_cast<uint32_t>(bytes[i]) << (24 - 8 * k);
  }
  return value;
}

// Callers do their arithmetic in 64 bits and clamp here, so a result past the int32 range sticks
// at the limit: 2147483647 + 1 stays 2147483647.
int32_t Saturate(int64_t v) {
  constexpr int64_t kLow = std::numeric_limits<int32_t>::min();
  constexpr int64_t kHigh = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(std::clamp(v, kLow, kHigh));
}

// Adds k to an element that other threads may be adding to at the same time.
void AddSaturating(std::atomic<int32_t>& element, int32_t k) {
  int32_t cur = element.load(std::memory_order_relaxed);
  // A plain fetch_add would wrap instead of clamping. When the exchange fails, cur is reloaded
  // with the present value, so the sum is worked out afresh and no other thread's addition is
  // lost.
  while (!element.compare_exchange_weak(cur, Saturate(int64_t{cur} + k), std::memory_order_relaxed)) {
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// CBitField

CBitField::CBitField(uint32_t bits) { Allocate(bits); }

CBitField::CBitField(const CBitField& other) : CChangeTracked(other.ChangeCounter() + 1) {
  Allocate(other.m_bits);
  for (uint32_t w = 0; w < WordCount(); ++w) StoreWord(w, other.Word(w));
}

// With equal sizes the storage is reused and overwritten word by word, so a concurrent reader may
// see old and new words mixed.
CBitField& CBitField::operator=(const CBitField& other) {
  if (this == &other) return *this;
  Allocate(other.m_bits);
  for (uint32_t w = 0; w < WordCount(); ++w) StoreWord(w, other.Word(w));
  BumpChange();
  return *this;
}

// Taking the size along with the storage leaves the source a valid empty field: its Set() and
// Test() fail their range check before reaching the null array.
CBitField::CBitField(CBitField&& other) noexcept
    : CChangeTracked(other.ChangeCounter() + 1),
      m_words(std::move(other.m_words)),
      m_bits(std::exchange(other.m_bits, 0)) {
  m_count.store(other.m_count.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
  other.BumpChange();
}

CBitField& CBitField::operator=(CBitField&& other) noexcept {
  if (this == &other) return *this;
  m_words = std::move(other.m_words);
  m_bits = std::exchange(other.m_bits, 0);
  m_count.store(other.m_count.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
  other.BumpChange();
  BumpChange();
  return *this;
}

// An equal size keeps the old bits, so callers must write every word themselves. Another size
// frees the old array and starts from zeros.
void CBitField::Allocate(uint32_t bits) {
  if (bits == m_bits && (bits == 0 || m_words)) {
    return;  // same size: the storage stays where readers expect it
  }
  m_words.reset();
  m_bits = bits;
  m_count.store(0, std::memory_order_relaxed);
  const uint32_t words = WordCountFor(bits);
  if (words > 0) {
    m_words = std::make_unique<std::atomic<uint32_t>[]>(words);
    for (uint32_t w = 0; w < words; ++w) m_words[w].store(0, std::memory_order_relaxed);
  }
}

void CBitField::Resize(uint32_t bits) {
  Allocate(bits);
  for (uint32_t w = 0; w < WordCount(); ++w) StoreWord(w, 0);
  BumpChange();
}

// The length is checked before anything is touched, so a refusal leaves the field as it was. Spare
// bits in the last byte are stored as they came; Count() and ToBytes() mask them.
bool CBitField::Resize(uint32_t bits, std::span<const uint8_t> bytes) {
  if (bytes.size() != ByteCountFor(bits)) {
    ZVLog(kLogPieces, "CBitField::Resize - %zu bytes for %u bits, refused", bytes.size(), bits);
    return false;
  }
  Allocate(bits);
  for (uint32_t w = 0; w < WordCount(); ++w) StoreWord(w, WordFromBytes(bytes, w));
  BumpChange();
  return true;
}

bool CBitField::Test(uint32_t i) const {
  if (i >= m_bits) return false;
  // Bit 37 is in word 1 under the mask 0x80000000 >> 5, which is 0x04000000.
  return (Word(i / 32) & (0x80000000u >> (i % 32))) != 0;
}

bool CBitField::Set(uint32_t i) {
  if (i >= m_bits) return false;
  const uint32_t mask = 0x80000000u >> (i % 32);
  // The old word tells who changed the bit: if two threads set the same one, only one gets true.
  // AvailabilityOnHave() relies on this to count a piece once.
  const uint32_t old = m_words[i / 32].fetch_or(mask, std::memory_order_relaxed);
  if (old & mask) return false;
  BumpChange();
  return true;
}

bool CBitField::Reset(uint32_t i) {
  if (i >= m_bits) return false;
  const uint32_t mask = 0x80000000u >> (i % 32);
  const uint32_t old = m_words[i / 32].fetch_and(~mask, std::memory_order_relaxed);
  if (!(old & mask)) return false;
  BumpChange();
  return true;
}

uint32_t CBitField::Count() const {
  // The spare bits are masked in the sum, not cleared in place: a count taken
  // on one thread must never write a word another thread is setting bits in.
  uint32_t total = 0;
  const uint32_t words = WordCount();
  for (uint32_t w = 0; w < words; ++w) {
    uint32_t value = Word(w);
    if (w + 1 == words) value &= LastWordMask();
    total += static_cast<uint32_t>(std::popcount(value));
  }
  // The stored total is that of the latest count; Set(), Reset() and Merge() do not update it.
  m_count.store(total, std::memory_order_relaxed);
  return total;
}

bool CBitField::And(const CBitField& other) {
  // Each word is loaded and then stored, not changed in one atomic step, so no other thread may
  // set bits here meanwhile. The result false reports different sizes; the words have been
  // combined all the same.
  for (uint32_t w = 0; w < WordCount(); ++w) StoreWord(w, Word(w) & other.Word(w));
  BumpChange();
  return other.m_bits == m_bits;
}

bool CBitField::Merge(std::span<const uint8_t> bytes, CBitField* gained) {
  if (bytes.size() != ByteCount()) {
    ZVLog(kLogPieces, "CBitField::Merge - %zu bytes for %u bits, refused", bytes.size(), m_bits);
    return false;
  }
  // Clears gained first, since the loop writes only words with new bits. A refused merge returns
  // before this and leaves gained alone.
  if (gained) gained->Resize(m_bits);
  bool any = false;
  for (uint32_t w = 0; w < WordCount(); ++w) {
    uint32_t incoming = WordFromBytes(bytes, w);
    // Spare bits sent by the other side are dropped here, so they never count as gained.
    if (w + 1 == WordCount()) incoming &= LastWordMask();
    if (incoming == 0) continue;
    const uint32_t old = m_words[w].fetch_or(incoming, std::memory_order_relaxed);
    // With 0xC0000000 already held and 0x60000000 coming in, only 0x20000000 is fresh.
    const uint32_t fresh = incoming & ~old;
    if (fresh == 0) continue;
    any = true;
    if (gained) gained->StoreWord(w, fresh);
  }
  if (any) {
    BumpChange();
    if (gained) gained->BumpChange();
  }
  return true;
}

CBitField CBitField::AndOf(const CBitField& a, const CBitField& b) {
  CBitField r(a.m_bits);
  for (uint32_t w = 0; w < r.WordCount(); ++w) r.StoreWord(w, a.Word(w) & b.Word(w));
  return r;
}

CBitField CBitField::NotOf(const CBitField& a) {
  CBitField r(a.m_bits);
  // Inverting also sets the spare bits of the last word. For 10 clear bits the word becomes
  // 0xFFFFFFFF, while Count() still gives 10 because it masks them.
  for (uint32_t w = 0; w < r.WordCount(); ++w) r.StoreWord(w, ~a.Word(w));
  return r;
}

CBitField CBitField::Candidates(const CBitField& verified, const CBitField& active, const CBitField& checked,
                                const CBitField& peer) {
  CBitField r(verified.m_bits);
  for (uint32_t w = 0; w < r.WordCount(); ++w) {
    // Keeps a bit that peer and checked have and that verified and active lack. With top bits
    // verified 1000, active 0100, checked 1110 and peer 1111, the result is 0010.
    r.StoreWord(w, ~verified.Word(w) & peer.Word(w) & ~active.Word(w) & checked.Word(w));
  }
  return r;
}

namespace {

template <class Pred>
CBitField FromVector(const CIntVector& vector, Pred pred) {
  const uint32_t n = vector.Size();
  CBitField r(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (pred(vector.Get(i))) (void)r.Set(i);
  }
  return r;
}

}  // namespace

// The limit itself is excluded here and in FromAbove(): for values 2, 3, 4 and limit 3, this picks
// the first and FromAbove() the last.
CBitField CBitField::FromBelow(const CIntVector& vector, int32_t limit) {
  return FromVector(vector, [limit](int32_t v) { return v < limit; });
}

CBitField CBitField::FromAbove(const CIntVector& vector, int32_t limit) {
  return FromVector(vector, [limit](int32_t v) { return v > limit; });
}

std::vector<uint8_t> CBitField::ToBytes() const {
  std::vector<uint8_t> bytes(ByteCount());
  for (uint32_t i = 0; i < bytes.size(); ++i) {
    uint32_t word = Word(i / 4);
    if (i / 4 + 1 == WordCount()) word &= LastWordMask();
    // Byte 5 comes from word 1 shifted right by 16. The mask above keeps spare bits zero, as
    // IsWellFormed() demands.
    bytes[i] = static_cast<uint8_t>(word >> (24 - 8 * (i % 4)));
  }
  return bytes;
}

bool CBitField::IsWellFormed(uint32_t bits, std::span<const uint8_t> bytes) {
  if (bytes.size() != ByteCountFor(bits)) return false;
  if (bits % 8 == 0) return true;
  // For 10 bits the second byte uses its top two bits, so spare is 0x3F. Zero bits have returned
  // already, so back() is not called on an empty span.
  const uint8_t spare = static_cast<uint8_t>(0xFFu >> (bits % 8));
  return (bytes.back() & spare) == 0;
}

// ---------------------------------------------------------------------------
// CIntVector

CIntVector::CIntVector(uint32_t n) { Allocate(n); }

CIntVector::CIntVector(const CIntVector& other) : CChangeTracked(other.ChangeCounter() + 1) {
  Allocate(other.m_size);
  for (uint32_t i = 0; i < m_size; ++i) Store(i, other.Get(i));
  m_stats = other.GetStatistics();
}

CIntVector& CIntVector::operator=(const CIntVector& other) {
  if (this == &other) return *this;
  Assign(other);
  // Read before taking our own lock: the two locks are never held together, so two vectors
  // assigned to each other on two threads cannot deadlock.
  const SIntStatistics stats = other.GetStatistics();
  std::lock_guard<std::mutex> guard(m_statsLock);
  m_stats = stats;
  return *this;
}

CIntVector::CIntVector(CIntVector&& other) noexcept
    : CChangeTracked(other.ChangeCounter() + 1),
      m_data(std::move(other.m_data)),
      m_size(std::exchange(other.m_size, 0)),
      m_stats(other.GetStatistics()) {
  other.BumpChange();
}

CIntVector& CIntVector::operator=(CIntVector&& other) noexcept {
  if (this == &other) return *this;
  m_data = std::move(other.m_data);
  m_size = std::exchange(other.m_size, 0);
  const SIntStatistics stats = other.GetStatistics();
  {
    std::lock_guard<std::mutex> guard(m_statsLock);
    m_stats = stats;
  }
  other.BumpChange();
  BumpChange();
  return *this;
}

// As with the bit field, an equal size keeps the old values and the caller has to overwrite them.
void CIntVector::Allocate(uint32_t n) {
  if (n == m_size && (n == 0 || m_data)) return;
  m_data.reset();
  m_size = n;
  if (n > 0) {
    m_data = std::make_unique<std::atomic<int32_t>[]>(n);
    for (uint32_t i = 0; i < n; ++i) m_data[i].store(0, std::memory_order_relaxed);
  }
}

// Does no range check, so i must be below m_size. The 64-bit parameter lets callers pass an
// unclamped result.
void CIntVector::Store(uint32_t i, int64_t value) { m_data[i].store(Saturate(value), std::memory_order_relaxed); }

std::vector<int32_t> CIntVector::Values() const {
  std::vector<int32_t> values(m_size);
  for (uint32_t i = 0; i < m_size; ++i) values[i] = Get(i);
  return values;
}

bool CIntVector::SetAt(uint32_t i, int32_t value) {
  if (i >= m_size) return false;
  Store(i, value);
  // Bumps even when the value is unchanged, unlike CBitField::Set().
  BumpChange();
  return true;
}

bool CIntVector::AddAt(uint32_t i, int32_t k) {
  if (i >= m_size) return false;
  AddSaturating(m_data[i], k);
  BumpChange();
  return true;
}

void CIntVector::Assign(uint32_t n) {
  Allocate(n);
  for (uint32_t i = 0; i < m_size; ++i) Store(i, 0);
  BumpChange();
}

void CIntVector::Assign(std::span<const int32_t> values) {
  const auto n = static_cast<uint32_t>(std::min<size_t>(values.size(), std::numeric_limits<uint32_t>::max()));
  Allocate(n);
  for (uint32_t i = 0; i < n; ++i) Store(i, values[i]);
  BumpChange();
}

// Copies the values but not the statistics, which operator= adds itself. Assigning to itself still
// counts as a change.
void CIntVector::Assign(const CIntVector& other) {
  if (this == &other) {
    BumpChange();
    return;
  }
  Allocate(other.m_size);
  for (uint32_t i = 0; i < m_size; ++i) Store(i, other.Get(i));
  BumpChange();
}

void CIntVector::SetBits(const CBitField& bits) {
  Allocate(bits.Bits());
  for (uint32_t i = 0; i < m_size; ++i) Store(i, bits.Test(i) ? 1 : 0);
  BumpChange();
}

bool CIntVector::AddBits(const CBitField& bits) {
  const uint32_t n = std::min(m_size, bits.Bits());
  for (uint32_t w = 0; w < CBitField::WordCountFor(n); ++w) {
    uint32_t word = bits.Word(w);
    while (word != 0) {
      // Leading zeros give the bit's index directly, as bit 0 is the top one: 0x48000000 yields 1,
      // then 4. Clearing each bit found ends the loop after the last.
      const uint32_t j = static_cast<uint32_t>(std::countl_zero(word));
      word &= ~(0x80000000u >> j);
      const uint32_t i = w * 32 + j;
      // The last word can hold spare bits or bits past a shorter vector; without this check they
      // would write outside the array.
      if (i < n) AddSaturating(m_data[i], 1);
    }
  }
  BumpChange();
  return m_size == bits.Bits();
}

bool CIntVector::MaskBits(const CBitField& bits) {
  for (uint32_t i = 0; i < m_size; ++i) {
    // Elements past the end of bits are zeroed too, because Test() is false there.
    if (!bits.Test(i)) Store(i, 0);
  }
  BumpChange();
  return m_size == bits.Bits();
}

void CIntVector::Negate() {
  // Widened before negating, since the lowest int32 has no positive counterpart; it becomes
  // 2147483647.
  for (uint32_t i = 0; i < m_size; ++i) Store(i, -int64_t{Get(i)});
  BumpChange();
}

void CIntVector::AddScalar(int32_t k) {
  for (uint32_t i = 0; i < m_size; ++i) Store(i, int64_t{Get(i)} + k);
  BumpChange();
}

bool CIntVector::MultiplyBy(const CIntVector& other) {
  for (uint32_t i = 0; i < m_size; ++i) Store(i, int64_t{Get(i)} * other.Get(i));
  BumpChange();
  return m_size == other.m_size;
}

// For {2, 4, 6} the mean is 4, the squares add up to 8, and 8 / (3 - 1) gives a deviation of 2 and
// a variation of 0.5. An empty span returns the default values.
SIntStatistics CIntVector::ComputeStatistics(std::span<const int32_t> values) {
  SIntStatistics s;
  if (values.empty()) return s;
  s.min = s.max = values[0];
  double sum = 0;
  for (int32_t v : values) {
    s.min = std::min(s.min, v);
    s.max = std::max(s.max, v);
    sum += v;
  }
  const double n = static_cast<double>(values.size());
  const double mean = sum / n;
  s.mean = static_cast<float>(mean);
  if (values.size() >= 2) {
    // Two passes (squares of the deviations, in double): no int32 square can
    // overflow and the variance can never come out negative.
    double squares = 0;
    for (int32_t v : values) {
      const double d = v - mean;
      squares += d * d;
    }
    s.stddev = static_cast<float>(std::sqrt(squares / (n - 1)));
  }
  // A mean close to zero would blow the ratio up, so variation then keeps its default.
  if (std::fabs(mean) > 0.01) s.variation = static_cast<float>(s.stddev / mean);
  return s;
}

SIntStatistics CIntVector::Statistics() {
  const std::vector<int32_t> values = Values();
  const SIntStatistics s = ComputeStatistics(values);
  // The values are copied and computed before locking, so GetStatistics() waits only for the
  // store. It returns this saved result and computes nothing.
  std::lock_guard<std::mutex> guard(m_statsLock);
  m_stats = s;
  return s;
}

SIntStatistics CIntVector::GetStatistics() const {
  std::lock_guard<std::mutex> guard(m_statsLock);
  return m_stats;
}

// ---------------------------------------------------------------------------
// Availability

bool AvailabilityOnHave(CBitField& peer, CIntVector& availability, uint32_t index) {
  // A repeated or out-of-range index stops here, before the count is touched.
  if (!peer.Set(index)) return false;
  (void)availability.AddAt(index, 1);
  return true;
}

// If the peer already had pieces 0 and 1 and the message holds 1 and 2, only piece 2 is raised and
// added is 1. A message of the wrong length changes neither object and leaves added at 0.
bool AvailabilityOnBitField(CBitField& peer, CIntVector& availability, std::span<const uint8_t> bytes,
                            uint32_t* added) {
  if (added) *added = 0;
  CBitField gained;
  if (!peer.Merge(bytes, &gained)) return false;
  const uint32_t n = gained.Count();
  if (n > 0) (void)availability.AddBits(gained);
  if (added) *added = n;
  return true;
}

// Each piece gets 1 if verified plus 1 for each peer that has it. The sums are built aside so
// readers never see them half added, but a count raised elsewhere before the final Assign() is
// overwritten, so callers must keep such updates out. Null peers are skipped.
void AvailabilityRecount(CIntVector& availability, const CBitField& verified,
                         std::span<const CBitField* const> peers) {
  CIntVector fresh;
  fresh.SetBits(verified);
  for (const CBitField* peer : peers) {
    if (peer) (void)fresh.AddBits(*peer);
  }
  availability.Assign(fresh);
}
