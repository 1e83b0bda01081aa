// zorvane-cli: the command-line front end of the engine, for servers, scripts and tests.
#include <cstdio>
#include <cstring>
#include <string>

#include "app/cli/show.h"

namespace {

const char kUsage[] =
    "Usage: zorvane-cli [OPTIONS] FILE.torrent\n"
    "       zorvane-cli --show FILE.torrent\n"
    "\n"
    "Options:\n"
    "  -s, --show FILE  print what FILE.torrent holds (name, info hash, pieces,\n"
    "                   files and their sizes) and exit; exit status 1 when it\n"
    "                   does not open as a torrent, with the reason on stderr\n"
    "  -h, --help       show this help and exit\n"
    "  -V, --version    show the version and exit\n";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!std::strcmp(a, "--help") || !std::strcmp(a, "-h")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!std::strcmp(a, "--version") || !std::strcmp(a, "-V")) {
      std::printf("zorvane-cli %s\n", ZV_VERSION);
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!std::strcmp(a, "--show") || !std::strcmp(a, "-s")) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "zorvane-cli: %s needs a FILE.torrent\n\n%s", a, kUsage);
        return 2;
      }
      return RunShow(argv[i + 1], stdout, stderr);
    }
    if (!std::strncmp(a, "--show=", 7)) return RunShow(a + 7, stdout, stderr);
  }
  std::fputs(kUsage, stderr);
  return 2;
}
