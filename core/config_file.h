// The configuration file on disk: where it lives, how it is read, how a damaged
// one is put aside, and how a new version replaces the old one atomically.
//
// Location: $XDG_CONFIG_HOME/ZorvaneTorrent/ZorvaneTorrent.cfg, with
// ~/.config standing in when XDG_CONFIG_HOME is unset, empty or not absolute.
// The folder is private (0700) and so is the file (0600): it holds every
// torrent's peer ID and tracker key.
//
// A save writes a temporary file in the same folder, flushes it to disk, renames
// it over the old file and flushes the folder, so a crash or a kill at any point
// leaves either the old file or the new one, never a mix or an empty file.
//
// These functions keep no state of their own and may run on any thread; the
// preferences serialise their use (ZVPrefs saves on the main thread only).
#pragma once

#include <functional>
#include <string>
#include <string_view>

inline constexpr const char* kConfigFolderName = "ZorvaneTorrent";
inline constexpr const char* kConfigFileName = "ZorvaneTorrent.cfg";
// A configuration file larger than this is not read (it is not one of ours).
inline constexpr size_t kConfigFileMax = 256u * 1024 * 1024;

struct SConfigPaths {
  std::string folder;          // ".../ZorvaneTorrent/", ends in '/'; empty when no location exists
  std::string file;            // folder + "ZorvaneTorrent.cfg"; empty with the folder
  std::string torrentsFolder;  // "$XDG_DATA_HOME/ZorvaneTorrent/Torrents/" (~/.local/share)
  bool Usable() const { return !file.empty(); }
};

// Computes the locations from the environment (XDG_CONFIG_HOME, XDG_DATA_HOME,
// HOME, then the password database). Creates nothing. Every path is absolute.
SConfigPaths ConfigPathsFromEnvironment();
// The same for an explicit configuration folder (tests, other front ends).
SConfigPaths ConfigPathsInFolder(const std::string& folder);

// Creates folder and any missing parents with mode 0700, and takes group and
// other access away from the last element if it already exists with them. Returns false with
// the system's reason in *error.
[[nodiscard]] bool EnsurePrivateFolder(const std::string& folder, std::string* error);

enum class ZVConfigRead {
  Read,        // bytes hold the whole file
  Missing,     // there is no file: a first start
  Unreadable,  // the file exists but could not be opened or read (error says why)
};
struct SConfigReadResult {
  ZVConfigRead status = ZVConfigRead::Missing;
  std::string bytes;
  std::string error;
};
SConfigReadResult ReadConfigFile(const std::string& path);

// Renames a damaged file to "<path>.corrupt-YYYYMMDD-HHMMSS" (with "-N" added
// when that name is taken) so that no save can overwrite it. Returns the new
// path, or empty with the system's reason in *error.
std::string MoveConfigAside(const std::string& path, std::string* error);

// Replaces path with bytes atomically (see the top of this file), the new file
// with mode 0600. Returns false with the system's reason in *error; the old file
// is then untouched and no temporary file is left behind.
[[nodiscard]] bool WriteConfigFile(const std::string& path, std::string_view bytes, std::string* error);

// Removes temporary files that a save killed part-way left next to path.
void RemoveStaleConfigTemps(const std::string& path);

// Tests: called with the temporary file's path after it has been written and
// flushed and before it is renamed over the old file. Empty removes the hook.
void SetConfigWriteHook(std::function<void(const std::string& tempPath)> hook);
