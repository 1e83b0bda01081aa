// How the storage layer asks where a torrent's data goes, and how it reports file
// trouble, without ever waiting for a person while an engine lock is held.
//
// Threads: ChooseFolder, ChooseFile and TruncateOversized are called only while a
// torrent is being set up (ZVFileCtrl::Setup), on the thread that sets it up (the
// main thread in the programs), with no engine lock held; they may block for as
// long as the user takes. FileError may be called from any engine thread, with
// storage locks held: it must return at once (queue the notice, log it) and must
// not call back into the storage layer.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/refcount.h"

// A file already on disk that is longer than the torrent expects.
struct SOversizeFile {
  std::string path;  // full path
  int64_t expected = 0;
  int64_t actual = 0;
};

enum class ZVFileErrorKind { Open, Read, Write };

// What to do with files on disk that are longer than the torrent expects.
enum class ZVOversizePolicy {
  Ask,       // ask the user (desktop program)
  Truncate,  // cut them to the expected size
  Refuse,    // leave them alone and refuse the torrent (the safe default)
};

class ISaveLocation : public CRefCountT<> {
 public:
  // Multi-file torrent: the folder that will hold the torrent's own folder (or is
  // it, when its last component is the torrent's name). initial_dir is the folder
  // last chosen. nullopt means the user cancelled.
  virtual std::optional<std::string> ChooseFolder(const std::string& title, const std::string& initial_dir) = 0;
  // Single-file torrent: the full path of the target file; default_path is the
  // last folder plus the torrent's name. nullopt means the user cancelled.
  virtual std::optional<std::string> ChooseFile(const std::string& title, const std::string& default_path) = 0;
  // Asked once per set-up, only when some files are too long. True truncates all
  // of them; false refuses the torrent and leaves every file unchanged.
  virtual bool TruncateOversized(const std::string& torrent_name, const std::vector<SOversizeFile>& files) = 0;
  // A non-blocking notice of an open, read or write failure after set-up.
  virtual void FileError(ZVFileErrorKind kind, const std::string& path, const std::string& message) = 0;
  // True for a look at the data only (verification): set-up creates no folder
  // and no file, the files are opened for reading, and a file that is not on
  // disk stays absent (its bytes read as missing) instead of being made.
  virtual bool ReadOnly() const { return false; }
};

// The answers of a program without windows: an explicit save folder, and files
// are truncated only when the policy says Truncate (Ask counts as Refuse, since
// there is nobody to ask). Notices are logged and counted.
class ZVHeadlessLocation : public ISaveLocation {
 public:
  explicit ZVHeadlessLocation(std::string save_folder, ZVOversizePolicy policy = ZVOversizePolicy::Refuse,
                              bool read_only = false);

  std::optional<std::string> ChooseFolder(const std::string& title, const std::string& initial_dir) override;
  std::optional<std::string> ChooseFile(const std::string& title, const std::string& default_path) override;
  bool TruncateOversized(const std::string& torrent_name, const std::vector<SOversizeFile>& files) override;
  void FileError(ZVFileErrorKind kind, const std::string& path, const std::string& message) override;
  bool ReadOnly() const override { return read_only_; }

  uint32_t ErrorCount() const { return errors_.load(std::memory_order_relaxed); }
  std::string LastError() const;

 private:
  const std::string folder_;
  const ZVOversizePolicy policy_;
  const bool read_only_;
  std::atomic<uint32_t> errors_{0};
  mutable std::mutex mutex_;
  std::string last_error_;
};
