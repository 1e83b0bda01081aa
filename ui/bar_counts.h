// The window's population counts of engine bit fields. The engine sets bits
// on its own threads while the window counts them without a lock, so every
// count here only reads: a count that wrote anything back (clearing spare
// bits, say) could erase a bit an engine thread had just set. The spare bits
// after a field's last bit are kept clear by CBitField itself.
//
// Header-only and free of Qt, so the ThreadSanitizer build (which has no
// window) checks these exact functions against engine writers.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>

#include "torrent/bitfield.h"

// Number of positions set in both a and b (a field of another size counts as
// clear beyond its end).
inline uint32_t CountBoth(const CBitField& a, const CBitField& b) {
  const uint32_t words = std::min(a.WordCount(), b.WordCount());
  uint32_t n = 0;
  for (uint32_t w = 0; w < words; ++w) n += static_cast<uint32_t>(std::popcount(a.Word(w) & b.Word(w)));
  return n;
}

// Number of set bits of one field.
inline uint32_t CountSet(const CBitField& a) {
  uint32_t n = 0;
  for (uint32_t w = 0; w < a.WordCount(); ++w) n += static_cast<uint32_t>(std::popcount(a.Word(w)));
  return n;
}
