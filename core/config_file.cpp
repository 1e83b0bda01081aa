/*
 * Finds, reads, replaces and sets aside the configuration file using plain POSIX calls. Paths are
 * derived from the environment first, and the folder has to exist before a save can create its
 * temporary file there. A save writes and syncs that temporary file, then renames it over the real
 * one; leftovers from interrupted saves are recognised by the same name pattern. Failures come
 * back as system error text, through an error pointer that must not be null or in the read result.
 * The only shared state is the write hook, guarded by a mutex.
 */
#include "core/config_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

namespace {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  const char* text = strerror_r(err, buf, sizeof buf);
  return text != nullptr ? std::string(text) : std::string("Unknown error");
}

// An environment value usable as a base folder: set, non-empty and absolute
// (relative values are ignored, as the XDG rules ask).
std::string AbsoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  // The first-character test also rejects an empty value, whose first character is the terminator.
  if (value == nullptr || value[0] != '/') return {};
  return value;
}

// HOME takes precedence over the password database; the result is empty when neither gives an
// absolute path.
std::string HomeFolder() {
  std::string home = AbsoluteEnv("HOME");
  if (!home.empty()) return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    // pw_dir points into buf, so the conversion to a string copies it before buf goes away.
    return found->pw_dir;
  }
  return {};
}

// Leaves exactly one trailing slash: "/a//" becomes "/a/" and "/" stays as it is. An empty string
// would become "/", so callers test for that first.
std::string WithSlash(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// "/x" gives "/", and a bare name gives ".", so the result can always be opened as a folder.
std::string ParentFolder(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Guards g_writeHook, which may be replaced on one thread while another is saving.
std::mutex g_hookMutex;
std::function<void(const std::string&)> g_writeHook;

bool WriteAll(int fd, std::string_view bytes, int* err) {
  size_t done = 0;
  while (done < bytes.size()) {
    // write may accept only part of the data, so the loop continues from the first unwritten byte.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    if (n == 0) {
      *err = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Syncing a file does not cover its directory entry; a rename is only sure to survive a power cut
// once the folder is synced too.
bool FsyncFolder(const std::string& folder, int* err) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  const bool ok = ::fsync(fd) == 0 || errno == EINVAL;  // some file systems cannot sync folders
  if (!ok) *err = errno;
  ::close(fd);
  return ok;
}

// Shared by WriteConfigFile and RemoveStaleConfigTemps, so that the cleanup recognises exactly the
// names a save creates.
constexpr const char* kTempInfix = ".tmp-";

}  // namespace

SConfigPaths ConfigPathsInFolder(const std::string& folder) {
  SConfigPaths paths;
  // A relative or empty folder yields empty paths, which Usable() reports as false.
  if (folder.empty() || folder[0] != '/') return paths;
  paths.folder = WithSlash(folder);
  paths.file = paths.folder + kConfigFileName;
  return paths;
}

SConfigPaths ConfigPathsFromEnvironment() {
  std::string base = AbsoluteEnv("XDG_CONFIG_HOME");
  std::string dataBase = AbsoluteEnv("XDG_DATA_HOME");
  const std::string home = HomeFolder();
  // The home folder only fills in for a missing variable, so with both XDG variables set no home
  // folder is needed.
  if (base.empty() && !home.empty()) base = WithSlash(home) + ".config";
  if (dataBase.empty() && !home.empty()) dataBase = WithSlash(home) + ".local/share";

  SConfigPaths paths;
  if (!base.empty()) paths = ConfigPathsInFolder(WithSlash(base) + kConfigFolderName);
  // Set independently of the configuration folder: either location can be present without the
  // other.
  if (!dataBase.empty()) paths.torrentsFolder = WithSlash(dataBase) + kConfigFolderName + "/Torrents/";
  return paths;
}

bool EnsurePrivateFolder(const std::string& folder, std::string* error) {
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || path[0] != '/') {
    *error = "not an absolute path";
    return false;
  }
  // Create every missing element; the ones we create are private.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    // Stops at each slash and at the end: "/a/b" makes "/a" at pos 2 and "/a/b" at pos 4. Starting
    // at 1 skips the root slash.
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string prefix = path.substr(0, pos);
    // EEXIST is also what mkdir reports when the name belongs to a file, so the last element is
    // checked with stat below.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = ErrnoText(errno);
      return false;
    }
  }
  struct stat st {};
  // stat follows symbolic links, so a link to a folder is accepted. A mode of 0755 then becomes
  // 0700, and 0550 becomes 0500.
  if (::stat(path.c_str(), &st) != 0) {
    *error = ErrnoText(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = ErrnoText(ENOTDIR);
    return false;
  }
  // Take group and other access away from a folder of ours; the owner's own
  // bits are the owner's business.
  if ((st.st_mode & 077) != 0 && st.st_uid == getuid() && ::chmod(path.c_str(), st.st_mode & 0700) != 0) {
    *error = ErrnoText(errno);
    return false;
  }
  return true;
}

