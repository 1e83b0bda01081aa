// Shared entry point of every test executable: engine code posts work to the main
// thread through Qt's event loop, so each test process owns a QCoreApplication.
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <clocale>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  // Qt sets the C locale from the environment; figures must not follow it.
  std::setlocale(LC_NUMERIC, "C");
  return RUN_ALL_TESTS();
}
