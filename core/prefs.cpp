/*
 * Keeps the user's settings, column layouts and limit sets, and turns them into a bencoded
 * configuration file and back. Loading checks the file for damage, fills the values (defaults
 * where none is stored), hands the stored torrents to the host and only then switches saving on. A
 * save builds the whole document on the main thread, leaves its bytes in a one-place queue and
 * lets a single writer put them on disk. Requests from other threads, or from inside a save, are
 * posted to the main thread.
 */
#include "core/prefs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <utility>

#include "bencode/bencode.h"
#include "foundation/format.h"
#include "foundation/log.h"
#include "foundation/thread_check.h"
#include "platform/dispatcher.h"
#include "platform/thread.h"

// Each row gives id, key, kind, lowest and highest value, default, and the setting its lowest
// value depends on; a row naming itself there has a fixed range. Loading goes down the table, so a
// row that depends on another must stand after it, as Port Range Max does after Port Range Min.
const std::array<SPrefInfo, kPrefCount> kPrefTable = {{
    {ZVPref::LastTorrentPath, "Last Torrent Path", ZVPrefKind::String, 0, 0, 0, ZVPref::LastTorrentPath},
    {ZVPref::PortRangeMin, "Port Range Min", ZVPrefKind::Int, 1, 65535, 12100, ZVPref::PortRangeMin},
    {ZVPref::PortRangeMax, "Port Range Max", ZVPrefKind::Int, 1, 65535, 12199, ZVPref::PortRangeMin},
    {ZVPref::AllowDuplicateIP, "Allow Duplicate IP", ZVPrefKind::Bool, 0, 1, 1, ZVPref::AllowDuplicateIP},
    {ZVPref::DumpFilterMask, "Dump Filter Mask", ZVPrefKind::Int, 0, 4294967295LL, 0, ZVPref::DumpFilterMask},
    {ZVPref::VerboseFilterMask, "Verbose Filter Mask", ZVPrefKind::Int, 0, 4294967295LL, 0,
     ZVPref::VerboseFilterMask},
    {ZVPref::LogLines, "Log Lines", ZVPrefKind::Int, 0, 65535, 1000, ZVPref::LogLines},
    {ZVPref::LogSize, "Log Size", ZVPrefKind::Int, 10, 65535, 100, ZVPref::LogSize},
    {ZVPref::PeerIdStyle, "PeerID Style", ZVPrefKind::Int, 0, 2, 2, ZVPref::PeerIdStyle},
    {ZVPref::BwStyle, "BW Style", ZVPrefKind::Int, 0, 2, 0, ZVPref::BwStyle},
    {ZVPref::CompletionStyle, "Completion Style", ZVPrefKind::Int, 0, 2, 0, ZVPref::CompletionStyle},
}};

