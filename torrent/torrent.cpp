#include "torrent/torrent.h"

#include <cinttypes>

#include "foundation/log.h"
#include "platform/tick.h"

ZVTorrent::ZVTorrent() : m_construction_tick(ZVGetTick()) {}

ZVTorrent::~ZVTorrent() = default;

CRefCountPtrT<ITorrentTracker> ZVTorrent::tracker() const {
  std::lock_guard<std::mutex> lock(m_tracker_lock);
  return m_tracker;
}

void ZVTorrent::Close() {
  m_state.fetch_or(ZVTorrentState::kClosed, std::memory_order_relaxed);
  if (ITorrentRegistry* registry = std::exchange(m_registry, nullptr)) {
    registry->RemoveTorrent(this);
  }
  CRefCountPtrT<ITorrentTracker> tracker;
  {
    std::lock_guard<std::mutex> lock(m_tracker_lock);
    tracker = std::move(m_tracker);
  }
  // The tracker is released here, outside the lock.
}

void ZVTorrent::ReadResumeIdentity(const CBEncode* resume) {
  std::vector<uint8_t> key, peer_id;
  const bool have_key = CBEncode::GetBuffer("Key", resume, key);
  const bool have_id = CBEncode::GetBuffer("PeerID", resume, peer_id);
  // A stored identity is kept only whole and well-formed; a truncated or
  // damaged one would go to trackers and peers as it is.
  if (have_key && have_id && IsValidTrackerKey(key) && IsValidPeerId(peer_id)) {
    std::copy(key.begin(), key.end(), m_identity.key.begin());
    std::copy(peer_id.begin(), peer_id.end(), m_identity.peer_id.begin());
    return;
  }
  m_identity = MakeIdentity(NewIdentitySeed(m_construction_tick, m_torrent_path, info_hash()));
}

bool ZVTorrent::Initialise(std::span<const uint8_t> bytes, const CBEncode* resume,
                           const STorrentEnv& env) {
  m_state.store(ZVTorrentState::kClosed, std::memory_order_relaxed);
  std::unique_ptr<CBEncode> doc;
  if (!ParseMetaInfo(bytes, m_torrent_path, m_meta, nullptr, &doc)) return false;
  const char* path = m_torrent_path.c_str();
  m_name = m_meta.name;

  if (env.registry && env.registry->FindTorrent(info_hash())) {
    m_state.store(ZVTorrentState::kDuplicate, std::memory_order_relaxed);
    return false;
  }

  if (env.setup_files && !env.setup_files(*this, resume)) {
    ZVLog(kLogInitData, "Torrent init failed - Virtual file setup failed for \"%s\".", path);
    return false;
  }

  if (resume) {
    std::vector<uint8_t> bits;
    const size_t want = (size_t{piece_count()} + 7) / 8;
    if (CBEncode::GetBuffer("BitField", resume, bits) && bits.size() == want) {
      // Bits past the last piece carry no meaning; keep them clear.
      if (unsigned spare = want * 8 - piece_count()) {
        bits.back() &= static_cast<uint8_t>(0xFF << spare);
      }
      m_resume_bitfield = std::move(bits);
    }
    ReadResumeIdentity(resume);
  } else {
    m_identity = MakeIdentity(NewIdentitySeed(m_construction_tick, m_torrent_path, info_hash()));
  }

  if (env.make_tracker) {
    CRefCountPtrT<ITorrentTracker> tracker = env.make_tracker(*this, *doc);
    std::lock_guard<std::mutex> lock(m_tracker_lock);
    m_tracker = std::move(tracker);
  }

  ZVLog(0, "Torrent %s, %" PRId64 " bytes in %i files, %i bytes pieces, %i pieces, ok.",
        m_name.c_str(), total_size(), static_cast<int>(m_meta.files.size()),
        static_cast<int>(piece_length()), static_cast<int>(piece_count()));

  if (resume) {
    CBEncode::ConstNodeList items;
    CBEncode::LookupAll(resume, "Pieces", items, true);
    for (const CBEncode* item : items) {
      uint32_t index;
      if (CBEncode::GetUInt32("", item, index) && index < piece_count()) {
        m_resume_pieces.insert(index);
      }
    }
    m_state.store(ZVTorrentState::kRunningResumed, std::memory_order_relaxed);
    ZVLog(0x20, "Resuming torrent %s.", m_name.c_str());
  } else {
    m_state.store(ZVTorrentState::kRunningNew, std::memory_order_relaxed);
    ZVLog(0x20, "Started torrent %s.", m_name.c_str());
  }

  if (env.registry) {
    if (!env.registry->AddTorrent(CRefCountPtrT<ZVTorrent>(this))) {
      // Another open of the same torrent registered first.
      m_state.store(ZVTorrentState::kDuplicate, std::memory_order_relaxed);
      return false;
    }
    m_registry = env.registry;
  }

  if (env.start_verification && !env.start_verification(CRefCountPtrT<ZVTorrent>(this))) {
    ZVLog(kLogInitData, "Torrent init failed - Verification could not start for \"%s\".", path);
    m_state.fetch_or(ZVTorrentState::kClosed, std::memory_order_relaxed);
    return false;
  }
  return true;  // the document is released here; nothing keeps the metainfo tree
}

CRefCountPtrT<ZVTorrent> OpenTorrentBytes(std::span<const uint8_t> bytes, const std::string& path,
                                          const CBEncode* resume, const STorrentEnv& env) {
  CRefCountPtrT<ZVTorrent> t = MakeRef<ZVTorrent>();
  t->m_torrent_path = path;
  if (!t->Initialise(bytes, resume, env) || t->IsClosed()) {
    t->Close();
    return nullptr;
  }
  return t;
}

CRefCountPtrT<ZVTorrent> OpenTorrent(const std::string& path, const CBEncode* resume,
                                     const STorrentEnv& env) {
  std::string file = path;
  if (resume) (void)CBEncode::GetString("Torrent File", resume, file);
  std::vector<uint8_t> bytes;
  if (!ReadMetaInfoFile(file, bytes)) return nullptr;
  return OpenTorrentBytes(bytes, file, resume, env);
}
