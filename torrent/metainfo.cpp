#include "torrent/metainfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdarg>
#include <system_error>

#include <cryptopp/sha.h>

#include "foundation/log.h"
#include "torrent/file_layout.h"

namespace {

// Logs one line and keeps it for the caller.
void Report(SMetaFailure* failure, SLogCategory category, const char* fmt, ...) ZV_PRINTF_FORMAT(3, 4);
void Report(SMetaFailure* failure, SLogCategory category, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = FormatLogMessage(fmt, args);
  va_end(args);
  ZVLog(category, "%s", text.c_str());
  if (failure) failure->lines.push_back({category.word, std::move(text)});
}

// The system's message for an errno value, cut to 400 characters.
std::string SystemMessage(int err) {
  std::string m = std::generic_category().message(err);
  if (m.size() > 400) m.resize(400);
  return m;
}

const CBEncode* Value(const CBEncode* start, std::string_view name) {
  const CBEncode* n = CBEncode::Lookup(start, name, true);
  return n && !n->IsFailure() ? n : nullptr;
}

bool IsDigits(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A file length: decimal digits only, within int64.
bool ParseLength(std::string_view t, int64_t& out) {
  if (!IsDigits(t)) return false;
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

bool ContainsError(const CBEncode* n) {
  if (n->kind() == EBKind::Error) return true;
  for (const auto& c : n->children()) {
    if (ContainsError(c.get())) return true;
  }
  return false;
}

// The attribute letters of a file entry ("attr"): 'p' pad, 'l' link, 'x'
// executable; 'h' (hidden) and letters we do not know are ignored.
void ReadAttributes(const CBEncode* dict, SFileSpec& f) {
  const CBEncode* attr = Value(dict, "attr");
  if (!attr || attr->kind() != EBKind::String) return;
  for (char c : attr->text()) {
    if (c == 'p') f.pad = true;
    if (c == 'l') f.symlink = true;
    if (c == 'x') f.executable = true;
  }
}

// The file list: "files" (a folder of files) or "length" (one file named
// "name"), read into spec as the metainfo has it; names are made safe later.
bool ReadFiles(const CBEncode* info, SMetaInfo& out, SStorageSpec& spec, SMetaFailure* failure) {
  const char* path = out.torrent_path.c_str();
  auto setup_failed = [&] {
    Report(failure, kLogInitData, "Torrent init failed - Virtual file setup failed for \"%s\".", path);
    return false;
  };
  const CBEncode* files = CBEncode::Lookup(info, "files", false);
  int64_t total = 0;

  if (!files) {
    spec.multi_file = false;
    const CBEncode* len = Value(info, "length");
    if (!len || len->text().empty()) {
      Report(failure, kLogFiles, "ERROR: Single-file torrent \"%s\" is length-less!",
             PrintableName(out.metainfo_name).c_str());
      return setup_failed();
    }
    SFileSpec file;
    if (!ParseLength(len->text(), file.length)) {
      Report(failure, kLogInitData, "Torrent init failed - Invalid length field of file 1 in \"%s\".", path);
      return false;
    }
    ReadAttributes(info, file);
    // Padding and links only mean something between the files of a list.
    file.pad = file.symlink = false;
    spec.files.push_back(std::move(file));
    return true;
  }

  spec.multi_file = true;
  CBEncode::ConstNodeList dicts;
  CBEncode::LookupAll(info, "files", dicts, true);
  if (dicts.empty()) {
    Report(failure, kLogFiles, "Multiple-files structure with no files!");
    return setup_failed();
  }
  spec.files.reserve(dicts.size());
  CBEncode::ConstNodeList elems;
  for (size_t i = 0; i < dicts.size(); ++i) {
    const unsigned number = static_cast<unsigned>(i + 1);
    SFileSpec file;
    ReadAttributes(dicts[i], file);
    CBEncode::LookupAll(dicts[i], "path", elems, true);
    file.path.reserve(elems.size());
    for (const CBEncode* e : elems) {
      // Text of any kind can be made a safe name; a list or a dictionary where
      // a name belongs is a damaged file list, not an odd name.
      if (e->kind() != EBKind::String) {
        Report(failure, kLogInitData, "Torrent init failed - Invalid path element in file %u in \"%s\".", number,
               path);
        return false;
      }
      file.path.push_back(e->text());
    }
    if (file.symlink) {
      CBEncode::LookupAll(dicts[i], "symlink path", elems, true);
      for (const CBEncode* e : elems) {
        if (e->kind() == EBKind::String) file.target.push_back(e->text());
      }
    }
    const CBEncode* len = Value(dicts[i], "length");
    if (file.symlink) {
      // A link holds no data: its length, if any, is not ours to count.
      file.length = 0;
    } else if (!len || len->text().empty()) {
      Report(failure, kLogFiles, "Size-less file \"%s\"",
             PrintableName(file.path.empty() ? std::string() : file.path.back()).c_str());
      return setup_failed();
    } else if (!ParseLength(len->text(), file.length) || file.length > INT64_MAX - total) {
      Report(failure, kLogInitData, "Torrent init failed - Invalid length field of file %u in \"%s\".", number,
             path);
      return false;
    }
    total += file.length;
    spec.files.push_back(std::move(file));
  }
  return true;
}

}  // namespace

namespace {

std::string Join(const std::vector<std::string>& path) {
  std::string s;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) s += '/';
    s += path[i];
  }
  return s;
}

}  // namespace

