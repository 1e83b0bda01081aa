// ZVTorrent: one torrent from its metainfo to its verified data.
//
// A torrent is created by OpenTorrent from a ".torrent" path (the user's open or
// drop) or from its resume dictionary (the configuration at start-up). Opening
// runs on the main thread: it reads and validates the metainfo, fixes the
// identity, hands the file layout to storage, takes its tracker and peer side
// from the network's factory (make_network), registers with the core and
// starts verification. Anything that fails leaves the torrent closed and
// OpenTorrent returns null; nothing of it stays registered.
//
// Once open, the torrent runs until Close: a verification thread (StartHash)
// queues every piece for hashing, hash jobs on the hash executor check pieces
// (HashPiece), and once a second the periodic run (Run, on the work executor)
// lets the tracker and the peers do their part, retires finished pieces into the
// completed ring and detects completion. WriteResume gives the configuration
// what the next start needs.
//
// State word: one atomic. Closed (bit 0x80) is final: Close sets it with one
// atomic OR, and every other writer (finishing, the parked toggle) changes the
// word only by compare-and-swap from a value that is not closed, so nothing can
// ever clear the bit again.
//
// Locks, in the order they may be taken:
//   peer lock (recursive; peers' own work, the availability recount) alone;
//   torrent lock (active pieces, completed ring), then a piece's lock, then a
//     peer's lock (ZVPiece's own order); the periodic run and WriteResume only
//     try it and skip their work when it is busy;
//   the bit-field lock, with no other torrent lock held;
//   the file map's lock is taken inside hash jobs before any of the others.
// Nothing is called on the core, the tracker or the peers with the torrent
// lock or the bit-field lock held.
//
// Threads: the fields filled while opening (metainfo, identity, resume data,
// files, hooks) are written before the torrent becomes visible to other threads
// (registration) and only read afterwards.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "bencode/bencode.h"
#include "foundation/refcount.h"
#include "foundation/timed_cb.h"
#include "torrent/bitfield.h"
#include "torrent/file_ctrl.h"
#include "torrent/identity.h"
#include "torrent/limits.h"
#include "torrent/metainfo.h"
#include "torrent/piece.h"
#include "torrent/piece_owner.h"
#include "torrent/stats.h"

class CExecutor;
class ZVTorrent;

// State word values and bits. "Closed" is bit 0x80 of the low byte.
namespace ZVTorrentState {
inline constexpr uint32_t kClosed = 0x80;
inline constexpr uint32_t kRunning = 0x10;     // bit of both running values
inline constexpr uint32_t kRunningNew = 0x11;  // the tracker sends "started" for this value
inline constexpr uint32_t kRunningResumed = 0x10;
inline constexpr uint32_t kParked = 0x02;       // bit
inline constexpr uint32_t kFinished = 0x40;     // the whole word
inline constexpr uint32_t kDuplicate = 0xFFFF;  // only while opening
}  // namespace ZVTorrentState

// The torrent's tracker object, created while opening and released at close.
// The torrent layer knows neither trackers nor peers: whoever assembles the
// torrent (STorrentEnv::make_network) gives it this and its peer side.
class ITorrentTracker : public CRefCountT<> {
 public:
  // On the periodic run: decide whether an announce is due (and post it).
  virtual void CheckAnnounce() {}
  // At close, from any thread: a best-effort "stopped", then nothing more.
  virtual void Stop() {}
};

