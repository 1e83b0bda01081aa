// Fuzz target: opening a torrent from a metainfo in memory, with no core,
// storage or tracker behind it, and once more with the same bytes read as its
// resume dictionary.
#include <cstddef>
#include <cstdint>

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
