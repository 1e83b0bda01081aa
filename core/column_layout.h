// The saved column layouts of the four list views, as the configuration file
// keeps them under "GUI State". The engine only stores and reads them; the
// desktop program applies a layout to its list view when a page becomes active
// and captures it back when the page goes away.
//
// Main thread only (loaded and saved with the configuration, used by the views).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

enum class ZVListKind : uint8_t { Torrents, Files, Peers, Pieces };
inline constexpr size_t kListKinds = 4;

// Column counts of the list views, fixed by the views' column sets.
inline constexpr std::array<uint32_t, kListKinds> kListColumnCounts = {21, 7, 13, 8};

// The layout of one list view. order[i] is the column shown at display position
// i (a permutation of 0 .. count-1); width[c] the width of column c in pixels.
struct SColumnLayout {
  explicit SColumnLayout(uint32_t columns) : count(columns), order(columns), width(columns) {}

  // Widest column a layout keeps; a stored layout with a wider one is refused.
  static constexpr int32_t kMaxWidth = 65535;

  // Stores a captured layout; false (and nothing changed) unless order is a
  // permutation of 0 .. count-1 and every width is in 0 .. kMaxWidth.
  bool Set(const std::vector<int32_t>& newOrder, const std::vector<int32_t>& newWidth);

  uint32_t count;
  std::vector<int32_t> order;
  std::vector<int32_t> width;
  bool valid = false;  // set once order and widths hold real values
};
