#include "app/cli/show.h"

#include <cinttypes>

#include "foundation/format.h"
#include "torrent/file_layout.h"
#include "torrent/metainfo.h"

int RunShow(const std::string& torrent_path, FILE* out, FILE* err) {
  SMetaInfo info;
  SMetaFailure failure;
  if (!LoadMetaInfo(torrent_path, info, &failure)) {
    for (const auto& line : failure.lines) std::fprintf(err, "%s\n", line.text.c_str());
    return 1;
  }
  // Names are shown as stored on disk, with the metainfo's own beside them when
  // making them safe changed them (printed escaped: it may hold control bytes).
  std::fprintf(out, "Name:         %s", info.name.c_str());
  if (info.metainfo_name != info.name) {
    std::fprintf(out, "  (in the metainfo: \"%s\")", PrintableName(info.metainfo_name).c_str());
  }
  std::fprintf(out, "\n");
  std::fprintf(out, "Info hash:    %s\n", info.InfoHashHex().c_str());
  std::fprintf(out, "Piece length: %" PRIu32 " (%s)\n", info.piece_length,
               FormatSize(info.piece_length).c_str());
  std::fprintf(out, "Pieces:       %" PRIu32 "\n", info.piece_count);
  std::fprintf(out, "Total size:   %" PRId64 " (%s)\n", info.total_size,
               FormatSize(info.total_size).c_str());
  std::fprintf(out, "Files:        %zu\n", info.files.size());
  // Stored paths were made safe while reading: no control characters reach the
  // terminal through them.
  for (const SMetaFile& f : info.files) {
    std::string shown = info.multi_file ? info.name + "/" + f.JoinedPath() : f.JoinedPath();
    std::string note;
    if (f.pad) {
      note = "  (padding, not stored)";
    } else {
      if (f.symlink) note += "  (link)";
      if (f.executable) note += "  (executable)";
      if (info.multi_file && f.renamed) {
        note += "  (in the metainfo: \"" + PrintableName(f.metainfo_path) + "\")";
      }
    }
    std::fprintf(out, "  %14" PRId64 "  %s%s\n", f.length, shown.c_str(), note.c_str());
  }
  return 0;
}
