/*
 * Keeps the ranges and current values of the limits, and counts the slots in use along a chain of
 * parent sets. Values are relaxed atomics that SetValue clamps and Inherit copies from a defaults
 * set. Acquire and Release change a slot's counter in the set and its ancestors under one shared
 * mutex, so a grant at one level is never seen without the others. DetachFromParent ends that
 * link, after which a set only counts its own slots down.
 */
#include "torrent/limits.h"

#include <algorithm>
#include <cassert>
#include <cinttypes>
#include <mutex>
#include <string>

#include "foundation/log.h"

// Columns after the name are minimum, maximum, default, the limit that caps this one, and the
// bandwidth flag. A row naming itself as cap uses its own maximum; Pendings is capped by Connects
// and TrickleBW by UpBW instead. The ZVPrefsConn constructor reads the first rows by position, so
// the connection limits must stay in front, in ConnIndex order.
const std::array<SLimitInfo, kLimitCount> kLimitTable = {{
    {ZVLimit::Peers, "Peers", 100, 10000, 300, ZVLimit::Peers, false},
    {ZVLimit::Connects, "Connects", 1, 10000, 200, ZVLimit::Connects, false},
    {ZVLimit::Pendings, "Pendings", 1, 10000, 30, ZVLimit::Connects, false},
    {ZVLimit::Trickles, "Trickles", 1, 1000, 10, ZVLimit::Trickles, false},
    {ZVLimit::Uploads, "Uploads", 1, 1000, 5, ZVLimit::Uploads, false},
    {ZVLimit::ChunkSize, "ChunkSize", 8192, 65536, 16384, ZVLimit::ChunkSize, false},
    {ZVLimit::UpBW, "UpBW", 1, 10000, 20, ZVLimit::UpBW, true},
    {ZVLimit::DownBW, "DownBW", 1, 10000, 300, ZVLimit::DownBW, true},
    {ZVLimit::TrickleBW, "TrickleBW", 1, 10000, 6, ZVLimit::UpBW, true},
}};

int32_t LimitMax(ZVLimit id, int32_t dependency) {
  const SLimitInfo& info = LimitInfo(id);
  // The dependency counts only for a capped limit: with UpBW at 20, TrickleBW may reach 20, not
  // 10000.
  if (info.maxFrom == id) return info.max;
  // A dependent range never reaches below its own minimum.
  return std::max(info.min, dependency);
}

int32_t LimitDefault(ZVLimit id, int32_t dependency) {
  const SLimitInfo& info = LimitInfo(id);
  // An upload limit of 20 gives 20 / 4 + 1 = 6, the table's own default. Pendings starts from 30,
  // but a Connects value of 10 brings it down to 10.
  int32_t value = id == ZVLimit::TrickleBW ? dependency / 4 + 1 : info.defaultValue;
  return std::clamp(value, info.min, LimitMax(id, dependency));
}

namespace {

// One mutex for the slot counters of every set: a grant must see and change all
// levels of the hierarchy together. Leaf lock: nothing else is taken under it.
std::mutex& HierarchyMutex() {
  static std::mutex m;
  return m;
}

std::atomic<uint32_t> g_underflows{0};

// Peers and the bandwidth limits are absent, so Inherit never touches them.
constexpr std::array<ZVLimit, 5> kInheritable = {ZVLimit::Connects, ZVLimit::Pendings, ZVLimit::Trickles,
                                                 ZVLimit::Uploads, ZVLimit::ChunkSize};

const char* SlotName(ZVSlot slot) {
  switch (slot) {
    case ZVSlot::Connection: return "connection";
    case ZVSlot::Pending: return "pending";
    case ZVSlot::Trickle: return "trickle";
    case ZVSlot::Upload: return "upload";
  }
  return "?";
}

}  // namespace

ZVPrefsBW::ZVPrefsBW() {
  const int32_t up = LimitInfo(ZVLimit::UpBW).defaultValue;
  m_bw[BwIndex(ZVLimit::UpBW)].store(up, std::memory_order_relaxed);
  m_bw[BwIndex(ZVLimit::DownBW)].store(LimitInfo(ZVLimit::DownBW).defaultValue, std::memory_order_relaxed);
  m_bw[BwIndex(ZVLimit::TrickleBW)].store(LimitDefault(ZVLimit::TrickleBW, up), std::memory_order_relaxed);
  for (auto& flag : m_bwInherited) flag.store(true, std::memory_order_relaxed);
}

