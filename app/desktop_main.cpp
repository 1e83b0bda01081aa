// zorvane: the desktop program.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <clocale>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  QMainWindow window;
  window.setWindowTitle("ZorvaneTorrent");
  auto* label = new QLabel(
      "ZorvaneTorrent: the desktop window is not built yet.\n"
      "Use zorvane-cli for what the engine can do so far.");
  label->setAlignment(Qt::AlignCenter);
  window.setCentralWidget(label);
  window.resize(480, 200);
  window.show();
  return app.exec();
}
