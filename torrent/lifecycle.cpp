// ZVTorrent's life after opening: the state word, hash jobs, the start-up
// verification, the whole-piece check, the periodic run, resume data and Close.
#include <cryptopp/sha.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "foundation/log.h"
#include "foundation/thread_check.h"
#include "platform/executor.h"
#include "platform/random.h"
#include "platform/tick.h"
#include "torrent/file_layout.h"
#include "torrent/piece_hash.h"
#include "torrent/torrent.h"

namespace {

// The process-wide count of hash jobs, and the signal StartHash's throttle
// waits on when one ends.
std::atomic<int32_t> g_hashJobs{0};
std::mutex g_hashJobEndLock;
std::condition_variable g_hashJobEnded;
std::atomic<int32_t> g_throttled{0};  // StartHash threads waiting for room

// Wakes throttled StartHash threads. The lock is passed through first so that
// a waiter between its test and its wait does not miss the signal.
void WakeThrottled() {
  if (g_throttled.load() == 0) return;  // seq_cst: pairs with the waiter's increment
  { std::lock_guard<std::mutex> lock(g_hashJobEndLock); }
  g_hashJobEnded.notify_all();
}

// One queued piece check: the torrent's check of an index, or a piece's own
// verification. Counted from creation to destruction, whichever way it ends
// (run, or dropped by an executor that refused it).
struct SHashJob {
  SHashJob(CRefCountPtrT<ZVTorrent> t, CRefCountPtrT<ZVPiece> p, uint32_t i)
      : torrent(std::move(t)), piece(std::move(p)), index(i) {
    g_hashJobs.fetch_add(1, std::memory_order_acq_rel);
  }
  ~SHashJob() {
    // The references go before the count does: shutdown waiting for the count
    // then also finds the pieces and torrents released.
    torrent.reset();
    piece.reset();
    g_hashJobs.fetch_sub(1);
    WakeThrottled();
  }
  SHashJob(const SHashJob&) = delete;
  SHashJob& operator=(const SHashJob&) = delete;

