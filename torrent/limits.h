// Bandwidth and connection limits, and the slot hierarchy that enforces the
// connection limits for one torrent and for the whole program at once.
//
// ZVPrefsBW carries the three bandwidth values (loaded and saved, never applied
// to a transfer); ZVPrefsConn adds the connection, pending, trickle and upload
// limits, the peers limit, the chunk size and four slot counters. The core, every
// torrent and the preferences' default sets embed a ZVPrefsConn. A torrent's set
// has the core's as its parent: a slot is granted only when every level from the
// asking set up to the top has room, and it is then counted once at every level.
//
// Threads: values are atomics, written on the main thread (configuration load,
// the configuration page) and read anywhere without a lock. The slot counters of
// every set in the process are guarded by one hierarchy mutex, so a grant checks
// all levels and counts them together, and a refusal changes nothing anywhere.
// The counters are also atomics so that views can read them without the lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Every limit value, in the order the configuration file lists them.
enum class ZVLimit : uint8_t {
  Peers,
  Connects,
  Pendings,
  Trickles,
  Uploads,
  ChunkSize,
  UpBW,
  DownBW,
  TrickleBW,
};
inline constexpr size_t kLimitCount = 9;

// How one limit value is stored in the configuration: its key, its range and
// default. A value whose range tops out at another value ("Pendings" at
// "Connects", "TrickleBW" at "UpBW") names that value in maxFrom; the trickle
// bandwidth's default is derived from the up bandwidth (see LimitDefault).
struct SLimitInfo {
  ZVLimit id;
  const char* key;
  int32_t min;
  int32_t max;           // used when maxFrom == id
  int32_t defaultValue;  // used unless the default is derived
  ZVLimit maxFrom;       // == id when the range is fixed
  bool bandwidth;        // inherited from the bandwidth source, not the defaults source
};

// The nine limit values, in file order (which is also a valid load order: every
// value's range depends only on values before it).
extern const std::array<SLimitInfo, kLimitCount> kLimitTable;

inline const SLimitInfo& LimitInfo(ZVLimit id) { return kLimitTable[static_cast<size_t>(id)]; }

// The default of a value given the value its range depends on ("TrickleBW"
// defaults to up / 4 + 1); clamped into the range like any loaded value.
int32_t LimitDefault(ZVLimit id, int32_t dependency);
// The upper bound of a value given the value its range depends on.
int32_t LimitMax(ZVLimit id, int32_t dependency);

// The three bandwidth values. A value missing from the configuration is filled
// from the bandwidth source, which no instance has, so it takes its default.
class ZVPrefsBW {
 public:
  ZVPrefsBW();
  ZVPrefsBW(const ZVPrefsBW&) = delete;
  ZVPrefsBW& operator=(const ZVPrefsBW&) = delete;
  virtual ~ZVPrefsBW();

  int32_t Up() const { return BwValue(ZVLimit::UpBW); }
  int32_t Down() const { return BwValue(ZVLimit::DownBW); }
  int32_t Trickle() const { return BwValue(ZVLimit::TrickleBW); }

  // Not owned; null in every instance of this program.
  ZVPrefsBW* BandwidthSource() const { return m_bwSource.load(std::memory_order_relaxed); }
  void SetBandwidthSource(ZVPrefsBW* source) { m_bwSource.store(source, std::memory_order_relaxed); }

 protected:
  static size_t BwIndex(ZVLimit id) { return static_cast<size_t>(id) - static_cast<size_t>(ZVLimit::UpBW); }
  int32_t BwValue(ZVLimit id) const { return m_bw[BwIndex(id)].load(std::memory_order_relaxed); }

  std::array<std::atomic<int32_t>, 3> m_bw;
  std::array<std::atomic<bool>, 3> m_bwInherited;
  std::atomic<ZVPrefsBW*> m_bwSource{nullptr};
};

// The four kinds of slot the hierarchy counts.
enum class ZVSlot : uint8_t { Connection, Pending, Trickle, Upload };
inline constexpr size_t kSlotCount = 4;

// A count per slot kind (what is in use, or what a detach handed back).
struct SSlotCounts {
  int32_t connections = 0;
  int32_t pending = 0;
  int32_t trickles = 0;
  int32_t uploads = 0;
  bool IsZero() const { return connections == 0 && pending == 0 && trickles == 0 && uploads == 0; }
  bool operator==(const SSlotCounts&) const = default;
};

class ZVPrefsConn : public ZVPrefsBW {
 public:
  // Every value at its default with its inherited flag set, counters at zero.
  // With a defaults source, the connections, pending, trickle and upload limits
  // and the chunk size are copied from it (the peers limit and the bandwidth
  // values keep their defaults). Neither pointer is owned: the defaults source is
  // read only here and by Inherit; the parent must outlive this set's slots
  // (a torrent calls DetachFromParent when it closes).
  explicit ZVPrefsConn(ZVPrefsConn* defaults = nullptr, ZVPrefsConn* parent = nullptr);
  ~ZVPrefsConn() override;

