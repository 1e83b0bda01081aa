#include "torrent/file_layout.h"

#include <cinttypes>
#include <cstdio>
#include <string_view>
#include <unordered_set>

#include "foundation/log.h"

namespace {

constexpr uint32_t kLogFiles = 0x200;

bool Fail(std::string* error, std::string message) {
  ZVLog(kLogFiles, "%s", message.c_str());
  if (error) *error = std::move(message);
  return false;
}

std::string JoinPath(const std::vector<std::string>& elements, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < elements.size(); ++i) {
    if (i) out += '/';
    out += elements[i];
  }
  return out;
}

}  // namespace

std::string SLayoutFile::RelativePath() const {
  std::string out;
  for (const auto& f : folders) {
    out += f;
    out += '/';
  }
  return out + name;
}

bool IsSafePathElement(std::string_view text) {
  if (text.empty() || text.size() > kMaxPathElement || text == "." || text == "..") return false;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  }
  return true;
}

std::string PrintableName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '"') {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool BuildLayout(const SStorageSpec& spec, SLayout* out, std::string* error) {
  const std::string name = PrintableName(spec.name);
  if (spec.name.empty()) {
    return Fail(error, "WARNING: No default name in torrent \"\"");
  }
  if (!IsSafePathElement(spec.name)) {
    return Fail(error, FormatLogMessagef("ZVTorrent::ZVFileCtrl - Unsafe torrent name \"%s\".", name.c_str()));
  }
  if (spec.piece_length <= 0) {
    return Fail(error, FormatLogMessagef("ZVTorrent::ZVFileCtrl - Invalid piece length %" PRId64
                              " for torrent %s.", spec.piece_length, name.c_str()));
  }
  if (spec.files.empty()) {
    return Fail(error, spec.multi_file ? std::string("Multiple-files structure with no files!")
                                       : FormatLogMessagef("ERROR: Single-file torrent \"%s\" is length-less!",
                                                name.c_str()));
  }
  if (!spec.multi_file && (spec.files.size() != 1 || !spec.files[0].path.empty())) {
    return Fail(error, FormatLogMessagef("ZVTorrent::ZVFileCtrl - Single-file torrent %s has a file list.",
                              name.c_str()));
  }

  SLayout layout;
  layout.name = spec.name;
  layout.multi_file = spec.multi_file;
  layout.piece_length = spec.piece_length;
  layout.piece_count = spec.piece_count;

  // Hashed: a torrent of thousands of files checks every path against all others.
  std::unordered_set<std::string> file_paths;
  std::unordered_set<std::string> folder_paths;
  file_paths.reserve(spec.files.size());
  layout.files.reserve(spec.files.size());
  int64_t total = 0;
  for (const SFileSpec& f : spec.files) {
    SLayoutFile file;
    if (spec.multi_file) {
      if (f.path.empty()) {
        return Fail(error, FormatLogMessagef("ZVTorrent::ZVFileCtrl - Nameless file in torrent %s!", name.c_str()));
      }
      for (size_t i = 0; i < f.path.size(); ++i) {
        const std::string under = PrintableName(JoinPath(f.path, i));
        if (f.path[i].empty()) {
          return Fail(error, FormatLogMessagef("ZVTorrent::ZVFileCtrl - Empty file path element under %s for "
                                    "torrent %s.", under.c_str(), name.c_str()));
        }
        if (f.path[i].size() > kMaxPathElement) {
          // Named by its length: the name itself would fill the line.
          return Fail(error, FormatLogMessagef("ZVTorrent::ZVFileCtrl - Unsafe file path element of %zu bytes under %s for "
                                    "torrent %s: longer than the %zu bytes a file name may have.", f.path[i].size(),
                                    under.empty() ? "/" : under.c_str(), name.c_str(), kMaxPathElement));
        }
        if (!IsSafePathElement(f.path[i])) {
          return Fail(error, FormatLogMessagef("ZVTorrent::ZVFileCtrl - Unsafe file path element \"%s\" under "
                                    "%s for torrent %s.", PrintableName(f.path[i]).c_str(),
                                    under.c_str(), name.c_str()));
        }
      }
      file.folders.assign(f.path.begin(), f.path.end() - 1);
      file.name = f.path.back();
    } else {
      file.name = spec.name;
    }
    if (f.length < 0) {
      return Fail(error, FormatLogMessagef("ZVTorrent::ZVFileCtrl - Invalid length %" PRId64
                                " of file %s in torrent %s.", f.length,
                                PrintableName(file.RelativePath()).c_str(), name.c_str()));
    }
    if (f.length > kMaxTotalSize - total) {
      return Fail(error, FormatLogMessagef("ZVTorrent::ZVFileCtrl - Torrent %s is too large.", name.c_str()));
    }

    const std::string rel = file.RelativePath();
    if (!file_paths.insert(rel).second) {
      return Fail(error, FormatLogMessagef("ZVTorrent::ZVFileCtrl - Duplicate file path %s in torrent %s.",
                                PrintableName(rel).c_str(), name.c_str()));
    }
    std::string prefix;
    for (const auto& folder : file.folders) {
      prefix += folder;
      folder_paths.insert(prefix);
      prefix += '/';
    }

    file.size = f.length;
    file.start = total;
    total += f.length;
    layout.files.push_back(std::move(file));
  }
  // A path that is a file of one entry and a folder of another would make the two
  // entries fight over one name on disk.
  // The first such path in name order is the one named, whatever the hashing.
  const std::string* clash = nullptr;
  for (const auto& folder : folder_paths) {
    if (file_paths.count(folder) && (!clash || folder < *clash)) clash = &folder;
  }
  if (clash) {
    return Fail(error, FormatLogMessagef("ZVTorrent::ZVFileCtrl - File path %s is also a folder in torrent %s.",
                              PrintableName(*clash).c_str(), name.c_str()));
  }

  const int64_t needed = (total + spec.piece_length - 1) / spec.piece_length;
  if (needed != static_cast<int64_t>(spec.piece_count)) {
    return Fail(error, FormatLogMessagef("ZVTorrent::ZVFileCtrl - Torrent %s has %u pieces, its size of %" PRId64
                              " bytes needs %" PRId64 ".", name.c_str(), spec.piece_count, total,
                              needed));
  }
  for (SLayoutFile& file : layout.files) {
    if (file.size == 0) continue;  // covers no piece
    file.first_piece = static_cast<uint32_t>(file.start / spec.piece_length);
    file.last_piece = static_cast<uint32_t>((file.end() - 1) / spec.piece_length);
    file.piece_span = file.last_piece - file.first_piece + 1;
  }
  layout.total_size = total;
  *out = std::move(layout);
  return true;
}
