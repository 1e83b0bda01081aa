#include "support/small_fs.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace zvtest {

bool SmallFilesystem::Mount(const std::string& folder, int64_t bytes, bool read_only) {
  if (mounted()) return false;
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  const unsigned long flags = MS_NOSUID | MS_NODEV | (read_only ? MS_RDONLY : 0);
  if (::mount("zvtest", folder.c_str(), "tmpfs", flags, options.c_str()) != 0) return false;
  folder_ = folder;
  return true;
}

bool SmallFilesystem::MakeReadOnly() {
  if (!mounted()) return false;
  return ::mount("zvtest", folder_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
}

void SmallFilesystem::Unmount() {
  if (!mounted()) return;
  // Detached: a file a child left open must not keep the mount (or the
  // test's temporary folder) around.
  (void)::umount2(folder_.c_str(), MNT_DETACH);
  folder_.clear();
}

}  // namespace zvtest
