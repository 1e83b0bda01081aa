// The preferences: every global setting, the limit defaults for new torrents,
// the column layouts, and the loading and saving of the configuration file.
//
// One ZVPrefs exists, created by whoever starts the engine and published
// process-wide. The file (core/config_file.h) is read once by LoadPrefs at
// start-up and written by SavePrefs whenever the set of torrents changes, the
// configuration page is left, and once more at the first close request.
//
// Lock order: a save holds the save mutex while it asks the host for the open
// torrents and lets each write its resume data, so the save mutex comes before
// the core's and the torrents' locks; nothing here is called with those held.
//
// Threads: LoadPrefs, the setters and every save run on the main thread. Any
// other thread asks for a save with RequestSave (or SavePrefs, which forwards
// to it); requests are coalesced and carried out one at a time on the main
// thread, so the layouts and torrent set are read where they live. The file
// itself is written there too, or with background writes on by one writer
// thread at a time, so two writers never meet. The numeric settings are
// atomics that other threads read without a lock (listener, log pages,
// peers); the last torrent path has a small lock of its own.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/column_layout.h"
#include "core/config_file.h"
#include "foundation/refcount.h"
#include "torrent/limits.h"

class CBEncode;
class ZVPrefs;

// Every global setting, in the order the "Global" section lists them.
enum class ZVPref : uint8_t {
  LastTorrentPath,
  PortRangeMin,
  PortRangeMax,
  AllowDuplicateIP,
  DumpFilterMask,
  VerboseFilterMask,
  LogLines,
  LogSize,
  PeerIdStyle,
  BwStyle,
  CompletionStyle,
};
inline constexpr size_t kPrefCount = 11;

enum class ZVPrefKind : uint8_t { String, Int, Bool };

// How one setting is stored: key, kind, range and default. A range whose lower
// bound is another setting ("Port Range Max" starts at "Port Range Min") names
// it in minFrom; otherwise minFrom == id.
struct SPrefInfo {
  ZVPref id;
  const char* key;
  ZVPrefKind kind;
  int64_t min;
  int64_t max;
  int64_t defaultValue;
  ZVPref minFrom;
};

// The settings in file order (also a valid load order).
extern const std::array<SPrefInfo, kPrefCount> kPrefTable;
inline const SPrefInfo& PrefInfo(ZVPref id) { return kPrefTable[static_cast<size_t>(id)]; }

// Writes one open torrent's resume data into the dictionary it is given.
using ZVResumeWriter = std::function<void(CBEncode& dict)>;

// What the preferences need from the core (which implements it). Called on the
// main thread only, from LoadPrefs and the saves.
class IPrefsHost {
 public:
  virtual ~IPrefsHost() = default;
  // The core's own limit set ("Defaults"/"Core").
  virtual ZVPrefsConn& CoreLimits() = 0;
  // Re-opens one stored torrent whose metainfo file exists, with its resume
  // dictionary (valid only during the call). The torrent registers itself.
  virtual void ReopenTorrent(const std::string& torrentFile, const CBEncode& resume) = 0;
  // A snapshot of the open torrents, in the set's order, as resume writers.
  virtual std::vector<ZVResumeWriter> OpenTorrents() = 0;
  // Just before a save: the desktop program captures its column layouts.
  virtual void BeforeSave(ZVPrefs& prefs) {}
};

enum class ZVLoadStatus {
  Loaded,      // the file was read
  NoFile,      // first start: defaults
  MovedAside,  // the file was damaged or unreadable and was moved aside: defaults
  Unusable,    // no usable location, or a damaged file could not be moved aside:
               // defaults, and saving stays off so nothing is overwritten
};
struct SLoadResult {
  ZVLoadStatus status = ZVLoadStatus::NoFile;
  std::string movedTo;        // where a damaged file went
  std::string reason;         // why it was moved aside, or why the file is unusable
  size_t storedTorrents = 0;  // resume entries found in the file
};

enum class ZVSaveStatus {
  Written,   // the file now holds the current settings
  Queued,    // not on the main thread: a save was requested there
  Disabled,  // saving is off (before LoadPrefs, after the final save)
  Failed,    // the file could not be written (logged); the next save tries again
};

class ZVPrefs : public CRefCountT<> {
 public:
  // Locations from the environment, every setting at its default, saving off.
  ZVPrefs();
  explicit ZVPrefs(SConfigPaths paths);
  ~ZVPrefs() override;

  const SConfigPaths& Paths() const { return m_paths; }
  const std::string& ConfigPath() const { return m_paths.file; }

  // Not owned. The core sets itself when it exists and clears it before it goes.
  void SetHost(IPrefsHost* host);

  // Numeric and flag settings (a flag reads 0 or 1).
  uint32_t Get(ZVPref id) const;
  // Stores a numeric or flag setting clamped into its range; a setting whose
  // range starts at this one ("Port Range Max") is raised with it. Main thread.
  void Set(ZVPref id, int64_t value);

