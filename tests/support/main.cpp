// Shared entry point of every test executable: engine code posts work to the main
// thread through Qt's event loop, so each test process owns a QCoreApplication.
#include <QCoreApplication>
#include <clocale>
#ifdef ZV_TEST_WIDGETS
#include <QApplication>
#endif
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
#ifdef ZV_TEST_WIDGETS
  // The desktop program's tests build real windows (offscreen or under Xvfb).
  // Without a display (listing the tests during the build) they go offscreen.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
      qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QApplication app(argc, argv);
#else
  QCoreApplication app(argc, argv);
#endif
  // Qt sets the C locale from the environment; figures must not follow it.
  std::setlocale(LC_NUMERIC, "C");
  return RUN_ALL_TESTS();
}
