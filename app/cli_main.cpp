// zorvane-cli: the command-line front end of the engine, for servers, scripts and tests.
#include <QCoreApplication>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/cli/download.h"
#include "app/cli/show.h"
#include "app/cli/verify.h"

namespace {

// Turns the command line into one of three runs, show, verify or download, and hands that run's
// result back as the exit status. main goes through the arguments twice: first for help and
// version, then for everything else, with OptionValue taking an option together with its value. A
// bad argument prints a reason and this text to stderr and ends with status 2 before a run starts.
// Verify and download get a Qt application object that lives until their run has returned.
const char kUsage[] =
    "Usage: zorvane-cli [--save DIR] [--bind ADDRESS] [--port MIN[-MAX]] FILE.torrent\n"
    "       zorvane-cli --show FILE.torrent\n"
    "       zorvane-cli [--save DIR] --verify FILE.torrent\n"
    "\n"
    "Without --show or --verify, FILE.torrent is downloaded: the data on disk is\n"
    "checked, the torrent announces to its trackers, connects to peers (and\n"
    "accepts theirs), fetches and verifies every missing piece, and exits with\n"
    "status 0 once all are verified. A progress line shows the percentage, the\n"
    "download rate, peers connected/known, the time left and the tracker's\n"
    "status with the number of peers it gave. SIGINT (Ctrl-C) or SIGTERM saves\n"
    "the resume data and exits with status 130 or 143; the next run resumes.\n"
    "A write that fails for good (a full disk, a read-only one) stops the\n"
    "download with the reason and status 1, the resume data saved. Status 1 on\n"
    "failure (the reason on stderr) and when the configuration could not be\n"
    "saved after a stop, 2 for bad arguments.\n"
    "\n"
    "Options:\n"
    "  -s, --show FILE    print what FILE.torrent holds (name, info hash, pieces,\n"
    "                     private flag, trackers by tier, files and their sizes)\n"
    "                     and exit; exit status 1 when it does not open as a\n"
    "                     torrent, with the reason on stderr\n"
    "  --verify FILE      check the data of FILE.torrent on disk (reading only:\n"
    "                     nothing is created), print how many pieces are verified\n"
    "                     and which pieces and files are missing, and remember\n"
    "                     the torrent in the configuration so the next start\n"
    "                     resumes it; exit status 0 when the data is complete,\n"
    "                     3 when pieces are missing, 1 on failure or when the\n"
    "                     configuration could not be saved (the reason on stderr)\n"
    "  --save DIR         the folder the data lies in (or goes to; created when\n"
    "                     missing); for a multi-file torrent the folder that\n"
    "                     holds the torrent's own folder. Not needed for a\n"
    "                     torrent the configuration already holds; given, it\n"
    "                     wins over the folder the configuration holds, which\n"
    "                     then follows it\n"
    "  --bind ADDRESS     bind the listener, the peer connections and the\n"
    "                     tracker's connections to this local IPv4 address\n"
    "  --port MIN[-MAX]   listen on the first free port of this range for this\n"
    "                     run (default: the configuration's, 12100-12199)\n"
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
    // Only the end of the list counts as missing. The next argument is taken whatever it looks
    // like: "--save --verbose" makes "--verbose" the folder.
    if (i + 1 >= argc) {
      *missing = true;
      // True means recognized, not successful: the caller must test missing before using value,
      // which is untouched here. Returning false would send the option on to the unknown-option
      // branch.
      return true;
    }
    *value = argv[++i];
    return true;
  }
  // A match of n characters puts a[n] at the terminator at worst, so the read stays in bounds. For
  // "--save", "--save=/data" gives "/data" and "--saved" does not match; "--save=" gives an empty
  // value without setting missing.
  if (!std::strncmp(a, name, n) && a[n] == '=') {
    *value = a + n + 1;
    return true;
  }
  // i has not moved, so the caller can try the next name on the same argument.
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // A pass of its own lets help and version win over mistakes elsewhere: "--port x -h" prints the
  // help and returns 0. It also sees arguments that the second pass would take as values.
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

  std::string show, verify, save, plain, bind;
  // Both stay 0 when --port is not given, and RunDownload receives them that way.
  int port_min = 0, port_max = 0;
  // The mode is kept in flags because a path may be empty: "--show=" still selects show rather
  // than falling through to the download.
  bool have_show = false, have_verify = false, verbose = false;
  for (int i = 1; i < argc; ++i) {
    // Stays on the option itself while OptionValue moves i to the value, so an error names the
    // spelling used, "--show" or "-s".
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
      // An empty folder is refused because an empty save later stands for no --save at all.
      if (missing || value.empty()) {
        std::fprintf(stderr, "zorvane-cli: --save needs a folder\n\n%s", kUsage);
        return 2;
      }
      save = value;
    } else if (OptionValue(argc, argv, i, "--bind", &value, &missing)) {
      if (missing || value.empty()) {
        std::fprintf(stderr, "zorvane-cli: --bind needs a local IPv4 address\n\n%s", kUsage);
        return 2;
      }
      bind = value;
    } else if (OptionValue(argc, argv, i, "--port", &value, &missing)) {
      if (missing || !ParsePortRange(value, &port_min, &port_max)) {
        std::fprintf(stderr, "zorvane-cli: --port needs a port or a range MIN-MAX of 1..65535\n\n%s", kUsage);
        return 2;
      }
    } else if (!std::strcmp(a, "--verbose") || !std::strcmp(a, "-v")) {
      verbose = true;
    } else if (a[0] == '-' && a[1] != '\0') {
      std::fprintf(stderr, "zorvane-cli: unknown option %s\n\n%s", a, kUsage);
      return 2;
    } else if (plain.empty()) {
      // A lone "-" also lands here as a file name, since the option branch needs a second
      // character.
      plain = a;
    } else {
      std::fprintf(stderr, "zorvane-cli: more than one FILE.torrent given\n\n%s", kUsage);
      return 2;
    }
  }

  // Tested first, so show wins when --verify is given too.
  if (have_show) return RunShow(show, stdout, stderr, verbose);
  if (have_verify) {
    // The file to verify is the option's own value, so a bare argument beside it is a second file.
    if (!plain.empty()) {
      std::fprintf(stderr, "zorvane-cli: more than one FILE.torrent given\n\n%s", kUsage);
      return 2;
    }
    // Must exist before RunVerify, whose timers and exec() depend on it.
    QCoreApplication app(argc, argv);
    SVerifyArgs args;
    args.torrent_path = verify;
    args.save_dir = save;
    args.verbose = verbose;
    return RunVerify(args, stdout, stderr);
  }
  if (!plain.empty()) {
    QCoreApplication app(argc, argv);
    SDownloadArgs args;
    args.torrent_path = plain;
    args.save_dir = save;
    args.bind_address = bind;
    args.port_min = port_min;
    args.port_max = port_max;
    args.verbose = verbose;
    return RunDownload(args, stdout, stderr);
  }
  // No file and no mode: the help text again, but on stderr with status 2, so a script can tell it
  // from --help.
  std::fputs(kUsage, stderr);
  return 2;
}
