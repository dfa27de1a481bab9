// User-interface stand-ins the framework and the extension call without
// linking a toolkit. The desktop application installs the Qt implementation
// at start-up (`platform::ui::qt::install()`); without one, windows cannot be
// made and workspace calls only log.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::ui {

// A modal window that shows one web page and exposes one script object to it.
// Every window starts with an empty cookie store and keeps no state on disk.
// All calls belong on the main thread.
class WebLoginWindow {
 public:
  // The page calls `window.<objectName>.<method>(text)`; the handler gets the text.
  struct ScriptBridge {
    std::string objectName;
    std::string method;
    std::function<void(const std::string& text)> handler;
  };

  virtual ~WebLoginWindow() = default;

  // Installs the script object. Only the main frame of a page whose origin
  // (scheme, host, port) is the origin of one of `trustedURLs` reaches the
  // handler; calls from any other page or frame are dropped.
  virtual void setScriptBridge(ScriptBridge bridge, const std::vector<std::string>& trustedURLs) = 0;

  // The window's own close control was pressed.
  virtual void setClosePressedHandler(std::function<void()> handler) = 0;

  // Asked before any close; answering false keeps the window open.
  virtual void setShouldCloseHandler(std::function<bool()> handler) = 0;

  virtual void setTitle(const std::string& title) = 0;

  // Loads a URL into the main frame.
  virtual void load(const std::string& url) = 0;

  // Shows the window modally; returns when `stopModal()` or a close ends the run.
  virtual void runModal() = 0;
  virtual void stopModal() = 0;

  // Closes the window through the normal close path (which also ends a modal run).
  virtual void close() = 0;
};

using WebLoginWindowFactory = std::function<std::unique_ptr<WebLoginWindow>()>;

// Installed by the toolkit implementation; tests may install their own.
void setWebLoginWindowFactory(WebLoginWindowFactory factory);

// A new window, or null when no toolkit is installed.
std::unique_ptr<WebLoginWindow> makeWebLoginWindow();

// What went wrong when a target could not be opened, e.g. "xdg-open ended
// with status 3 (no program to open it was found)".
using OpenFailed = std::function<void(const std::string& problem)>;

// Workspace: opening URLs and revealing files in the file manager. Neither
// call waits for the opener to finish; true means the opening was started.
class Workspace {
 public:
  virtual ~Workspace() = default;
  // `failed` (may be empty) hears, from a thread of its own, that the
  // opener could not be started or could not open the URL.
  virtual bool openURL(const std::string& url, OpenFailed failed) = 0;
  bool openURL(const std::string& url) { return openURL(url, {}); }
  // `failed` (may be empty) hears, from a thread of its own, that the opener
  // could not be started or could not open the folder.
  virtual bool revealInFileManager(const std::string& path, OpenFailed failed) = 0;
};

void setWorkspace(std::shared_ptr<Workspace> workspace);
// The installed workspace; the default one hands URLs and paths to xdg-open
// (started, never waited for; a thread of its own sees it end, and logs a
// failure).
std::shared_ptr<Workspace> workspace();

}  // namespace platform::ui