  uint32_t PortRangeMin() const { return Get(ZVPref::PortRangeMin); }
  uint32_t PortRangeMax() const { return Get(ZVPref::PortRangeMax); }
  uint32_t LogLines() const { return Get(ZVPref::LogLines); }
  uint32_t LogSize() const { return Get(ZVPref::LogSize); }
  uint32_t PeerIdStyle() const { return Get(ZVPref::PeerIdStyle); }
  uint32_t BwStyle() const { return Get(ZVPref::BwStyle); }
  uint32_t CompletionStyle() const { return Get(ZVPref::CompletionStyle); }
  uint32_t DumpFilterMask() const { return Get(ZVPref::DumpFilterMask); }
  uint32_t VerboseFilterMask() const { return Get(ZVPref::VerboseFilterMask); }
  bool AllowDuplicateIp() const { return Get(ZVPref::AllowDuplicateIP) != 0; }

  // A folder ending in '/', or empty.
  std::string LastTorrentPath() const;
  // Stores path with a trailing '/' (empty stays empty). Main thread.
  void SetLastTorrentPath(std::string path);

  // Port range min = the smaller, max = the larger of the two.
  void SetPortRange(uint32_t a, uint32_t b);
  // Stores the rate style and selects its display forms (foundation/format.h).
  void SetBwStyle(uint32_t style);
  void SetPeerIdStyle(uint32_t style) { Set(ZVPref::PeerIdStyle, style); }

  // Limit defaults of new torrents ("Defaults"/"Torrent") and of seeding
  // ("Defaults"/"Seeding", stored only). Values change on the main thread.
  ZVPrefsConn& TorrentDefaults() { return m_torrentDefaults; }
  ZVPrefsConn& SeedingDefaults() { return m_seedingDefaults; }
  // The core's limits: the host's, or a set of our own while there is no host.
  ZVPrefsConn& CoreLimits();

  // Column layouts, main thread only.
  SColumnLayout& Layout(ZVListKind kind) { return m_layouts[static_cast<size_t>(kind)]; }

  // Reads the file into the settings, the core's limits, the defaults and the
  // layouts, selects the styles, re-opens every stored torrent whose metainfo
  // file exists (through the host) and then turns saving on. A damaged or
  // unreadable file is moved aside and reported (log and result); the settings
  // then keep their defaults. Main thread, once at start-up.
  SLoadResult LoadPrefs();

  // Writes the whole file now when on the main thread (or hands it to the
  // writer, see SetBackgroundWrites, and returns Queued); from any other
  // thread it requests a save there and returns Queued.
  ZVSaveStatus SavePrefs();
  // Asks for one save on the main thread; many requests before it runs give one save.
  void RequestSave();
  // Why the last write of the file failed: the path and the system's reason
  // ("" after a write that succeeded).
  std::string LastSaveError() const;

  // Whether a save's write runs on a thread of its own: the main thread then
  // only builds the document. The write syncs the file and its folder, which
  // waits for the disk (a second and more while another program writes a
  // lot), and the desktop program's main thread draws the window. Writes run
  // one at a time in the order of the saves; a save made while one is being
  // written replaces any still waiting, so the file ends as the newest save
  // made it, and every version on disk is whole. Turning it off waits for
  // the write under way and the one waiting: a save after that (the final
  // one) is on disk when it returns. Main thread; off at first.
  void SetBackgroundWrites(bool on);
  // Whether a write is under way or waiting (a caller that waits for it keeps
  // its own loop turning), and the outcome of the last write that ended.
  bool WritesPending() const;
  ZVSaveStatus LastWriteStatus() const;

  bool SavingEnabled() const { return m_savingEnabled.load(std::memory_order_acquire); }
  // The main window turns saving off after its final save, so the shutdown
  // does not write again.
  void SetSavingEnabled(bool enabled) { m_savingEnabled.store(enabled, std::memory_order_release); }

  // The document a save would write, as bytes. Main thread.
  std::string SaveToBytes();
  // Applies a parsed document (steps of LoadPrefs without the file, the
  // torrents or saving); returns the number of stored torrent entries.
  size_t LoadFromDocument(const CBEncode& root);

 private:
  void InitDefaults();
  void ApplyStyles();
  size_t ReopenStoredTorrents(const CBEncode& root);
  ZVSaveStatus SaveNow();
  // Writes what is queued until nothing is; the outcome of the last write.
  ZVSaveStatus WriteQueued();
  ZVSaveStatus WriteBytes(const std::string& bytes);

  SConfigPaths m_paths;
  IPrefsHost* m_host = nullptr;  // main thread only

  std::array<std::atomic<uint32_t>, kPrefCount> m_values;
  mutable std::mutex m_pathMutex;
  std::string m_lastTorrentPath;

  ZVPrefsConn m_torrentDefaults;
  ZVPrefsConn m_seedingDefaults;
  ZVPrefsConn m_ownCoreLimits;  // stands in for the core's while there is no host
  std::array<SColumnLayout, kListKinds> m_layouts;

  std::atomic<bool> m_savingEnabled{false};
  std::atomic<bool> m_savePosted{false};
  std::mutex m_saveMutex;           // one save at a time
  bool m_saving = false;            // main thread: a save is running (re-entry becomes a request)
  bool m_backgroundWrites = false;  // main thread

  // The document waiting to be written, and whether a writer runs. Taken
  // after m_saveMutex, never the other way round.
  mutable std::mutex m_writeMutex;
  std::condition_variable m_writerIdle;
  std::string m_queuedBytes;
  bool m_queued = false;
  bool m_writing = false;

  mutable std::mutex m_errorMutex;
  std::string m_lastSaveError;                              // under m_errorMutex
  ZVSaveStatus m_lastWriteStatus = ZVSaveStatus::Disabled;  // under m_errorMutex
};