  // Values of any of the nine limits.
  int32_t Value(ZVLimit id) const;
  bool IsInherited(ZVLimit id) const;
  // Stores a value clamped into its range (a dependent range uses the current
  // value of what it depends on) and its inherited flag. A value whose range
  // tops out at this one is lowered with it (pending to connections, trickle
  // bandwidth to up bandwidth), keeping its flag.
  void SetValue(ZVLimit id, int32_t value, bool inherited = false);

  int32_t ConnectionsLimit() const { return Value(ZVLimit::Connects); }
  int32_t PendingLimit() const { return Value(ZVLimit::Pendings); }
  int32_t TrickleLimit() const { return Value(ZVLimit::Trickles); }
  int32_t UploadLimit() const { return Value(ZVLimit::Uploads); }
  int32_t PeersLimit() const { return Value(ZVLimit::Peers); }
  int32_t ChunkSize() const { return Value(ZVLimit::ChunkSize); }

  ZVPrefsConn* DefaultsSource() const { return m_defaults.load(std::memory_order_relaxed); }
  // Replaces the defaults source without copying anything (null forgets it).
  void SetDefaultsSource(ZVPrefsConn* source) { m_defaults.store(source, std::memory_order_relaxed); }
  // Optionally sets a new defaults source, then copies from it every one of the
  // five inheritable values (connections, pending, trickle, upload, chunk size)
  // whose inherited flag is set. Main thread.
  void Inherit(ZVPrefsConn* source = nullptr);

  ZVPrefsConn* Parent() const;
  // Sets the next level up. Only while this set holds no slot.
  void SetParent(ZVPrefsConn* parent);

  // Slot operations. Acquire grants a slot when force is set or this level has
  // room (a pending slot also needs a free connection), and the parent chain
  // grants it too; the slot is then counted at every level. A refusal counts
  // nothing anywhere. Each grant must be matched by exactly one release of the
  // same kind on the same set; a release with nothing counted is a bug: it
  // asserts in debug builds, is logged, and leaves the counters at zero.
  [[nodiscard]] bool Acquire(ZVSlot slot, bool force = false);
  void Release(ZVSlot slot);

  [[nodiscard]] bool AcquirePending(bool force = false) { return Acquire(ZVSlot::Pending, force); }
  [[nodiscard]] bool AcquireConnection(bool force = false) { return Acquire(ZVSlot::Connection, force); }
  [[nodiscard]] bool AcquireTrickle(bool force = false) { return Acquire(ZVSlot::Trickle, force); }
  [[nodiscard]] bool AcquireUpload(bool force = false) { return Acquire(ZVSlot::Upload, force); }
  void ReleasePending() { Release(ZVSlot::Pending); }
  void ReleaseConnection() { Release(ZVSlot::Connection); }
  void ReleaseTrickle() { Release(ZVSlot::Trickle); }
  void ReleaseUpload() { Release(ZVSlot::Upload); }

  int32_t InUse(ZVSlot slot) const { return m_inUse[static_cast<size_t>(slot)].load(std::memory_order_relaxed); }
  int32_t ConnectionsInUse() const { return InUse(ZVSlot::Connection); }
  int32_t PendingInUse() const { return InUse(ZVSlot::Pending); }
  int32_t TricklesInUse() const { return InUse(ZVSlot::Trickle); }
  int32_t UploadsInUse() const { return InUse(ZVSlot::Upload); }
  SSlotCounts Counts() const;

  // Called by a torrent when it closes. Hands every slot still counted here back
  // to the parent chain, forgets the parent and refuses every later acquire.
  // The slots stay counted at this level, so the peers that still hold them
  // release them here (and only here) as they go away. Returns what was handed
  // back. Closing peers normally still hold slots at this point.
  SSlotCounts DetachFromParent();
  bool IsDetached() const { return m_detached.load(std::memory_order_relaxed); }

  // The leak check of a closed set: true when every slot has been released.
  // Otherwise logs which counters are still above zero, naming owner, and
  // returns false. A torrent calls it once its last peer is gone (at the latest
  // when it is destroyed).
  [[nodiscard]] bool CheckReleased(std::string_view owner) const;

  // Number of unmatched releases seen in this process (each one is a bug in the
  // caller; tests assert it stays unchanged).
  static uint32_t UnderflowCount();

 private:
  static size_t ConnIndex(ZVLimit id) { return static_cast<size_t>(id); }
  bool HasRoomLocked(ZVSlot slot) const;

  std::array<std::atomic<int32_t>, 6> m_conn;
  std::array<std::atomic<bool>, 6> m_connInherited;
  std::atomic<ZVPrefsConn*> m_defaults{nullptr};
  ZVPrefsConn* m_parent = nullptr;  // guarded by the hierarchy mutex
  std::array<std::atomic<int32_t>, kSlotCount> m_inUse;
  std::atomic<bool> m_detached{false};
};
