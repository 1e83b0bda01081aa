// The desktop integration: `cmake --install` of this build tree puts the
// programs, the menu entry, the .torrent file type and the icon where
// freedesktop.org desktops look, and the menu entry opens .torrent files with
// the desktop program ("open with" passes the file as the one argument).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/process.h"

using namespace zvtest;

namespace {

std::map<std::string, std::string> DesktopEntry(const std::string& path) {
  std::map<std::string, std::string> keys;
  std::istringstream in(ReadFile(path));
  std::string line, group;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[') {
      group = line;
      continue;
    }
    const size_t eq = line.find('=');
    if (group == "[Desktop Entry]" && eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

bool IsExecutable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

TEST(DesktopInstall, MenuEntryOpensTorrentFilesWithTheDesktopProgram) {
  const auto keys = DesktopEntry(std::string(ZV_SOURCE_DIR) + "/app/desktop/zorvane.desktop");
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.at("Type"), "Application");
  EXPECT_EQ(keys.at("Name"), "ZorvaneTorrent");
  // One file per start: a second start hands it to the running window.
  EXPECT_EQ(keys.at("Exec"), "zorvane %f");
  EXPECT_EQ(keys.at("MimeType"), "application/x-bittorrent;");
  EXPECT_EQ(keys.at("Icon"), "zorvane");
  EXPECT_EQ(keys.at("Terminal"), "false");
  const std::string mime = ReadFile(std::string(ZV_SOURCE_DIR) + "/app/desktop/zorvane-mime.xml");
  EXPECT_NE(mime.find("<mime-type type=\"application/x-bittorrent\">"), std::string::npos);
  EXPECT_NE(mime.find("<glob pattern=\"*.torrent\"/>"), std::string::npos);
}

TEST(DesktopInstall, InstallPutsEverythingUnderThePrefix) {
  TempDir prefix;
  ChildProcess install;
  const std::string log = prefix / "install.log";
  ASSERT_TRUE(install.Start({ZV_CMAKE_COMMAND, "--install", ZV_BINARY_DIR, "--prefix", prefix.path()}, log));
  ASSERT_EQ(install.Wait(60000), 0) << ReadFile(log);
  EXPECT_TRUE(IsExecutable(prefix / "bin/zorvane-cli"));
  // The desktop program exists in builds with the user interface.
  if (IsExecutable(std::string(ZV_BINARY_DIR) + "/app/zorvane")) {
    EXPECT_TRUE(IsExecutable(prefix / "bin/zorvane"));
  }
  EXPECT_EQ(ReadFile(prefix / "share/applications/zorvane.desktop"),
            ReadFile(std::string(ZV_SOURCE_DIR) + "/app/desktop/zorvane.desktop"));
  EXPECT_EQ(ReadFile(prefix / "share/mime/packages/zorvane.xml"),
            ReadFile(std::string(ZV_SOURCE_DIR) + "/app/desktop/zorvane-mime.xml"));
  const std::string svg = ReadFile(prefix / "share/icons/hicolor/scalable/apps/zorvane.svg");
  EXPECT_NE(svg.find("<svg"), std::string::npos);
}

}  // namespace
