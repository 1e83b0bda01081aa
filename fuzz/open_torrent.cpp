// Fuzz target: opening a torrent from a metainfo in memory, with no core,
// storage or tracker behind it, and once more with the same bytes read as its
// resume dictionary.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "torrent/file_ctrl.h"
#include "torrent/file_layout.h"
#include "torrent/metainfo.h"
#include "torrent/torrent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  SMetaInfo info;
  SMetaFailure failure;
  if (ParseMetaInfo(bytes, "fuzz.torrent", info, &failure)) {
    // What opening promises about an accepted metainfo.
    if (info.piece_hashes.size() != size_t{info.piece_count} * 20) __builtin_trap();
    int64_t at = 0;
    for (const auto& f : info.files) {
      if (f.offset != at || f.length < 0 || f.path.empty()) __builtin_trap();
      at += f.length;
    }
    if (at != info.total_size) __builtin_trap();
    if (info.piece_length < SMetaLimits::kMinPieceLength) __builtin_trap();
    // Every accepted name stays inside the chosen folder: one safe element
    // each (no "..", no '/' so no absolute path, no control character), and
    // no two files on one path or a file on a folder of another.
    if (!IsSafePathElement(info.name)) __builtin_trap();
    std::set<std::string> files, folders;
    for (const auto& f : info.files) {
      if (f.path.empty()) __builtin_trap();
      std::string at;
      for (size_t k = 0; k < f.path.size(); ++k) {
        if (!IsSafePathElement(f.path[k])) __builtin_trap();
        at += (k ? "/" : "") + f.path[k];
        if (k + 1 < f.path.size() && !f.pad) folders.insert(at);
      }
      // Pad files are never on disk: only the others must differ.
      if (!f.pad && !files.insert(at).second) __builtin_trap();
    }
    for (const auto& folder : folders) {
      if (files.count(folder)) __builtin_trap();
    }
    // The storage takes the names as they are, and its links point inside.
    SLayout layout;
    if (!BuildLayout(StorageSpecFromMeta(info, ""), &layout, nullptr)) __builtin_trap();
    for (const auto& f : layout.files) {
      if (f.link.empty()) continue;
      std::string_view rest = f.link;
      size_t ups = 0;
      while (rest.substr(0, 3) == "../") rest.remove_prefix(3), ++ups;
      if (ups != f.folders.size() || rest.empty() || rest.front() == '/') __builtin_trap();
      for (size_t from = 0; from <= rest.size();) {
        const size_t slash = std::min(rest.find('/', from), rest.size());
        if (!IsSafePathElement(rest.substr(from, slash - from))) __builtin_trap();
        from = slash + 1;
      }
    }
  } else if (failure.lines.empty()) {
    __builtin_trap();
  }

  STorrentEnv env;
  if (auto t = OpenTorrentBytes(bytes, "fuzz.torrent", nullptr, env)) t->Close();
  auto resume = CBEncode::Parse(bytes, SBEncodeLimits::LocalFile());
  if (auto t = OpenTorrentBytes(bytes, "fuzz.torrent", resume.get(), env)) {
    if (!IsValidPeerId(t->peer_id()) || !IsValidTrackerKey(t->tracker_key())) __builtin_trap();
    for (uint32_t p : t->resume_pieces()) {
      if (p >= t->piece_count()) __builtin_trap();
    }
    t->Close();
  }
  return 0;
}
