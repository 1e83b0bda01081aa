// One file of a torrent on disk, and what the files of one torrent share.
//
// A ZVFile reads and writes its part of the torrent's byte range with
// pread/pwrite on a descriptor it opens lazily and closes after 20 seconds
// without use (it is a timed callback with a 20,000 ms interval whose Check does
// the idle close), when the file is complete (it reopens for reading only), when
// its torrent closes, and when its torrent has more files open than its cap.
//
// Every open resolves the file's path from the save folder's directory handle
// with no symbolic link allowed anywhere on it (one openat2 call with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS; where the kernel lacks it, or when it
// fails and the reason is wanted, a walk one folder at a time with O_NOFOLLOW),
// so a symbolic link planted under the save folder can never redirect a read or
// a write elsewhere.
//
// Threads: Read, Write and PieceVerified come from hash workers, the network
// thread and the torrent's periodic work at once; reads and writes of one file
// run in parallel (they share the descriptor), opening and closing it is
// exclusive. Check runs on the timed-callback thread and never blocks: a file
// busy with I/O is looked at again a second later.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "foundation/refcount.h"
#include "foundation/timed_cb.h"
#include "torrent/file_layout.h"
#include "torrent/save_location.h"

class ZVFile;

// Raises this process's open-file soft limit to its hard limit. The programs call
// it once at start: start-up verification opens many files at once, and the usual
// soft limit of 1024 is far below what a torrent of thousands of small files needs.
// Returns the soft limit now in force (0 when it cannot be read).
uint64_t ZVRaiseOpenFileLimit();

// Open files per torrent: the least a torrent gets.
constexpr uint32_t kDefaultMaxOpenFiles = 64;
// A cap of 0 asks for ZVOpenFileCap(): a torrent of thousands of small files
// being verified keeps many files half-checked at once, and every file closed
// under the cap before its last piece is checked is opened again.
constexpr uint32_t kAutoMaxOpenFiles = 0;
// The per-torrent cap that suits the open-file soft limit now in force: an
// sixteenth of it, at least kDefaultMaxOpenFiles and at most 1024.
uint32_t ZVOpenFileCap();

// What the files of one torrent share: the save folder's directory handle, the
// cap on open descriptors (least recently used files are closed first), and where
// file errors are reported (once per kind until ClearErrors).
class ZVFileRoot : public CRefCountT<> {
 public:
  // Takes ownership of dir_fd. events may be null (errors are then only logged).
  ZVFileRoot(int dir_fd, std::string path, uint32_t max_open, CRefCountPtrT<ISaveLocation> events);
  ~ZVFileRoot() override;

  int DirFd() const { return dir_fd_; }
  const std::string& Path() const { return path_; }
  uint32_t MaxOpen() const { return max_open_; }
  uint32_t OpenCount() const;

  // A file was opened (or used again): it becomes the most recently used. Files
  // beyond the cap are closed, when they are not busy, after this returns.
  // Called with the file's descriptor held (shared, or exclusively right after
  // its open); a file already counted only takes a new use stamp, without the lock.
  void NoteUsed(ZVFile* file);
  // Called with the file's descriptor lock held exclusively.
  void NoteClosed(ZVFile* file);

  // Logs the failure and, the first time since ClearErrors for this kind, hands
  // a notice to the events sink. Open and write failures also set the torrent's
  // storage error (the torrent stops requesting data until the user acts),
  // except for an err that passes by itself (out of descriptors or memory, an
  // interrupted call): the block is simply fetched again.
  void ReportError(ZVFileErrorKind kind, const std::string& path, const std::string& message, int err = 0);
  bool HasStorageError() const { return storage_error_.load(std::memory_order_relaxed); }
  // The first open or write failure since ClearErrors: "full path: the
  // system's reason" ("" when none).
  std::string StorageErrorText() const;
  void ClearErrors();

 private:
  const int dir_fd_;
  const std::string path_;
  const uint32_t max_open_;
  const CRefCountPtrT<ISaveLocation> events_;
  mutable std::mutex lock_;  // guards open_ and the files' slots; never held while taking a file's lock
  // The open files in no order; each knows its slot. Least recently used is
  // the smallest use stamp, looked for only when a newly opened file goes over
  // the cap.
  std::vector<CRefCountPtrT<ZVFile>> open_;
  std::atomic<uint64_t> use_clock_{0};
  std::atomic<bool> storage_error_{false};
  std::atomic<uint32_t> reported_{0};  // bit per ZVFileErrorKind already reported
  mutable std::mutex error_lock_;      // guards error_text_ only; taken with no other lock inside
  std::string error_text_;
};