ZVPrefsBW::~ZVPrefsBW() = default;

// Table defaults are stored first, then the inheritable ones are overwritten from defaults, if
// given; Peers keeps its table value. The parent is held as a plain pointer that Acquire and
// Release follow, so it must outlive this set or the set must be detached first.
ZVPrefsConn::ZVPrefsConn(ZVPrefsConn* defaults, ZVPrefsConn* parent) : m_parent(parent) {
  for (size_t i = 0; i < m_conn.size(); ++i) {
    m_conn[i].store(kLimitTable[i].defaultValue, std::memory_order_relaxed);
    m_connInherited[i].store(true, std::memory_order_relaxed);
  }
  for (auto& counter : m_inUse) counter.store(0, std::memory_order_relaxed);
  if (defaults != nullptr) {
    m_defaults.store(defaults, std::memory_order_relaxed);
    for (ZVLimit id : kInheritable) m_conn[ConnIndex(id)].store(defaults->Value(id), std::memory_order_relaxed);
  }
}

ZVPrefsConn::~ZVPrefsConn() = default;

int32_t ZVPrefsConn::Value(ZVLimit id) const {
  if (LimitInfo(id).bandwidth) return BwValue(id);
  return m_conn[ConnIndex(id)].load(std::memory_order_relaxed);
}

bool ZVPrefsConn::IsInherited(ZVLimit id) const {
  if (LimitInfo(id).bandwidth) return m_bwInherited[BwIndex(id)].load(std::memory_order_relaxed);
  return m_connInherited[ConnIndex(id)].load(std::memory_order_relaxed);
}

void ZVPrefsConn::SetValue(ZVLimit id, int32_t value, bool inherited) {
  const SLimitInfo& info = LimitInfo(id);
  // The cap is read before clamping: setting TrickleBW to 50 while UpBW is 20 stores 20.
  const int32_t dependency = info.maxFrom == id ? 0 : Value(info.maxFrom);
  value = std::clamp(value, info.min, LimitMax(id, dependency));
  if (info.bandwidth) {
    m_bw[BwIndex(id)].store(value, std::memory_order_relaxed);
    m_bwInherited[BwIndex(id)].store(inherited, std::memory_order_relaxed);
  } else {
    m_conn[ConnIndex(id)].store(value, std::memory_order_relaxed);
    m_connInherited[ConnIndex(id)].store(inherited, std::memory_order_relaxed);
  }
  // A value whose range tops out at this one follows it down.
  for (const SLimitInfo& other : kLimitTable) {
    // Lowering Connects from 200 to 20 pulls Pendings from 30 to 20. Raising Connects again does
    // not restore it, and the dependent value's inherited flag stays as it was.
    if (other.maxFrom != id || other.id == id || Value(other.id) <= value) continue;
    if (other.bandwidth) {
      m_bw[BwIndex(other.id)].store(value, std::memory_order_relaxed);
    } else {
      m_conn[ConnIndex(other.id)].store(value, std::memory_order_relaxed);
    }
  }
}

void ZVPrefsConn::Inherit(ZVPrefsConn* source) {
  if (source != nullptr) m_defaults.store(source, std::memory_order_relaxed);
  ZVPrefsConn* from = DefaultsSource();
  if (from == nullptr || from == this) return;
  for (ZVLimit id : kInheritable) {
    // Values set explicitly, with the flag false, survive a change of the defaults.
    if (IsInherited(id)) m_conn[ConnIndex(id)].store(from->Value(id), std::memory_order_relaxed);
  }
}

ZVPrefsConn* ZVPrefsConn::Parent() const {
  std::lock_guard<std::mutex> lock(HierarchyMutex());
  return m_parent;
}

void ZVPrefsConn::SetParent(ZVPrefsConn* parent) {
  std::lock_guard<std::mutex> lock(HierarchyMutex());
  // Slots held now are counted in the old chain; after a move, Release would take them from a
  // chain that never counted them.
  assert(Counts().IsZero() && "a set's parent changes only while it holds no slot");
  m_parent = parent;
}

