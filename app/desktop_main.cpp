// zorvane: the desktop program.
//
//   zorvane [FILE.torrent]
//
// One instance runs per user. A later start hands its file (made absolute
// first) to the running instance, or, without a file, asks it to show its
// window, and ends at once. The first instance opens its own file argument
// too, once the stored torrents have been re-opened.
//
// Start-up: the single-instance decision; the engine (wired to the network,
// turning the Qt event loop in its waits); the window, shown before the
// configuration is read, so the questions a stored torrent may ask (a folder
// that has gone) come over a visible window; then the stored torrents, then
// the file argument.
//
// The order of destruction is what keeps engine threads away from freed
// objects: the engine's shutdown (ui/shutdown.h) has joined every engine
// thread before the event loop ends; then the window goes, then the engine
// (its core, queue and preferences were released in its shutdown), then the
// log store the engine threads wrote into, then the single-instance socket and
// lock, and last the application object with the main-thread dispatcher.
#include <QApplication>
#include <QFile>
#include <QHeaderView>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "core/engine.h"
#include "core/torrent_wiring.h"
#include "foundation/log.h"
#include "foundation/log_store.h"
#include "platform/executor.h"
#include "platform/single_instance.h"
#include "ui/app_icon.h"
#include "ui/column_layout_view.h"
#include "ui/main_window.h"
#include "ui/pages.h"
#include "ui/prompts.h"
#include "ui/screenshots.h"
#include "ui/shutdown.h"
#include "ui/torrent_list.h"
#include "ui/ui_probe.h"

namespace {

// The log: every channel into the store the log pages read; the General
// channel's lines are also written to standard error, which is where a
// desktop session collects a program's messages.
class CDesktopLog final : public CLoggable {
 public:
  explicit CDesktopLog(CLogStore& store) : m_store(store) {}
  std::string VLog(SLogCategory category, const char* fmt, va_list args) override ZV_PRINTF_FORMAT(3, 0) {
    std::string line = m_store.VLog(category, fmt, args);
    if (category.Channel() == 0 && !line.empty()) m_stderr.OutputLine(line);
    return line;
  }

 private:
  CLogStore& m_store;
  CFdLineSink m_stderr{STDERR_FILENO};
};

// A termination signal (the session ending, a kill) is a close request: the
// same orderly shutdown as the close box, so the resume data is saved. The
// handler only writes a byte into a pipe the event loop watches.
int g_signalPipe[2] = {-1, -1};
extern "C" void OnTerminate(int) {
  if (g_signalPipe[1] >= 0) {
    const char byte = 1;
    (void)!::write(g_signalPipe[1], &byte, 1);
  }
}

void Usage() { std::fprintf(stderr, "usage: zorvane [FILE.torrent]\n"); }

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // Qt sets the C locale from the environment; figures keep a '.'.
  std::setlocale(LC_NUMERIC, "C");
  // The wait dialog is a window of its own and the main window hides at the
  // first close: the shutdown decides when the program ends, not the last
  // window.
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName("ZorvaneTorrent");
  QApplication::setDesktopFileName("zorvane");
  QApplication::setWindowIcon(AppIcon());

  const QStringList args = QApplication::arguments().mid(1);
  if (args.size() > 1 || (args.size() == 1 && (args[0] == "-h" || args[0] == "--help"))) {
    Usage();
    return args.size() > 1 ? 2 : 0;
  }
  SInstanceRequest request;
  if (args.size() == 1) {
    request.tag = ZVInstanceTag::Open;
    request.path = ZVSingleInstance::AbsolutePath(args[0]);
  }

  // 1. One instance per user.
  ZVSingleInstance instance;
  switch (instance.Claim(request)) {
    case ZVInstanceRole::HandedOver: return 0;
    case ZVInstanceRole::Refused:
      std::fprintf(stderr, "zorvane: the running instance refused the request (its log says why)\n");
      return 1;
    case ZVInstanceRole::NoAnswer:
      std::fprintf(stderr, "zorvane: another instance is running but does not answer\n");
      return 1;
    case ZVInstanceRole::Alone:
      std::fprintf(stderr, "zorvane: cannot make sure this is the only instance; running anyway\n");
      break;
    case ZVInstanceRole::Primary: break;
  }

