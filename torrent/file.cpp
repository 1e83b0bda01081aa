#include "torrent/file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <system_error>

#include "foundation/log.h"
#include "platform/tick.h"

namespace {

// A file found busy by the idle close is looked at again this much later.
constexpr uint32_t kBusyRetry = 1000;

std::string ErrnoText(int err) { return std::error_code(err, std::system_category()).message(); }

// Cleared once the kernel (or a sandbox) turns openat2 down as such.
std::atomic<bool> g_openat2{true};

// Opens path below dir in one call, refusing every symbolic link on the way
// and any path that would leave dir. -1 when it fails for any reason; the
// caller walks instead (which also tells why).
int OpenBeneath(int dir, const std::string& path, int flags) {
#ifdef SYS_openat2
  if (!g_openat2.load(std::memory_order_relaxed)) return -1;
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & O_CREAT) ? 0644 : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  // EAGAIN: a rename under dir raced the lookup. A few tries, then the walk.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno == ENOSYS || errno == EPERM || errno == E2BIG) g_openat2.store(false, std::memory_order_relaxed);
    return -1;
  }
  return -1;
#else
  (void)dir, (void)path, (void)flags;
  return -1;
#endif
}

}  // namespace

uint32_t ZVOpenFileCap() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1024;
  // A sixteenth leaves room for other torrents verifying at the same time, the
  // connections and the program's own files.
  const uint64_t share = static_cast<uint64_t>(lim.rlim_cur) / 16;
  return static_cast<uint32_t>(std::clamp<uint64_t>(share, kDefaultMaxOpenFiles, 1024));
}

uint64_t ZVRaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      lim = raised;
    } else {
      ZVLog(kLogFiles, "ZVRaiseOpenFileLimit - Unable to raise the open-file limit to %" PRIu64 ": %s",
            static_cast<uint64_t>(lim.rlim_max), ErrnoText(errno).c_str());
    }
  }
  return static_cast<uint64_t>(lim.rlim_cur);
}

// ---------------------------------------------------------------------------
// ZVFileRoot

ZVFileRoot::ZVFileRoot(int dir_fd, std::string path, uint32_t max_open, CRefCountPtrT<ISaveLocation> events)
    : dir_fd_(dir_fd),
      path_(std::move(path)),
      max_open_(max_open ? max_open : ZVOpenFileCap()),
      events_(std::move(events)) {}