  CRefCountPtrT<ZVTorrent> torrent;
  CRefCountPtrT<ZVPiece> piece;
  uint32_t index;
};

// A piece is read and hashed in blocks of this size: the block stays in the
// core's cache between the copy from the page cache and the hash, which a
// whole-piece buffer of up to 64 MiB does not.
constexpr uint32_t kStreamBlock = 64 * 1024;

// Reads piece index through the file map block by block, hashing as it goes.
// The same outcome as CheckPieceData without holding the whole piece: a
// failed piece that is to become an active piece is read again for it.
SPieceCheck StreamPieceCheck(ZVFileCtrl& files, uint32_t index, std::span<const uint8_t, 20> expected) {
  SPieceCheck result;
  const uint32_t size = files.PieceSize(index);
  if (size == 0) return result;
  thread_local std::vector<uint8_t> block(kStreamBlock);
  static const std::vector<uint8_t> zeros(kStreamBlock, 0);
  CryptoPP::SHA1 sha;
  const int64_t start = static_cast<int64_t>(index) * files.PieceLength();
  uint32_t read = 0;
  bool zero = true;
  for (uint32_t at = 0; at < size; at += kStreamBlock) {
    const uint32_t n = std::min(kStreamBlock, size - at);
    const std::span<uint8_t> buf(block.data(), n);
    const uint32_t got = files.ReadData(buf, start + at);
    read += got;
    const bool was_zero = zero;
    if (zero) zero = AllZeroBytes(buf.first(got));
    if (got < n) break;  // short: cannot pass; what was read decides "all zero"
    // Leading zeros are not hashed as they are read: a piece that is zeros
    // throughout (a fresh file) is compared with the digest of zeros of its
    // length instead. The first block with data hashes the zeros before it.
    if (zero) continue;
    if (was_zero) {
      for (uint32_t z = 0; z < at; z += kStreamBlock) sha.Update(zeros.data(), std::min(kStreamBlock, at - z));
    }
    sha.Update(buf.data(), n);
  }
  result.complete = read == size;
  if (result.complete) {
    const SSha1Digest digest = zero ? ZeroSha1(size) : [&] {
      SSha1Digest d{};
      sha.Final(d.data());
      return d;
    }();
    result.passed = std::equal(digest.begin(), digest.end(), expected.begin());
  }
  result.all_zero = !result.passed && zero;
  return result;
}

unsigned CurrentThreadId() { return static_cast<unsigned>(::gettid()); }

// The periodic run's "try the torrent lock for at most 1 ms". Polled rather
// than a timed wait: the lock is held only for short list walks, and a plain
// mutex keeps every lock and unlock visible to the thread checkers.
bool TryLockBriefly(std::unique_lock<std::mutex>& lock) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
  for (;;) {
    if (lock.try_lock()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
}

}  // namespace

int32_t ZVTorrent::HashJobCount() { return g_hashJobs.load(); }

// ---------------------------------------------------------------------------
// State word

bool ZVTorrent::IsParked() const {
  const uint32_t s = state();
  return (s & ZVTorrentState::kRunning) != 0 && (s & ZVTorrentState::kParked) != 0 &&
         (s & ZVTorrentState::kClosed) == 0;
}

bool ZVTorrent::SetParked(bool parked) {
  uint32_t s = m_state.load(std::memory_order_acquire);
  for (;;) {
    // Only a running torrent parks; closed and finished are left as they are.
    if ((s & 0xFF & ZVTorrentState::kClosed) != 0 || (s & ZVTorrentState::kRunning) == 0 ||
        s == ZVTorrentState::kFinished) {
      return false;
    }
    const uint32_t want = parked ? s | ZVTorrentState::kParked : s & ~ZVTorrentState::kParked;
    if (want == s) return false;
    if (m_state.compare_exchange_weak(s, want, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return true;
    }
  }
}

bool ZVTorrent::CompletedThisSession() const {
  return IsFinished() && m_fetchedPieces.load(std::memory_order_relaxed) > 0;
}

void ZVTorrent::SetFinishListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> lock(m_listenerLock);
  m_finishListener = std::move(listener);
}

bool ZVTorrent::CheckFinished(uint32_t now) {
  // The torrent is finished the moment its last piece verifies: the verified
  // pieces still in the active list only wait to be retired, which tells
  // nobody anything new (a front end waiting for the end would wait for them).
  if (!m_verified.AllSet() || !m_checked.AllSet()) return false;
  uint32_t s = m_state.load(std::memory_order_acquire);
  for (;;) {
    // From a running value only (parked or not); never over the closed bit.
    if ((s & 0xFF & ZVTorrentState::kClosed) != 0 || (s & ZVTorrentState::kRunning) == 0) {
      return false;
    }
    m_finishTick.store(now, std::memory_order_relaxed);
    if (m_state.compare_exchange_weak(s, ZVTorrentState::kFinished, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
      break;
    }
  }
  ZVLog(kLogTorrentStart, "Torrent %s is complete.", PrintableName(m_name).c_str());
  // The tracker hears of a completion in this session at once, not at the
  // next periodic run; then whoever waits for the end.
  if (CRefCountPtrT<ITorrentTracker> tracker = this->tracker()) tracker->CheckAnnounce();
  std::function<void()> listener;
  {
    std::lock_guard<std::mutex> lock(m_listenerLock);
    listener = m_finishListener;
  }
  if (listener) listener();
  return true;
}

// ---------------------------------------------------------------------------
// Hash jobs

bool ZVTorrent::QueueHashJob(uint32_t index) { return SubmitHashJob({}, index); }

bool ZVTorrent::QueueHashJob(CRefCountPtrT<ZVPiece> piece) {
  if (!piece) return false;
  const uint32_t index = piece->Index();
  return SubmitHashJob(std::move(piece), index);
}

bool ZVTorrent::QueuePieceHash(CRefCountPtrT<ZVPiece> piece) { return QueueHashJob(std::move(piece)); }

bool ZVTorrent::SubmitHashJob(CRefCountPtrT<ZVPiece> piece, uint32_t index) {
  // The piece form holds only the piece (which holds its torrent); the torrent
  // form holds the torrent.
  CRefCountPtrT<ZVTorrent> self = piece ? CRefCountPtrT<ZVTorrent>() : CRefCountPtrT<ZVTorrent>(this);
  auto job = std::make_shared<SHashJob>(std::move(self), std::move(piece), index);
  CExecutor& executor = m_hashExecutor ? *m_hashExecutor : HashExecutor();
  // A refused item is destroyed at once, and with it the job and its count.
  return executor.Submit([job = std::move(job)]() mutable {
    const CHashWorkerScope worker;
    if (job->torrent) {
      (void)job->torrent->HashPiece(job->index);
    } else if (job->piece) {
      (void)job->piece->HashPiece();
    }
    job.reset();
  });
}

// ---------------------------------------------------------------------------
// Start-up verification

void ZVTorrent::ThrottleHashing() {
  while (HashJobCount() > kQueuedHashJobs && !IsClosed()) {
    // Wait for a job to end, at most the traditional pause of 100 to 355 ms:
    // the queue is refilled as soon as there is room, so the hash workers never
    // run dry while no more than about kQueuedHashJobs jobs (and their piece
    // buffers) wait.
    const int pause = ZVRand() % 256 + 100;
    g_throttled.fetch_add(1);
    {
      std::unique_lock<std::mutex> lock(g_hashJobEndLock);
      g_hashJobEnded.wait_for(lock, std::chrono::milliseconds(pause), [this] {
        return HashJobCount() <= kQueuedHashJobs || IsClosed();
      });
    }
    g_throttled.fetch_sub(1, std::memory_order_acq_rel);
  }
}

void ZVTorrent::StartHash() {
  CRefCountPtrT<ZVTorrent> keep(this);
  const std::string name = PrintableName(m_name);
  ZVLog(kLogHashQueue, "ZVTorrent::StartHash - Queuing %s pieces for hashing...", name.c_str());

  const uint32_t n = piece_count();
  std::set<uint32_t> resume = m_resume_pieces;
  std::map<uint32_t, uint32_t> order;  // random key -> piece index
  uint32_t c = ZVGetTick();
  uint32_t i = 0;
  uint32_t stalls = 0;
  while (i < n && !IsClosed()) {
    c += 1;
    const uint32_t end = std::min(i + kHashBlock, n);
    const auto r1 = static_cast<uint32_t>(ZVRand());
    const auto r2 = static_cast<uint32_t>(ZVRand());
    const auto r3 = static_cast<uint32_t>(ZVRand());
    uint32_t key = (r2 + i + c) * (r1 + i + kHashBlock + c) + r3;
    const uint32_t start = i;
    for (uint32_t j = i; j < end; ++j) {
      if (resume.erase(j) != 0) {
        // A piece that was in progress: checked first, and a new block follows.
        (void)QueueHashJob(j);
        i = j + 1;
        break;
      }
      key += 1;
      if (!order.emplace(key, j).second) {
        // Taken: a new block with a fresh key retries j. A source of random
        // numbers that keeps colliding (a test's) gets the next free key.
        if (++stalls < 64) {
          i = j;
          break;
        }
        while (!order.emplace(++key, j).second) {
        }
      }
      stalls = 0;
      i = j + 1;
    }
    if (i == start) continue;  // the block placed nothing; try again
  }

  // Runs of consecutive pieces are queued together, then the queue may drain.
  for (auto it = order.begin(); it != order.end() && !IsClosed();) {
    uint32_t prev = it->second;
    (void)QueueHashJob(prev);
    for (++it; it != order.end() && it->second == prev + 1; ++it) {
      prev = it->second;
      (void)QueueHashJob(prev);
    }
    ThrottleHashing();
  }
  ZVLog(kLogHashQueue, "ZVTorrent::StartHash - Finished queuing %s pieces for hashing.", name.c_str());
}

// ---------------------------------------------------------------------------
// The whole-piece check

bool ZVTorrent::HashPiece(uint32_t index) {
  ZV_ASSERT_HASH_WORKER();
  const bool passed = CheckPieceImpl(index, true);
  if (passed) (void)CheckFinished(ZVGetTick());
  NudgeFirstAnnounce();
  return passed;
}

bool ZVTorrent::CheckPiece(uint32_t index) {
  ZV_ASSERT_HASH_WORKER();
  const bool passed = CheckPieceImpl(index, false);
  if (passed) {
    m_fetchedPieces.fetch_add(1, std::memory_order_relaxed);
    (void)CheckFinished(ZVGetTick());
  }
  return passed;
}

void ZVTorrent::NudgeFirstAnnounce() {
  // The first announce waits for more than half of the pieces to be checked;
  // the check that crosses that line asks the tracker at once instead of
  // leaving it to the next periodic run, up to a second later.
  if (m_announceNudged.load(std::memory_order_relaxed) || m_checked.Count() <= piece_count() / 2) return;
  if (m_announceNudged.exchange(true, std::memory_order_acq_rel)) return;
  if (CRefCountPtrT<ITorrentTracker> tracker = this->tracker()) tracker->CheckAnnounce();
}

bool ZVTorrent::CheckPieceBytes(uint32_t index, std::span<const uint8_t> data) {
  const bool passed = CheckPieceImpl(index, false, &data);
  if (passed) {
    m_fetchedPieces.fetch_add(1, std::memory_order_relaxed);
    (void)CheckFinished(ZVGetTick());
  }
  return passed;
}

bool ZVTorrent::CheckPieceImpl(uint32_t index, bool create_piece, const std::span<const uint8_t>* data) {
  CRefCountPtrT<ZVTorrent> keep(this);
  if (index >= piece_count()) return false;
  if (m_checked.Test(index) && m_verified.Test(index)) return true;
  if (IsClosed()) return false;

  SPieceCheck check;
  if (data && data->size() == PieceSize(index)) {
    const SSha1Digest digest = ZVSha1(*data);
    const auto expected = PieceHash(index);
    check.complete = true;
    check.passed = std::equal(digest.begin(), digest.end(), expected.begin());
    check.all_zero = !check.passed && AllZeroBytes(*data);
  } else if (m_files) {
    check = StreamPieceCheck(*m_files, index, PieceHash(index));
  }

  if (!check.complete) {
    // Not all of it could be read: checked, not verified (storage has logged why).
    std::lock_guard<std::mutex> lock(m_bitLock);
    // What could be read was zeros (a missing or short file reads as none):
    // the rest is absent too, as far as a new piece needs to know.
    if (check.all_zero && !m_active.Test(index)) (void)m_empty.Set(index);
    if (!m_checked.Set(index)) m_checked.BumpChange();
    if (!m_verified.Reset(index)) m_verified.BumpChange();
  } else {
    const bool passed = check.passed;
    if (passed && m_files) m_files->NotifyPieceVerified(index);
    // A failed piece with some data becomes an active piece whose non-zero
    // chunks are presumed present; one never written (all zero) is left to
    // the picker. An active piece keeps its own object.
    const bool create = create_piece && !passed && !check.all_zero && !m_active.Test(index);
    {
      std::lock_guard<std::mutex> lock(m_bitLock);
      // Only a piece nobody is fetching: an active piece's blocks may be
      // landing while the check reads.
      if (check.all_zero && !m_active.Test(index)) (void)m_empty.Set(index);
      if (!m_checked.Set(index)) m_checked.BumpChange();
      const bool changed = passed ? m_verified.Set(index) : m_verified.Reset(index);
      if (!changed) m_verified.BumpChange();
    }
    ZVLog(kLogPieces, "ZVTorrent::HashPiece - %s piece %u %s hash check. (TID=%u)",
          PrintableName(m_name).c_str(), index, passed ? "passed" : "failed", CurrentThreadId());
    // The piece object reads the bytes it presumes from (outside the lock).
    if (create) (void)CreatePiece(index, true);
  }
  return check.complete && check.passed;
}

// ---------------------------------------------------------------------------
// Active pieces

CRefCountPtrT<ZVPiece> ZVTorrent::CreatePiece(uint32_t index, bool with_data,
                                              std::span<const uint8_t> data) {
  if (index >= piece_count() || IsClosed() || m_active.Test(index)) return {};
  // The data to presume from is read before the lock is taken: a piece object
  // made from bytes in hand does not touch the disk.
  std::vector<uint8_t> read;
  if (data.empty() && (with_data || m_checked.Test(index)) && !m_empty.Test(index)) {
    read.assign(PieceSize(index), 0);
    (void)ReadPiece(read, index);
    data = read;
    with_data = true;
  }
  std::lock_guard<std::mutex> lock(m_lock);
  // Re-checked under the lock: Close empties the list under it after setting
  // the closed bit, so a piece made here is either refused or released there.
  if (IsClosed() || m_active.Test(index)) return {};
  CRefCountPtrT<ZVPiece> piece =
      ZVPiece::Create(CRefCountPtrT<IPieceOwner>(static_cast<IPieceOwner*>(this)), index, with_data, data);
  if (!piece) return {};
  m_activeList.push_back(piece);
  m_active.Set(index);
  return piece;
}

std::vector<CRefCountPtrT<ZVPiece>> ZVTorrent::ActivePieces() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_activeList;
}

std::vector<SCompletedPiece> ZVTorrent::CompletedPieces() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return {m_completed.begin(), m_completed.end()};
}

