// The files of one torrent: where they go, laying them out on disk, and the
// reads and writes of the torrent's byte range that cross file boundaries.
//
// Set-up runs in three steps, so that nobody is asked anything about a torrent
// whose file list is unusable, and nothing is created before the location is
// settled:
//   1. Validate: check the file list (file_layout.h) and place the files.
//   2. ChooseLocation: the resume folder, or ask (folder or target file).
//   3. CreateFiles: create the folders and every file (zero-length ones too),
//      after asking once about existing files that are too long. Pad files
//      are never created (their bytes read as zeros, writes to them are
//      dropped); link entries become links last, and only when their target
//      stays inside the torrent's folder.
// Setup() runs all three. Set-up runs on the thread that opens the torrent with
// no engine lock held; the location object may block there for the user.
//
// Naming rule of a multi-file torrent: the chosen folder holds the torrent's own
// folder, named after the torrent; when the chosen folder's last component already
// is the torrent's name (compared ignoring ASCII case) it is that folder itself.
// Nothing is ever created outside the chosen folder, and no file below it is
// reached through a symbolic link (the torrent's own links included: no file's
// path runs through one, MakeSafeNames sees to that).
//
// Threads: after set-up, ReadData, WriteData, ReadPiece, WriteBlock and
// NotifyPieceVerified may be called from any thread at once; they share the file
// map's lock. Close takes it exclusively and waits for them.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "foundation/refcount.h"
#include "foundation/timed_cb.h"
#include "torrent/bitfield.h"
#include "torrent/block.h"
#include "torrent/file.h"
#include "torrent/file_layout.h"
#include "torrent/metainfo.h"
#include "torrent/save_location.h"

enum class ZVSetupResult {
  Ok,
  InvalidLayout,        // the file list was refused (logged)
  Cancelled,            // the user (or the headless answers) gave no location
  LocationUnavailable,  // the resumed save folder does not exist (not asked again)
  CreateFailed,         // a folder or file could not be created, or something is in the way
  OversizeRefused,      // existing files are too long and may not be truncated
};
const char* ZVSetupResultText(ZVSetupResult result);

// The storage view of a parsed metainfo. name: the torrent's name to lay out
// under (the resume "Name" when there is one, else meta.name).
SStorageSpec StorageSpecFromMeta(const SMetaInfo& meta, const std::string& name);

// One row of the file list view.
struct SFileInfo {
  std::string path;  // relative to the save path, '/'-separated
  int64_t size = 0;
  int64_t start = 0;
  uint32_t first_piece = 0;
  uint32_t piece_span = 0;  // 0 for a zero-length file
  uint32_t verified_pieces = 0;
  uint32_t priority = 4;
  bool read_only = false;
};

class ZVFileCtrl : public CRefCountT<>, public IBlockStorage {
 public:
  int32_t AddRef() override { return CRefCountT<>::AddRef(); }
  int32_t Release() override { return CRefCountT<>::Release(); }

  // queue: where the files' idle close runs (null: the default queue).
  // max_open_files: the torrent's cap on open descriptors; kAutoMaxOpenFiles
  // takes ZVOpenFileCap() when the files are set up.
  explicit ZVFileCtrl(CRefCountPtrT<CTimedCBQueue> queue = {}, uint32_t max_open_files = kAutoMaxOpenFiles);
  ~ZVFileCtrl() override;

  // Step 1. False (logged) when the list is refused.
  [[nodiscard]] bool Validate(const SStorageSpec& spec);
  // Step 2. resume_path: the stored save path, empty for a new torrent. If it is
  // given and exists, it is used; if it is given and missing, the result is
  // LocationUnavailable and nobody is asked (the caller keeps the torrent's entry).
  // last_path: the folder last chosen ("Last Torrent Path"), updated after a choice.
  [[nodiscard]] ZVSetupResult ChooseLocation(ISaveLocation& location, const std::string& resume_path,
                                             std::string* last_path);
  // Step 3. The location is kept for file-error notices.
  [[nodiscard]] ZVSetupResult CreateFiles(CRefCountPtrT<ISaveLocation> location);
  // All three steps.
  [[nodiscard]] ZVSetupResult Setup(const SStorageSpec& spec, CRefCountPtrT<ISaveLocation> location,
                                    const std::string& resume_path, std::string* last_path);