namespace {

// A value's range given the settings read before it.
int64_t RangeMin(const SPrefInfo& info, const std::array<std::atomic<uint32_t>, kPrefCount>& values) {
  if (info.minFrom == info.id) return info.min;
  // With Port Range Min at 20000, Port Range Max starts at max(1, 20000) = 20000.
  return std::max<int64_t>(info.min, values[static_cast<size_t>(info.minFrom)].load(std::memory_order_relaxed));
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string WithTrailingSlash(std::string path) {
  // An empty path stays empty: a lone slash would mean the root folder.
  if (!path.empty() && path.back() != '/') path += '/';
  return path;
}

// Where each column layout lives under "GUI State".
struct SLayoutPlace {
  ZVListKind kind;
  const char* section;
  const char* name;
};
constexpr std::array<SLayoutPlace, kListKinds> kLayoutPlaces = {{
    {ZVListKind::Torrents, "Torrents", "Columns"},
    {ZVListKind::Files, "Torrent Sheet", "File List"},
    {ZVListKind::Peers, "Torrent Sheet", "Peer List"},
    {ZVListKind::Pieces, "Torrent Sheet", "Piece List"},
}};

// The node of a section, or null; reading never adds anything to the document.
const CBEncode* Section(const CBEncode* parent, const char* name) {
  // Null in gives null out, so lookups can be nested without checking each level.
  return parent == nullptr ? nullptr : CBEncode::Lookup(parent, name, false);
}

int32_t BandwidthOf(const ZVPrefsBW& set, ZVLimit id) {
  switch (id) {
    case ZVLimit::UpBW: return set.Up();
    case ZVLimit::DownBW: return set.Down();
    default: return set.Trickle();
  }
}

// Reads one limit set. A missing value takes its default and is marked
// inherited; inherited values are then filled from the set's sources.
void LoadLimits(ZVPrefsConn& set, const CBEncode* dict) {
  for (const SLimitInfo& info : kLimitTable) {
    // The upper bound may hang on another limit of the same set, read as this loop has left it;
    // that row must come earlier in kLimitTable for its loaded value to count.
    const int32_t dependency = info.maxFrom == info.id ? 0 : set.Value(info.maxFrom);
    int64_t value = 0;
    const bool found =
        dict != nullptr && CBEncode::GetInt(info.key, dict, value, info.min, LimitMax(info.id, dependency),
                                            LimitDefault(info.id, dependency));
    if (!found) value = LimitDefault(info.id, dependency);
    set.SetValue(info.id, static_cast<int32_t>(value), !found);
  }
  // Inherited rates come from the bandwidth source when there is one, replacing the defaults just
  // stored; values found in the file keep theirs.
  if (const ZVPrefsBW* bw = set.BandwidthSource()) {
    for (const SLimitInfo& info : kLimitTable) {
      if (info.bandwidth && set.IsInherited(info.id)) set.SetValue(info.id, BandwidthOf(*bw, info.id), true);
    }
  }
  set.Inherit();
}

// Writes one limit set, leaving out what it only inherits from a source.
void SaveLimits(const ZVPrefsConn& set, CBEncode* dict) {
  for (const SLimitInfo& info : kLimitTable) {
    // An inherited value without a source is written all the same, as no other set would supply it
    // on the next load; it then counts as found and no longer as inherited.
    const bool hasSource = info.bandwidth ? set.BandwidthSource() != nullptr : set.DefaultsSource() != nullptr;
    if (set.IsInherited(info.id) && hasSource) continue;
    CBEncode::SetInt(info.key, dict, set.Value(info.id));
  }
}

// Reads one layout. The dictionary must hold exactly the view's columns, each
// key a column index used once and each width a number from 0 to 65535; anything else
// leaves the layout as it was (a damaged layout would scramble the view).
void LoadLayout(SColumnLayout& layout, const CBEncode* dict) {
  // A missing dictionary or a wrong number of columns leaves valid untouched; the failures further
  // down clear it, and SaveLayout then writes no columns.
  if (dict == nullptr || dict->children().size() != layout.count) return;
  std::vector<int32_t> order(layout.count), width(layout.count);
  for (size_t i = 0; i < layout.count; ++i) {
    const CBEncode& entry = *dict->children()[i];
    if (entry.kind() != EBKind::Entry || entry.children().size() != 1 ||
        entry.children()[0]->kind() != EBKind::Integer) {
      layout.valid = false;
      return;
    }
    const std::string& key = entry.text();
    int64_t w = 0;
    (void)CBEncode::GetIntUnclamped("", entry.children()[0].get(), w, -1);
    // At most five digits keeps the number at 99999 or below, so the cast to 32 bits cannot
    // overflow. Its fit as a column index is for layout.Set to accept or refuse.
    const bool digits = !key.empty() && key.size() <= 5 &&
                        std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
    // A width beyond what a header can show is damage, not a wide column:
    // cut to 16 bits it would hide the column.
    if (!digits || w < 0 || w > SColumnLayout::kMaxWidth) {
      layout.valid = false;
      return;
    }
    order[i] = static_cast<int32_t>(CBEncode::ToInt64(key));
    width[i] = static_cast<int32_t>(w);
  }
  // Both lists are complete by now, so a bad entry in the middle never leaves half a layout
  // behind.
  if (!layout.Set(order, width)) layout.valid = false;
}

void SaveLayout(const SColumnLayout& layout, CBEncode* dict) {
  if (!layout.valid) return;
  for (size_t i = 0; i < layout.count; ++i) {
    // The dictionary's own order carries the column order: order 2, 0, 1 with widths 80, 50, 60
    // gives the entries 2:80, 0:50, 1:60.
    CBEncode::SetInt(std::to_string(static_cast<uint32_t>(layout.order[i])), dict, layout.width[i]);
  }
}

bool ContainsFailure(const CBEncode& node) {
  if (node.IsFailure()) return true;
  return std::any_of(node.children().begin(), node.children().end(),
                     [](const std::unique_ptr<CBEncode>& child) { return ContainsFailure(*child); });
}

// Why bytes are not a configuration file we can trust, or empty when they are.
// Our files are one dictionary from the first byte to the last (a text editor
// may have added white space at the end). A file cut short still parses, only
// without its tail, so the root's last member must end before the root's own
// closing 'e'.
std::string Damage(std::string_view bytes, const CBEncode& root) {
  // front() and back() need at least one byte; LoadPrefs deals with an empty file before it comes
  // here.
  if (bytes.front() != 'd') return "not a bencoded dictionary";
  if (root.kind() != EBKind::Root || ContainsFailure(root)) {
    return root.kind() == EBKind::Error ? root.text() : "malformed bencode";
  }
  // Example: d1:ad1:bi1eee without its last byte still ends in an 'e', but that one closes the
  // inner dictionary, which then ends where the root does.
  if (bytes.back() != 'e' || root.end() != static_cast<int64_t>(bytes.size()) ||
      (!root.children().empty() && root.children().back()->end() >= root.end())) {
    return "truncated";
  }
  return {};
}

std::string_view TrimTrailingSpace(std::string_view bytes) {
  // Damage compares the root's end with the size of the text, so white space left here would make
  // a sound file look damaged.
  while (!bytes.empty() &&
         (bytes.back() == ' ' || bytes.back() == '\n' || bytes.back() == '\r' || bytes.back() == '\t')) {
    bytes.remove_suffix(1);
  }
  return bytes;
}

}  // namespace

ZVPrefs::ZVPrefs() : ZVPrefs(ConfigPathsFromEnvironment()) {}

ZVPrefs::ZVPrefs(SConfigPaths paths)
    : m_paths(std::move(paths)),
      m_layouts{SColumnLayout(kListColumnCounts[0]), SColumnLayout(kListColumnCounts[1]),
                SColumnLayout(kListColumnCounts[2]), SColumnLayout(kListColumnCounts[3])} {
  InitDefaults();
}

ZVPrefs::~ZVPrefs() = default;

void ZVPrefs::InitDefaults() {
  for (const SPrefInfo& info : kPrefTable) {
    // Stored without the range check in Set, so a default has to lie in its range by itself, as
    // 12199 does above 12100.
    m_values[static_cast<size_t>(info.id)].store(static_cast<uint32_t>(info.defaultValue),
                                                 std::memory_order_relaxed);
  }
  std::lock_guard<std::mutex> lock(m_pathMutex);
  m_lastTorrentPath.clear();
}

// Call it while the old host still lives, since its CoreLimits() is used here. The host is a plain
// pointer and is not kept alive. Sources cleared here are linked again by the next save, to
// whatever CoreLimits() then returns.
void ZVPrefs::SetHost(IPrefsHost* host) {
  if (m_host != nullptr && host != m_host) {
    // The default sets may inherit from the departing core's limits.
    ZVPrefsConn* old = &m_host->CoreLimits();
    for (ZVPrefsConn* set : {&m_torrentDefaults, &m_seedingDefaults}) {
      if (set->DefaultsSource() == old) set->SetDefaultsSource(nullptr);
    }
  }
  m_host = host;
}

// Limits loaded before a host is set land in m_ownCoreLimits and are not copied to the host later,
// so the host has to be set before LoadPrefs.
ZVPrefsConn& ZVPrefs::CoreLimits() { return m_host != nullptr ? m_host->CoreLimits() : m_ownCoreLimits; }

uint32_t ZVPrefs::Get(ZVPref id) const { return m_values[static_cast<size_t>(id)].load(std::memory_order_relaxed); }

void ZVPrefs::Set(ZVPref id, int64_t value) {
  const SPrefInfo& info = PrefInfo(id);
  if (info.kind == ZVPrefKind::String) return;
  // With Port Range Min at 12100, asking for a maximum of 10000 gives 12100. The lower bound
  // cannot pass the upper one, which clamp requires, as Port Range Min itself stops at 65535.
  value = std::clamp(value, RangeMin(info, m_values), info.max);
  m_values[static_cast<size_t>(id)].store(static_cast<uint32_t>(value), std::memory_order_relaxed);
  // A setting whose range starts at this one follows it up.
  for (const SPrefInfo& other : kPrefTable) {
    // Raising Port Range Min to 20000 lifts a maximum of 12199 to 20000; lowering it leaves the
    // maximum alone.
    if (other.minFrom == id && other.id != id && Get(other.id) < value) {
      m_values[static_cast<size_t>(other.id)].store(static_cast<uint32_t>(value), std::memory_order_relaxed);
    }
  }
}

std::string ZVPrefs::LastTorrentPath() const {
  std::lock_guard<std::mutex> lock(m_pathMutex);
  return m_lastTorrentPath;
}

void ZVPrefs::SetLastTorrentPath(std::string path) {
  path = WithTrailingSlash(std::move(path));
  std::lock_guard<std::mutex> lock(m_pathMutex);
  m_lastTorrentPath = std::move(path);
}

void ZVPrefs::SetPortRange(uint32_t a, uint32_t b) {
  const auto lo = static_cast<int64_t>(std::min(a, b));
  const auto hi = static_cast<int64_t>(std::max(a, b));
  // The minimum goes first. Moving from 30000-40000 to 100-200 the other way round would clamp the
  // 200 to 30000 and leave the range 100-30000.
  Set(ZVPref::PortRangeMin, lo);
  Set(ZVPref::PortRangeMax, hi);
}

void ZVPrefs::SetBwStyle(uint32_t style) {
  if (style == BwStyle()) return;
  // Set clamps to 0..2 and ApplyStyles reads the stored value back, so a style of 7 takes effect
  // as 2.
  Set(ZVPref::BwStyle, style);
  ApplyStyles();
}

void ZVPrefs::ApplyStyles() {
  ::SetBwStyle(static_cast<int>(BwStyle()));
  ::SetCompletionStyle(static_cast<int>(CompletionStyle()));
}

void ZVPrefs::RequestSave() {
  if (m_savePosted.exchange(true, std::memory_order_acq_rel)) return;  // one is on its way
  CRefCountPtrT<ZVPrefs> self(this);
  PostToMain([self] {
    // Cleared before the save: a change made while it runs can then post another, instead of being
    // taken for one already covered.
    self->m_savePosted.store(false, std::memory_order_release);
    (void)self->SavePrefs();
  });
}

ZVSaveStatus ZVPrefs::SavePrefs() {
  if (!SavingEnabled()) return ZVSaveStatus::Disabled;
  if (!IsMainThread()) {
    RequestSave();
    return ZVSaveStatus::Queued;
  }
  // This test must come before SaveNow, which would block for good on m_saveMutex, held by this
  // very thread.
  if (m_saving) {
    // A save asked for from inside a save (a torrent writing its resume data
    // that ends up here): run it afterwards, with the state it then has.
    RequestSave();
    return ZVSaveStatus::Queued;
  }
  return SaveNow();
}

std::string ZVPrefs::LastSaveError() const {
  std::lock_guard<std::mutex> lock(m_errorMutex);
  return m_lastSaveError;
}

void ZVPrefs::SetBackgroundWrites(bool on) {
  ZV_ASSERT_MAIN_THREAD();
  m_backgroundWrites = on;
  if (on) return;
  std::unique_lock<std::mutex> lock(m_writeMutex);
  // Blocks until the running writer has emptied the queue; the wait gives up m_writeMutex
  // meanwhile, which the writer needs to finish.
  m_writerIdle.wait(lock, [this] { return !m_writing; });
}

bool ZVPrefs::WritesPending() const {
  std::lock_guard<std::mutex> lock(m_writeMutex);
  return m_writing;
}

ZVSaveStatus ZVPrefs::LastWriteStatus() const {
  std::lock_guard<std::mutex> lock(m_errorMutex);
  return m_lastWriteStatus;
}

ZVSaveStatus ZVPrefs::SaveNow() {
  std::lock_guard<std::mutex> lock(m_saveMutex);
  // The flag covers BeforeSave and the building of the document, the steps that call out to the
  // host and the torrents.
  m_saving = true;
  if (m_host != nullptr) m_host->BeforeSave(*this);
  std::string bytes = SaveToBytes();
  m_saving = false;

  if (!m_paths.Usable()) {
    ZVLog(kLogGeneral, "ZVConfig::SavePrefs - Error writing %s: %s", "ZorvaneTorrent.cfg",
          "no configuration folder");
    std::lock_guard<std::mutex> error(m_errorMutex);
    m_lastSaveError = "ZorvaneTorrent.cfg: no configuration folder";
    m_lastWriteStatus = ZVSaveStatus::Failed;
    return ZVSaveStatus::Failed;
  }
  {
    std::lock_guard<std::mutex> write(m_writeMutex);
    // Newer bytes replace those still waiting: if B and then C are queued while A is being
    // written, the writer goes from A straight to C.
    m_queuedBytes = std::move(bytes);
    m_queued = true;
    if (m_writing) return ZVSaveStatus::Queued;  // the running writer takes it next
    // Claimed under the lock, so there is one writer at a time. From here WriteQueued has to run,
    // on either thread, since it alone clears the flag.
    m_writing = true;
  }
  if (m_backgroundWrites) {
    CRefCountPtrT<ZVPrefs> self(this);
    if (EngineThreads().Start([self] { (void)self->WriteQueued(); })) return ZVSaveStatus::Queued;
    // No thread to be had (the engine is shutting down): written here.
  }
  return WriteQueued();
}

ZVSaveStatus ZVPrefs::WriteQueued() {
  ZVSaveStatus last = ZVSaveStatus::Written;
  for (;;) {
    std::string bytes;
    {
      std::lock_guard<std::mutex> lock(m_writeMutex);
      // Finding the queue empty and clearing the flag are one step under the lock: SaveNow either
      // sees a writer that will look again or becomes the writer itself.
      if (!m_queued) {
        m_writing = false;
        m_writerIdle.notify_all();
        return last;
      }
      bytes = std::move(m_queuedBytes);
      m_queuedBytes.clear();
      m_queued = false;
    }
    last = WriteBytes(bytes);
  }
}

ZVSaveStatus ZVPrefs::WriteBytes(const std::string& bytes) {
  std::string error;
  const bool ok = EnsurePrivateFolder(m_paths.folder, &error) && WriteConfigFile(m_paths.file, bytes, &error);
  if (!ok) ZVLog(kLogGeneral, "ZVConfig::SavePrefs - Error writing %s: %s", m_paths.file.c_str(), error.c_str());
  std::lock_guard<std::mutex> lock(m_errorMutex);
  if (ok) {
    m_lastSaveError.clear();
  } else {
    m_lastSaveError = m_paths.file + ": " + error;
  }
  m_lastWriteStatus = ok ? ZVSaveStatus::Written : ZVSaveStatus::Failed;
  return m_lastWriteStatus;
}

size_t ZVPrefs::LoadFromDocument(const CBEncode& root) {
  const CBEncode* global = Section(&root, "Global");
  for (const SPrefInfo& info : kPrefTable) {
    switch (info.kind) {
      case ZVPrefKind::String: {
        std::string path;
        if (global != nullptr) (void)CBEncode::GetString(info.key, global, path);
        path = WithTrailingSlash(std::move(path));
        if (!IsFolder(path)) path.clear();
        std::lock_guard<std::mutex> lock(m_pathMutex);
        m_lastTorrentPath = std::move(path);
        break;
      }
      case ZVPrefKind::Bool: {
        bool flag = true;
        if (global != nullptr) (void)CBEncode::GetBool(info.key, global, flag);
        Set(info.id, flag ? 1 : 0);
        break;
      }
      case ZVPrefKind::Int: {
        int64_t value = info.defaultValue;
        if (global != nullptr) {
          (void)CBEncode::GetInt(info.key, global, value, RangeMin(info, m_values), info.max, info.defaultValue);
        }
        // With a stored minimum of 15000 and no stored maximum, the default of 12199 ends up as
        // 15000.
        Set(info.id, value);  // also brings a default into a range that depends on another value
        break;
      }
    }
  }
  ApplyStyles();

  const CBEncode* gui = Section(&root, "GUI State");
  for (const SLayoutPlace& place : kLayoutPlaces) {
    LoadLayout(Layout(place.kind), Section(Section(gui, place.section), place.name));
  }

  const CBEncode* defaults = Section(&root, "Defaults");
  // Core comes first, so a default set that inherits from it finds the loaded values.
  LoadLimits(CoreLimits(), Section(defaults, "Core"));
  LoadLimits(m_torrentDefaults, Section(defaults, "Torrent"));
  LoadLimits(m_seedingDefaults, Section(defaults, "Seeding"));

  CBEncode::ConstNodeList stored;
  CBEncode::LookupAll(&root, "Torrents", stored, true);
  // Counts what the file lists, before any .torrent is looked for, so the number can exceed what
  // is re-opened.
  return static_cast<size_t>(std::count_if(stored.begin(), stored.end(), [](const CBEncode* n) {
    return n->kind() == EBKind::Dictionary || n->kind() == EBKind::KeyedDictionary;
  }));
}

size_t ZVPrefs::ReopenStoredTorrents(const CBEncode& root) {
  CBEncode::ConstNodeList stored;
  CBEncode::LookupAll(&root, "Torrents", stored, true);
  size_t reopened = 0;
  for (const CBEncode* dict : stored) {
    // One stored torrent parses as a keyed dictionary, several as dictionaries.
    if (dict->kind() != EBKind::Dictionary && dict->kind() != EBKind::KeyedDictionary) continue;
    std::string torrentFile;
    if (!CBEncode::GetString("Torrent File", dict, torrentFile) || torrentFile.empty()) continue;
    struct stat st {};
    if (::stat(torrentFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      ZVLog(kLogGeneral, "ZVConfig::LoadPrefs - Dropping stored torrent %s: the file is gone", torrentFile.c_str());
      // Not carried over: a save lists only the torrents the host has open, so this entry
      // disappears with the next one.
      continue;
    }
    if (m_host == nullptr) continue;
    m_host->ReopenTorrent(torrentFile, *dict);
    // Counts torrents handed to the host; ReopenTorrent reports no result, so an opening may still
    // fail.
    ++reopened;
  }
  return reopened;
}

std::string ZVPrefs::SaveToBytes() {
  // Built from nothing each time, so keys in the old file that this code does not write are gone
  // after a save.
  CBEncode root(std::string_view("Root"), EBKind::Root);

  CBEncode* global = CBEncode::FindOrCreate(&root, "Global", EBKind::KeyedDictionary);
  for (const SPrefInfo& info : kPrefTable) {
    switch (info.kind) {
      case ZVPrefKind::String: CBEncode::SetString(info.key, global, LastTorrentPath()); break;
      case ZVPrefKind::Bool: CBEncode::SetBool(info.key, global, Get(info.id) != 0); break;
      case ZVPrefKind::Int: CBEncode::SetInt(info.key, global, Get(info.id)); break;
    }
  }

  CBEncode* gui = CBEncode::FindOrCreate(&root, "GUI State", EBKind::KeyedDictionary);
  for (const SLayoutPlace& place : kLayoutPlaces) {
    CBEncode* section = CBEncode::FindOrCreate(gui, place.section, EBKind::KeyedDictionary);
    SaveLayout(Layout(place.kind), CBEncode::FindOrCreate(section, place.name, EBKind::KeyedDictionary));
  }

  // From the first save on, the default sets inherit from the core's limits.
  ZVPrefsConn& core = CoreLimits();
  // Linked before SaveLimits runs, which leaves out inherited values only when the set has a
  // source.
  m_torrentDefaults.Inherit(&core);
  m_seedingDefaults.Inherit(&core);
  CBEncode* defaults = CBEncode::FindOrCreate(&root, "Defaults", EBKind::KeyedDictionary);
  SaveLimits(core, CBEncode::FindOrCreate(defaults, "Core", EBKind::KeyedDictionary));
  SaveLimits(m_torrentDefaults, CBEncode::FindOrCreate(defaults, "Torrent", EBKind::KeyedDictionary));
  SaveLimits(m_seedingDefaults, CBEncode::FindOrCreate(defaults, "Seeding", EBKind::KeyedDictionary));

  if (m_host != nullptr) {
    std::vector<ZVResumeWriter> torrents = m_host->OpenTorrents();
    if (!torrents.empty()) {
      CBEncode* list = CBEncode::FindOrCreate(&root, "Torrents", EBKind::KeyedList);
      for (const ZVResumeWriter& write : torrents) {
        CBEncode* dict = list->Append(std::make_unique<CBEncode>(std::string_view("Torrent"), EBKind::Dictionary));
        if (write) write(*dict);
      }
    }
  }
  return root.Encode();
}

SLoadResult ZVPrefs::LoadPrefs() {
  ZV_ASSERT_MAIN_THREAD();
  SLoadResult result;
  if (!m_paths.Usable()) {
    result.status = ZVLoadStatus::Unusable;
    result.reason = "no configuration folder (neither XDG_CONFIG_HOME nor a home folder is known)";
    ZVLog(kLogGeneral, "ZVConfig::LoadPrefs - %s; settings will not be saved", result.reason.c_str());
    ApplyStyles();
    return result;
  }
  const std::string& file = m_paths.file;
  std::string error;
  if (!EnsurePrivateFolder(m_paths.folder, &error)) {
    ZVLog(kLogGeneral, "ZVConfig::LoadPrefs - Error creating %s: %s", m_paths.folder.c_str(), error.c_str());
  }
  if (!m_paths.torrentsFolder.empty() && !EnsurePrivateFolder(m_paths.torrentsFolder, &error)) {
    ZVLog(kLogGeneral, "ZVConfig::LoadPrefs - Error creating %s: %s", m_paths.torrentsFolder.c_str(),
          error.c_str());
  }
  RemoveStaleConfigTemps(file);

  SConfigReadResult read = ReadConfigFile(file);
  std::unique_ptr<CBEncode> doc;
  std::string damage;
  switch (read.status) {
    case ZVConfigRead::Missing: result.status = ZVLoadStatus::NoFile; break;
    case ZVConfigRead::Unreadable:
      ZVLog(kLogGeneral, "ZVConfig::LoadPrefs - Error opening %s: %s", file.c_str(), read.error.c_str());
      // An unreadable file is treated like a damaged one: it is moved aside, or else saving stays
      // off.
      damage = read.error;
      break;
    case ZVConfigRead::Read: {
      const std::string_view bytes = TrimTrailingSpace(read.bytes);
      result.status = ZVLoadStatus::Loaded;
      if (bytes.empty()) break;  // an empty file holds nothing to lose: defaults
      doc = CBEncode::Parse(bytes, SBEncodeLimits::LocalFile());
      damage = Damage(bytes, *doc);
      if (!damage.empty()) doc.reset();
      break;
    }
  }

  if (!damage.empty()) {
    result.reason = damage;
    result.movedTo = MoveConfigAside(file, &error);
    if (result.movedTo.empty()) {
      result.status = ZVLoadStatus::Unusable;
      ZVLog(kLogGeneral,
            "ZVConfig::LoadPrefs - %s cannot be used (%s) nor moved aside (%s); settings will not be saved",
            file.c_str(), damage.c_str(), error.c_str());
      ApplyStyles();
      return result;  // saving stays off: the file is never overwritten
    }
    result.status = ZVLoadStatus::MovedAside;
    ZVLog(kLogGeneral, "ZVConfig::LoadPrefs - %s cannot be used (%s); moved it aside to %s", file.c_str(),
          damage.c_str(), result.movedTo.c_str());
  }

  if (doc) {
    // Settings before torrents: a re-opened torrent starts from the limits just loaded.
    result.storedTorrents = LoadFromDocument(*doc);
    (void)ReopenStoredTorrents(*doc);
  } else {
    const CBEncode empty(std::string_view("Root"), EBKind::Root);
    (void)LoadFromDocument(empty);
  }
  // Switched on last. Each re-opened torrent asks for a save when it is added, and one written
  // halfway would list only those opened so far.
  SetSavingEnabled(true);
  return result;
}
