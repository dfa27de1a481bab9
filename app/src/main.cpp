// Corvane Drive: the desktop application. A second launch hands its
// arguments (action URLs, login documents, or none to re-open the window)
// to the instance that is already running and exits.
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "corvane/app/shell.h"
#include "platform/fileprovider.h"
#include "platform/ui/qt.h"
#include "platform/ui/qt_alert.h"
#include "qt/app_delegate.h"
#include "qt/instance_server.h"

namespace {

// The provider executable: installed beside the application, or in the
// build tree's provider folder.
QString providerExecutable() {
  const QDir here(QCoreApplication::applicationDirPath());
  for (const QString& candidate : {here.filePath("corvane-provider"), here.filePath("../provider/corvane-provider")}) {
    if (QFileInfo(candidate).isExecutable()) return QFileInfo(candidate).canonicalFilePath();
  }
  return {};
}

// The platform starts a provider process for every domain the application
// adds; each one mounts its room and ends when the domain is removed.
void installProviderLauncher() {
  const QString executable = providerExecutable();
  if (executable.isEmpty()) {
    std::fprintf(stderr, "corvane-drive: corvane-provider not found; mounted rooms are not served\n");
    return;
  }
  platform::fileprovider::host::setProviderLauncher([executable](const platform::fileprovider::Domain& domain) {
    if (!QProcess::startDetached(executable, {QString::fromStdString(domain.identifier)})) {
      std::fprintf(stderr, "corvane-drive: could not start the provider of %s\n", domain.identifier.c_str());
    }
  });
  platform::fileprovider::host::launchProviders();
}

}  // namespace

int main(int argc, char** argv) {
  std::error_code cwdError;
  const auto workingFolder = std::filesystem::current_path(cwdError);
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  // The running instance reads paths from its own working folder.
  if (!cwdError) arguments = corvane::app::absoluteArguments(arguments, workingFolder);
  const auto socketPath = corvane::app::instanceSocketPath();
  if (socketPath && corvane::app::forwardToRunningInstance(*socketPath, arguments)) return 0;

  // The web login's WebEngine view shares its GL contexts with the widgets.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication application(argc, argv);
  QApplication::setApplicationName("Corvane Drive");
  QApplication::setQuitOnLastWindowClosed(false);
  platform::ui::qt::install();
  platform::ui::qt::installAlerts();
  installProviderLauncher();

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
