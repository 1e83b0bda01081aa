#include "torrent/file_ctrl.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "foundation/log.h"

namespace {

std::string ErrnoText(int err) { return std::error_code(err, std::system_category()).message(); }

// Closes a descriptor when it goes out of scope.
class CFd {
 public:
  explicit CFd(int fd = -1) : fd_(fd) {}
  CFd(const CFd&) = delete;
  CFd& operator=(const CFd&) = delete;
  ~CFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Opens folder `name` below dir without following a link; with create, makes it
// first when missing. Returns -1 with errno set on failure.
int OpenSubdir(int dir, const std::string& name, bool create) {
  if (create && ::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  return ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The folders of the file set up last, kept open: the files of a torrent come
// folder by folder, so most files reuse the whole chain and every folder is
// opened (and made) once instead of once per file. Every element is opened
// with O_NOFOLLOW from the one above it, starting at the torrent's folder.
class CDirChain {
 public:
  explicit CDirChain(int root) : root_(root) {}

  // The handle of folders (below the root), opening, and with create making,
  // what the previous file did not share. -1 with errno set on failure;
  // *failed_at is then the count of elements that did open.
  int Enter(const std::vector<std::string>& folders, bool create, size_t* failed_at) {
    size_t same = 0;
    while (same < chain_.size() && same < folders.size() && chain_[same].first == folders[same]) ++same;
    chain_.resize(same);
    for (size_t i = same; i < folders.size(); ++i) {
      const int next = OpenSubdir(Top(), folders[i], create);
      if (next < 0) {
        if (failed_at) *failed_at = i;
        return -1;
      }
      chain_.emplace_back(folders[i], std::make_unique<CFd>(next));
    }
    return Top();
  }

 private:
  int Top() const { return chain_.empty() ? root_ : chain_.back().second->get(); }

  const int root_;
  std::vector<std::pair<std::string, std::unique_ptr<CFd>>> chain_;
};

// What the first set-up pass found of one file. err != 0: something other
// than the file is in the way (a link, a folder, a missing permission).
struct SExisting {
  int err = 0;
  std::string in_way;  // with err: the element in the way, relative to the root ("" : the file itself)
  bool exists = false;
  int64_t disk_size = 0;
};

// Looks at files [begin, end) below root, creating nothing; stops at the first
// one in the way.
void LookAtRange(int root, const std::vector<SLayoutFile>& files, size_t begin, size_t end,
                 std::vector<SExisting>& found) {
  CDirChain chain(root);
  for (size_t i = begin; i < end; ++i) {
    const SLayoutFile& f = files[i];
    if (f.pad || f.symlink) continue;  // never on disk, or made apart (MakeLinks)
    size_t failed_at = 0;
    const int dir = chain.Enter(f.folders, false, &failed_at);
    struct stat st {};
    if (dir < 0) {
      if (errno == ENOENT) continue;
      found[i].err = errno;
      // Name the folder element that is not a folder, and say when it is a link.
      std::string rel;
      for (size_t k = 0; k <= failed_at && k < f.folders.size(); ++k) rel += (k ? "/" : "") + f.folders[k];
      found[i].in_way = rel;
      struct stat link {};
      if (::fstatat(root, rel.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
        found[i].err = ELOOP;
      }
      return;
    }
    if (::fstatat(dir, f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      found[i].err = errno;
      return;
    }
    if (!S_ISREG(st.st_mode)) {
      found[i].err = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : EEXIST;
      return;
    }
    found[i].exists = true;
    found[i].disk_size = static_cast<int64_t>(st.st_size);
  }
}

// The first pass over every file. A torrent of thousands of files spends its
// set-up here, one stat call per file, so a large list is shared among a few
// threads, each on its own stretch with its own folder chain; the caller reads
// the results in file order, so the outcome is the one a single walk gives.
void LookAtFiles(int root, const std::vector<SLayoutFile>& files, std::vector<SExisting>& found) {
  constexpr size_t kPerThread = 512;
  constexpr size_t kMaxThreads = 8;
  const size_t n = files.size();
  const size_t parts = std::clamp<size_t>(
      n / kPerThread, 1, std::min<size_t>(kMaxThreads, std::max(1u, std::thread::hardware_concurrency())));
  std::vector<std::thread> helpers;
  for (size_t k = 1; k < parts; ++k) {
    const size_t begin = n * k / parts, end = n * (k + 1) / parts;
    try {
      helpers.emplace_back(LookAtRange, root, std::cref(files), begin, end, std::ref(found));
    } catch (const std::system_error&) {
      LookAtRange(root, files, begin, end, found);  // no thread to be had: here, then
    }
  }
  LookAtRange(root, files, 0, n / parts, found);
  for (auto& t : helpers) t.join();
}

// The links of a multi-file torrent, made once the files are: a link whose
// target would leave the torrent's folder, or that cannot be made, is left out
// with a log line. A torrent works without its links, so none of this fails it.
void MakeLinks(const SLayout& layout_, CDirChain& made) {
  const std::string name = PrintableName(layout_.name);
  for (const SLayoutFile& f : layout_.files) {
    if (!f.symlink) continue;
    const std::string shown = PrintableName(f.RelativePath());
    if (f.link.empty()) {
      ZVLog(kLogFiles,
            "ZVTorrent::ZVFileCtrl - Link %s of torrent %s points outside the torrent's "
            "folder; not created.",
            shown.c_str(), name.c_str());
      continue;
    }
    const int dir = made.Enter(f.folders, true, nullptr);
    if (dir < 0) {
      ZVLog(kLogFiles,
            "ZVTorrent::ZVFileCtrl - Unable to create the folder of link %s for torrent "
            "%s: %s",
            shown.c_str(), name.c_str(), ErrnoText(errno).c_str());
      continue;
    }
    if (::symlinkat(f.link.c_str(), dir, f.name.c_str()) == 0) continue;
    const int err = errno;
    if (err == EEXIST) {
      // Made by an earlier run: keep it when it is the same link.
      char text[4096];
      const ssize_t n = ::readlinkat(dir, f.name.c_str(), text, sizeof text);
      if (n >= 0 && std::string_view(text, static_cast<size_t>(n)) == f.link) continue;
    }
    ZVLog(kLogFiles, "ZVTorrent::ZVFileCtrl - Unable to create link %s for torrent %s: %s", shown.c_str(),
          name.c_str(), ErrnoText(err).c_str());
  }
}

std::string StripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The reason a set-up step gives for errno: the system's text, except where
// the open's own flags chose the error (no links followed, plain files only).
std::string SetupReason(int err) {
  switch (err) {
    case ELOOP: return "a symbolic link is in the way";
    case EISDIR: return "a folder is in the way where a file belongs";
    case EEXIST: return "something other than a plain file is in the way";
    default: return ErrnoText(err);
  }
}

}  // namespace

const char* ZVSetupResultText(ZVSetupResult result) {
  switch (result) {
    case ZVSetupResult::Ok: return "ok";
    case ZVSetupResult::InvalidLayout: return "the file list was refused";
    case ZVSetupResult::Cancelled: return "no save location was chosen";
    case ZVSetupResult::LocationUnavailable: return "the save folder is unavailable";
    case ZVSetupResult::CreateFailed: return "the files could not be created";
    case ZVSetupResult::OversizeRefused: return "existing files are larger than expected";
  }
  return "?";
}

SStorageSpec StorageSpecFromMeta(const SMetaInfo& meta, const std::string& name) {
  SStorageSpec spec;
  spec.name = name.empty() ? meta.name : name;
  spec.multi_file = meta.multi_file;
  spec.piece_length = meta.piece_length;
  spec.piece_count = meta.piece_count;
  for (const SMetaFile& f : meta.files) {
    // A single file is named after the torrent, not by its own path.
    SFileSpec file;
    file.path = meta.multi_file ? f.path : std::vector<std::string>{};
    file.length = f.length;
    file.pad = f.pad;
    file.executable = f.executable;
    file.symlink = f.symlink;
    file.target = f.target;
    spec.files.push_back(std::move(file));
  }
  return spec;
}

ZVFileCtrl::ZVFileCtrl(CRefCountPtrT<CTimedCBQueue> queue, uint32_t max_open_files)
    : queue_(std::move(queue)), max_open_(max_open_files) {}

ZVFileCtrl::~ZVFileCtrl() { Close(); }

bool ZVFileCtrl::Validate(const SStorageSpec& spec) {
  std::string error;
  setup_error_.clear();
  if (!BuildLayout(spec, &layout_, &error)) {
    // The user's line needs the check's reason, not the log's class prefix.
    constexpr std::string_view kPrefix = "ZVTorrent::ZVFileCtrl - ";
    if (error.rfind(kPrefix, 0) == 0) error.erase(0, kPrefix.size());
    setup_error_ = error;
    return false;
  }
  for (const auto& f : layout_.files) {
    ZVLog(kLogFiles, "New file: \"%s\", %" PRId64 " bytes.", PrintableName(f.name).c_str(), f.size);
  }
  written_.Resize(layout_.piece_count);
  validated_ = true;
  return true;
}

ZVSetupResult ZVFileCtrl::ChooseLocation(ISaveLocation& location, const std::string& resume_path,
                                         std::string* last_path) {
  if (!validated_) return ZVSetupResult::InvalidLayout;
  const std::string name = PrintableName(layout_.name);
  top_.clear();
  if (!resume_path.empty()) {
    const std::string path = StripTrailingSlashes(resume_path);
    if (!IsDirectory(path)) {
      ZVLog(kLogFiles, "ZVTorrent::ZVFileCtrl - Save folder %s of torrent %s is unavailable.",
            PrintableName(path).c_str(), name.c_str());
      setup_error_ = path + ": no such folder";
      return ZVSetupResult::LocationUnavailable;
    }
    parent_ = path;
    save_path_ = layout_.multi_file ? path : (path == "/" ? path : path + "/");
    return ZVSetupResult::Ok;
  }

  const std::string title = "Save Torrent \"" + layout_.name + "\"";
  const std::string last = last_path ? *last_path : std::string();
  if (layout_.multi_file) {
    auto chosen = location.ChooseFolder(title, last);
    if (!chosen || chosen->empty()) return ZVSetupResult::Cancelled;
    const std::string folder = StripTrailingSlashes(*chosen);
    const size_t slash = folder.find_last_of('/');
    const std::string tail = slash == std::string::npos ? folder : folder.substr(slash + 1);
    if (strcasecmp(tail.c_str(), layout_.name.c_str()) == 0) {
      // The chosen folder is the torrent's own folder.
      parent_ = folder;
      save_path_ = folder;
      if (last_path) *last_path = slash == std::string::npos ? "." : (slash == 0 ? "/" : folder.substr(0, slash));
    } else {
      parent_ = folder;
      top_ = layout_.name;
      save_path_ = (folder == "/" ? "" : folder) + "/" + layout_.name;
      if (last_path) *last_path = folder == "/" ? folder : folder + "/";
    }
    return ZVSetupResult::Ok;
  }

  const std::string initial = last.empty() ? layout_.name : (last.back() == '/' ? last : last + "/") + layout_.name;
  auto chosen = location.ChooseFile(title, initial);
  if (!chosen || chosen->empty()) return ZVSetupResult::Cancelled;
  const size_t slash = chosen->find_last_of('/');
  const std::string folder = slash == std::string::npos ? "./" : chosen->substr(0, slash + 1);
  const std::string file = slash == std::string::npos ? *chosen : chosen->substr(slash + 1);
  if (!IsSafePathElement(file)) {
    ZVLog(kLogFiles, "ZVTorrent::ZVFileCtrl - Unusable file name \"%s\" chosen for torrent %s.",
          PrintableName(file).c_str(), name.c_str());
    return ZVSetupResult::Cancelled;
  }
  // The torrent takes the chosen file's name.
  layout_.name = file;
  layout_.files[0].name = file;
  parent_ = folder == "/" ? folder : StripTrailingSlashes(folder);
  save_path_ = folder;
  if (last_path) *last_path = folder;
  return ZVSetupResult::Ok;
}

ZVSetupResult ZVFileCtrl::CreateFiles(CRefCountPtrT<ISaveLocation> location) {
  if (!validated_ || parent_.empty()) return ZVSetupResult::InvalidLayout;
  const std::string name = PrintableName(layout_.name);
  const bool read_only = location && location->ReadOnly();
  // what: a path below the save path, or an absolute one.
  auto fail = [&](const std::string& what, int err) {
    const std::string reason = SetupReason(err);
    ZVLog(kLogFiles, "ZVTorrent::ZVFileCtrl - Unable to %s %s for torrent %s: %s", read_only ? "open" : "create",
          PrintableName(what).c_str(), name.c_str(), reason.c_str());
    std::string full = what;
    if (what.empty() || what[0] != '/') {
      full = save_path_;
      if (!full.empty() && full.back() != '/') full += '/';
      full += what;
    }
    setup_error_ = StripTrailingSlashes(full) + ": " + reason;
    return ZVSetupResult::CreateFailed;
  };
  setup_error_.clear();
  missing_.clear();

  // The chosen folder itself may be a link (the user picked it); nothing below it may.
  CFd parent(::open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return fail(parent_, errno);
  CFd root;
  // A read-only look at a torrent whose own folder is missing: every file is.
  bool none_there = false;
  if (top_.empty()) {
    root.reset(parent.release());
  } else {
    root.reset(OpenSubdir(parent.get(), top_, !read_only));
    if (root.get() < 0 && read_only && errno == ENOENT) {
      none_there = true;
      root.reset(parent.release());
    } else if (root.get() < 0) {
      ZVLog(kLogFiles, "ZVTorrent::ZVFileCtrl - Unable to create directory %s for torrent %s.",
            PrintableName(top_).c_str(), name.c_str());
      return fail(save_path_, errno);
    }
  }

  // First pass, creating nothing: what exists already, and is any of it too long
  // or not a plain file?
  std::vector<SOversizeFile> oversize;
  std::vector<SExisting> found(layout_.files.size());
  if (!none_there) LookAtFiles(root.get(), layout_.files, found);
  std::vector<uint8_t> exists(layout_.files.size(), 0), truncate(layout_.files.size(), 0);
  for (size_t i = 0; i < layout_.files.size(); ++i) {
    const SLayoutFile& f = layout_.files[i];
    if (found[i].err) {  // the first file in the way
      return fail(found[i].in_way.empty() ? f.RelativePath() : found[i].in_way, found[i].err);
    }
    exists[i] = found[i].exists;
    if (!exists[i]) missing_.push_back(f.RelativePath());
    if (found[i].exists && found[i].disk_size > f.size) {
      oversize.push_back(
          {save_path_ + (layout_.multi_file ? "/" : "") + f.RelativePath(), f.size, found[i].disk_size});
      truncate[i] = 1;
    }
  }
  if (!oversize.empty()) {
    if (read_only || !location || !location->TruncateOversized(layout_.name, oversize)) {
      ZVLog(kLogFiles,
            "ZVTorrent::ZVFileCtrl - %u existing files of torrent %s are larger than "
            "expected; the torrent is not opened.",
            static_cast<unsigned>(oversize.size()), name.c_str());
      setup_error_ = FormatLogMessagef("%s is %" PRId64 " bytes larger than expected", oversize[0].path.c_str(),
                                       oversize[0].actual - oversize[0].expected);
      if (oversize.size() > 1) setup_error_ += FormatLogMessagef(" (and %zu more files)", oversize.size() - 1);
      return ZVSetupResult::OversizeRefused;
    }
  }

  // Second pass: create the folders and the missing files, cut the long ones.
  CDirChain made(root.get());
  for (size_t i = 0; i < layout_.files.size() && !read_only; ++i) {
    const SLayoutFile& f = layout_.files[i];
    if (f.pad || f.symlink) continue;
    if (exists[i] && !truncate[i]) continue;
    size_t failed_at = 0;
    const int dir = made.Enter(f.folders, true, &failed_at);
    if (dir < 0) {
      const int err = errno;
      std::string so_far;
      for (size_t k = 0; k <= failed_at && k < f.folders.size(); ++k) so_far += f.folders[k] + "/";
      ZVLog(kLogFiles, "ZVTorrent::ZVFileCtrl - Unable to create directory %s for torrent %s.",
            PrintableName(so_far).c_str(), name.c_str());
      return fail(so_far, err);
    }
    const int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | (exists[i] ? 0 : O_CREAT | O_EXCL);
    CFd fd(::openat(dir, f.name.c_str(), flags, f.executable ? 0755 : 0644));
    if (fd.get() < 0) return fail(f.RelativePath(), errno);
    if (truncate[i] && ::ftruncate(fd.get(), f.size) != 0) return fail(f.RelativePath(), errno);
  }

  MakeLinks(layout_, made);

  auto shared_root = MakeRef<ZVFileRoot>(root.release(), StripTrailingSlashes(save_path_), max_open_, location);
  std::unique_lock lock(map_lock_);
  files_.clear();
  spans_.clear();
  for (size_t i = 0; i < layout_.files.size(); ++i) {
    const SLayoutFile& f = layout_.files[i];
    auto file = MakeRef<ZVFile>(f, shared_root, queue_);
    if (read_only) file->UseForReadingOnly(exists[i] != 0);
    if (f.size > 0) spans_.push_back(file.get());
    files_.push_back(std::move(file));
  }
  root_ = std::move(shared_root);
  return ZVSetupResult::Ok;
}

ZVSetupResult ZVFileCtrl::Setup(const SStorageSpec& spec, CRefCountPtrT<ISaveLocation> location,
                                const std::string& resume_path, std::string* last_path) {
  if (!Validate(spec)) return ZVSetupResult::InvalidLayout;
  if (!location) return ZVSetupResult::Cancelled;
  const ZVSetupResult chosen = ChooseLocation(*location, resume_path, last_path);
  if (chosen != ZVSetupResult::Ok) return chosen;
  return CreateFiles(std::move(location));
}

uint32_t ZVFileCtrl::PieceSize(uint32_t index) const {
  if (index >= layout_.piece_count) return 0;
  const int64_t start = static_cast<int64_t>(index) * layout_.piece_length;
  return static_cast<uint32_t>(std::min<int64_t>(layout_.piece_length, layout_.total_size - start));
}

template <class Fn>
uint32_t ZVFileCtrl::Span(int64_t offset, size_t length, Fn&& fn) {
  // Callers hold map_lock_ shared.
  if (offset < 0 || offset >= layout_.total_size || spans_.empty()) return 0;
  length = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(length), layout_.total_size - offset));
  // The last file that starts at or before offset holds it.
  auto it = std::upper_bound(spans_.begin(), spans_.end(), offset,
                             [](int64_t off, const ZVFile* f) { return off < f->Start(); });
  if (it == spans_.begin()) return 0;
  --it;
  size_t done = 0;
  for (; it != spans_.end() && done < length; ++it) {
    ZVFile* file = *it;
    const size_t n =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(length - done), file->End() - (offset + done)));
    const uint32_t got = fn(file, done, n, offset + static_cast<int64_t>(done));
    done += got;
    if (got < n) break;
  }
  return static_cast<uint32_t>(done);
}

uint32_t ZVFileCtrl::ReadData(std::span<uint8_t> buf, int64_t offset) {
  uint32_t done = 0;
  {
    std::shared_lock lock(map_lock_);
    done = Span(offset, buf.size(), [&](ZVFile* file, size_t at, size_t n, int64_t off) {
      if (file->Layout().pad) {
        std::memset(buf.data() + at, 0, n);  // padding is zeros by definition
        return static_cast<uint32_t>(n);
      }
      return file->Read(buf.subspan(at, n), off);
    });
  }
  if (done < buf.size()) std::memset(buf.data() + done, 0, buf.size() - done);
  return done;
}

uint32_t ZVFileCtrl::WriteData(std::span<const uint8_t> data, int64_t offset) {
  std::shared_lock lock(map_lock_);
  return Span(offset, data.size(), [&](ZVFile* file, size_t at, size_t n, int64_t off) {
    // Padding is never stored: what a peer sent for it is dropped, and the
    // piece's hash (over the zeros it reads as) tells whether it was right.
    if (file->Layout().pad) return static_cast<uint32_t>(n);
    return file->Write(data.subspan(at, n), off);
  });
}

uint32_t ZVFileCtrl::ReadPiece(std::span<uint8_t> buf, uint32_t index) {
  const uint32_t size = PieceSize(index);
  if (size == 0) return 0;
  return ReadData(buf.first(std::min<size_t>(buf.size(), size)),
                  static_cast<int64_t>(index) * layout_.piece_length);
}

uint32_t ZVFileCtrl::WriteBlock(SPieceIndex piece, uint32_t offset_in_piece, std::span<const uint8_t> data) {
  const uint32_t index = piece.value;
  const uint32_t size = PieceSize(index);
  if (offset_in_piece >= size || data.size() > size - offset_in_piece) return 0;
  // Before the write: a piece made for this index from now on reads the disk.
  if (!written_.Test(index)) (void)written_.Set(index);
  return WriteData(data, static_cast<int64_t>(index) * layout_.piece_length + offset_in_piece);
}

std::vector<std::pair<uint32_t, uint32_t>> ZVFileCtrl::KnownZeros(uint32_t index) const {
  return KnownZeroRanges(layout_, index);
}

void ZVFileCtrl::NotifyPieceVerified(uint32_t index) {
  if (index >= layout_.piece_count) return;
  const int64_t start = static_cast<int64_t>(index) * layout_.piece_length;
  const int64_t end = start + PieceSize(index);
  std::shared_lock lock(map_lock_);
  // The files holding [start, end): from the last one starting at or before
  // start, in order, while they start before end.
  auto it = std::upper_bound(spans_.begin(), spans_.end(), start,
                             [](int64_t off, const ZVFile* f) { return off < f->Start(); });
  if (it != spans_.begin()) --it;
  for (; it != spans_.end() && (*it)->Start() < end; ++it) (*it)->PieceVerified(index);
}

void ZVFileCtrl::Close() {
  std::vector<CRefCountPtrT<ZVFile>> files;
  CRefCountPtrT<ZVFileRoot> root;
  {
    std::unique_lock lock(map_lock_);
    files.swap(files_);
    spans_.clear();
    root = std::move(root_);
  }
  for (auto& f : files) f->Detach();
}

std::vector<SFileInfo> ZVFileCtrl::CopyFileList() const {
  std::shared_lock lock(map_lock_);
  std::vector<SFileInfo> out;
  out.reserve(files_.size());
  for (const auto& file : files_) {
    const SLayoutFile& f = file->Layout();
    out.push_back({f.RelativePath(), f.size, f.start, f.first_piece, f.piece_span, file->VerifiedPieces(),
                   file->Priority(), file->IsReadOnly()});
  }
  return out;
}

std::vector<CRefCountPtrT<ZVFile>> ZVFileCtrl::Files() const {
  std::shared_lock lock(map_lock_);
  return files_;
}

uint32_t ZVFileCtrl::OpenFileCount() const {
  std::shared_lock lock(map_lock_);
  return root_ ? root_->OpenCount() : 0;
}

bool ZVFileCtrl::HasStorageError() const {
  std::shared_lock lock(map_lock_);
  return root_ && root_->HasStorageError();
}

std::string ZVFileCtrl::StorageError() const {
  std::shared_lock lock(map_lock_);
  return root_ ? root_->StorageErrorText() : std::string();
}

void ZVFileCtrl::ClearStorageError() {
  std::shared_lock lock(map_lock_);
  if (root_) root_->ClearErrors();
}