// The peer side of a torrent (peer/): known records and connected peers. The
// torrent calls it from its periodic run and from Close, never with a torrent
// lock held.
class ITorrentPeers : public CRefCountT<> {
 public:
  // Connection management of the periodic run, under the torrent's peer lock:
  // when bits 12 to 15 of due are all zero, rebuild the availability counts
  // (ZVTorrent::RecountAvailability with every peer's bit field); dial at most
  // one known record within the torrent's and the core's limits; drop peers
  // idle for 600,001 ms or more.
  virtual void RunPeers(ZVTorrent& torrent, uint32_t due, uint32_t now) = 0;
  // Close: empty the peer lists, detach the records, disconnect every peer.
  virtual void ClosePeers(ZVTorrent& torrent) = 0;
  // Piece selection: recompute what depends on the active pieces (retired
  // is true when pieces left the list this run) and the ranks from the
  // availability counts. Called by the periodic run.
  virtual void UpdateSelection(ZVTorrent& torrent, bool retired, bool availability_changed) {
    (void)torrent, (void)retired, (void)availability_changed;
  }
  // Piece selection: orders the active-piece list (peers serve it in this
  // order). Called by the periodic run with the torrent lock held, after
  // finished pieces have left the list; must not take the torrent lock.
  virtual void SortActive(ZVTorrent& torrent, std::vector<CRefCountPtrT<ZVPiece>>& active) {
    (void)torrent, (void)active;
  }
};

// What the network side gives a torrent while it opens: its tracker object
// and its peer side (either may be null).
struct STorrentNetwork {
  CRefCountPtrT<ITorrentTracker> tracker;
  CRefCountPtrT<ITorrentPeers> peers;
};

// The core's side of opening: the duplicate check and the list of torrents.
class ITorrentRegistry {
 public:
  virtual ~ITorrentRegistry() = default;
  virtual CRefCountPtrT<ZVTorrent> FindTorrent(const SInfoHash& info_hash) = 0;
  // Adds the torrent (and saves the configuration). Repeats the duplicate check
  // under the registry's own lock and returns false when the info hash is
  // already registered, or when the registry no longer takes torrents.
  [[nodiscard]] virtual bool AddTorrent(const CRefCountPtrT<ZVTorrent>& torrent) = 0;
  // Close: the torrent leaves the set (and the configuration is saved when it
  // was in it).
  virtual void RemoveTorrent(ZVTorrent* torrent) = 0;
};

// What opening needs from the parts around it. Every member may be left empty:
// a missing registry means no duplicate check and no registration, a missing
// hook is a step that succeeds without doing anything (tools and tests that only
// need the metainfo and identity).
struct STorrentEnv {
  ITorrentRegistry* registry = nullptr;
  // Storage: chooses the location, creates the folders and the file map from
  // torrent.meta().files (SetupTorrentFiles does it with a ZVFileCtrl) and hands
  // it to the torrent (SetFiles). May change the torrent's name (SetName). False
  // fails opening with "Virtual file setup failed".
  std::function<bool(ZVTorrent& torrent, const CBEncode* resume)> setup_files;
  // Network: the torrent's tracker (its tiers built from the metainfo
  // document during this call) and its peer side, assembled in one step.
  std::function<STorrentNetwork(ZVTorrent& torrent, const CBEncode& doc)> make_network;
  // Lifecycle: starts verifying the data on disk, holding the reference it is
  // given for as long as it runs (StartHash on an engine thread). False fails
  // opening.
  std::function<bool(CRefCountPtrT<ZVTorrent> torrent)> start_verification;

  // Limits: the torrent's set copies the torrent defaults and counts its slots
  // below the core's set. Neither is owned; the parent must outlive the
  // torrent's slots (Close detaches from it).
  ZVPrefsConn* limit_defaults = nullptr;
  ZVPrefsConn* limit_parent = nullptr;
  // The core's statistics record: the torrent's record adds to it.
  CRefCountPtrT<ZVStatsShort> stats_parent;
  // Where the periodic run is scheduled (null: the default queue) and where
  // hash jobs run (null: HashExecutor()).
  CRefCountPtrT<CTimedCBQueue> queue;
  CExecutor* hash_executor = nullptr;
};

// One record of the completed ring: a piece retired by the periodic run.
struct SCompletedPiece {
  uint32_t sequence = 0;
  uint32_t tick = 0;
  uint32_t index = 0;
};

class ZVTorrent : public CTimedCBThread, public IPieceOwner {
 public:
  static constexpr uint32_t kRunInterval = 1000;
  // StartHash keeps at most about this many hash jobs queued in the process.
  static constexpr int32_t kQueuedHashJobs = 20;
  static constexpr uint32_t kHashBlock = 16;
  // Completed-ring records older than this are dropped.
  static constexpr uint32_t kCompletedKeep = 75000;

