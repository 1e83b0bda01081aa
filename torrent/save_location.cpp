/*
 * Answers the storage layer's set-up questions from values fixed at construction; only the error
 * count and last message change afterwards.
 */
#include "torrent/save_location.h"

#include <cinttypes>

#include "foundation/log.h"
#include "torrent/file_layout.h"

ZVHeadlessLocation::ZVHeadlessLocation(std::string save_folder, ZVOversizePolicy policy, bool read_only)
    : folder_(std::move(save_folder)), policy_(policy), read_only_(read_only) {}

std::optional<std::string> ZVHeadlessLocation::ChooseFolder(const std::string&, const std::string&) {
  if (folder_.empty()) return std::nullopt;
  return folder_;
}

std::optional<std::string> ZVHeadlessLocation::ChooseFile(const std::string&, const std::string& default_path) {
  if (folder_.empty()) return std::nullopt;
  // Only the part after the last '/' is kept: with folder /data, both old/a.iso and a.iso give
  // /data/a.iso. A path ending in '/' leaves no name and counts as a cancel.
  const size_t slash = default_path.find_last_of('/');
  const std::string name = slash == std::string::npos ? default_path : default_path.substr(slash + 1);
  if (name.empty()) return std::nullopt;
  return folder_ + "/" + name;
}

// Touches no file itself: it logs each excess (150 bytes against 100 logs 50) and returns one
// answer for the whole list.
bool ZVHeadlessLocation::TruncateOversized(const std::string& torrent_name,
                                           const std::vector<SOversizeFile>& files) {
  const bool truncate = policy_ == ZVOversizePolicy::Truncate;
  for (const auto& f : files) {
    ZVLog(kLogFiles, "ZVFileCtrl - %s: %s is %" PRId64 " bytes larger than expected, %s.",
          PrintableName(torrent_name).c_str(), PrintableName(f.path).c_str(), f.actual - f.expected,
          truncate ? "truncating it" : "leaving it alone and refusing the torrent");
  }
  return truncate;
}

void ZVHeadlessLocation::FileError(ZVFileErrorKind, const std::string& path, const std::string& message) {
  // Raised before the mutex is taken, so ErrorCount needs no lock but may briefly run ahead of
  // LastError.
  errors_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  last_error_ = path + ": " + message;
}

std::string ZVHeadlessLocation::LastError() const {
  // The copy is made under the lock because FileError may be replacing the string on another
  // thread.
  std::lock_guard lock(mutex_);
  return last_error_;
}