  // Reads buf.size() bytes at torrent offset `offset`. Returns the bytes read; a
  // full read returns buf.size(). What could not be read is zero-filled. Offsets
  // outside the torrent read nothing.
  [[nodiscard]] uint32_t ReadData(std::span<uint8_t> buf, int64_t offset);
  // Writes data at `offset`, clipped to the torrent's end. Returns the bytes written.
  [[nodiscard]] uint32_t WriteData(std::span<const uint8_t> data, int64_t offset);
  // The first PieceSize(index) bytes of buf (or fewer, if buf is shorter) from piece `index`.
  [[nodiscard]] uint32_t ReadPiece(std::span<uint8_t> buf, uint32_t index);
  // A block at offset_in_piece of piece `piece`; 0 when it does not fit the
  // piece. The piece counts as written to (HasWritten) from before the write.
  [[nodiscard]] uint32_t WriteBlock(SPieceIndex piece, uint32_t offset_in_piece,
                                    std::span<const uint8_t> data) override;
  // A block has been written to piece `index` (or a write tried) since set-up:
  // what a check found there earlier may be out of date.
  bool HasWritten(uint32_t index) const { return written_.Test(index); }
  // The pad-file byte ranges of piece `index` ([from, to) in the piece): zeros
  // that are never requested, written or stored.
  std::vector<std::pair<uint32_t, uint32_t>> KnownZeros(uint32_t index) const;
  // Tells every file the piece overlaps that it is verified.
  void NotifyPieceVerified(uint32_t index);

  // The torrent closes: every file is closed and dropped. Reads and writes
  // return 0 afterwards. Waits for reads and writes in progress.
  void Close();

  // Set-up results.
  const std::string& Name() const { return layout_.name; }
  // Multi-file: the torrent's own folder, no trailing '/'. Single-file: the folder
  // that holds the file, with its trailing '/'.
  const std::string& SavePath() const { return save_path_; }
  bool IsMultiFile() const { return layout_.multi_file; }
  int64_t TotalSize() const { return layout_.total_size; }
  uint32_t FileCount() const { return static_cast<uint32_t>(layout_.files.size()); }
  int64_t PieceLength() const { return layout_.piece_length; }
  uint32_t PieceCount() const { return layout_.piece_count; }
  // Length of piece `index`: the piece length, or the rest for the last piece.
  uint32_t PieceSize(uint32_t index) const;

  std::vector<SFileInfo> CopyFileList() const;
  // The files in order (zero-length ones included), for the selection code.
  std::vector<CRefCountPtrT<ZVFile>> Files() const;
  uint32_t OpenFileCount() const;
  // Set after an open or write failure (no space, quota, a read-only disk, an
  // I/O error): none of them goes away by itself, so the torrent stops
  // requesting data until cleared.
  bool HasStorageError() const;
  // That failure as "full path: the system's reason" ("" when none).
  std::string StorageError() const;
  void ClearStorageError();

  // Why the last set-up step failed, in one line: the path and the system's
  // or the check's reason ("" when it did not fail).
  const std::string& SetupError() const { return setup_error_; }
  // The files (relative paths, '/'-separated) that were not on disk at set-up:
  // made then, or with a read-only location left absent.
  const std::vector<std::string>& MissingFiles() const { return missing_; }

 private:
  template <class Fn>
  uint32_t Span(int64_t offset, size_t length, Fn&& fn);

  const CRefCountPtrT<CTimedCBQueue> queue_;
  const uint32_t max_open_;
  SLayout layout_;
  bool validated_ = false;
  // From ChooseLocation: the folder opened following links (the user's choice),
  // and the torrent's own folder below it ("" when parent_ already is it).
  std::string parent_;
  std::string top_;
  std::string save_path_;
  std::string setup_error_;
  std::vector<std::string> missing_;

  CBitField written_;                         // sized once by Validate, before any write
  mutable std::shared_mutex map_lock_;        // the file map's readers-writer lock
  std::vector<CRefCountPtrT<ZVFile>> files_;  // every file, in order
  std::vector<ZVFile*> spans_;                // the non-empty files, by ascending start
  CRefCountPtrT<ZVFileRoot> root_;
};
