// The application delegate: shows the main window, hands URLs and documents
// to the action handler, and takes the arguments of later launches.
#pragma once

#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "corvane/app/action_handler.h"
#include "corvane/app/room_list.h"

namespace corvane::app::qt {

class VantorelListWidget;

// The main window; its only content is the room list.
class MainWindow : public QWidget {
  Q_OBJECT
 public:
  explicit MainWindow(RoomListServices services);
  VantorelListWidget* roomList() const { return roomList_; }

 private:
  VantorelListWidget* roomList_;
};

class AppDelegate {
 public:
  // `services` and `actions` are what the room lists and the action URLs
  // use; tests pass their own.
  explicit AppDelegate(RoomListServices services = RoomListServices::standard(), ActionHandler actions = ActionHandler());

  // The process-wide delegate, made on first use and kept for the life of
  // the process.
  static AppDelegate& shared();

  void applicationDidFinishLaunching();
  bool applicationOpenUntitledFile();
  // Hands every URL, in order, to the action handler; shows no window.
  void openURLs(const std::vector<std::string>& urls);
  // The delegate's own help action does nothing.
  void showHelp(const void* sender = nullptr) const;

  // The arguments of a later launch: none re-opens the application, else
  // they are URLs or documents to open.
  void handleLaunchArguments(const std::vector<std::string>& arguments);

  // Brings the main window forward, or builds a new one.
  void showMainWindow();
  MainWindow* mainWindow() const { return mainWindow_.get(); }

 private:
  RoomListServices services_;
  ActionHandler actions_;
  std::unique_ptr<MainWindow> mainWindow_;
};

}  // namespace corvane::app::qt
