// ZVTorrent's life after opening: the state word, the active pieces, the
// periodic run, resume data and Close (the piece checks are in verification.cpp).
#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "platform/tick.h"
#include "torrent/file_layout.h"
#include "torrent/torrent.h"

namespace {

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
// Active pieces

CRefCountPtrT<ZVPiece> ZVTorrent::CreatePiece(uint32_t index, bool with_data, std::span<const uint8_t> data) {
  if (index >= piece_count() || IsClosed() || m_active.Test(index)) return {};
  // The data to presume from is read before the lock is taken: a piece object
  // made from bytes in hand does not touch the disk.
  std::vector<uint8_t> read;
  if (data.empty() && (with_data || m_checked.Test(index)) && !IsPieceKnownEmpty(index)) {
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

bool ZVTorrent::TryActivePieces(std::vector<CRefCountPtrT<ZVPiece>>& out) const {
  std::unique_lock<std::mutex> lock(m_lock, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  out = m_activeList;
  return true;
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
  const int64_t have =
      static_cast<int64_t>(verified - (last ? 1 : 0)) * piece_length() + (last ? PieceSize(n - 1) : 0);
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

bool ZVTorrent::IsPieceKnownEmpty(uint32_t index) const {
  return m_empty.Test(index) && !(m_files && m_files->HasWritten(index));
}

CRefCountPtrT<IBlockStorage> ZVTorrent::BlockStorage() {
  return m_files ? CRefCountPtrT<IBlockStorage>(m_files.get()) : CRefCountPtrT<IBlockStorage>();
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
      if (m_peers) m_peers->SortActive(*this, m_activeList);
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

  if ((retired || availability_changed) && m_peers) m_peers->UpdateSelection(*this, retired, availability_changed);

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
    // A verified piece is not in progress, whatever its object says: the hash
    // worker sets the verified bit before it marks the piece finished, and a
    // save in between (a front end that ends once every piece is verified)
    // would make the next start fetch the piece again and announce the torrent
    // completed a second time.
    if (piece->State() == ZVPieceState::Finished || m_verified.Test(piece->Index())) continue;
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
  WakeHashThrottle();  // a throttled StartHash sees the bit at once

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