SConfigReadResult ReadConfigFile(const std::string& path) {
  SConfigReadResult result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT counts as a first start. Other causes, such as denied access, must stay distinct
    // so that the caller does not take an existing file for an absent one.
    if (errno == ENOENT) return result;  // Missing
    result.status = ZVConfigRead::Unreadable;
    result.error = ErrnoText(errno);
    return result;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kConfigFileMax) {
    const int err = errno;
    result.status = ZVConfigRead::Unreadable;
    result.error = !S_ISREG(st.st_mode)                                 ? "not a regular file"
                   : static_cast<uint64_t>(st.st_size) > kConfigFileMax ? "file too large"
                                                                        : ErrnoText(err);
    ::close(fd);
    return result;
  }
  result.bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.status = ZVConfigRead::Unreadable;
      result.error = ErrnoText(errno);
      result.bytes.clear();
      ::close(fd);
      return result;
    }
    if (n == 0) break;
    // The size is checked again here because the file can grow after fstat; the limit holds for
    // the bytes actually read.
    if (result.bytes.size() + static_cast<size_t>(n) > kConfigFileMax) {
      result.status = ZVConfigRead::Unreadable;
      result.error = "file too large";
      result.bytes.clear();
      ::close(fd);
      return result;
    }
    result.bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  result.status = ZVConfigRead::Read;
  return result;
}

// Gives the file a second name with link, then removes the first, so its content has a name at
// every moment of that path.
std::string MoveConfigAside(const std::string& path, std::string* error) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string base = path + ".corrupt-" + stamp;
  for (int n = 0; n < 1000; ++n) {
    // Within one second the names run from the plain stamp to "-1", "-2" and so on, up to 1000
    // tries in total.
    const std::string target = n == 0 ? base : base + "-" + std::to_string(n);
    // link() refuses an existing name, so an earlier damaged copy is never replaced.
    if (::link(path.c_str(), target.c_str()) == 0) {
      // If the old name cannot be removed, the new one is taken back, so the file stays only where
      // it was.
      if (::unlink(path.c_str()) != 0) {
        *error = ErrnoText(errno);
        ::unlink(target.c_str());
        return {};
      }
      int err = 0;
      (void)FsyncFolder(ParentFolder(path), &err);
      return target;
    }
    if (errno == EEXIST) continue;
    if (errno == EPERM || errno == EOPNOTSUPP || errno == EXDEV) {
      // No hard links on this file system: a rename onto a checked-free name.
      struct stat st {};
      // lstat does not follow links, so even a dangling symbolic link counts as a taken name;
      // rename would replace it.
      if (::lstat(target.c_str(), &st) == 0) continue;
      if (::rename(path.c_str(), target.c_str()) == 0) return target;
    }
    *error = ErrnoText(errno);
    return {};
  }
  *error = "no free name to move the file aside";
  return {};
}

bool WriteConfigFile(const std::string& path, std::string_view bytes, std::string* error) {
  const std::string folder = ParentFolder(path);
  std::string tmpl = path + kTempInfix + "XXXXXX";
  // mkostemp overwrites the six X characters in place, so it needs a writable, zero-terminated
  // buffer rather than a constant string.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkstemp creates the file with mode 0600 whatever the umask.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = ErrnoText(errno);
    return false;
  }
  const std::string tempPath(name.data());
  int err = 0;
  // Each step runs only if the previous ones succeeded, and the comma expression saves errno
  // before a later call can change it.
  bool ok = ::fchmod(fd, 0600) == 0 || (err = errno, false);
  ok = ok && WriteAll(fd, bytes, &err);
  // The data must be on disk before the rename, or a crash could leave the new name pointing at
  // incomplete content.
  ok = ok && (::fsync(fd) == 0 || (err = errno, false));
  // The descriptor is closed in either case, but a close error is recorded only when no earlier
  // one would be overwritten.
  if (::close(fd) != 0 && ok) {
    err = errno;
    ok = false;
  }
  if (ok) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> lock(g_hookMutex);
      // Copied under the lock and called after it is released, so the hook may itself call
      // SetConfigWriteHook without deadlock.
      hook = g_writeHook;
    }
    if (hook) hook(tempPath);
    // Both names are in the same folder, so rename replaces the old file in one step and readers
    // see one version or the other.
    ok = ::rename(tempPath.c_str(), path.c_str()) == 0 || (err = errno, false);
  }
  if (!ok) {
    ::unlink(tempPath.c_str());
    *error = ErrnoText(err);
    return false;
  }
  // The new file is in place; a folder that cannot be flushed only leaves its
  // durability across a power cut in doubt, which is no reason to report failure.
  (void)FsyncFolder(folder, &err);
  return true;
}

// Must not overlap a save of the same path, since a temporary file still in use matches the
// pattern too.
void RemoveStaleConfigTemps(const std::string& path) {
  const std::string folder = ParentFolder(path);
  const std::string prefix = BaseName(path) + kTempInfix;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  // Names are collected first and deleted after closedir, so the folder does not change while it
  // is being listed.
  std::vector<std::string> stale;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // The 6 is the length of the suffix mkostemp fills in: for "x.cfg" the prefix has 10
    // characters, so only 16-character names match.
    if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) stale.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : stale) ::unlink((folder + "/" + name).c_str());
}

// A save that has already copied the previous hook may still call it after this returns.
void SetConfigWriteHook(std::function<void(const std::string& tempPath)> hook) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_writeHook = std::move(hook);
}