std::string SMetaFile::JoinedPath() const { return Join(path); }

uint32_t SMetaInfo::PieceSize(uint32_t index) const {
  if (index + 1 < piece_count || piece_length == 0) return piece_length;
  uint32_t rest = static_cast<uint32_t>(total_size % piece_length);
  return rest ? rest : piece_length;
}

std::string SMetaInfo::InfoHashHex() const { return HexString(info_hash); }

std::string HexString(std::span<const uint8_t> bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

bool ReadMetaInfoFile(const std::string& path, std::vector<uint8_t>& bytes, SMetaFailure* failure) {
  bytes.clear();
  // Non-blocking, so that a FIFO or device under the name cannot stall the
  // opening thread before we see what it is.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  int err = 0;
  bool not_regular = false;
  if (fd < 0) {
    err = errno;
  } else {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      err = errno;
    } else if (S_ISDIR(st.st_mode)) {
      err = EISDIR;
    } else if (!S_ISREG(st.st_mode)) {
      not_regular = true;
    } else if (static_cast<uint64_t>(st.st_size) > SMetaLimits::kMaxFileSize) {
      err = EFBIG;
    } else {
      // Read to the end rather than trusting the size: the file may still grow
      // or be a pipe; the cap holds either way.
      bytes.resize(static_cast<size_t>(st.st_size) + 1);
      size_t got = 0;
      for (;;) {
        if (got == bytes.size()) {
          if (bytes.size() > SMetaLimits::kMaxFileSize) {
            err = EFBIG;
            break;
          }
          bytes.resize(std::min<size_t>(bytes.size() * 2 + 4096, SMetaLimits::kMaxFileSize + 1));
        }
        ssize_t r = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
          err = errno;
          break;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
      }
      bytes.resize(got);
    }
    ::close(fd);
  }
  if (err || not_regular) {
    bytes.clear();
    Report(failure, kLogInitOpen, "Torrent init failed, error: %s",
           not_regular ? "Not a regular file" : SystemMessage(err).c_str());
    return false;
  }
  return true;
}

