// zorvane-cli: the command-line front end of the engine, for servers, scripts and tests.
#include <cstdio>
#include <cstring>

namespace {

const char kUsage[] =
    "Usage: zorvane-cli [OPTIONS] FILE.torrent\n"
    "\n"
    "Options:\n"
    "  -h, --help       show this help and exit\n"
    "  -V, --version    show the version and exit\n";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!std::strcmp(argv[i], "--version") || !std::strcmp(argv[i], "-V")) {
      std::printf("zorvane-cli %s\n", ZV_VERSION);
      return 0;
    }
  }
  std::fputs(kUsage, stderr);
  return 2;
}
