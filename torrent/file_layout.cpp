#include "torrent/file_layout.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string_view>
#include <unordered_map>

#include "foundation/log.h"

namespace {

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

namespace {

// An extension worth keeping when a name is shortened or renamed: the part from
// the last '.', when that is not the first character (".bashrc" has none) and
// is short enough to be an extension rather than a sentence.
constexpr size_t kMaxExtension = 32;

size_t ExtensionAt(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > kMaxExtension) {
    return name.size();
  }
  return dot;
}

// stem + ext in at most limit bytes: the stem is cut, never inside a UTF-8
// character, so the name stays valid text where it was. (A character has at
// most three continuation bytes; bytes that are not text are cut where they
// fall.)
std::string FitName(std::string_view stem, std::string_view ext, size_t limit) {
  if (ext.size() >= limit) ext = {};
  const size_t fit = std::min(stem.size(), limit - ext.size());
  size_t keep = fit;
  if (keep < stem.size()) {
    while (keep > 0 && fit - keep < 3 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
    if ((static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) keep = fit;
  }
  return std::string(stem.substr(0, keep)) + std::string(ext);
}

std::string Joined(const std::vector<std::string>& elements) { return JoinPath(elements, elements.size()); }

// The target of a link at link_folders, resolved by name: ".." steps up, "" and
// "." stay. Empty when it leaves the torrent's folder or is the folder itself;
// otherwise the link's text, relative to its own folder.
std::string LinkText(const std::vector<std::string>& link_folders, const std::vector<std::string>& target) {
  std::vector<std::string> at;
  for (const std::string& raw : target) {
    if (raw.empty() || raw == ".") continue;
    if (raw == "..") {
      if (at.empty()) return {};
      at.pop_back();
      continue;
    }
    // A target written as an absolute path means the system's, not ours.
    if (raw.front() == '/' || raw.front() == '\\') return {};
    const std::string e = SafePathElement(raw);
    if (e.empty()) continue;
    at.push_back(e);
  }
  if (at.empty()) return {};
  std::string text;
  for (size_t i = 0; i < link_folders.size(); ++i) text += "../";
  return text + Joined(at);
}

}  // namespace

std::string SafePathElement(std::string_view raw) {
  size_t from = 0;
  while (from < raw.size() && (raw[from] == '/' || raw[from] == '\\')) ++from;
  std::string out;
  out.reserve(raw.size() - from);
  for (unsigned char c : raw.substr(from)) {
    const bool bad = c < 0x20 || c == 0x7F || c == '/' || c == '\\';
    out += bad ? '_' : static_cast<char>(c);
  }
  if (out.empty() || out == "." || out == "..") return {};
  if (out.size() > kMaxPathElement) {
    const size_t dot = ExtensionAt(out);
    out = FitName(std::string_view(out).substr(0, dot), std::string_view(out).substr(dot), kMaxPathElement);
    if (!IsSafePathElement(out)) return {};  // nothing usable left of it
  }
  return out;
}

std::vector<SNameChange> MakeSafeNames(SStorageSpec& spec, const std::string& fallback_name) {
  std::vector<SNameChange> changes;
  std::string name = SafePathElement(spec.name);
  if (name.empty()) name = SafePathElement(fallback_name);
  if (name.empty()) name = "torrent";
  if (name != spec.name) {
    ZVLog(kLogFiles, "Torrent name \"%s\" stored as \"%s\".", PrintableName(spec.name).c_str(),
          PrintableName(name).c_str());
    spec.name = name;
  }
  if (!spec.multi_file) return changes;
  const std::string shown = PrintableName(name);
  const size_t n = spec.files.size();

  // Most names are fine as they are: an element is only rebuilt when it is not,
  // and the metainfo's path kept only for a file that changes.
  std::vector<int32_t> change_of(n, -1);
  for (size_t i = 0; i < n; ++i) {
    // Pad files are made safe too, since their names are shown, but never
    // renamed or logged: they take no place on disk.
    SFileSpec& f = spec.files[i];
    const bool safe = !f.path.empty() && std::all_of(f.path.begin(), f.path.end(),
                                                     [](const std::string& e) { return IsSafePathElement(e); });
    if (safe) continue;
    change_of[i] = static_cast<int32_t>(changes.size());
    changes.push_back({i, Joined(f.path)});
    std::vector<std::string> kept;
    kept.reserve(f.path.size());
    for (const std::string& raw : f.path) {
      std::string e = SafePathElement(raw);
      if (!e.empty()) kept.push_back(std::move(e));
    }
    if (kept.empty()) kept.push_back("file_" + std::to_string(i + 1));
    f.path = std::move(kept);
  }

  // The paths form a tree: every folder and file is a node named by its parent
  // and its element, so each check is one hash lookup per element. Folders go in
  // first, so that whichever comes first in the list, a file never takes a name
  // that is a folder of another file: the file is the one renamed. Keys view the
  // elements in spec, which stay put from here on (a file's name is renamed
  // before its key goes in).
  struct SKey {
    uint32_t parent;
    std::string_view name;
    bool operator==(const SKey&) const = default;
  };
  struct SKeyHash {
    size_t operator()(const SKey& k) const {
      return std::hash<std::string_view>()(k.name) ^ (size_t{k.parent} * 0x9E3779B97F4A7C15ull);
    }
  };
  std::unordered_map<SKey, uint32_t, SKeyHash> tree;
  tree.reserve(n * 2);
  uint32_t next_id = 1;  // 0 is the torrent's own folder
  std::vector<uint32_t> folder_of(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const SFileSpec& f = spec.files[i];
    if (f.pad) continue;
    uint32_t parent = 0;
    for (size_t k = 0; k + 1 < f.path.size(); ++k) {
      auto [it, added] = tree.try_emplace(SKey{parent, f.path[k]}, next_id);
      if (added) ++next_id;
      parent = it->second;
    }
    folder_of[i] = parent;
  }
  for (size_t i = 0; i < n; ++i) {
    SFileSpec& f = spec.files[i];
    if (f.pad) continue;
    const uint32_t parent = folder_of[i];
    if (tree.count(SKey{parent, f.path.back()})) {
      if (change_of[i] < 0) {
        change_of[i] = static_cast<int32_t>(changes.size());
        changes.push_back({i, Joined(f.path)});
      }
      const std::string last = f.path.back();
      const size_t dot = ExtensionAt(last);
      const std::string_view stem = std::string_view(last).substr(0, dot);
      const std::string_view ext = std::string_view(last).substr(dot);
      for (uint64_t k = 1;; ++k) {
        // The number goes before the extension and survives any cut: it is what
        // makes the name unique.
        const std::string tag = "." + std::to_string(k);
        std::string candidate =
            FitName(stem, {}, kMaxPathElement - tag.size() - ext.size()) + tag + std::string(ext);
        if (!tree.count(SKey{parent, candidate})) {
          f.path.back() = std::move(candidate);
          break;
        }
      }
    }
    tree.emplace(SKey{parent, f.path.back()}, next_id++);
  }
  for (const SNameChange& c : changes) {
    if (spec.files[c.file].pad) continue;
    ZVLog(kLogFiles, "File path \"%s\" of torrent %s stored as \"%s\".", PrintableName(c.from).c_str(),
          shown.c_str(), PrintableName(Joined(spec.files[c.file].path)).c_str());
  }
  return changes;
}

bool BuildLayout(const SStorageSpec& in, SLayout* out, std::string* error) {
  SStorageSpec spec = in;
  MakeSafeNames(spec, "torrent");
  const std::string name = PrintableName(spec.name);
  if (spec.piece_length <= 0) {
    return Fail(error, FormatLogMessagef("ZVTorrent::ZVFileCtrl - Invalid piece length %" PRId64 " for torrent %s.",
                                         spec.piece_length, name.c_str()));
  }
  if (spec.files.empty()) {
    return Fail(error, spec.multi_file
                           ? std::string("Multiple-files structure with no files!")
                           : FormatLogMessagef("ERROR: Single-file torrent \"%s\" is length-less!", name.c_str()));
  }
  if (!spec.multi_file && (spec.files.size() != 1 || !spec.files[0].path.empty())) {
    return Fail(error,
                FormatLogMessagef("ZVTorrent::ZVFileCtrl - Single-file torrent %s has a file list.", name.c_str()));
  }

  SLayout layout;
  layout.name = spec.name;
  layout.multi_file = spec.multi_file;
  layout.piece_length = spec.piece_length;
  layout.piece_count = spec.piece_count;
  layout.files.reserve(spec.files.size());
  int64_t total = 0;
  for (const SFileSpec& f : spec.files) {
    SLayoutFile file;
    if (spec.multi_file) {
      // What MakeSafeNames promises, checked where it matters: nothing below
      // can name a place outside the torrent's folder.
      for (const std::string& e : f.path) {
        if (!IsSafePathElement(e)) {
          return Fail(error, FormatLogMessagef("ZVTorrent::ZVFileCtrl - Unsafe file path element \"%s\" "
                                               "for torrent %s.",
                                               PrintableName(e).c_str(), name.c_str()));
        }
      }
      if (f.path.empty()) {
        return Fail(error, FormatLogMessagef("ZVTorrent::ZVFileCtrl - Nameless file in torrent %s!", name.c_str()));
      }
      file.folders.assign(f.path.begin(), f.path.end() - 1);
      file.name = f.path.back();
      file.pad = f.pad;
      file.symlink = f.symlink && !f.pad;
      if (file.symlink) file.link = LinkText(file.folders, f.target);
    } else {
      file.name = spec.name;
    }
    file.executable = f.executable && !file.pad && !file.symlink;
    // A link holds no bytes of the torrent, whatever its entry says.
    const int64_t length = file.symlink ? 0 : f.length;
    if (length < 0) {
      return Fail(error,
                  FormatLogMessagef("ZVTorrent::ZVFileCtrl - Invalid length %" PRId64 " of file %s in torrent %s.",
                                    length, PrintableName(file.RelativePath()).c_str(), name.c_str()));
    }
    if (length > kMaxTotalSize - total) {
      return Fail(error, FormatLogMessagef("ZVTorrent::ZVFileCtrl - Torrent %s is too large.", name.c_str()));
    }
    file.size = length;
    file.start = total;
    total += length;
    layout.files.push_back(std::move(file));
  }

  const int64_t needed = (total + spec.piece_length - 1) / spec.piece_length;
  if (needed != static_cast<int64_t>(spec.piece_count)) {
    return Fail(error, FormatLogMessagef("ZVTorrent::ZVFileCtrl - Torrent %s has %u pieces, its size of %" PRId64
                                         " bytes needs %" PRId64 ".",
                                         name.c_str(), spec.piece_count, total, needed));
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

std::vector<std::pair<uint32_t, uint32_t>> KnownZeroRanges(const SLayout& layout, uint32_t index) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  if (layout.piece_length <= 0 || index >= layout.piece_count) return out;
  const int64_t start = static_cast<int64_t>(index) * layout.piece_length;
  const int64_t end = std::min(start + layout.piece_length, layout.total_size);
  // Files are in offset order, their ends too: start at the first one that
  // reaches into the piece.
  auto it = std::partition_point(layout.files.begin(), layout.files.end(),
                                 [&](const SLayoutFile& f) { return f.end() <= start; });
  for (; it != layout.files.end() && it->start < end; ++it) {
    const SLayoutFile& f = *it;
    if (!f.pad || f.size == 0) continue;
    const uint32_t from = static_cast<uint32_t>(std::max(f.start, start) - start);
    const uint32_t to = static_cast<uint32_t>(std::min(f.end(), end) - start);
    if (!out.empty() && out.back().second == from) {
      out.back().second = to;  // pad files side by side make one range
    } else {
      out.emplace_back(from, to);
    }
  }
  return out;
}
