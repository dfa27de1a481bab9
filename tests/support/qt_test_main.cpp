// Entry point of the Qt test executables: a QApplication on the main thread
// (WebEngine offscreen, without GPU or sandbox) whose event loop pumps the
// main dispatch queue.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

#include "platform/ui/qt.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --no-sandbox", 0);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  platform::ui::qt::install();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