ZVFileRoot::~ZVFileRoot() {
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

uint32_t ZVFileRoot::OpenCount() const {
  std::lock_guard lock(lock_);
  return static_cast<uint32_t>(open_.size());
}

void ZVFileRoot::NoteUsed(ZVFile* file) {
  // Every read and write of every hash worker comes by here: a file already
  // counted only takes a stamp. The caller holds the file's descriptor shared,
  // so nobody unlists it meanwhile.
  file->last_use_.store(use_clock_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (file->listed_.load(std::memory_order_acquire)) return;
  std::vector<CRefCountPtrT<ZVFile>> victims;
  {
    std::lock_guard lock(lock_);
    if (file->listed_.load(std::memory_order_relaxed)) return;
    file->slot_ = open_.size();
    open_.emplace_back(file);
    file->listed_.store(true, std::memory_order_release);
    if (open_.size() > max_open_) {
      // The least recently used files beyond the cap are asked to close once
      // this lock is released.
      const size_t over = open_.size() - max_open_;
      // The stamps move while we look (users stamp without the lock): sort a
      // snapshot of them.
      std::vector<std::pair<uint64_t, ZVFile*>> others;
      others.reserve(open_.size() - 1);
      for (const auto& f : open_) {
        if (f.get() != file) others.emplace_back(f->last_use_.load(std::memory_order_relaxed), f.get());
      }
      const size_t n = std::min(over, others.size());
      std::nth_element(others.begin(), others.begin() + static_cast<std::ptrdiff_t>(n - 1), others.end());
      for (size_t i = 0; i < n; ++i) victims.emplace_back(others[i].second);
    }
  }
  // A busy victim stays open; the cap is met again at its next idle moment.
  for (auto& v : victims) (void)v->TryClose();
}

void ZVFileRoot::NoteClosed(ZVFile* file) {
  CRefCountPtrT<ZVFile> gone;  // released after the lock
  std::lock_guard lock(lock_);
  if (!file->listed_.load(std::memory_order_relaxed)) return;
  const size_t slot = file->slot_;
  if (slot >= open_.size() || open_[slot].get() != file) return;
  gone = std::move(open_[slot]);
  if (slot + 1 != open_.size()) {
    open_[slot] = std::move(open_.back());
    open_[slot]->slot_ = slot;
  }
  open_.pop_back();
  file->listed_.store(false, std::memory_order_release);
}

void ZVFileRoot::ReportError(ZVFileErrorKind kind, const std::string& path, const std::string& message, int err) {
  const bool passing = err == EMFILE || err == ENFILE || err == ENOMEM || err == EAGAIN || err == EINTR;
  if (kind != ZVFileErrorKind::Read && !passing) {
    {
      std::lock_guard lock(error_lock_);
      if (error_text_.empty()) error_text_ = path + ": " + message;
    }
    storage_error_.store(true, std::memory_order_release);
  }
  const uint32_t bit = 1u << static_cast<unsigned>(kind);
  if (reported_.fetch_or(bit, std::memory_order_relaxed) & bit) return;  // told once already
  if (events_) events_->FileError(kind, path, message);
}

std::string ZVFileRoot::StorageErrorText() const {
  std::lock_guard lock(error_lock_);
  return error_text_;
}

void ZVFileRoot::ClearErrors() {
  {
    std::lock_guard lock(error_lock_);
    error_text_.clear();
  }
  storage_error_.store(false, std::memory_order_relaxed);
  reported_.store(0, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// ZVFile

ZVFile::ZVFile(const SLayoutFile& layout, CRefCountPtrT<ZVFileRoot> root, CRefCountPtrT<CTimedCBQueue> queue)
    : CTimedCB(0, std::move(queue)), layout_(layout), root_(std::move(root)), bits_(layout.piece_span, 0) {
  if (layout_.size == 0) read_only_.store(true, std::memory_order_relaxed);
}

ZVFile::~ZVFile() {
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void ZVFile::UseForReadingOnly(bool present) {
  read_only_.store(true, std::memory_order_relaxed);
  // Not attached: every open gives up at once, without a report.
  if (!present) attached_.store(false, std::memory_order_relaxed);
}

std::string ZVFile::FullPath() const { return root_->Path() + "/" + layout_.RelativePath(); }

int ZVFile::WalkOpen(int flags, int* err, bool* link_in_way) const {
  // Walk the folders below the save folder without following links: a link
  // planted anywhere on the way makes the open fail instead of leaving the folder.
  int dir = root_->DirFd();
  auto failed = [&](const std::string& element) {
    *err = errno;
    struct stat st {};
    *link_in_way = ::fstatat(dir, element.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
  };
  for (const auto& folder : layout_.folders) {
    const int next = ::openat(dir, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) failed(folder);
    if (dir != root_->DirFd()) ::close(dir);
    if (next < 0) return -1;
    dir = next;
  }
  const int fd = ::openat(dir, layout_.name.c_str(), flags, 0644);
  if (fd < 0) failed(layout_.name);
  if (dir != root_->DirFd()) ::close(dir);
  return fd;
}

bool ZVFile::OpenLocked() {
  if (fd_.load(std::memory_order_relaxed) >= 0) return true;
  if (!attached_.load(std::memory_order_relaxed)) return false;
  const bool read_only = read_only_.load(std::memory_order_relaxed);
  const int flags = (read_only ? O_RDONLY : O_RDWR | O_CREAT) | O_NOFOLLOW | O_CLOEXEC;
  int err = 0;
  bool link_in_way = false;
  // One call resolves the whole path; when it fails the walk tries again and
  // finds the element that is missing or in the way.
  int fd = layout_.folders.empty() ? -1 : OpenBeneath(root_->DirFd(), layout_.RelativePath(), flags);
  if (fd < 0) fd = WalkOpen(flags, &err, &link_in_way);
  std::string problem;
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      problem = ErrnoText(errno);
    } else if (!S_ISREG(st.st_mode)) {
      problem = "not a regular file";
    } else if (st.st_size > layout_.size) {
      // Set-up asked about files that were too long; one that grew since is not
      // touched without asking, so the open fails.
      problem = FormatLogMessagef("%" PRId64 " bytes larger than expected",
                                  static_cast<int64_t>(st.st_size) - layout_.size);
    }
    if (!problem.empty()) {
      ::close(fd);
      fd = -1;
    }
  } else {
    problem = ErrnoText(err);
    if (link_in_way) problem += " (a symbolic link is in the way)";
  }
  if (fd < 0) {
    ZVLog(kLogFiles, "ZVFile::Open - Error opening %s: (%i) %s", PrintableName(layout_.RelativePath()).c_str(), err,
          problem.c_str());
    root_->ReportError(ZVFileErrorKind::Open, FullPath(), problem, err);
    return false;
  }
  fd_.store(fd, std::memory_order_relaxed);
  return true;
}

void ZVFile::CloseLocked() {
  const int fd = fd_.exchange(-1, std::memory_order_relaxed);
  if (fd >= 0) ::close(fd);
  root_->NoteClosed(this);
}

void ZVFile::Touch() {
  std::lock_guard lock(timer_lock_);
  const uint32_t due = ZVGetTick() + kIdleClose;
  if (armed_) {
    SetDue(due);
    return;
  }
  armed_ = true;
  m_interval.store(kIdleClose, std::memory_order_relaxed);
  SetDue(due);
  if (!AddToQueue()) armed_ = false;  // no queue: the file closes with its torrent
}

bool ZVFile::Check(uint32_t now) {
  std::lock_guard lock(timer_lock_);
  if (!armed_) return false;
  if (!ZVTickDue(GetDue(), now) && attached_.load(std::memory_order_relaxed)) return true;
  std::unique_lock fd_lock(fd_lock_, std::try_to_lock);
  if (!fd_lock.owns_lock()) {
    SetDue(now + kBusyRetry);
    return true;
  }
  CloseLocked();
  armed_ = false;
  m_interval.store(0, std::memory_order_relaxed);
  return false;
}

bool ZVFile::TryClose() {
  std::unique_lock lock(fd_lock_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  CloseLocked();
  return true;
}

void ZVFile::Detach() {
  attached_.store(false, std::memory_order_relaxed);
  {
    std::unique_lock lock(fd_lock_);
    CloseLocked();
  }
  // Leave the queue at its next pass instead of 20 s from the last use: the
  // queue moves our entry to the new due time.
  std::lock_guard timer(timer_lock_);
  if (armed_) {
    SetDue(ZVGetTick());
    (void)AddToQueue();
  }
}

// Runs io(fd) with the descriptor open and held from before the I/O to after
// it. False when the file cannot be opened (the open reported why) or its
// torrent has closed it for good.
template <class Io>
bool ZVFile::WithDescriptor(Io&& io) {
  {
    std::shared_lock shared(fd_lock_);
    const int fd = fd_.load(std::memory_order_relaxed);
    if (fd >= 0) {
      Touch();
      root_->NoteUsed(this);
      io(fd);
      return true;
    }
  }
  // Not open: the I/O runs under the same exclusive hold as the open. Letting
  // go to take the shared hold would leave a moment in which the cap, the idle
  // close or the file's completion can close the descriptor again, and on a
  // busy machine that can happen round after round. The cap and the idle close
  // only try the lock, so they pass this file by and come back to it (the cap
  // at a later open over it, the idle close a second later); readers of the
  // same file wait for this one I/O as they would have waited for the open.
  std::unique_lock excl(fd_lock_);
  if (!OpenLocked()) return false;
  Touch();
  root_->NoteUsed(this);
  io(fd_.load(std::memory_order_relaxed));
  return true;
}

uint32_t ZVFile::Read(std::span<uint8_t> buf, int64_t offset) {
  if (buf.empty()) return 0;
  size_t got = 0;
  int err = 0;
  if (offset >= Start() && offset < End()) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(buf.size(), End() - offset));
    const bool ok = WithDescriptor([&](int fd) {
      while (got < want) {
        const ssize_t n = ::pread(fd, buf.data() + got, want - got, offset - Start() + got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
    });
    if (!ok) got = 0;
  }
  if (err) {
    const std::string text = ErrnoText(err);
    ZVLog(kLogFiles, "Error reading from file %s : %s", PrintableName(layout_.RelativePath()).c_str(),
          text.c_str());
    root_->ReportError(ZVFileErrorKind::Read, FullPath(), text);
    got = 0;
  }
  // Data the file does not have yet reads as zeros.
  std::memset(buf.data() + got, 0, buf.size() - got);
  return static_cast<uint32_t>(got);
}

uint32_t ZVFile::Write(std::span<const uint8_t> data, int64_t offset) {
  if (data.empty() || offset < Start() || offset >= End()) return 0;
  const size_t want = static_cast<size_t>(std::min<int64_t>(data.size(), End() - offset));
  size_t done = 0;
  int err = 0;
  const bool ok = WithDescriptor([&](int fd) {
    while (done < want) {
      const ssize_t n = ::pwrite(fd, data.data() + done, want - done, offset - Start() + done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  });
  if (err) {
    const std::string text = ErrnoText(err);
    ZVLog(kLogFiles, "Error writing to file %s : %s", PrintableName(layout_.RelativePath()).c_str(), text.c_str());
    root_->ReportError(ZVFileErrorKind::Write, FullPath(), text, err);
    return 0;
  }
  return ok ? static_cast<uint32_t>(done) : 0;
}

bool ZVFile::IsPieceVerified(uint32_t index) const {
  if (index < layout_.first_piece || index - layout_.first_piece >= bits_.size()) return false;
  std::lock_guard lock(bits_lock_);
  return bits_[index - layout_.first_piece] != 0;
}

void ZVFile::PieceVerified(uint32_t index) {
  if (layout_.piece_span == 0 || index < layout_.first_piece || index > layout_.last_piece) return;
  bool complete = false;
  {
    std::lock_guard lock(bits_lock_);
    uint8_t& bit = bits_[index - layout_.first_piece];
    if (bit) return;  // a repeated notice must not complete the file early
    bit = 1;
    complete = verified_.fetch_add(1, std::memory_order_relaxed) + 1 == layout_.piece_span;
  }
  if (complete) {
    std::unique_lock lock(fd_lock_);
    read_only_.store(true, std::memory_order_relaxed);
    CloseLocked();
  }
}
