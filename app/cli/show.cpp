#include "app/cli/show.h"

#include <cinttypes>
#include <memory>

#include "app/cli/cli_util.h"
#include "bencode/bencode.h"
#include "foundation/format.h"
#include "torrent/file_layout.h"
#include "torrent/metainfo.h"
#include "tracker/tiers.h"

int RunShow(const std::string& torrent_path, FILE* out, FILE* err, bool verbose) {
  SMetaInfo info;
  SMetaFailure failure;
  std::unique_ptr<CBEncode> doc;
  if (!LoadMetaInfo(torrent_path, info, &failure, &doc)) {
    if (verbose) {
      for (const auto& line : failure.lines) std::fprintf(err, "%s\n", line.text.c_str());
    } else {
      std::fprintf(err, "%s\n", MetaFailureText(failure).c_str());
    }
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
  std::fprintf(out, "Piece length: %" PRIu32 " (%s)\n", info.piece_length, FormatSize(info.piece_length).c_str());
  std::fprintf(out, "Pieces:       %" PRIu32 "\n", info.piece_count);
  std::fprintf(out, "Total size:   %" PRId64 " (%s)\n", info.total_size, FormatSize(info.total_size).c_str());
  // A private torrent takes its peers from its trackers only.
  int64_t is_private = 0;
  const CBEncode* dict = CBEncode::Lookup(doc.get(), "info", false);
  const bool has_private = dict && CBEncode::GetIntUnclamped("private", dict, is_private, 0);
  std::fprintf(out, "Private:      %s\n", has_private && is_private == 1 ? "yes" : "no");
  // The tiers in the file's order; each tier's trackers are tried in turn,
  // the next tier only when none of them answers.
  const auto tiers = ListTrackerTiers(doc.get());
  if (tiers.empty()) {
    std::fprintf(out, "Trackers:     none\n");
  } else {
    std::fprintf(out, "Trackers:     %zu %s\n", tiers.size(), tiers.size() == 1 ? "tier" : "tiers");
    for (size_t t = 0; t < tiers.size(); ++t) {
      for (size_t i = 0; i < tiers[t].size(); ++i) {
        const STrackerListed& url = tiers[t][i];
        char label[32] = "";
        if (i == 0) std::snprintf(label, sizeof label, "tier %zu:", t + 1);
        // The scheme first: it says how the tracker is spoken to (http or udp).
        const std::string scheme = url.scheme.empty() ? "-" : PrintableName(url.scheme);
        std::fprintf(out, "  %-9s %-5s %s%s%s%s\n", label, scheme.c_str(), PrintableName(url.display).c_str(),
                     url.unused.empty() ? "" : " (not used: ", url.unused.c_str(), url.unused.empty() ? "" : ")");
      }
    }
  }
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
