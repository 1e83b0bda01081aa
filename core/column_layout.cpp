/*
 * Checks a captured column layout completely before storing any of it.
 */
#include "core/column_layout.h"

bool SColumnLayout::Set(const std::vector<int32_t>& newOrder, const std::vector<int32_t>& newWidth) {
  if (newOrder.size() != count || newWidth.size() != count) return false;
  // Right length and no repeats together prove a permutation: with count 3, {0, 2, 2} fails at the
  // second 2.
  std::vector<bool> seen(count, false);
  for (int32_t column : newOrder) {
    if (column < 0 || static_cast<uint32_t>(column) >= count || seen[static_cast<size_t>(column)]) return false;
    seen[static_cast<size_t>(column)] = true;
  }
  for (int32_t w : newWidth) {
    if (w < 0 || w > kMaxWidth) return false;
  }
  order = newOrder;
  width = newWidth;
  valid = true;
  return true;
}