  // From here on a termination signal is a close request (one that comes
  // before the event loop runs waits in the pipe until it does).
  std::optional<QSocketNotifier> signal_notifier;
  if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    signal_notifier.emplace(g_signalPipe[0], QSocketNotifier::Read);
    std::signal(SIGTERM, OnTerminate);
    std::signal(SIGINT, OnTerminate);
    std::signal(SIGHUP, OnTerminate);
  }
  std::signal(SIGPIPE, SIG_IGN);

  CLogStore logs;
  CDesktopLog log(logs);
  SetCurrentLogger(&log);

  // 2. The engine, with the network wired in; its waits keep the event loop
  // (sockets, timers, the wait dialog) turning. Its questions (where the data
  // goes, the oversize question, file errors) are the window's dialogs; with
  // ZV_SAVE_DIR set, that folder answers the first without one.
  ZVDialogPrompts prompts(ZVDialogPrompts::PresetFolderFromEnvironment());
  auto location = MakeRef<ZVPromptLocation>(&prompts);
  auto wiring = MakeRef<ZVEngineWiring>(SWiringOptions{});
  auto engine = MakeRef<ZVEngine>();
  wiring->Install(*engine);
  SEngineOptions options;
  options.location = location;
  options.pump = [] { QCoreApplication::processEvents(QEventLoop::AllEvents); };
  // Read once the window is up (below).
  options.load_config = false;
  if (!engine->Start(options)) {
    std::fprintf(stderr, "zorvane: the engine could not start\n");
    SetCurrentLogger(nullptr);
    return 1;
  }

  // 3. The window; it runs the one-second engine tick.
  ZVMainWindow::SHooks window_hooks;
  window_hooks.logs = [&logs] { return &logs; };
  // Every opening says how it went (the engine's own lines say why one
  // failed).
  window_hooks.open = [&](const std::string& file) {
    CRefCountPtrT<ZVTorrent> torrent = engine->OpenTorrent(file);
    if (torrent) {
      ZVLog(kLogGeneral, "zorvane - Opened %s.", file.c_str());
    } else {
      ZVLog(kLogGeneral, "zorvane - %s could not be opened.", file.c_str());
    }
    return torrent;
  };
  // The status bar reads the core only while the engine runs: the window
  // outlives the engine's shutdown (the wait dialog is its child).
  window_hooks.counters = [&] {
    return engine->IsRunning() ? LiveStatusCounters(engine->Core()) : SStatusCounters{};
  };
  // The window's column layouts live in the preferences: they stay until the
  // window has gone, after the engine has let go of them.
  const CRefCountPtrT<ZVPrefs> layouts_owner = CurrentPrefs();
  auto window = std::make_unique<ZVMainWindow>(*engine, prompts, std::move(window_hooks));
  prompts.SetParent(window.get());

  SShutdownHooks hooks;
  hooks.dialog_owner = window.get();
  hooks.prepare = [&] { window->PrepareForShutdown(); };
  hooks.engine_shutdown = [&] { return engine->Shutdown(); };
  auto shutdown = std::make_unique<ZVShutdown>(std::move(hooks));
  // Until the stored torrents are open (their questions run nested event
  // loops), a close request and handed-over files wait: neither may run in
  // the middle of re-opening a torrent.
  bool loaded = false;
  bool close_waiting = false;
  std::vector<QString> opens_waiting;
  const auto request_close = [&] {
    if (!loaded) {
      close_waiting = true;
      return;
    }
    shutdown->RequestClose();
  };
  QObject::connect(window.get(), &ZVMainWindow::shutdownRequested, window.get(), request_close,
                   Qt::QueuedConnection);

  instance.SetHandler([&](const SInstanceRequest& r) {
    if (shutdown->state() != ZVShutdown::State::Running) {
      ZVLog(kLogGeneral, "ZVSingleInstance - A hand-over came in during shutdown and was dropped.");
      return;
    }
    if (r.tag == ZVInstanceTag::Raise) {
      ZVLog(kLogGeneral, "ZVSingleInstance - Showing the window for another start.");
      window->ShowAndRaise();
      return;
    }
    ZVLog(kLogGeneral, "ZVSingleInstance - Opening %s for another start.", r.path.toUtf8().constData());
    if (!loaded) {
      opens_waiting.push_back(r.path);
    } else {
      window->QueueOpen(r.path);
    }
  });

  if (signal_notifier) {
    QObject::connect(&*signal_notifier, &QSocketNotifier::activated, [&] {
      char drain[16];
      while (::read(g_signalPipe[0], drain, sizeof drain) > 0) {
      }
      ZVLog(kLogGeneral, "zorvane - A termination signal: closing.");
      request_close();
    });
  }

  window->show();
  // ZV_SCREENSHOTS=DIR: the documentation's pictures, then the close.
  (void)StartScreenshotsFromEnvironment(*window);
  // ZV_UI_PROBE=PATH: what the window shows, for the end-to-end tests.
  std::unique_ptr<ZVUiProbe> probe(ZVUiProbe::StartFromEnvironment(*window));
  // 4. After the first paint: the stored torrents (whose questions then come
  // over a visible window), then this start's own file.
  QTimer::singleShot(0, window.get(), [&] {
    // The window's thread builds each save; a writer thread waits for the disk.
    engine->Prefs().SetBackgroundWrites(true);
    const SLoadResult load = engine->Prefs().LoadPrefs();
    if (load.status == ZVLoadStatus::MovedAside) {
      prompts.Warning("Configuration",
                      QString("The configuration was damaged and has been moved to %1: %2")
                          .arg(QFile::decodeName(load.movedTo.c_str()), QString::fromStdString(load.reason)));
    }
    ZVEngineWiring::Configure(engine->Prefs());
    // The stored column layout replaces the built-in one on the list shown.
    if (QHeaderView* header = window->TorrentsPage()->Header()) {
      (void)ApplyLayout(engine->Prefs().Layout(ZVListKind::Torrents), *header);
    }
    loaded = true;
    if (close_waiting) return shutdown->RequestClose();
    if (request.tag == ZVInstanceTag::Open) window->QueueOpen(request.path);
    for (const QString& path : opens_waiting) window->QueueOpen(path);
    opens_waiting.clear();
  });

  const int code = QApplication::exec();
  probe.reset();

  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGHUP, SIG_DFL);
  signal_notifier.reset();
  for (int& fd : g_signalPipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // The shutdown has joined every engine thread (a loop ended some other way
  // still gets the orderly shutdown here, before anything goes).
  shutdown.reset();
  location->Detach();
  prompts.SetParent(nullptr);
  (void)engine->Shutdown();
  window.reset();
  engine.reset();
  wiring.reset();
  // The pools' threads end here, before the log store goes and before the
  // static objects are destroyed.
  HashExecutor().Stop();
  WorkExecutor().Stop();
  SetCurrentLogger(nullptr);
  return code;
}
