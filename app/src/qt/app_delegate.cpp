/*
 * Builds the main window around the room list and lets the process-wide delegate show it or bring
 * it forward. Launch arguments reach the delegate through handleLaunchArguments: none re-shows the
 * window, and any are handed unchanged to the action handler. The delegate owns the window through
 * a unique_ptr and reuses it only while it is visible.
 */
#include "app_delegate.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeySequence>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

#include "corvane/app/shell.h"
#include "room_list_widget.h"

namespace corvane::app::qt {

MainWindow::MainWindow(RoomListServices services) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The list widget receives a view built from the delegate's services.
  roomList_ = new VantorelListWidget(VantorelListView::make(std::move(services)), this);
  layout->addWidget(roomList_);
  // The help page and quitting: the window stays open on close, so the
  // application needs its own way out.
  connect(new QShortcut(QKeySequence::HelpContents, this), &QShortcut::activated, this,
          [] { HalviskHelp().showHelp(); });
  // Quitting goes through the application object, since closing the window does not end the
  // process.
  connect(new QShortcut(QKeySequence::Quit, this), &QShortcut::activated, qApp, &QApplication::quit);
}

AppDelegate::AppDelegate(RoomListServices services, ActionHandler actions)
    : services_(std::move(services)), actions_(std::move(actions)) {}

AppDelegate& AppDelegate::shared() {
  // Never destroyed: its window must not outlive the application object at exit.
  static AppDelegate* delegate = new AppDelegate();
  return *delegate;
}

void AppDelegate::applicationDidFinishLaunching() { showMainWindow(); }

bool AppDelegate::applicationOpenUntitledFile() {
  showMainWindow();
  return true;
}

void AppDelegate::openURLs(const std::vector<std::string>& urls) { actions_.handleActionURLs(urls); }

void AppDelegate::showHelp(const void*) const {}

void AppDelegate::handleLaunchArguments(const std::vector<std::string>& arguments) {
  if (arguments.empty()) {
    applicationOpenUntitledFile();
  } else {
    openURLs(arguments);
  }
}

void AppDelegate::showMainWindow() {
  // A visible window is only raised. A hidden, closed one is replaced, and assigning the
  // unique_ptr destroys the old one.
  if (mainWindow_ && mainWindow_->isVisible()) {
    mainWindow_->raise();
    mainWindow_->activateWindow();
    return;
  }
  auto window = std::make_unique<MainWindow>(services_);
  window->resize(700, 600);
  window->setMinimumSize(600, 500);
  // The unique_ptr owns the window, so Qt must not delete it on close. Closing only hides it.
  window->setAttribute(Qt::WA_DeleteOnClose, false);
  window->setWindowTitle("Corvane Drive");
  mainWindow_ = std::move(window);
  mainWindow_->show();
  // Centred once shown, when the window's frame is known.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame = mainWindow_->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    mainWindow_->move(frame.topLeft());
  }
  mainWindow_->raise();
  mainWindow_->activateWindow();
}

}  // namespace corvane::app::qt
