// Corvane Drive: the desktop application. A second launch hands its
// arguments (action URLs, login documents, or none to re-open the window)
// to the instance that is already running and exits.
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "corvane/app/room_providers.h"
#include "corvane/app/shell.h"
#include "platform/fileprovider.h"
#include "platform/foundation/system_log.h"
#include "platform/ui/qt.h"
#include "platform/ui/qt_alert.h"
#include "qt/app_delegate.h"
#include "qt/instance_server.h"

namespace {

// A problem of the application: on standard error and in the system log.
void complain(const std::string& line) {
  std::fprintf(stderr, "corvane-drive: %s\n", line.c_str());
  platform::systemlog::write(platform::Logger::Level::error, line);
}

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
    complain("corvane-provider not found; mounted rooms are not served");
    return;
  }
  // Each provider runs in a session of its own: quitting the application (or
  // a Ctrl+C where it was started) leaves mounted rooms served, as the
  // platform keeps its domains; an eject or `fusermount3 -u` ends one. A
  // provider that ends unexpectedly is started again, a few times at most.
  auto launch = corvane::app::providerLauncher(executable.toStdString());
  platform::fileprovider::host::setProviderLauncher([launch](const platform::fileprovider::Domain& domain) {
    try {
      launch(domain);
    } catch (const std::exception& e) {
      complain("could not start the provider of " + domain.identifier + ": " + e.what());
    }
  });
  platform::fileprovider::host::launchProviders();
}

// SIGINT (Ctrl+C where it was started), SIGTERM and SIGHUP end the main loop
// as Ctrl+Q does. The handler only writes a byte; the loop reads it.
int stopPipe[2] = {-1, -1};

void onStopSignal(int) {
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(stopPipe[1], &byte, 1);
}

void quitOnStopSignals(QApplication& application) {
  if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(stopPipe[0], QSocketNotifier::Read, &application);
  QObject::connect(notifier, &QSocketNotifier::activated, &application, [] {
    char byte = 0;
    while (::read(stopPipe[0], &byte, 1) > 0) {
    }
    QApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int number : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(number, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const auto commandLine = corvane::app::parseCommandLine({argv + (argc > 0 ? 1 : 0), argv + argc});
  switch (commandLine.action) {
    case corvane::app::CommandLine::Action::help:
      std::fputs(corvane::app::usageText().c_str(), stdout);
      return 0;
    case corvane::app::CommandLine::Action::version:
      std::fputs(corvane::app::versionText().c_str(), stdout);
      return 0;
    case corvane::app::CommandLine::Action::usageError:
      std::fprintf(stderr, "corvane-drive: %s\n%s", commandLine.problem.c_str(), corvane::app::usageText().c_str());
      return 2;
    case corvane::app::CommandLine::Action::run:
      break;
  }
  std::error_code cwdError;
  const auto workingFolder = std::filesystem::current_path(cwdError);
  std::vector<std::string> arguments = commandLine.arguments;
  // The running instance reads paths from its own working folder.
  if (!cwdError) arguments = corvane::app::absoluteArguments(arguments, workingFolder);
  const auto socketPath = corvane::app::instanceSocketPath();
  if (socketPath && corvane::app::forwardToRunningInstance(*socketPath, arguments)) return 0;

  // The web login's WebEngine view shares its GL contexts with the widgets.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // The arguments were read above; Qt sees none of them (a file named like
  // one of its options stays a file).
  int toolkitArgc = argc > 0 ? 1 : 0;
  QApplication application(toolkitArgc, argv);
  QApplication::setApplicationName("Corvane Drive");
  QApplication::setQuitOnLastWindowClosed(false);
  quitOnStopSignals(application);
  platform::ui::qt::install();
  platform::ui::qt::installAlerts();
  installProviderLauncher();

  auto& delegate = corvane::app::qt::AppDelegate::shared();
  corvane::app::qt::InstanceServer server(
      [&delegate](const std::vector<std::string>& later) { delegate.handleLaunchArguments(later); });
  if (socketPath) {
    server.listen(*socketPath);
  } else {
    complain("no private folder for the instance socket; later launches start their own");
  }

  delegate.applicationDidFinishLaunching();
  if (!arguments.empty()) delegate.openURLs(arguments);
  return QApplication::exec();
}
