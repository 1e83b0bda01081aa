// ZVTorrent's piece checks: the hash jobs queued on the hash executor, the
// start-up verification that queues every piece once, and the whole-piece
// check a job or a finished piece runs.
#include <cryptopp/sha.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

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

}  // namespace

int32_t ZVTorrent::HashJobCount() { return g_hashJobs.load(); }

void ZVTorrent::WakeHashThrottle() { WakeThrottled(); }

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
      g_hashJobEnded.wait_for(lock, std::chrono::milliseconds(pause),
                              [this] { return HashJobCount() <= kQueuedHashJobs || IsClosed(); });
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

// A piece object's own check counts the piece as fetched only when it is the
// one that verified it: the picker works from a copy of the bits, so a piece
// object can be made for a piece the start-up check verifies at that moment.
// Its data came from disk, not from a peer, and counting it would have a
// restart that fetched nothing announce the torrent completed again.
bool ZVTorrent::CheckPiece(uint32_t index) {
  ZV_ASSERT_HASH_WORKER();
  bool newly = false;
  const bool passed = CheckPieceImpl(index, false, nullptr, &newly);
  if (passed) {
    if (newly) m_fetchedPieces.fetch_add(1, std::memory_order_relaxed);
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
  bool newly = false;
  const bool passed = CheckPieceImpl(index, false, &data, &newly);
  if (passed) {
    if (newly) m_fetchedPieces.fetch_add(1, std::memory_order_relaxed);
    (void)CheckFinished(ZVGetTick());
  }
  return passed;
}

bool ZVTorrent::CheckPieceImpl(uint32_t index, bool create_piece, const std::span<const uint8_t>* data,
                               bool* newly) {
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
      if (newly) *newly = passed && changed;
    }
    ZVLog(kLogPieces, "ZVTorrent::HashPiece - %s piece %u %s hash check. (TID=%u)", PrintableName(m_name).c_str(),
          index, passed ? "passed" : "failed", CurrentThreadId());
    // The piece object reads the bytes it presumes from (outside the lock).
    if (create) (void)CreatePiece(index, true);
  }
  return check.complete && check.passed;
}
