// A small filesystem for tests of full and read-only disks: a size-limited
// tmpfs mounted on a test's own folder (tests run as root in CI), unmounted
// again by the destructor. Where mounting is not allowed, Mount() returns
// false and the test takes another way to make writes fail.
#pragma once

#include <cstdint>
#include <string>

namespace zvtest {

class SmallFilesystem {
 public:
  SmallFilesystem() = default;
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;
  ~SmallFilesystem() { Unmount(); }

  // Mounts a tmpfs of `bytes` on folder (created when missing); read_only
  // mounts it read-only (empty). False when the system refuses.
  [[nodiscard]] bool Mount(const std::string& folder, int64_t bytes, bool read_only = false);
  // Remounts it read-only, keeping what it holds.
  [[nodiscard]] bool MakeReadOnly();
  void Unmount();
  bool mounted() const { return !folder_.empty(); }

 private:
  std::string folder_;
};

}  // namespace zvtest
