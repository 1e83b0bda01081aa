#include "app/cli/show.h"

#include <cinttypes>

#include "foundation/format.h"
#include "torrent/metainfo.h"

int RunShow(const std::string& torrent_path, FILE* out, FILE* err) {
  SMetaInfo info;
  SMetaFailure failure;
  if (!LoadMetaInfo(torrent_path, info, &failure)) {
    for (const auto& line : failure.lines) std::fprintf(err, "%s\n", line.text.c_str());
    return 1;
  }
  std::fprintf(out, "Name:         %s\n", info.name.c_str());
  std::fprintf(out, "Info hash:    %s\n", info.InfoHashHex().c_str());
  std::fprintf(out, "Piece length: %" PRIu32 " (%s)\n", info.piece_length,
               FormatSize(info.piece_length).c_str());
  std::fprintf(out, "Pieces:       %" PRIu32 "\n", info.piece_count);
  std::fprintf(out, "Total size:   %" PRId64 " (%s)\n", info.total_size,
               FormatSize(info.total_size).c_str());
  std::fprintf(out, "Files:        %zu\n", info.files.size());
  // Paths were checked while reading: no control characters reach the terminal.
  for (const SMetaFile& f : info.files) {
    std::string shown = info.multi_file ? info.name + "/" + f.JoinedPath() : f.JoinedPath();
    std::fprintf(out, "  %14" PRId64 "  %s\n", f.length, shown.c_str());
  }
  return 0;
}
