// A running engine for window tests: its own configuration folder, the
// scripted prompts answering its save-location questions, and optionally the
// network wiring (listener, trackers, peers) for downloads on loopback.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <functional>
#include <string>

#include "core/engine.h"
#include "core/torrent_wiring.h"
#include "support/process.h"
#include "ui/fake_prompts.h"
#include "ui/prompts.h"

namespace zvtest {

// Turns the event loop until done() holds or timeout_ms passes.
inline bool PumpUntil(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

class WindowEngine {
 public:
  struct Options {
    Options() {}
    bool network = false;      // wire trackers, peers and the listener
    std::string bind_address;  // the listener's address
    int port_min = 0;          // the listening range (0: the preferences')
    int port_max = 0;
    std::function<void()> sweep;  // without the network: the engine tick's socket sweep
  };

  // config_folder: "" for a fresh one below the fixture's own folder.
  explicit WindowEngine(std::string config_folder = {}, Options options = Options())
      : config_(config_folder.empty() ? dir_ / "config" : std::move(config_folder)) {
    location_ = MakeRef<ZVPromptLocation>(&prompts);
    engine_ = MakeRef<ZVEngine>();
    if (options.network) {
      SWiringOptions wiring;
      wiring.bind_address = options.bind_address;
      wiring.port_min = options.port_min;
      wiring.port_max = options.port_max;
      wiring_ = MakeRef<ZVEngineWiring>(wiring);
      wiring_->Install(*engine_);
    } else if (options.sweep) {
      SNetworkHooks net;
      net.sweep = options.sweep;
      engine_->SetNetworkHooks(std::move(net));
    }
    SEngineOptions opt;
    opt.config_folder = config_;
    opt.location = location_;
    opt.close_pause_ms = 0;
    opt.pump = [] { QCoreApplication::processEvents(QEventLoop::AllEvents); };
    started_ = engine_->Start(opt);
  }
  ~WindowEngine() { Shutdown(); }
  WindowEngine(const WindowEngine&) = delete;
  WindowEngine& operator=(const WindowEngine&) = delete;

  bool started() const { return started_; }
  ZVEngine& engine() { return *engine_; }
  const std::string& config_folder() const { return config_; }
  std::string Path(const std::string& name) const { return dir_ / name; }
  const CRefCountPtrT<ZVEngineWiring>& wiring() const { return wiring_; }

  bool Shutdown() {
    if (!engine_) return true;
    location_->Detach();
    const bool clean = engine_->Shutdown();
    engine_ = nullptr;
    return clean;
  }

  FakePrompts prompts;

 private:
  TempDir dir_;
  std::string config_;
  CRefCountPtrT<ZVPromptLocation> location_;
  CRefCountPtrT<ZVEngineWiring> wiring_;
  CRefCountPtrT<ZVEngine> engine_;
  bool started_ = false;
};

}  // namespace zvtest