  explicit ZVTorrent(CRefCountPtrT<CTimedCBQueue> queue = {});
  ~ZVTorrent() override;

  // One count serves CTimedCBThread's base and every interface.
  int32_t AddRef() override { return CTimedCBThread::AddRef(); }
  int32_t Release() override { return CTimedCBThread::Release(); }

  // ---- Metainfo (fixed once opened) ------------------------------------------
  const SMetaInfo& meta() const { return m_meta; }
  const std::string& torrent_path() const { return m_torrent_path; }
  const SInfoHash& info_hash() const { return m_meta.info_hash; }
  uint32_t piece_length() const { return m_meta.piece_length; }
  uint32_t piece_count() const { return m_meta.piece_count; }
  int64_t total_size() const { return m_meta.total_size; }
  uint32_t PieceSize(uint32_t index) const override { return m_meta.PieceSize(index); }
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

  // ---- Storage ----------------------------------------------------------------
  // Set by the set-up hook while opening; null for a torrent without storage.
  void SetFiles(CRefCountPtrT<ZVFileCtrl> files) { m_files = std::move(files); }
  const CRefCountPtrT<ZVFileCtrl>& files() const { return m_files; }
  // The save path as the resume data stores it ("" without storage).
  std::string SavePath() const;

  // ---- State ------------------------------------------------------------------
  uint32_t state() const { return m_state.load(std::memory_order_acquire); }
  bool IsClosed() const { return (state() & 0xFF & ZVTorrentState::kClosed) != 0; }
  bool IsFinished() const { return state() == ZVTorrentState::kFinished; }
  bool IsParked() const;
  // Sets or clears the parked bit of a running torrent. Refused (false) when
  // the torrent is closed, finished or not running; true when the bit changed.
  bool SetParked(bool parked);
  // The tick at which the torrent became finished (0 before).
  uint32_t finish_tick() const { return m_finishTick.load(std::memory_order_relaxed); }
  // Finished in this session after pieces were fetched (not just found on disk
  // at start-up): the only case in which "completed" is announced.
  bool CompletedThisSession() const;
  // Pieces verified in this session by their piece object's own check
  // (fetched, or completed from data found on disk), not by the start-up check.
  uint32_t FetchedPieces() const { return m_fetchedPieces.load(std::memory_order_relaxed); }
  uint32_t construction_tick() const { return m_construction_tick; }
  CRefCountPtrT<ITorrentTracker> tracker() const;
  CRefCountPtrT<ITorrentPeers> peers() const { return m_peers; }

  // ---- Pieces -----------------------------------------------------------------
  // Read without a lock by anyone (views, the picker, the CLI's progress).
  const CBitField& active_bits() const { return m_active; }
  const CBitField& checked_bits() const { return m_checked; }
  const CBitField& verified_bits() const { return m_verified; }
  uint32_t CheckedCount() const { return m_checked.Count(); }
  uint32_t VerifiedCount() const { return m_verified.Count(); }
  // Bytes of the pieces not verified yet (a tracker's "left").
  int64_t LeftBytes() const;
  CIntVector& availability() { return m_availability; }
  // The per-torrent limits (a child of the core's) and statistics.
  ZVPrefsConn& limits() { return m_limits; }
  ZVStats& stats() const { return *m_stats; }
  std::recursive_mutex& peer_lock() { return m_peerLock; }

  // A snapshot of the active pieces, in list order (waits for the torrent lock).
  std::vector<CRefCountPtrT<ZVPiece>> ActivePieces() const;
  // The same without waiting: false, and out untouched, while another thread
  // holds the torrent lock (the window's lists skip a turn instead).
  bool TryActivePieces(std::vector<CRefCountPtrT<ZVPiece>>& out) const;
  // The completed ring (waits for the torrent lock) and its sequence numbers.
  std::vector<SCompletedPiece> CompletedPieces() const;
  uint32_t NewestSequence() const { return m_newestSeq.load(std::memory_order_relaxed); }
  uint32_t OldestSequence() const { return m_oldestSeq.load(std::memory_order_relaxed); }

