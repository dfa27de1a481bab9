// Qt WebEngine implementation of the modal web login window.
#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QList>
#include <QUrl>

#include <functional>

#include "platform/ui.h"

class QEventLoop;
class QWebChannel;
class QWebEngineProfile;
class QWebEnginePage;
class QWebEngineView;

namespace platform::ui::qt {

// The object the web channel exposes to the injected bridge script. It checks
// the per-window secret (which only the main frame's bridge script knows) and
// that the page now in the main frame has one of the trusted origins before
// handing the text on.
class BridgeReceiver : public QObject {
  Q_OBJECT
 public:
  BridgeReceiver(QWebEnginePage* page, QString secret, QObject* parent);
  void setTarget(std::function<void(const std::string&)> handler, QList<QUrl> trusted);

 public slots:
  void call(const QString& secret, const QString& text);

 private:
  QWebEnginePage* page_;
  QString secret_;
  QList<QUrl> trusted_;
  std::function<void(const std::string&)> handler_;
};

class QtWebLoginDialog : public QDialog {
  Q_OBJECT
 public:
  QtWebLoginDialog();
  ~QtWebLoginDialog() override;

  void installBridge(WebLoginWindow::ScriptBridge bridge, const std::vector<std::string>& trustedURLs);
  void loadURL(const std::string& url);
  void runModalLoop();
  void stopModalLoop();

  std::function<void()> closePressed;
  std::function<bool()> shouldClose;

  QWebEngineView* view() const { return view_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void reject() override;  // Escape key: same as the window's close button

 private:
  QWebEngineProfile* profile_;  // owned: a fresh off-the-record profile per window
  QWebEnginePage* page_;
  QWebEngineView* view_;
  QWebChannel* channel_;
  BridgeReceiver* receiver_;
  QString secret_;
  QPointer<QEventLoop> modalLoop_;
};

// Adapter from the toolkit-free interface to the dialog.
class QtWebLoginWindow final : public WebLoginWindow {
 public:
  QtWebLoginWindow();
  ~QtWebLoginWindow() override;

  void setScriptBridge(ScriptBridge bridge, const std::vector<std::string>& trustedURLs) override;
  void setClosePressedHandler(std::function<void()> handler) override;
  void setShouldCloseHandler(std::function<bool()> handler) override;
  void setTitle(const std::string& title) override;
  void load(const std::string& url) override;
  void runModal() override;
  void stopModal() override;
  void close() override;

  QtWebLoginDialog* dialog() const { return dialog_; }

 private:
  QtWebLoginDialog* dialog_;
};

}  // namespace platform::ui::qt
