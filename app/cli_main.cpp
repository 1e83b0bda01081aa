// zorvane-cli: the command-line front end of the engine, for servers, scripts and tests.
#include <QCoreApplication>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/cli/show.h"
#include "app/cli/verify.h"

namespace {

const char kUsage[] =
    "Usage: zorvane-cli [OPTIONS] FILE.torrent\n"
    "       zorvane-cli --show FILE.torrent\n"
    "       zorvane-cli [--save DIR] --verify FILE.torrent\n"
    "\n"
    "Options:\n"
    "  -s, --show FILE    print what FILE.torrent holds (name, info hash, pieces,\n"
    "                     files and their sizes) and exit; exit status 1 when it\n"
    "                     does not open as a torrent, with the reason on stderr\n"
    "  --verify FILE      check the data of FILE.torrent on disk, print how many\n"
    "                     pieces are verified and which are missing, and remember\n"
    "                     the torrent in the configuration so the next start\n"
    "                     resumes it; exit status 0 when the data is complete,\n"
    "                     3 when pieces are missing, 1 on failure (the reason on\n"
    "                     stderr)\n"
    "  --save DIR         the folder the data lies in; for a multi-file torrent the\n"
    "                     folder that holds the torrent's own folder. Not needed\n"
    "                     for a torrent the configuration already holds\n"
    "  -v, --verbose      print the engine's log lines on stderr\n"
    "  -h, --help         show this help and exit\n"
    "  -V, --version      show the version and exit\n"
    "\n"
    "The configuration is $XDG_CONFIG_HOME/ZorvaneTorrent/ZorvaneTorrent.cfg\n"
    "(~/.config when XDG_CONFIG_HOME is unset).\n";

// The value of an option given as "--name VALUE" or "--name=VALUE"; advances i.
bool OptionValue(int argc, char** argv, int& i, const char* name, std::string* value, bool* missing) {
  const char* a = argv[i];
  const size_t n = std::strlen(name);
  if (!std::strcmp(a, name)) {
    if (i + 1 >= argc) {
      *missing = true;
      return true;
    }
    *value = argv[++i];
    return true;
  }
  if (!std::strncmp(a, name, n) && a[n] == '=') {
    *value = a + n + 1;
    return true;
  }
  return false;
}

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

  std::string show, verify, save, plain;
  bool have_show = false, have_verify = false, verbose = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    bool missing = false;
    std::string value;
    if (OptionValue(argc, argv, i, "--show", &value, &missing) ||
        OptionValue(argc, argv, i, "-s", &value, &missing)) {
      if (missing) {
        std::fprintf(stderr, "zorvane-cli: %s needs a FILE.torrent\n\n%s", a, kUsage);
        return 2;
      }
      show = value;
      have_show = true;
    } else if (OptionValue(argc, argv, i, "--verify", &value, &missing)) {
      if (missing) {
        std::fprintf(stderr, "zorvane-cli: %s needs a FILE.torrent\n\n%s", a, kUsage);
        return 2;
      }
      verify = value;
      have_verify = true;
    } else if (OptionValue(argc, argv, i, "--save", &value, &missing)) {
      if (missing || value.empty()) {
        std::fprintf(stderr, "zorvane-cli: --save needs a folder\n\n%s", kUsage);
        return 2;
      }
      save = value;
    } else if (!std::strcmp(a, "--verbose") || !std::strcmp(a, "-v")) {
      verbose = true;
    } else if (a[0] == '-' && a[1] != '\0') {
      std::fprintf(stderr, "zorvane-cli: unknown option %s\n\n%s", a, kUsage);
      return 2;
    } else if (plain.empty()) {
      plain = a;
    } else {
      std::fprintf(stderr, "zorvane-cli: more than one FILE.torrent given\n\n%s", kUsage);
      return 2;
    }
  }

  if (have_show) return RunShow(show, stdout, stderr);
  if (have_verify) {
    if (!plain.empty()) {
      std::fprintf(stderr, "zorvane-cli: more than one FILE.torrent given\n\n%s", kUsage);
      return 2;
    }
    QCoreApplication app(argc, argv);
    SVerifyArgs args;
    args.torrent_path = verify;
    args.save_dir = save;
    args.verbose = verbose;
    return RunVerify(args, stdout, stderr);
  }
  if (!plain.empty()) {
    std::fprintf(stderr,
                 "zorvane-cli: downloading is not available yet; use --verify %s to check the data on disk\n",
                 plain.c_str());
    return 1;
  }
  std::fputs(kUsage, stderr);
  return 2;
}
