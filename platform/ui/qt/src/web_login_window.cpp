/*
 * Builds the modal web login dialog on Qt WebEngine, and the bridge that carries text from a page
 * to a C++ handler. Each dialog owns a fresh profile, page, view and web channel, plus a random
 * per-window secret. installBridge stores the trusted URLs in the receiver and injects a script
 * that holds the secret only in a trusted main-frame document. BridgeReceiver::call checks the
 * secret and the page's current origin again before the handler runs. QtWebLoginWindow maps the
 * toolkit-free interface onto the dialog, which it owns.
 */
#include "web_login_window.h"

#include <QCloseEvent>
#include <QStringList>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QUuid>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <algorithm>

namespace platform::ui::qt {
namespace {

// Scheme and host compare without case. A port left out reads as -1, so it matches only another
// URL that also leaves it out. A URL without a host never matches.
bool sameOrigin(const QUrl& a, const QUrl& b) {
  return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
         a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port(-1) == b.port(-1) && !a.host().isEmpty();
}

// The origin as a page's script reads it: "scheme://host[:port]", the port
// only when it is not the scheme's default.
QString originOf(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  QString host = url.host(QUrl::FullyEncoded).toLower();
  if (host.contains(':')) host = "[" + host + "]";
  QString origin = scheme + "://" + host;
  const int port = url.port(-1);
  const bool defaultPort = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
  if (port != -1 && !defaultPort) origin += ":" + QString::number(port);
  return origin;
}

QString jsString(const QString& s) {
  QString out = "\"";
  for (QChar c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c.unicode() < 0x20 || c.unicode() == 0x2028 || c.unicode() == 0x2029) {
      out += QString("\\u%1").arg(c.unicode(), 4, 16, QChar('0'));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The origins as a script array literal.
QString jsArray(const QStringList& items) {
  QStringList quoted;
  for (const QString& item : items) quoted << jsString(item);
  return "[" + quoted.join(",") + "]";
}

// Defines window.<object>.<method>(text) in the main frame. Only a document
// of a trusted origin gets the secret and the channel; elsewhere the method
// drops its calls, so a page of another origin never holds the secret, even
// in the moment before the view moves on to a trusted page. Calls made before
// the web channel is ready are kept and sent once it is.
QString bridgeScript(const QString& objectName, const QString& method, const QString& secret,
                     const QStringList& trustedOrigins) {
  // Qt's channel client library comes first in the source, so the script below can construct
  // QWebChannel.
  QFile channelJs(":/qtwebchannel/qwebchannel.js");
  QString source;
  if (channelJs.open(QIODevice::ReadOnly)) source = QString::fromUtf8(channelJs.readAll());
  // %1 to %4 are the object name, method, secret and origin array, each already a script literal.
  // The multi-argument arg fills them in one pass, so a % inside a value is never read as a
  // placeholder.
  source += QStringLiteral(R"JS(
;(function () {
  var trusted = %4.indexOf(window.location.origin) >= 0;
  var secret = trusted ? %3 : '', pending = [], target = null;
  var api = {};
  api[%2] = function (text) {
    if (!trusted) return;
    text = String(text);
    if (target) target.call(secret, text); else pending.push(text);
  };
  try {
    Object.defineProperty(window, %1, { value: api, configurable: true, writable: true });
  } catch (e) {
    window[%1] = api;
  }
  if (!trusted || typeof qt === 'undefined' || !qt.webChannelTransport) return;
  new QWebChannel(qt.webChannelTransport, function (channel) {
    target = channel.objects.corvaneBridge;
    pending.forEach(function (t) { target.call(secret, t); });
    pending = [];
  });
})();
)JS")
                .arg(jsString(objectName), jsString(method), jsString(secret), jsArray(trustedOrigins));
  return source;
}

}  // namespace

BridgeReceiver::BridgeReceiver(QWebEnginePage* page, QString secret, QObject* parent)
    : QObject(parent), page_(page), secret_(std::move(secret)) {}

void BridgeReceiver::setTarget(std::function<void(const std::string&)> handler, QList<QUrl> trusted) {
  handler_ = std::move(handler);
  trusted_ = std::move(trusted);
}

// The page URL is read at call time. A call that arrives after the main frame has moved to an
// untrusted page is dropped even with the right secret. Calls before setTarget are dropped too.
void BridgeReceiver::call(const QString& secret, const QString& text) {
  const QUrl page = page_->url();
  const bool trusted =
      std::any_of(trusted_.cbegin(), trusted_.cend(), [&page](const QUrl& url) { return sameOrigin(page, url); });
  if (!handler_ || secret != secret_ || !trusted) {
    qWarning("login window: ignored a bridge call from a page outside the login origins");
    return;
  }
  handler_(text.toStdString());
}

QtWebLoginDialog::QtWebLoginDialog()
    : profile_(new QWebEngineProfile(this)),  // no storage name: off the record, empty cookie store
      page_(new QWebEnginePage(profile_, this)),
      view_(new QWebEngineView(this)),
      channel_(new QWebChannel(this)),
      receiver_(nullptr),
      secret_(QUuid::createUuid().toString(QUuid::WithoutBraces)) {
  profile_->cookieStore()->deleteAllCookies();
  view_->setPage(page_);
  // The receiver reads the page's URL on each call. The channel is set on the main world, the same
  // world the injected script runs in.
  receiver_ = new BridgeReceiver(page_, secret_, this);
  channel_->registerObject(QStringLiteral("corvaneBridge"), receiver_);
  page_->setWebChannel(channel_, QWebEngineScript::MainWorld);

  auto* closeButton = new QPushButton(tr("Close"), this);
  closeButton->setObjectName("closeButton");
  // The button only reports the press; whether the window closes is left to the handler.
  connect(closeButton, &QPushButton::clicked, this, [this] {
    if (closePressed) closePressed();
  });
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(closeButton);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(view_, 1);
  layout->addLayout(buttons);
  resize(800, 640);
}

QtWebLoginDialog::~QtWebLoginDialog() {
  stopModalLoop();
  // The page must go before its profile.
  view_->setPage(nullptr);
  delete page_;
}

// Entries without a host, such as a file URL or unparsable text, are skipped. They reach neither
// the script's origin list nor the receiver.
void QtWebLoginDialog::installBridge(WebLoginWindow::ScriptBridge bridge, const std::vector<std::string>& trustedURLs) {
  QList<QUrl> trusted;
  QStringList origins;
  for (const auto& text : trustedURLs) {
    QUrl url(QString::fromStdString(text));
    if (url.host().isEmpty()) continue;
    origins << originOf(url);
    trusted << url;
  }
  receiver_->setTarget(std::move(bridge.handler), trusted);
  QWebEngineScript script;
  script.setName(QStringLiteral("corvane-login-bridge"));
  // The script runs at document creation in the main frame only, so the bridge exists before any
  // page script runs and subframes never get it.
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  script.setSourceCode(
      bridgeScript(QString::fromStdString(bridge.objectName), QString::fromStdString(bridge.method), secret_,
                   origins));
  page_->scripts().insert(script);
}

void QtWebLoginDialog::loadURL(const std::string& url) { page_->load(QUrl(QString::fromStdString(url))); }

void QtWebLoginDialog::runModalLoop() {
  setWindowModality(Qt::ApplicationModal);
  show();
  raise();
  QEventLoop loop;
  // modalLoop_ is a QPointer to this stack loop. It clears when the loop is destroyed, so a later
  // stopModalLoop does nothing.
  modalLoop_ = &loop;
  loop.exec(QEventLoop::DialogExec);
}

void QtWebLoginDialog::stopModalLoop() {
  if (modalLoop_) modalLoop_->quit();
}

// Every close path comes here, including reject and QtWebLoginWindow::close. A false from
// shouldClose keeps the window and its modal run going.
void QtWebLoginDialog::closeEvent(QCloseEvent* event) {
  if (shouldClose && !shouldClose()) {
    event->ignore();
    return;
  }
  stopModalLoop();
  event->accept();
}

// Routing Escape through close makes it ask shouldClose and end the modal run like any other
// close.
void QtWebLoginDialog::reject() { close(); }

QtWebLoginWindow::QtWebLoginWindow() : dialog_(new QtWebLoginDialog()) {
  // Until it is given one, the window is titled with the application's name.
  dialog_->setWindowTitle(QGuiApplication::applicationDisplayName());
}

// The dialog is created without a Qt parent, so this adapter deletes it.
QtWebLoginWindow::~QtWebLoginWindow() { delete dialog_; }

void QtWebLoginWindow::setScriptBridge(ScriptBridge bridge, const std::vector<std::string>& trustedURLs) {
  dialog_->installBridge(std::move(bridge), trustedURLs);
}

void QtWebLoginWindow::setClosePressedHandler(std::function<void()> handler) {
  dialog_->closePressed = std::move(handler);
}

void QtWebLoginWindow::setShouldCloseHandler(std::function<bool()> handler) {
  dialog_->shouldClose = std::move(handler);
}

void QtWebLoginWindow::setTitle(const std::string& title) {
  dialog_->setWindowTitle(QString::fromStdString(title));
}

void QtWebLoginWindow::load(const std::string& url) { dialog_->loadURL(url); }

void QtWebLoginWindow::runModal() { dialog_->runModalLoop(); }

void QtWebLoginWindow::stopModal() { dialog_->stopModalLoop(); }

void QtWebLoginWindow::close() { dialog_->close(); }

}  // namespace platform::ui::qt