class ZVFile : public CTimedCB {
 public:
  static constexpr uint32_t kIdleClose = 20000;

  // queue: the timed-callback queue of the idle close (null: the default queue).
  ZVFile(const SLayoutFile& layout, CRefCountPtrT<ZVFileRoot> root, CRefCountPtrT<CTimedCBQueue> queue = {});
  ~ZVFile() override;

  // Reads up to buf.size() bytes at torrent offset `offset` (inside this file).
  // Returns the bytes really read; the rest of buf is zero-filled. 0 on an error
  // (reported) or when offset lies outside the file.
  [[nodiscard]] uint32_t Read(std::span<uint8_t> buf, int64_t offset);
  // Writes data at torrent offset `offset`, clipped to the file's end. Returns the
  // bytes written; 0 on an error (reported).
  [[nodiscard]] uint32_t Write(std::span<const uint8_t> data, int64_t offset);

  // Piece `index` (one this file overlaps) is verified. Once every piece of the
  // file is, the file is complete: it is closed and reopened read-only when used.
  void PieceVerified(uint32_t index);

  // The idle close, called by the timed-callback queue.
  bool Check(uint32_t now) override;

  // Closes the descriptor if nobody is using it; false when busy.
  bool TryClose();
  // Torrent close: closes the descriptor (waiting for I/O in progress) and
  // leaves the timed-callback queue at the next check.
  void Detach();

  const std::string& Name() const { return layout_.name; }
  const SLayoutFile& Layout() const { return layout_; }
  std::string FullPath() const;
  int64_t Size() const { return layout_.size; }
  int64_t Start() const { return layout_.start; }
  int64_t End() const { return layout_.end(); }
  bool IsOpen() const { return fd_.load(std::memory_order_relaxed) >= 0; }
  bool IsReadOnly() const { return read_only_.load(std::memory_order_relaxed); }
  // Verification only, before any use: the file is opened for reading, never
  // created; an absent one is never opened at all and its bytes read as
  // missing.
  void UseForReadingOnly(bool present);
  uint32_t VerifiedPieces() const { return verified_.load(std::memory_order_relaxed); }
  bool IsPieceVerified(uint32_t index) const;
  // Priority word (low byte: level, initially 4; bits 12-14: selection flags).
  uint32_t Priority() const { return priority_.load(std::memory_order_relaxed); }
  void SetPriority(uint32_t word) { priority_.store(word, std::memory_order_relaxed); }

 private:
  friend class ZVFileRoot;
  // Opens the descriptor; called with fd_lock_ held exclusively.
  bool OpenLocked();
  // The open the way every kernel allows: one folder at a time from the save
  // folder's handle, each with O_NOFOLLOW. Returns the descriptor, or -1 with
  // *err set and *link_in_way telling whether a symbolic link stopped it.
  int WalkOpen(int flags, int* err, bool* link_in_way) const;
  void CloseLocked();
  template <class Io>
  bool WithDescriptor(Io&& io);
  // Re-arms the idle close: due = now + 20 s, re-entering the queue if it had left.
  void Touch();

  const SLayoutFile layout_;
  const CRefCountPtrT<ZVFileRoot> root_;
  // Shared while a read or write uses the descriptor, exclusive to open or close it.
  mutable std::shared_mutex fd_lock_;
  std::atomic<int> fd_{-1};
  std::atomic<bool> read_only_{false};
  std::atomic<bool> attached_{true};
  std::atomic<uint32_t> priority_{4};
  // Guards the idle-close arming (armed_ and the due time against Check).
  std::mutex timer_lock_;
  bool armed_ = false;
  mutable std::mutex bits_lock_;
  std::vector<uint8_t> bits_;  // one byte per overlapped piece: 1 = verified
  std::atomic<uint32_t> verified_{0};
  // The root's bookkeeping: the last use, and the place in its open list
  // (listed_ changes under the root's lock with fd_lock_ held, so a holder of
  // fd_lock_ may read it without the root's lock).
  std::atomic<uint64_t> last_use_{0};
  std::atomic<bool> listed_{false};
  size_t slot_ = 0;  // guarded by the root's lock
};