bool ParseMetaInfo(std::span<const uint8_t> bytes, const std::string& torrent_path, SMetaInfo& out,
                   SMetaFailure* failure, std::unique_ptr<CBEncode>* doc_out) {
  out = SMetaInfo{};
  out.torrent_path = torrent_path;
  const char* path = torrent_path.c_str();

  SBEncodeParseInfo parsed;
  auto doc = CBEncode::Parse(bytes, SBEncodeLimits::LocalFile(), &parsed);
  if (doc->kind() == EBKind::Error) {
    Report(failure, kLogInitOpen, "Torrent init failed - Error parsing \"%s\".", path);
    return false;
  }
  const CBEncode* announce = CBEncode::Lookup(doc.get(), "announce", false);
  const CBEncode* info = CBEncode::Lookup(doc.get(), "info", false);
  if (!info) {
    Report(failure, kLogInitOpen, "Torrent init failed - No info key found in \"%s\".", path);
    return false;
  }
  // The info value is hashed byte for byte, so a part of it that did not parse
  // makes the whole torrent meaningless, even where the keys we read are intact.
  if (parsed.errors > 0 && ContainsError(info)) {
    Report(failure, kLogInitOpen, "Torrent init failed - Error parsing \"%s\".", path);
    return false;
  }
  const CBEncode* piece_length = Value(info, "piece length");
  const CBEncode* pieces = Value(info, "pieces");
  const CBEncode* name = Value(info, "name");

  // The offsets are absolute in the stream, which here is the whole file.
  if (info->start() < 0 || info->end() < info->start() || static_cast<uint64_t>(info->end()) > bytes.size()) {
    Report(failure, kLogInitOpen, "Torrent init failed - Error parsing \"%s\".", path);
    return false;
  }
  CryptoPP::SHA1().CalculateDigest(out.info_hash.data(), bytes.data() + info->start(),
                                   static_cast<size_t>(info->end() - info->start()));

  const bool announce_ok = announce && !announce->children().empty() && !announce->children()[0]->IsFailure();
  // A torrent made for the second protocol version alone has a file tree and
  // per-file hashes instead of "pieces"; a hybrid one has both and opens as v1.
  if (!pieces && (Value(info, "meta version") || CBEncode::Lookup(info, "file tree", false))) {
    Report(failure, kLogInitOpen, "Torrent init failed - BitTorrent v2-only torrents are not supported (\"%s\").",
           path);
    return false;
  }
  if (!announce_ok || !piece_length || !pieces) {
    Report(failure, kLogInitOpen, "Torrent init failed - Missing keys in \"%s\".", path);
    return false;
  }

  const std::string& pl_text = piece_length->text();
  if (pl_text.empty()) {
    Report(failure, kLogInitData, "Torrent init failed - Empty piece length field in \"%s\".", path);
    return false;
  }
  const int64_t pl = CBEncode::ToInt64(pl_text);
  if (pl == 0) {
    Report(failure, kLogInitData, "Torrent init failed - NULL piece length in \"%s\".", path);
    return false;
  }
  const std::string_view pl_digits =
      pl_text[0] == '-' ? std::string_view(pl_text).substr(1) : std::string_view(pl_text);
  if (!IsDigits(pl_digits)) {
    Report(failure, kLogInitData, "Torrent init failed - Invalid piece length field in \"%s\".", path);
    return false;
  }
  if (pl < SMetaLimits::kMinPieceLength || pl > SMetaLimits::kMaxPieceLength) {
    Report(failure, kLogInitData,
           "Torrent init failed - Piece length %" PRId64 " out of range (16384 to 67108864 bytes) in \"%s\".", pl,
           path);
    return false;
  }
  out.piece_length = static_cast<uint32_t>(pl);

  const size_t n = pieces->length();
  if (n % 20 != 0) {
    Report(failure, kLogInitData,
           "Torrent init failed - Non-multiple of 20 (remainder=%i) hash data size in \"%s\".",
           static_cast<int>(n % 20), path);
    return false;
  }
  if (n == 0) {
    Report(failure, kLogInitData, "Torrent init failed - No piece hash data in \"%s\".", path);
    return false;
  }
  out.piece_count = static_cast<uint32_t>(n / 20);

  // The name as the metainfo has it; what goes on disk is made safe below, and
  // a torrent with no usable name is called by its info hash.
  if (name && name->kind() == EBKind::String) out.metainfo_name = name->text();
  SStorageSpec spec;
  spec.name = out.metainfo_name;
  if (!ReadFiles(info, out, spec, failure)) return false;
  spec.piece_length = out.piece_length;
  spec.piece_count = out.piece_count;
  const std::vector<SNameChange> changes = MakeSafeNames(spec, out.InfoHashHex());
  out.name = spec.name;
  out.multi_file = spec.multi_file;
  out.files.reserve(spec.files.size());
  for (size_t i = 0; i < spec.files.size(); ++i) {
    SFileSpec& f = spec.files[i];
    SMetaFile file;
    file.path = out.multi_file ? std::move(f.path) : std::vector<std::string>{out.name};
    file.length = f.length;
    file.offset = out.total_size;
    file.pad = f.pad;
    file.symlink = f.symlink;
    file.executable = f.executable;
    file.target = std::move(f.target);
    out.total_size += f.length;
    out.files.push_back(std::move(file));
  }
  for (const SNameChange& c : changes) {
    out.files[c.file].renamed = true;
    out.files[c.file].metainfo_path = c.from;
  }
  if (!out.multi_file && out.name != out.metainfo_name) {
    out.files[0].renamed = true;
    out.files[0].metainfo_path = out.metainfo_name;
  }

  const uint64_t expected = static_cast<uint64_t>(out.total_size) / out.piece_length +
                            (static_cast<uint64_t>(out.total_size) % out.piece_length != 0);
  if (expected != out.piece_count) {
    Report(failure, kLogInitData,
           "Torrent init failed - %u piece hashes for %" PRId64 " bytes in %u-byte pieces (%" PRIu64
           " expected) in \"%s\".",
           out.piece_count, out.total_size, out.piece_length, expected, path);
    return false;
  }
  // The document is ours: the hashes move out of it instead of being copied.
  out.piece_hashes = const_cast<CBEncode*>(pieces)->TakeText();

  if (doc_out) *doc_out = std::move(doc);
  return true;
}

bool LoadMetaInfo(const std::string& path, SMetaInfo& info, SMetaFailure* failure, std::unique_ptr<CBEncode>* doc) {
  std::vector<uint8_t> bytes;
  if (!ReadMetaInfoFile(path, bytes, failure)) return false;
  return ParseMetaInfo(bytes, path, info, failure, doc);
}