// The caller holds HierarchyMutex. A pending slot also needs connection room: at 200 of 200
// connections it is refused even with no pending slot in use.
bool ZVPrefsConn::HasRoomLocked(ZVSlot slot) const {
  switch (slot) {
    case ZVSlot::Connection: return ConnectionsInUse() < ConnectionsLimit();
    case ZVSlot::Pending: return ConnectionsInUse() < ConnectionsLimit() && PendingInUse() < PendingLimit();
    case ZVSlot::Trickle: return TricklesInUse() < TrickleLimit();
    case ZVSlot::Upload: return UploadsInUse() < UploadLimit();
  }
  return false;
}

// Checks the whole chain before counting anything, so a refusal leaves nothing to undo. With force
// the limits are skipped and a count may pass its limit, but a detached set still refuses.
bool ZVPrefsConn::Acquire(ZVSlot slot, bool force) {
  std::lock_guard<std::mutex> lock(HierarchyMutex());
  if (m_detached.load(std::memory_order_relaxed)) return false;
  if (!force) {
    for (const ZVPrefsConn* level = this; level != nullptr; level = level->m_parent) {
      if (!level->HasRoomLocked(slot)) return false;
    }
  }
  const size_t k = static_cast<size_t>(slot);
  for (ZVPrefsConn* level = this; level != nullptr; level = level->m_parent) {
    level->m_inUse[k].fetch_add(1, std::memory_order_relaxed);
  }
  return true;
}

void ZVPrefsConn::Release(ZVSlot slot) {
  const size_t k = static_cast<size_t>(slot);
  const ZVPrefsConn* underflow = nullptr;
  {
    std::lock_guard<std::mutex> lock(HierarchyMutex());
    for (ZVPrefsConn* level = this; level != nullptr; level = level->m_parent) {
      if (level->m_inUse[k].load(std::memory_order_relaxed) <= 0) {
        // Nothing counted to give back: stop here rather than take a slot that
        // another set holds at the levels above.
        underflow = level;
        break;
      }
      level->m_inUse[k].fetch_sub(1, std::memory_order_relaxed);
    }
  }
  // Reported only after the mutex is released, since nothing else may be taken under it.
  if (underflow != nullptr) {
    g_underflows.fetch_add(1, std::memory_order_relaxed);
    ZVLog(kLogGeneral, "ZVPrefsConn::Release - %s slot released at %p with none in use", SlotName(slot),
          static_cast<const void*>(underflow));
    assert(false && "slot released that was never acquired");
  }
}

// Four separate loads, which belong together only while the caller holds HierarchyMutex. It is not
// locked here because DetachFromParent and SetParent already hold it when they call.
SSlotCounts ZVPrefsConn::Counts() const {
  return SSlotCounts{ConnectionsInUse(), PendingInUse(), TricklesInUse(), UploadsInUse()};
}

SSlotCounts ZVPrefsConn::DetachFromParent() {
  std::lock_guard<std::mutex> lock(HierarchyMutex());
  const SSlotCounts held = Counts();
  // A second call hands back zeros, so the same slots are not subtracted or reported twice.
  if (m_detached.exchange(true, std::memory_order_relaxed)) return SSlotCounts{};
  for (size_t k = 0; k < kSlotCount; ++k) {
    const int32_t n = m_inUse[k].load(std::memory_order_relaxed);
    if (n <= 0) continue;
    for (ZVPrefsConn* level = m_parent; level != nullptr; level = level->m_parent) {
      const int32_t have = level->m_inUse[k].load(std::memory_order_relaxed);
      assert(have >= n && "a parent counts at least the slots of each child");
      // With 3 connections held here and 10 counted in the parent, the parent drops to 7. This
      // set's own count stays at 3 for the later Release calls.
      level->m_inUse[k].store(std::max(0, have - n), std::memory_order_relaxed);
    }
  }
  // Without a parent, those later releases stop at this set and cannot take the slots from the
  // ancestors again.
  m_parent = nullptr;
  return held;
}

bool ZVPrefsConn::CheckReleased(std::string_view owner) const {
  const SSlotCounts held = Counts();
  if (held.IsZero()) return true;
  // The log call's %s needs a terminating zero, which a string_view does not promise.
  const std::string name(owner);
  ZVLog(kLogGeneral,
        "ZVPrefsConn::CheckReleased - %s still holds %d connection, %d pending, %d trickle and %d upload slots",
        name.c_str(), held.connections, held.pending, held.trickles, held.uploads);
  return false;
}

// The total covers every set in the process, not one chain.
uint32_t ZVPrefsConn::UnderflowCount() { return g_underflows.load(std::memory_order_relaxed); }
