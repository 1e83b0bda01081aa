/*
 * Decides whether a stored torrent already lies in the folder the user asked for, reopens it there
 * if not, and words results as single lines. The download run asks SavedIn first and calls
 * ReopenElsewhere only on a mismatch. Failures are read back from what the engine keeps about its
 * last setup and final save, so each report must follow the call it describes.
 */
#include "app/cli/cli_util.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "bencode/bencode.h"
#include "core/engine.h"
#include "foundation/format.h"
#include "torrent/file_ctrl.h"
#include "torrent/metainfo.h"
#include "torrent/torrent.h"

bool SavedIn(const ZVTorrent& torrent, const std::string& save_dir) {
  std::string path = torrent.SavePath();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // A slash left after a file name would make realpath fail, hence the trimming; data that no
  // longer exists resolves to "" and counts as not saved there.
  const std::string real = AbsolutePath(path);
  if (real.empty()) return false;
  if (real == save_dir) return true;
  const bool multi = torrent.files() && torrent.files()->IsMultiFile();
  if (!multi) return false;
  const size_t slash = real.find_last_of('/');
  // For /srv/dl/album the last slash is at 7 and the parent is /srv/dl; for /album it is at 0,
  // where substr would give "" instead of the root.
  const std::string parent = slash == 0 ? "/" : real.substr(0, slash);
  return parent == save_dir;
}

CRefCountPtrT<ZVTorrent> ReopenElsewhere(ZVEngine& engine, CRefCountPtrT<ZVTorrent> stored,
                                         const std::string& torrent_path, const std::string& save_dir, FILE* out,
                                         FILE* err) {
  std::fprintf(out, "The configuration held %s in %s; using %s as --save says\n",
               PrintableName(stored->name()).c_str(), PrintableName(stored->SavePath()).c_str(),
               PrintableName(save_dir).c_str());
  // Should DIR not take the torrent, the stored entry comes back as it was:
  // a failed --save must not cost the configuration its resume data.
  CBEncode resume(std::string_view("Torrent"), EBKind::Dictionary);
  // Resume data is taken while the torrent is still open, and this reference is dropped before the
  // same file is opened again.
  stored->WriteResume(resume);
  stored->Close();
  stored.reset();
  CRefCountPtrT<ZVTorrent> torrent = engine.OpenTorrent(torrent_path);
  if (!torrent) {
    // Reported before the second open, which could replace the result the message is read from.
    // Null is returned even when that open succeeds.
    ReportSetupFailure(engine, torrent_path, err);
    (void)engine.OpenTorrent(torrent_path, &resume);
  }
  return torrent;
}

void ReportSetupFailure(ZVEngine& engine, const std::string& torrent_path, FILE* err) {
  const ZVSetupResult setup = engine.LastSetupResult();
  const std::string shown = ShownText(torrent_path);
  if (setup == ZVSetupResult::Ok) {
    std::fprintf(err, "zorvane-cli: cannot open %s (run with --verbose for the engine's log)\n", shown.c_str());
    return;
  }
  const std::string& reason = engine.LastSetupReason();
  if (reason.empty()) {
    std::fprintf(err, "zorvane-cli: cannot set up %s: %s\n", shown.c_str(), ZVSetupResultText(setup));
  } else if (setup == ZVSetupResult::CreateFailed) {
    // The path and its reason say it all (and --verify creates nothing).
    std::fprintf(err, "zorvane-cli: cannot set up %s: %s\n", shown.c_str(), ShownText(reason).c_str());
  } else {
    std::fprintf(err, "zorvane-cli: cannot set up %s: %s: %s\n", shown.c_str(), ZVSetupResultText(setup),
                 ShownText(reason).c_str());
  }
}

bool ReportFinalSave(const ZVEngine& engine, FILE* out, FILE* err) {
  switch (engine.FinalSave()) {
    case ZVSaveStatus::Written:
      std::fprintf(out, "remembered in %s\n", ShownText(engine.FinalSavePath()).c_str());
      return true;
    case ZVSaveStatus::Failed:
      std::fprintf(err,
                   "zorvane-cli: the configuration could not be saved: %s; nothing of this run is remembered\n",
                   ShownText(engine.FinalSaveError()).c_str());
      return false;
    case ZVSaveStatus::Queued:
    case ZVSaveStatus::Disabled:
      // Saving was off from the start (an unusable configuration, reported then).
      return false;
  }
  return false;
}

std::string MetaFailureText(const SMetaFailure& failure) {
  if (failure.lines.empty()) return "not a torrent";
  if (failure.lines.size() == 1) return failure.message();
  std::string last = failure.message();
  // The full stop goes because the reason follows: "Bad file." and "no pieces" become "Bad file:
  // no pieces".
  if (!last.empty() && last.back() == '.') last.pop_back();
  std::string reason = failure.lines.front().text;
  constexpr std::string_view kPrefix = "ZVTorrent::ZVFileCtrl - ";
  if (reason.rfind(kPrefix, 0) == 0) reason.erase(0, kPrefix.size());
  return last + ": " + reason;
}

std::string ShownText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // As signed values, UTF-8 bytes from 0x80 up would be negative, fall below 0x20 and be escaped.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string FolderProblem(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a folder passes and a dangling one gives ENOENT.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return "no such folder";
    return std::strerror(errno);
  }
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  return {};
}
