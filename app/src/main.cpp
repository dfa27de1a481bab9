// Corvane Drive: the desktop application. A second launch hands its
// arguments (action URLs, login documents, or none to re-open the window)
// to the instance that is already running and exits.
#include <QApplication>

#include <cstdio>
#include <string>
#include <vector>

#include "corvane/app/shell.h"
#include "platform/ui/qt.h"
#include "platform/ui/qt_alert.h"
#include "qt/app_delegate.h"
#include "qt/instance_server.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto socketPath = corvane::app::instanceSocketPath();
  if (socketPath && corvane::app::forwardToRunningInstance(*socketPath, arguments)) return 0;

  // The web login's WebEngine view shares its GL contexts with the widgets.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication application(argc, argv);
  QApplication::setApplicationName("Corvane Drive");
  QApplication::setQuitOnLastWindowClosed(false);
  platform::ui::qt::install();
  platform::ui::qt::installAlerts();

  auto& delegate = corvane::app::qt::AppDelegate::shared();
  corvane::app::qt::InstanceServer server(
      [&delegate](const std::vector<std::string>& later) { delegate.handleLaunchArguments(later); });
  if (socketPath) {
    server.listen(*socketPath);
  } else {
    std::fprintf(stderr, "corvane-drive: no private folder for the instance socket; later launches start their own\n");
  }

  delegate.applicationDidFinishLaunching();
  if (!arguments.empty()) delegate.openURLs(arguments);
  return QApplication::exec();
}
