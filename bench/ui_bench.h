// What the window benchmarks (bench/ui_*.cpp) share: timing in milliseconds,
// their numeric arguments, a made-up single-file metainfo, and an engine
// started without a configuration whose torrent environment opens torrents
// from memory. Header-only: each benchmark is one executable.
#pragma once

#include <QDir>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/engine.h"

namespace uibench {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Argument i as a positive number, else fallback: `./zv bench` hands every
// benchmark the same arguments, so only plain numbers count.
inline int Arg(int argc, char** argv, int i, int fallback) {
  if (i >= argc) return fallback;
  const int v = std::atoi(argv[i]);
  return v > 0 ? v : fallback;
}

// Without a display the window draws offscreen (before QApplication exists).
inline void PreferOffscreen() {
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
  }
}

// A single-file metainfo named name of `pieces` pieces of 256 KiB, its piece
// hashes made up from seed (different seeds: different info hashes).
inline std::string MetaInfo(const std::string& name, int pieces, int seed = 0) {
  const int64_t piece_length = 256 * 1024;
  std::string hashes(static_cast<size_t>(pieces) * 20, '\0');
  for (size_t i = 0; i < hashes.size(); ++i) {
    hashes[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed)) & 0xFF);
  }
  const std::string info = "d6:lengthi" + std::to_string(pieces * piece_length) + "e4:name" +
                           std::to_string(name.size()) + ":" + name + "12:piece lengthi" +
                           std::to_string(piece_length) + "e6:pieces" + std::to_string(hashes.size()) + ":" +
                           hashes + "e";
  const std::string announce = "http://127.0.0.1:1/announce";
  return "d8:announce" + std::to_string(announce.size()) + ":" + announce + "4:info" + info + "e";
}

// Starts engine with its configuration in dir and saving off (nothing is
// loaded, nothing written); false (said on stderr as who) when it does not.
inline bool StartEngine(ZVEngine& engine, const QTemporaryDir& dir, const char* who) {
  SEngineOptions options;
  options.config_folder = QDir(dir.path()).filePath("config").toStdString();
  options.load_config = false;
  options.close_pause_ms = 0;
  if (engine.Start(options)) return true;
  std::fprintf(stderr, "%s: the engine did not start\n", who);
  return false;
}

// The environment OpenTorrentBytes needs for torrents of the running engine.
inline STorrentEnv TorrentEnv(ZVEngine& engine) {
  ZVCore& core = engine.Core();
  STorrentEnv env;
  env.registry = &core;
  env.queue = engine.Queue();
  env.stats_parent = core.StatsRef();
  env.limit_parent = &core;
  return env;
}

}  // namespace uibench