int64_t ZVTorrent::LeftBytes() const {
  const uint32_t n = piece_count();
  if (n == 0) return 0;
  const uint32_t verified = m_verified.Count();
  // Every verified piece is a whole piece length, except the last one.
  const bool last = m_verified.Test(n - 1);
  const int64_t have = static_cast<int64_t>(verified - (last ? 1 : 0)) * piece_length() +
                       (last ? PieceSize(n - 1) : 0);
  return total_size() - have;
}

uint32_t ZVTorrent::ChunkSize() const { return static_cast<uint32_t>(m_limits.ChunkSize()); }

uint32_t ZVTorrent::ReadPiece(std::span<uint8_t> buf, uint32_t index) {
  if (!m_files) {
    std::fill(buf.begin(), buf.end(), 0);
    return 0;
  }
  return m_files->ReadPiece(buf, index);
}

std::vector<std::pair<uint32_t, uint32_t>> ZVTorrent::KnownZeros(uint32_t index) const {
  if (!m_files) return {};
  return m_files->KnownZeros(index);
}

uint32_t ZVTorrent::WriteBlock(std::span<const uint8_t> data, uint32_t index, uint32_t offset) {
  if (!m_files || IsClosed()) return 0;
  // Before the write: a piece made for it from now on reads the disk again.
  if (index < piece_count()) (void)m_empty.Reset(index);
  return m_files->WriteBlock(data, index, offset);
}

