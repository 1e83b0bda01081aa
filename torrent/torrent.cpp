#include "torrent/torrent.h"

#include <cinttypes>

#include "foundation/log.h"
#include "platform/executor.h"
#include "platform/tick.h"
#include "torrent/file_layout.h"

ZVTorrent::ZVTorrent(CRefCountPtrT<CTimedCBQueue> queue)
    : CTimedCBThread(0, std::move(queue)), m_construction_tick(ZVGetTick()), m_stats(MakeRef<ZVStats>()) {}

ZVTorrent::~ZVTorrent() {
  // Peers release their slots as they go; by now every one must be back.
  (void)m_limits.CheckReleased(m_name);
  // A torrent that never ran (a failed or duplicate opening) goes silently;
  // opening has said why.
  if (m_ran.load(std::memory_order_relaxed))
    ZVLog(kLogTorrentEnd, "~ZVTorrent (%" ZV_PRIPTR ") - \"%s\".", ZVLogPtr(this), PrintableName(m_name).c_str());
}

CRefCountPtrT<ITorrentTracker> ZVTorrent::tracker() const {
  std::lock_guard<std::mutex> lock(m_tracker_lock);
  return m_tracker;
}

std::string ZVTorrent::SavePath() const { return m_files ? m_files->SavePath() : std::string(); }

void ZVTorrent::SizePieceFields() {
  const uint32_t n = piece_count();
  m_active.Resize(n);
  m_checked.Resize(n);
  m_verified.Resize(n);
  m_empty.Resize(n);
  m_availability.Assign(n);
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

bool ZVTorrent::Initialise(std::span<const uint8_t> bytes, const CBEncode* resume, const STorrentEnv& env) {
  m_state.store(ZVTorrentState::kClosed, std::memory_order_relaxed);
  std::unique_ptr<CBEncode> doc;
  if (!ParseMetaInfo(bytes, m_torrent_path, m_meta, nullptr, &doc)) return false;
  const char* path = m_torrent_path.c_str();
  m_name = m_meta.name;
  SizePieceFields();
  m_hashExecutor = env.hash_executor ? env.hash_executor : &HashExecutor();
  if (env.stats_parent) m_stats = MakeRef<ZVStats>(env.stats_parent);
  // The torrent's limits copy the torrent defaults and count below the core's.
  if (env.limit_defaults) m_limits.Inherit(env.limit_defaults);
  m_limits.SetParent(env.limit_parent);

  if (env.registry && env.registry->FindTorrent(info_hash())) {
    m_state.store(ZVTorrentState::kDuplicate, std::memory_order_relaxed);
    return false;
  }

  if (env.setup_files && !env.setup_files(*this, resume)) {
    ZVLog(kLogInitData, "Torrent init failed - Virtual file setup failed for \"%s\".", path);
    return false;
  }

  if (resume) {
    // The stored "BitField" is only kept because the resume format has it
    // (every save writes the verified pieces there anew); it is never copied
    // into the verified pieces. Every start checks every piece against the
    // disk, and data damaged or replaced since the last save must not count
    // as verified on the word of an old file: a piece is verified only by its
    // own check.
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

  if (env.make_network) {
    STorrentNetwork network = env.make_network(*this, *doc);
    m_peers = std::move(network.peers);
    std::lock_guard<std::mutex> lock(m_tracker_lock);
    m_tracker = std::move(network.tracker);
  }

  ZVLog(kLogGeneral, "Torrent %s, %" PRId64 " bytes in %i files, %i bytes pieces, %i pieces, ok.", m_name.c_str(),
        total_size(), static_cast<int>(m_meta.files.size()), static_cast<int>(piece_length()),
        static_cast<int>(piece_count()));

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
    ZVLog(kLogTorrentStart, "Resuming torrent %s.", m_name.c_str());
  } else {
    m_state.store(ZVTorrentState::kRunningNew, std::memory_order_relaxed);
    ZVLog(kLogTorrentStart, "Started torrent %s.", m_name.c_str());
  }
  // The periodic run starts before the torrent is visible to anyone who could
  // close it, so Close's stop (interval 0) always comes after this.
  SetInterval(kRunInterval);
  m_ran.store(true, std::memory_order_relaxed);

  if (env.registry) {
    if (!env.registry->AddTorrent(CRefCountPtrT<ZVTorrent>(this))) {
      // Another open of the same torrent registered first.
      m_state.store(ZVTorrentState::kDuplicate, std::memory_order_relaxed);
      return false;
    }
    m_registry.store(env.registry, std::memory_order_release);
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
  CRefCountPtrT<ZVTorrent> t = MakeRef<ZVTorrent>(env.queue);
  t->m_torrent_path = path;
  if (!t->Initialise(bytes, resume, env) || t->IsClosed()) {
    t->Close();
    return nullptr;
  }
  return t;
}

CRefCountPtrT<ZVTorrent> OpenTorrent(const std::string& path, const CBEncode* resume, const STorrentEnv& env) {
  std::string file = path;
  if (resume) (void)CBEncode::GetString("Torrent File", resume, file);
  std::vector<uint8_t> bytes;
  if (!ReadMetaInfoFile(file, bytes)) return nullptr;
  return OpenTorrentBytes(bytes, file, resume, env);
}

bool SetupTorrentFiles(ZVTorrent& torrent, const CBEncode* resume, CRefCountPtrT<ISaveLocation> location,
                       std::string* last_path, CRefCountPtrT<CTimedCBQueue> queue, ZVSetupResult* result,
                       std::string* reason) {
  std::string resume_path, resume_name;
  if (resume) {
    (void)CBEncode::GetString("Path", resume, resume_path);
    (void)CBEncode::GetString("Name", resume, resume_name);
    // A stored name that is not a plain file name is not used for a path.
    if (!IsSafePathElement(resume_name)) resume_name.clear();
  }
  auto files = MakeRef<ZVFileCtrl>(std::move(queue));
  const ZVSetupResult r =
      files->Setup(StorageSpecFromMeta(torrent.meta(), resume_name), std::move(location), resume_path, last_path);
  if (result) *result = r;
  if (reason) *reason = files->SetupError();
  if (r != ZVSetupResult::Ok) {
    files->Close();
    return false;
  }
  torrent.SetName(files->Name());
  torrent.SetFiles(std::move(files));
  return true;
}
