// Memory for bencode nodes and their child lists. A parse allocates every node of
// its document from one arena (large blocks, no per-node malloc); a tree built by
// hand allocates from the heap. Each allocation records where it came from, so
// nodes of both kinds mix freely in one tree and may be freed in any order, on
// any thread: an arena goes away when the last allocation taken from it is freed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace bencode_detail {

class CNodeArena {
 public:
  CNodeArena();
  CNodeArena(const CNodeArena&) = delete;
  CNodeArena& operator=(const CNodeArena&) = delete;

  void* Allocate(size_t n);
  // One allocation (or the creator's hold) is gone; the last one frees the arena.
  void Release() noexcept;
  // With nothing but the creator's hold left, starts over in the first block.
  void ResetIfIdle();

 private:
  ~CNodeArena();
  void NewBlock(size_t at_least);

  static constexpr size_t kBlockSize = 64 * 1024;
  std::vector<std::unique_ptr<uint8_t[]>> m_blocks;
  std::vector<size_t> m_sizes;
  uint8_t* m_cur = nullptr;
  uint8_t* m_end = nullptr;
  std::atomic<int64_t> m_live{1};  // the creator's hold
};

void* AllocNodeMemory(size_t n);
void FreeNodeMemory(void* p) noexcept;

// While alive, node memory on this thread comes from arena.
class CArenaScope {
 public:
  explicit CArenaScope(CNodeArena* arena);
  ~CArenaScope();
  CArenaScope(const CArenaScope&) = delete;
  CArenaScope& operator=(const CArenaScope&) = delete;

 private:
  CNodeArena* m_prev;
};

template <class T>
struct CNodeAlloc {
  using value_type = T;
  CNodeAlloc() = default;
  template <class U>
  CNodeAlloc(const CNodeAlloc<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(AllocNodeMemory(n * sizeof(T))); }
  void deallocate(T* p, size_t) noexcept { FreeNodeMemory(p); }
  // Any instance frees what any other allocated: the block says where it is from.
  template <class U>
  bool operator==(const CNodeAlloc<U>&) const noexcept {
    return true;
  }
};

}  // namespace bencode_detail