void ZVTorrent::AddJunk(uint64_t bytes, uint32_t chunks, uint32_t pieces) {
  if (chunks == 0 && bytes > 0) m_stats->AddJunk(static_cast<int64_t>(bytes), false);
  for (uint32_t k = 0; k < chunks; ++k) {
    // The bytes go with the first chunk.
    m_stats->AddJunk(k == 0 ? static_cast<int64_t>(bytes) : 0, true);
  }
  for (uint32_t k = 0; k < pieces; ++k) m_stats->AddJunkPiece();
}

void ZVTorrent::RecountAvailability(std::span<const CBitField* const> peer_fields) {
  AvailabilityRecount(m_availability, m_verified, peer_fields);
}

// ---------------------------------------------------------------------------
// The periodic run

int ZVTorrent::Run() {
  const uint32_t now = ZVGetTick();
  CRefCountPtrT<ITorrentTracker> tracker = this->tracker();
  if (tracker) tracker->CheckAnnounce();
  if (IsClosed()) return 0;

  // Connections (the peer side takes the peer lock). Without one, the
  // availability counts still follow the own verified pieces.
  if (m_peers) {
    m_peers->RunPeers(*this, GetDue(), now);
  } else if ((GetDue() & 0xF000) == 0) {
    std::lock_guard<std::recursive_mutex> lock(m_peerLock);
    RecountAvailability({});
  }

  const bool availability_changed = m_availability.TakeChange();
  if (availability_changed) (void)m_availability.Statistics();

  m_stats->Sample(now);

  // A finished torrent still retires the verified pieces it holds.
  if (state() == ZVTorrentState::kFinished && m_active.Count() == 0) return 0;

  bool retired = false;
  std::vector<CRefCountPtrT<ZVPiece>> dropped;  // released after the lock
  {
    std::unique_lock<std::mutex> lock(m_lock, std::defer_lock);
    if (TryLockBriefly(lock)) {
      // Every piece ticks, in list order; the ones that are done leave the
      // list (which keeps its order) for the completed ring.
      std::vector<CRefCountPtrT<ZVPiece>> kept;
      kept.reserve(m_activeList.size());
      for (auto& piece : m_activeList) {
        if (piece->Tick(now)) {
          kept.push_back(std::move(piece));
          continue;
        }
        const uint32_t seq = m_newestSeq.fetch_add(1, std::memory_order_relaxed) + 1;
        m_completed.push_back({seq, now, piece->Index()});
        m_active.Reset(piece->Index());
        dropped.push_back(std::move(piece));
        retired = true;
      }
      m_activeList.swap(kept);
      if (m_sortActive) m_sortActive(*this, m_activeList);
    }
  }
  dropped.clear();

  std::this_thread::sleep_for(std::chrono::milliseconds(5));

  {
    std::unique_lock<std::mutex> lock(m_lock, std::defer_lock);
    if (TryLockBriefly(lock)) {
      while (!m_completed.empty() && now - m_completed.front().tick >= kCompletedKeep) {
        m_completed.pop_front();
        m_oldestSeq.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }

  if ((retired || availability_changed) && m_updateSelection) {
    m_updateSelection(*this, retired, availability_changed);
  }

  (void)CheckFinished(now);
  return 0;
}

// ---------------------------------------------------------------------------
// Resume data

void ZVTorrent::WriteResume(CBEncode& dict) {
  CBEncode::SetString("Path", &dict, SavePath());
  CBEncode::SetString("Name", &dict, m_name);
  CBEncode::SetString("Torrent File", &dict, m_torrent_path);
  const std::vector<uint8_t> bits = m_verified.ToBytes();
  CBEncode::SetBytes("BitField", &dict, bits.data(), bits.size());
  CBEncode::SetBytes("Key", &dict, m_identity.key.data(), m_identity.key.size());
  CBEncode::SetBytes("PeerID", &dict, m_identity.peer_id.data(), m_identity.peer_id.size());

  std::unique_lock<std::mutex> lock(m_lock, std::try_to_lock);
  if (!lock.owns_lock()) return;
  CBEncode* list = nullptr;
  for (const auto& piece : m_activeList) {
    if (piece->State() == ZVPieceState::Finished) continue;
    // Created with the first piece in progress, so the key is written only
    // when there are some.
    if (!list) list = CBEncode::FindOrCreate(&dict, "Pieces", EBKind::KeyedList);
    (void)CBEncode::FindOrCreate(list, std::to_string(piece->Index()), EBKind::Integer);
  }
}

// ---------------------------------------------------------------------------
// Close

void ZVTorrent::Close() {
  CRefCountPtrT<ZVTorrent> keep(this);
  // Closed is final: one atomic OR, and every other writer of the state word
  // compares and swaps from a value without the bit.
  m_state.fetch_or(ZVTorrentState::kClosed, std::memory_order_acq_rel);
  if (m_closeDone.exchange(true, std::memory_order_acq_rel)) return;
  // The periodic run fires once more, sees the closed bit and leaves the queue.
  SetInterval(0);
  WakeThrottled();  // a throttled StartHash sees the bit at once

  if (ITorrentRegistry* registry = m_registry.exchange(nullptr, std::memory_order_acq_rel)) {
    registry->RemoveTorrent(this);
  }

  if (m_peers) m_peers->ClosePeers(*this);

  std::vector<CRefCountPtrT<ZVPiece>> pieces;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    pieces.swap(m_activeList);
    for (const auto& p : pieces) m_active.Reset(p->Index());
  }
  // Pieces tell their peers with no torrent lock held; the last reference to
  // each goes when the chunks and jobs that still hold it are done.
  for (const auto& p : pieces) p->ReleaseChunks();
  pieces.clear();

  CRefCountPtrT<ITorrentTracker> tracker;
  {
    std::lock_guard<std::mutex> lock(m_tracker_lock);
    tracker = std::move(m_tracker);
  }
  if (tracker) tracker->Stop();
  tracker.reset();

  if (m_files) m_files->Close();

  // The slots still counted here (peers on their way out) go back up the
  // chain now; the core may go before those peers do.
  const SSlotCounts handed_back = m_limits.DetachFromParent();
  if (!handed_back.IsZero()) {
    ZVLog(kLogTorrentEnd, "ZVTorrent::Close - %s still held %d connection, %d pending slots.",
          PrintableName(m_name).c_str(), handed_back.connections, handed_back.pending);
  }
}
