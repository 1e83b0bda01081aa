// zorvane: the desktop program.
#include <QApplication>
#include <QFile>
#include <clocale>
#include <csignal>

#include "core/engine.h"
#include "core/torrent_wiring.h"
#include "ui/app_icon.h"
#include "ui/main_window.h"
#include "ui/prompts.h"
#include "ui/screenshots.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  std::signal(SIGPIPE, SIG_IGN);
  QApplication::setApplicationName("ZorvaneTorrent");
  QApplication::setDesktopFileName("zorvane");
  QApplication::setWindowIcon(AppIcon());
  // The window hides into the tray and the program ends through its own
  // shutdown, not when the last window closes.
  QApplication::setQuitOnLastWindowClosed(false);

  ZVDialogPrompts prompts(ZVDialogPrompts::PresetFolderFromEnvironment());
  auto location = MakeRef<ZVPromptLocation>(&prompts);
  auto wiring = MakeRef<ZVEngineWiring>(SWiringOptions{});
  auto engine = MakeRef<ZVEngine>();
  wiring->Install(*engine);
  SEngineOptions options;
  options.location = location;
  options.pump = [] { QCoreApplication::processEvents(QEventLoop::AllEvents); };
  if (!engine->Start(options)) return 1;

  int status = 0;
  {
    ZVMainWindow window(*engine, prompts);
    prompts.SetParent(&window);
    QObject::connect(&window, &ZVMainWindow::shutdownRequested, &window, [&] {
      window.PrepareForShutdown();
      QCoreApplication::exit(0);
    });
    window.show();
    for (int i = 1; i < argc; ++i) window.QueueOpen(QFile::decodeName(argv[i]));
    (void)StartScreenshotsFromEnvironment(window);
    status = app.exec();
    location->Detach();
    prompts.SetParent(nullptr);
  }
  (void)engine->Shutdown();
  return status;
}
