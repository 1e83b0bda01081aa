// ZVTorrent: one torrent from its metainfo to its verified data.
//
// A torrent is created by OpenTorrent from a ".torrent" path (the user's open or
// drop) or from its resume dictionary (the configuration at start-up). Opening
// runs on the main thread: it reads and validates the metainfo, fixes the
// identity, hands the file layout to storage, creates the tracker object,
// registers with the core and starts verification. Anything that fails leaves
// the torrent closed and OpenTorrent returns null; nothing of it stays
// registered.
//
// Threads: the fields filled while opening (metainfo, identity, resume data) are
// written before the torrent becomes visible to other threads (registration) and
// only read afterwards. The state word is atomic. The tracker reference is
// guarded by its own lock because Close may run on a worker.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bencode/bencode.h"
#include "foundation/refcount.h"
#include "torrent/identity.h"
#include "torrent/metainfo.h"

class ZVTorrent;

// State word values and bits. "Closed" is bit 0x80 of the low byte.
namespace ZVTorrentState {
inline constexpr uint32_t kClosed = 0x80;
inline constexpr uint32_t kRunningNew = 0x11;      // the tracker sends "started" for this value
inline constexpr uint32_t kRunningResumed = 0x10;
inline constexpr uint32_t kParked = 0x02;          // bit
inline constexpr uint32_t kFinished = 0x40;
inline constexpr uint32_t kDuplicate = 0xFFFF;     // only while opening
}  // namespace ZVTorrentState

// The torrent's tracker object (tracker/), created while opening and released at
// close.
class ITorrentTracker : public CRefCountT<> {};

// The core's side of opening: the duplicate check and the list of torrents.
class ITorrentRegistry {
 public:
  virtual ~ITorrentRegistry() = default;
  virtual CRefCountPtrT<ZVTorrent> FindTorrent(const SInfoHash& info_hash) = 0;
  // Adds the torrent (and saves the configuration). Repeats the duplicate check
  // under the registry's own lock and returns false when the info hash is
  // already registered.
  [[nodiscard]] virtual bool AddTorrent(const CRefCountPtrT<ZVTorrent>& torrent) = 0;
  virtual void RemoveTorrent(ZVTorrent* torrent) = 0;
};

// What opening needs from the parts around it. Every member may be left empty:
// a missing registry means no duplicate check and no registration, a missing
// hook is a step that succeeds without doing anything (tools and tests that only
// need the metainfo and identity).
struct STorrentEnv {
  ITorrentRegistry* registry = nullptr;
  // Storage: chooses the location, creates the folders and the file map from
  // torrent.meta().files. May change the torrent's name (SetName). False fails
  // opening with "Virtual file setup failed".
  std::function<bool(ZVTorrent& torrent, const CBEncode* resume)> setup_files;
  // Tracker: builds its tiers from the metainfo document during this call.
  std::function<CRefCountPtrT<ITorrentTracker>(ZVTorrent& torrent, const CBEncode& doc)>
      make_tracker;
  // Lifecycle: starts verifying the data on disk, holding the reference it is
  // given for as long as it runs. False fails opening.
  std::function<bool(CRefCountPtrT<ZVTorrent> torrent)> start_verification;
};

class ZVTorrent : public CRefCountT<> {
 public:
  ZVTorrent();
  ~ZVTorrent() override;

  // ---- Metainfo (fixed once opened) ------------------------------------------
  const SMetaInfo& meta() const { return m_meta; }
  const std::string& torrent_path() const { return m_torrent_path; }
  const SInfoHash& info_hash() const { return m_meta.info_hash; }
  uint32_t piece_length() const { return m_meta.piece_length; }
  uint32_t piece_count() const { return m_meta.piece_count; }
  int64_t total_size() const { return m_meta.total_size; }
  uint32_t PieceSize(uint32_t index) const { return m_meta.PieceSize(index); }
  std::span<const uint8_t, 20> PieceHash(uint32_t index) const { return m_meta.PieceHash(index); }

  // The display name: the metainfo's "name" until storage sets another (the
  // resume data's "Name", the file name the user chose).
  const std::string& name() const { return m_name; }
  void SetName(std::string name) { m_name = std::move(name); }

  // ---- Identity ---------------------------------------------------------------
  const std::array<uint8_t, 20>& peer_id() const { return m_identity.peer_id; }
  const std::array<uint8_t, 6>& tracker_key() const { return m_identity.key; }

  // ---- Resume data read while opening ----------------------------------------
  // The stored verified bit field, when its length matched; empty otherwise.
  const std::vector<uint8_t>& resume_bitfield() const { return m_resume_bitfield; }
  // Pieces that were in progress (only indexes below the piece count).
  const std::set<uint32_t>& resume_pieces() const { return m_resume_pieces; }

  // ---- Lifecycle --------------------------------------------------------------
  uint32_t state() const { return m_state.load(std::memory_order_relaxed); }
  bool IsClosed() const { return (state() & 0xFF & ZVTorrentState::kClosed) != 0; }
  uint32_t construction_tick() const { return m_construction_tick; }
  CRefCountPtrT<ITorrentTracker> tracker() const;

  // Stops and detaches the torrent: sets the closed bit, leaves the registry and
  // releases the tracker. Safe to call more than once.
  void Close();

 private:
  friend CRefCountPtrT<ZVTorrent> OpenTorrentBytes(std::span<const uint8_t>, const std::string&,
                                                   const CBEncode*, const STorrentEnv&);
  // The opening steps after the metainfo is read; false leaves the torrent closed.
  bool Initialise(std::span<const uint8_t> bytes, const CBEncode* resume, const STorrentEnv& env);
  void ReadResumeIdentity(const CBEncode* resume);

  std::string m_torrent_path;
  std::string m_name;
  SMetaInfo m_meta;
  SIdentity m_identity;
  uint32_t m_construction_tick = 0;
  std::atomic<uint32_t> m_state{ZVTorrentState::kClosed};
  std::vector<uint8_t> m_resume_bitfield;
  std::set<uint32_t> m_resume_pieces;
  ITorrentRegistry* m_registry = nullptr;  // set once registered

  mutable std::mutex m_tracker_lock;
  CRefCountPtrT<ITorrentTracker> m_tracker;
};

// Opens the torrent file at path, or the one named by the resume dictionary's
// "Torrent File" when resume is given. Returns the running torrent, or null when
// opening failed (the reason is logged) or the torrent is already open (silently).
[[nodiscard]] CRefCountPtrT<ZVTorrent> OpenTorrent(const std::string& path, const CBEncode* resume,
                                                   const STorrentEnv& env);
// The same for a metainfo already in memory; path only names it in messages.
[[nodiscard]] CRefCountPtrT<ZVTorrent> OpenTorrentBytes(std::span<const uint8_t> bytes,
                                                        const std::string& path,
                                                        const CBEncode* resume,
                                                        const STorrentEnv& env);
