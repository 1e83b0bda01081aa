/*
 * Exercises configuration storage against real temporary folders, from finding the file through
 * writing, loading and recovering from damage to a save cut short. Most tests build a ZVPrefs,
 * directly or through PrefsFixture, put chosen bytes at its path, then compare the load status,
 * the settings and what is left on disk. Environment variables, the umask and the write hook
 * belong to the whole process, so tests that alter them restore them or confine the change to a
 * forked child. Cases that depend on file permissions go through WherePermissionsBind, since root
 * would pass the permission checks.
 */
#include "core/config_file.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "core/prefs_test_util.h"

using namespace zvprefstest;

namespace {

// Sets (or, with nullopt, removes) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : m_name(name) {
    // The old value is copied before the variable changes, because setenv and unsetenv may
    // invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) m_old = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (m_old) {
      ::setenv(m_name, m_old->c_str(), 1);
    } else {
      ::unsetenv(m_name);
    }
  }
  // A copy would restore the variable a second time, possibly after another scope had set it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers here pass string
  // literals.
  const char* m_name;
  // Empty optional means the variable did not exist, which the destructor restores by removing it.
  // A variable set to "" is a different state and is put back as "".
  std::optional<std::string> m_old;
};

TEST(ConfigFile, LocationFollowsXdgConfigHome) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string folder;  // expected; empty when there is no location
  };
  const Case cases[] = {
      {"XDG_CONFIG_HOME set", "/cfg/base", "/home/u", "/cfg/base/ZorvaneTorrent/"},
      {"XDG_CONFIG_HOME with a trailing slash", "/cfg/base/", "/home/u", "/cfg/base/ZorvaneTorrent/"},
      {"XDG_CONFIG_HOME unset", std::nullopt, "/home/u", "/home/u/.config/ZorvaneTorrent/"},
      {"XDG_CONFIG_HOME empty", "", "/home/u", "/home/u/.config/ZorvaneTorrent/"},
      {"XDG_CONFIG_HOME relative is ignored", "rel/cfg", "/home/u", "/home/u/.config/ZorvaneTorrent/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    // Removed so that a value from the tester's own session cannot move the torrents folder, which
    // is then expected under HOME in all the cases.
    ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    const SConfigPaths paths = ConfigPathsFromEnvironment();
    EXPECT_EQ(paths.folder, c.folder);
    // The expected folder already ends in a slash, so the file name is appended directly:
    // /cfg/base/ZorvaneTorrent/ gives /cfg/base/ZorvaneTorrent/ZorvaneTorrent.cfg.
    EXPECT_EQ(paths.file, c.folder + "ZorvaneTorrent.cfg");
    EXPECT_EQ(paths.torrentsFolder, "/home/u/.local/share/ZorvaneTorrent/Torrents/");
  }
  // Without HOME the password database names the home folder; the result is
  // still absolute, never relative to the working directory.
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  const SConfigPaths paths = ConfigPathsFromEnvironment();
  // An account may have no home folder in the password database, so unusable paths are accepted
  // here and simply not checked.
  if (paths.Usable()) {
    EXPECT_EQ(paths.file.front(), '/');
  }
}

TEST(ConfigFile, PrefsUseTheXdgLocation) {
  zvtest::TempDir dir;
  // Both variables must be set before ZVPrefs is created, because its default constructor is given
  // no paths and ConfigPath is expected to follow the environment.
  ScopedEnv xdg("XDG_CONFIG_HOME", dir / "xdg");
  ScopedEnv data("XDG_DATA_HOME", dir / "data");
  CapturedLog log;
  auto prefs = MakeRef<ZVPrefs>();
  EXPECT_EQ(prefs->ConfigPath(), dir / "xdg/ZorvaneTorrent/ZorvaneTorrent.cfg");
  ASSERT_EQ(prefs->LoadPrefs().status, ZVLoadStatus::NoFile);
  ASSERT_EQ(prefs->SavePrefs(), ZVSaveStatus::Written);
  EXPECT_TRUE(Exists(dir / "xdg/ZorvaneTorrent/ZorvaneTorrent.cfg"));
  EXPECT_EQ(ModeOf(dir / "xdg/ZorvaneTorrent"), 0700u);
  EXPECT_EQ(ModeOf(dir / "data/ZorvaneTorrent/Torrents"), 0700u);
}