  // Creates the piece object for index and adds it to the active list and the
  // active bit field, under the torrent lock. Null when the torrent is closed,
  // the index is out of range or already active. with_data: presume the chunks
  // of data already on disk; data is that piece's bytes when the caller has
  // them (otherwise they are read first, outside the lock).
  CRefCountPtrT<ZVPiece> CreatePiece(uint32_t index, bool with_data, std::span<const uint8_t> data = {});

  // ---- Lifecycle --------------------------------------------------------------
  // The verification thread's body: queues every piece for hashing, pieces in
  // progress at the last save first, the others in random blocks of up to 16,
  // with about kQueuedHashJobs jobs queued at a time. Stops when closed.
  void StartHash();
  // The whole-piece check on a hash worker. True when the piece is verified.
  bool HashPiece(uint32_t index);
  // Creates a hash job for the torrent's check of index (torrent form) or for
  // a piece's own verification (piece form) and hands it to the hash executor.
  bool QueueHashJob(uint32_t index);
  bool QueueHashJob(CRefCountPtrT<ZVPiece> piece);
  // Hash jobs that exist in the process (queued or running).
  static int32_t HashJobCount();

  // The periodic run (every second on the work executor).
  int Run() override;
  // The finish test, made when a piece passes its check and by the periodic
  // run: every piece checked and verified (verified pieces may still wait in
  // the active list to be retired). Sets the state word to exactly 0x40 from
  // any running value (parked included) and returns true when it did; the
  // tracker is then asked to announce and the finish listener is called, on
  // the calling thread with no torrent lock held. Safe from any thread.
  bool CheckFinished(uint32_t now);
  // Called once when the torrent becomes finished (see CheckFinished), on
  // whichever thread finished it: a hash worker or the periodic run. Any
  // thread may set it; a listener set after the finish is not called.
  void SetFinishListener(std::function<void()> listener);
  // availability = verified + the peers' bit fields. Under the peer lock.
  void RecountAvailability(std::span<const CBitField* const> peer_fields);

  // Fills a resume dictionary ("Path", "Name", "Torrent File", "BitField",
  // "Key", "PeerID", and "Pieces" when pieces are in progress).
  void WriteResume(CBEncode& dict);

  // Stops and detaches the torrent: sets the closed bit, stops the periodic
  // run, leaves the registry, drops the peers, the active pieces, the tracker
  // and the files, and hands the limit slots back to the core. Waits for
  // nothing; idempotent; any thread.
  void Close();

  // ---- IPieceOwner ------------------------------------------------------------
  std::string PieceOwnerName() const override { return m_name; }
  uint32_t ChunkSize() const override;
  bool IsPieceChecked(uint32_t index) const override { return m_checked.Test(index); }
  bool IsPieceKnownEmpty(uint32_t index) const override;
  uint32_t ReadPiece(std::span<uint8_t> buf, uint32_t index) override;
  std::vector<std::pair<uint32_t, uint32_t>> KnownZeros(uint32_t index) const override;
  CRefCountPtrT<IBlockStorage> BlockStorage() override;
  int32_t PieceAvailability(uint32_t index) const override { return m_availability.Get(index); }
  bool QueuePieceHash(CRefCountPtrT<ZVPiece> piece) override;
  bool CheckPiece(uint32_t index) override;
  bool CheckPieceBytes(uint32_t index, std::span<const uint8_t> data) override;
  void AddJunk(uint64_t bytes, uint32_t chunks, uint32_t pieces) override;

