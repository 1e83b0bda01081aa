#include "bencode/node_alloc.h"

#include <mutex>
#include <new>

namespace bencode_detail {
namespace {

// Every allocation starts with the arena it came from (null: the heap). Nodes
// and child lists need pointer alignment only.
constexpr size_t kHeader = sizeof(void*);

// Standard-size blocks of finished arenas, kept for the next parse: fresh pages
// cost a fault and a clear each, which for a large document is more than the
// parse itself. At most kPoolBlocks (32 MiB) are kept.
constexpr size_t kPoolBlocks = 512;
std::mutex g_pool_lock;
std::vector<std::unique_ptr<uint8_t[]>>& Pool() {
  static auto* pool = new std::vector<std::unique_ptr<uint8_t[]>>();  // never destroyed
  return *pool;
}

thread_local CNodeArena* t_arena = nullptr;

size_t RoundUp(size_t n) { return (n + kHeader - 1) & ~(kHeader - 1); }

}  // namespace

CNodeArena::CNodeArena() = default;

CNodeArena::~CNodeArena() {
  std::lock_guard<std::mutex> lock(g_pool_lock);
  auto& pool = Pool();
  for (size_t i = 0; i < m_blocks.size() && pool.size() < kPoolBlocks; ++i) {
    if (m_sizes[i] == kBlockSize) pool.push_back(std::move(m_blocks[i]));
  }
}

void CNodeArena::NewBlock(size_t at_least) {
  const size_t size = at_least > kBlockSize ? at_least : kBlockSize;
  std::unique_ptr<uint8_t[]> block;
  if (size == kBlockSize) {
    std::lock_guard<std::mutex> lock(g_pool_lock);
    auto& pool = Pool();
    if (!pool.empty()) {
      block = std::move(pool.back());
      pool.pop_back();
    }
  }
  if (!block) block.reset(new uint8_t[size]);
  m_cur = block.get();
  m_end = m_cur + size;
  m_blocks.push_back(std::move(block));
  m_sizes.push_back(size);
}

void* CNodeArena::Allocate(size_t n) {
  const size_t need = RoundUp(n) + kHeader;
  if (static_cast<size_t>(m_end - m_cur) < need) NewBlock(need);
  uint8_t* raw = m_cur;
  m_cur += need;
  m_live.fetch_add(1, std::memory_order_relaxed);
  *reinterpret_cast<CNodeArena**>(raw) = this;
  return raw + kHeader;
}

void CNodeArena::Release() noexcept {
  if (m_live.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void CNodeArena::ResetIfIdle() {
  if (m_live.load(std::memory_order_acquire) != 1 || m_blocks.empty()) return;
  m_blocks.resize(1);
  m_sizes.resize(1);
  m_cur = m_blocks[0].get();
  m_end = m_cur + m_sizes[0];
}

void* AllocNodeMemory(size_t n) {
  if (t_arena) return t_arena->Allocate(n);
  auto* raw = static_cast<uint8_t*>(::operator new(RoundUp(n) + kHeader));
  *reinterpret_cast<CNodeArena**>(raw) = nullptr;
  return raw + kHeader;
}

void FreeNodeMemory(void* p) noexcept {
  if (!p) return;
  uint8_t* raw = static_cast<uint8_t*>(p) - kHeader;
  if (CNodeArena* arena = *reinterpret_cast<CNodeArena**>(raw)) {
    arena->Release();
  } else {
    ::operator delete(raw);
  }
}

CArenaScope::CArenaScope(CNodeArena* arena) : m_prev(t_arena) { t_arena = arena; }

CArenaScope::~CArenaScope() { t_arena = m_prev; }

}  // namespace bencode_detail