TEST(ConfigFile, FileAndFolderArePrivateWhateverTheUmask) {
  zvtest::TempDir dir;
  // With no umask the kernel takes nothing off the requested mode, so 0700 and 0600 below can come
  // only from the code under test. A usual mask of 022 would hide part of a too generous mode.
  const mode_t oldMask = ::umask(0);
  const std::string folder = dir / "open/ZorvaneTorrent";
  ASSERT_EQ(::mkdir((dir / "open").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  std::string error;
  EXPECT_TRUE(EnsurePrivateFolder(folder, &error)) << error;
  EXPECT_EQ(ModeOf(folder), 0700u) << "an existing folder of ours is made private";
  EXPECT_TRUE(WriteConfigFile(folder + "/ZorvaneTorrent.cfg", "de", &error)) << error;
  EXPECT_EQ(ModeOf(folder + "/ZorvaneTorrent.cfg"), 0600u);
  // None of a, b and c exists yet; checking a as well as c shows that created parents are private
  // too, not just the last folder.
  EXPECT_TRUE(EnsurePrivateFolder(dir / "a/b/c", &error)) << error;
  EXPECT_EQ(ModeOf(dir / "a"), 0700u);
  EXPECT_EQ(ModeOf(dir / "a/b/c"), 0700u);
  ::umask(oldMask);
}

TEST(ConfigFile, WriteReplacesAtomicallyAndLeavesNoTemporary) {
  zvtest::TempDir dir;
  const std::string file = dir / "ZorvaneTorrent.cfg";
  std::string error;
  ASSERT_TRUE(WriteConfigFile(file, "d1:ai1ee", &error)) << error;
  ASSERT_TRUE(WriteConfigFile(file, "d1:ai2ee", &error)) << error;
  EXPECT_EQ(zvtest::ReadFile(file), "d1:ai2ee");
  // A folder that does not exist: failure, a reason, nothing created.
  EXPECT_FALSE(WriteConfigFile(dir / "missing/ZorvaneTorrent.cfg", "de", &error));
  EXPECT_FALSE(error.empty());
  // Counted after two good writes and a failed one, so a total of 1 rules out both a leftover
  // temporary file and a newly created "missing" folder.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << "only the file itself";
}

TEST(ConfigFile, DamagedFileIsMovedAsideAndNeverOverwritten) {
  // The closing "ee" ends Defaults and then the outer dictionary; BDict has already closed Core.
  // Log Lines comes first, so its 77 is complete in each of the cut versions below.
  const std::string valid = "d" + BStr("Global") + BDict({{"Log Lines", BInt(77)}, {"Log Size", BInt(50)}}) +
                            BStr("Defaults") + "d" + BStr("Core") + BDict({{"Connects", BInt(9)}}) + "ee";
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The half cut keeps 37 of 74 bytes and stops inside i50e. The cut after i9e drops just the
  // three closing letters, so all values are present and only the structure is incomplete. The
  // binary case passes its length, 10, because a plain C string would end at the leading zero
  // byte.
  const Case cases[] = {
      {"not bencode", "this is not a configuration file"},
      {"a list, not a dictionary", "l5:helloe"},
      {"an unknown prefix inside", "d" + BStr("Global") + "d" + BStr("Log Lines") + "Xee"},
      {"cut in the middle", valid.substr(0, valid.size() / 2)},
      {"cut before the last byte", valid.substr(0, valid.size() - 1)},
      {"cut after an integer", valid.substr(0, valid.find("i9e") + 3)},
      {"binary junk", std::string("\x00\xff\x10garbage", 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrefsFixture f;
    const SLoadResult r = f.Load(c.bytes);
    EXPECT_EQ(r.status, ZVLoadStatus::MovedAside);
    EXPECT_FALSE(r.reason.empty());
    ASSERT_FALSE(r.movedTo.empty());
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // name begins with this prefix.
    EXPECT_EQ(r.movedTo.rfind(f.File() + ".corrupt-", 0), 0u) << r.movedTo;
    EXPECT_EQ(zvtest::ReadFile(r.movedTo), c.bytes) << "the damaged file is kept as it was";
    EXPECT_FALSE(Exists(f.File()));
    EXPECT_TRUE(f.log.Has("moved it aside to")) << f.log.All();
    // Defaults, and the next save writes a fresh file beside the kept one.
    EXPECT_EQ(f.prefs->LogLines(), 1000u);
    EXPECT_EQ(f.core.limits.ConnectionsLimit(), 200);
    EXPECT_TRUE(f.prefs->SavingEnabled());
    ASSERT_EQ(f.prefs->SavePrefs(), ZVSaveStatus::Written);
    EXPECT_EQ(zvtest::ReadFile(r.movedTo), c.bytes);
  }

  // The uncut file itself loads.
  PrefsFixture f;
  // Without this check a mistake in building valid could make the cut cases pass for the wrong
  // reason.
  ASSERT_EQ(f.Load(valid).status, ZVLoadStatus::Loaded);
  EXPECT_EQ(f.prefs->LogLines(), 77u);
  EXPECT_EQ(f.core.limits.ConnectionsLimit(), 9);
}

TEST(ConfigFile, SecondDamagedFileGetsItsOwnName) {
  PrefsFixture f;
  const SLoadResult first = f.Load("junk one");
  // Same fixture and same path, straight after the first load: a name that repeated would let the
  // second rename replace the first kept file.
  const SLoadResult second = f.Load("junk two");
  ASSERT_EQ(first.status, ZVLoadStatus::MovedAside);
  ASSERT_EQ(second.status, ZVLoadStatus::MovedAside);
  EXPECT_NE(first.movedTo, second.movedTo);
  EXPECT_EQ(zvtest::ReadFile(first.movedTo), "junk one");
  EXPECT_EQ(zvtest::ReadFile(second.movedTo), "junk two");
}

TEST(ConfigFile, EmptyOrBlankFileGivesDefaults) {
  for (const char* bytes : {"", "\n", "de\n"}) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    PrefsFixture f;
    const SLoadResult r = f.Load(bytes);
    EXPECT_EQ(r.status, ZVLoadStatus::Loaded);
    EXPECT_TRUE(r.movedTo.empty());
    EXPECT_TRUE(f.prefs->SavingEnabled());
  }
}

TEST(ConfigFile, SomethingThatIsNotAFileIsMovedAside) {
  PrefsFixture f;
  std::string error;
  ASSERT_TRUE(EnsurePrivateFolder(f.Folder(), &error)) << error;
  ASSERT_EQ(::mkdir(f.File().c_str(), 0700), 0);
  // A file inside the folder shows that the folder is renamed with its contents, not emptied or
  // recreated.
  ASSERT_TRUE(zvtest::WriteFile(f.File() + "/inside", "kept"));
  const SLoadResult r = f.prefs->LoadPrefs();
  EXPECT_EQ(r.status, ZVLoadStatus::MovedAside);
  EXPECT_TRUE(f.log.Has("ZVConfig::LoadPrefs - Error opening")) << f.log.All();
  EXPECT_EQ(zvtest::ReadFile(r.movedTo + "/inside"), "kept");
  EXPECT_EQ(f.prefs->SavePrefs(), ZVSaveStatus::Written);
}

// Runs body where file permissions bind: directly for an ordinary user, in a
// child process switched to "nobody" when the tests run as root. The body
// returns what went wrong, or an empty text.
std::string WherePermissionsBind(const std::function<std::string()>& body) {
  // Root can read a file of mode 0 and write in a folder of mode 0500, so the failures these tests
  // need would not occur.
  if (::geteuid() != 0) return body();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  // The child must leave through _exit: returning would run the rest of the test twice, and its
  // destructors would remove folders the parent still uses.
  if (child == 0) {
    ::close(fds[0]);
    std::string failure;
    // The group changes first, because after setuid the process no longer has the right to change
    // it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      failure = "cannot become nobody";
    } else {
      failure = body();
    }
    (void)!::write(fds[1], failure.data(), failure.size());
    ::_exit(failure.empty() ? 0 : 1);
  }
  ::close(fds[1]);
  std::string failure;
  char buf[512];
  pollfd p{fds[0], POLLIN, 0};
  // One deadline covers both reading the message and waiting for the exit, so a hung child costs
  // about 20 seconds in all.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline && ::poll(&p, 1, 1000) >= 0) {
    if (p.revents == 0) continue;
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    // Zero is end of file, reached once the child has exited. It arrives because the parent closed
    // its own copy of the write end above.
    if (n <= 0) break;
    failure.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (done != child) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return "the child did not finish";
  }
  if (!WIFEXITED(status)) return "the child died";
  return WEXITSTATUS(status) == 0 ? std::string() : failure;
}

// A fresh folder that the body (maybe running as nobody) may use.
std::string PrivateRoot(const zvtest::TempDir& dir) {
  ::chmod(dir.path().c_str(), 0777);
  // The folder is named but not created here, so the body creates it and owns it, which it needs
  // in order to change its mode.
  return dir / "home";
}

TEST(ConfigFile, UnreadableFileIsMovedAside) {
  zvtest::TempDir dir;
  const std::string root = PrivateRoot(dir);
  const std::string failure = WherePermissionsBind([&]() -> std::string {
    CapturedLog log;
    auto prefs = MakeRef<ZVPrefs>(ConfigPathsInFolder(root + "/ZorvaneTorrent"));
    const std::string file = prefs->ConfigPath();
    if (!zvtest::WriteFile(file, "d" + BStr("Global") + BDict({{"Log Lines", BInt(5)}}) + "e")) return "setup";
    // Mode 0 blocks opening the file, while renaming it needs write permission on the folder
    // alone, so moving it aside still works.
    if (::chmod(file.c_str(), 0) != 0) return "chmod";
    const SLoadResult r = prefs->LoadPrefs();
    if (r.status != ZVLoadStatus::MovedAside) return "not moved aside";
    if (!log.Has("ZVConfig::LoadPrefs - Error opening " + file + ": Permission denied")) return "no log line";
    if (!Exists(r.movedTo) || Exists(file)) return "file not moved";
    if (prefs->LogLines() != 1000u) return "settings not at their defaults";
    if (prefs->SavePrefs() != ZVSaveStatus::Written) return "the next save failed";
    ::chmod(r.movedTo.c_str(), 0600);
    if (zvtest::ReadFile(r.movedTo).find("Log Lines") == std::string::npos) return "moved file changed";
    return {};
  });
  EXPECT_EQ(failure, "");
}

TEST(ConfigFile, DamagedFileThatCannotBeMovedDisablesSaving) {
  zvtest::TempDir dir;
  const std::string root = PrivateRoot(dir);
  const std::string failure = WherePermissionsBind([&]() -> std::string {
    CapturedLog log;
    const std::string folder = root + "/ZorvaneTorrent";
    auto prefs = MakeRef<ZVPrefs>(ConfigPathsInFolder(folder));
    if (!zvtest::WriteFile(prefs->ConfigPath(), "junk")) return "setup";
    // Mode 0500 leaves the file readable but forbids renaming it, so the damage is found and
    // cannot be cleared away.
    if (::chmod(folder.c_str(), 0500) != 0) return "chmod";
    const SLoadResult r = prefs->LoadPrefs();
    const bool enabled = prefs->SavingEnabled();
    // Saving is tried while the folder is still read-only; Disabled tells a refused save from one
    // that was attempted and failed. Results are judged after the mode is restored, so an early
    // return leaves the folder removable.
    const ZVSaveStatus saved = prefs->SavePrefs();
    ::chmod(folder.c_str(), 0700);
    if (r.status != ZVLoadStatus::Unusable) return "status";
    if (enabled || saved != ZVSaveStatus::Disabled) return "saving must stay off";
    if (zvtest::ReadFile(prefs->ConfigPath()) != "junk") return "the damaged file was touched";
    if (!log.Has("settings will not be saved")) return "no log line";
    return {};
  });
  EXPECT_EQ(failure, "");
}

// A save killed between writing the new version and renaming it over the old
// one (the moment a write in place would have left a torn file): the old file
// stays whole, and the next start removes the orphaned temporary file.
TEST(ConfigFile, SaveKilledPartWayLeavesTheOldFileValid) {
  PrefsFixture f;
  const std::string old = "d" + BStr("Global") + BDict({{"Log Lines", BInt(321)}}) + "e";
  ASSERT_EQ(f.Load(old).status, ZVLoadStatus::Loaded);
  f.prefs->Set(ZVPref::LogLines, 999);

  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    // Set after the fork, so the hook exists in the child alone and the parent's later calls are
    // unaffected. The byte it sends tells the parent that the save has reached the pause.
    SetConfigWriteHook([fd = pipeFds[1]](const std::string&) {
      const char ready = 'w';
      (void)!::write(fd, &ready, 1);
      // 300 waits of 100 ms make 30 seconds, well past the parent's 10 second poll, yet the child
      // still ends by itself if nobody kills it.
      for (int i = 0; i < 300; ++i) ::usleep(100 * 1000);  // killed long before
    });
    (void)f.prefs->SavePrefs();
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  pollfd p{pipeFds[0], POLLIN, 0};
  const int ready = ::poll(&p, 1, 10000);
  char c = 0;
  // Stored rather than asserted at once, so that the child is killed and reaped even when it never
  // reported.
  const bool paused = ready == 1 && ::read(pipeFds[0], &c, 1) == 1 && c == 'w';
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipeFds[0]);
  ASSERT_TRUE(paused) << "the child never reached the point between write and rename";
  // Death by signal proves the child was still paused and had not gone on to finish the save.
  EXPECT_TRUE(WIFSIGNALED(status));

  EXPECT_EQ(zvtest::ReadFile(f.File()), old);
  bool orphan = false;
  for (const auto& e : std::filesystem::directory_iterator(f.Folder())) {
    if (e.path().filename().string().rfind("ZorvaneTorrent.cfg.tmp-", 0) == 0) orphan = true;
  }
  EXPECT_TRUE(orphan) << "the killed save had written its temporary file";

  f.Reset();
  ASSERT_EQ(f.prefs->LoadPrefs().status, ZVLoadStatus::Loaded);
  // 321 is the old file's value; 999 would mean the unfinished save had taken effect.
  EXPECT_EQ(f.prefs->LogLines(), 321u);
  for (const auto& e : std::filesystem::directory_iterator(f.Folder())) {
    EXPECT_EQ(e.path().filename().string().rfind("ZorvaneTorrent.cfg.tmp-", 0), std::string::npos) << e.path();
  }
}

}  // namespace