 private:
  friend CRefCountPtrT<ZVTorrent> OpenTorrentBytes(std::span<const uint8_t>, const std::string&, const CBEncode*,
                                                   const STorrentEnv&);
  // The opening steps after the metainfo is read; false leaves the torrent closed.
  bool Initialise(std::span<const uint8_t> bytes, const CBEncode* resume, const STorrentEnv& env);
  void ReadResumeIdentity(const CBEncode* resume);
  void SizePieceFields();
  // HashPiece's steps; create_piece: a failed piece with data becomes active;
  // newly: set when this check is the one that turned the verified bit on.
  // data: the piece's bytes in hand, or null to read them from disk.
  bool CheckPieceImpl(uint32_t index, bool create_piece, const std::span<const uint8_t>* data = nullptr,
                      bool* newly = nullptr);
  bool SubmitHashJob(CRefCountPtrT<ZVPiece> piece, uint32_t index);
  // Waits while too many hash jobs are queued (StartHash's throttle).
  void ThrottleHashing();
  // Wakes every StartHash waiting in that throttle (Close: it sees the bit at once).
  static void WakeHashThrottle();
  // Asks the tracker for the first announce once the gate is open.
  void NudgeFirstAnnounce();

  std::string m_torrent_path;
  std::string m_name;
  SMetaInfo m_meta;
  SIdentity m_identity;
  uint32_t m_construction_tick = 0;
  std::atomic<uint32_t> m_state{ZVTorrentState::kClosed};
  std::atomic<bool> m_closeDone{false};
  std::atomic<bool> m_ran{false};  // opening got as far as running
  std::atomic<uint32_t> m_finishTick{0};
  std::atomic<uint32_t> m_fetchedPieces{0};  // verified by their piece object's own check
  std::atomic<bool> m_announceNudged{false};
  std::mutex m_listenerLock;
  std::function<void()> m_finishListener;
  std::vector<uint8_t> m_resume_bitfield;
  std::set<uint32_t> m_resume_pieces;
  std::atomic<ITorrentRegistry*> m_registry{nullptr};  // set once registered
  CExecutor* m_hashExecutor = nullptr;

  CRefCountPtrT<ZVFileCtrl> m_files;
  CRefCountPtrT<ITorrentPeers> m_peers;
  ZVPrefsConn m_limits;
  CRefCountPtrT<ZVStats> m_stats;

  mutable std::mutex m_tracker_lock;
  CRefCountPtrT<ITorrentTracker> m_tracker;

  std::recursive_mutex m_peerLock;
  CIntVector m_availability;

  // The torrent lock and what it guards.
  mutable std::mutex m_lock;
  std::vector<CRefCountPtrT<ZVPiece>> m_activeList;
  std::deque<SCompletedPiece> m_completed;
  std::atomic<uint32_t> m_newestSeq{0};
  std::atomic<uint32_t> m_oldestSeq{0};

  // The bit-field lock guards the paired updates of checked and verified.
  std::mutex m_bitLock;
  CBitField m_active;
  CBitField m_checked;
  CBitField m_verified;
  // Pieces the start-up check read as all zeros (a fresh or zero-filled
  // file): until the files write to one (ZVFileCtrl::HasWritten), a piece
  // made for it need not read the disk to learn that none of its blocks is there.
  CBitField m_empty;
};

// Opens the torrent file at path, or the one named by the resume dictionary's
// "Torrent File" when resume is given. Returns the running torrent, or null when
// opening failed (the reason is logged) or the torrent is already open (silently).
[[nodiscard]] CRefCountPtrT<ZVTorrent> OpenTorrent(const std::string& path, const CBEncode* resume,
                                                   const STorrentEnv& env);
// The same for a metainfo already in memory; path only names it in messages.
[[nodiscard]] CRefCountPtrT<ZVTorrent> OpenTorrentBytes(std::span<const uint8_t> bytes, const std::string& path,
                                                        const CBEncode* resume, const STorrentEnv& env);

// The storage step of opening with a ZVFileCtrl: lays the torrent's files out
// under the resume data's "Path" (and "Name"), or where location says for a new
// torrent, and hands the file map to the torrent. last_path is the folder last
// chosen ("Last Torrent Path"), updated after a choice. *result (when given)
// says why set-up failed, *reason (when given) the path and the reason in one
// line (ZVFileCtrl::SetupError).
[[nodiscard]] bool SetupTorrentFiles(ZVTorrent& torrent, const CBEncode* resume,
                                     CRefCountPtrT<ISaveLocation> location, std::string* last_path,
                                     CRefCountPtrT<CTimedCBQueue> queue, ZVSetupResult* result = nullptr,
                                     std::string* reason = nullptr);
