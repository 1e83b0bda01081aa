// Entry point of the window tests: widgets need a QApplication (the other test
// executables have the QCoreApplication of support/main.cpp). Run them under
// QT_QPA_PLATFORM=offscreen, or on an X display such as Xvfb.
#include <gtest/gtest.h>
#include <QApplication>
#include <clocale>
#include <cstdlib>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Without a display the offscreen platform draws into memory.
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
  }
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  std::setlocale(LC_NUMERIC, "C");
  return RUN_ALL_TESTS();
}
