// The Qt web login window against pages served on 127.0.0.1 by the test.

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

#include "platform/dispatch.h"
#include "platform/ui.h"
#include "platform/ui/qt.h"
#include "web_login_window.h"

using platform::ui::WebLoginWindow;
using platform::ui::qt::QtWebLoginWindow;

namespace {

// Serves fixed pages by path; anything else is 404.
class PageServer {
 public:
  PageServer() {
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          buffer_[socket] += socket->readAll();
          const QByteArray& request = buffer_[socket];
          // Headers end at the first "\r\n\r\n"; until it arrives the partial bytes stay in
          // buffer_ for the next readyRead, so a request split across reads is still parsed whole.
          if (!request.contains("\r\n\r\n")) return;
          // The path is the second space-separated token of the request line, so "GET
          // /login?nonce=ABC HTTP/1.1" gives "/login?nonce=ABC"; value(1) yields an empty array
          // when there is no space.
          QByteArray path = request.split(' ').value(1);
          requested.push_back(QString::fromLatin1(path));
          // The query is stripped only for lookup, so "/login?nonce=ABC&state=1" is served the
          // "/login" page while requested keeps the full form.
          QByteArray route = path.split('?').value(0);
          auto it = pages.find(QString::fromLatin1(route));
          QByteArray body = it == pages.end() ? QByteArray("not found") : it->second.toUtf8();
          QByteArray status = it == pages.end() ? "404 Not Found" : "200 OK";
          // An exact Content-Length with Connection: close tells the browser where the body ends,
          // so the server never handles keep-alive.
          socket->write("HTTP/1.1 " + status + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                        QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
          socket->disconnectFromHost();
          // The entry is dropped here because the socket is freed by deleteLater once it
          // disconnects.
          buffer_.erase(socket);
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
    // Port 0 lets the system pick a free port, so each PageServer in a test is a distinct origin;
    // url() reads the chosen port back.
    server_.listen(QHostAddress::LocalHost, 0);
  }

  QString url(const QString& path) const {
    // Gives an absolute address on this server's origin; path must begin with "/", as in "/login".
    return QString("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path);
  }

  // Keyed by path without query; tests fill it before the window loads anything.
  std::map<QString, QString> pages;
  // Every request path in arrival order, query included.
  std::vector<QString> requested;

 private:
  QTcpServer server_;
  std::map<QTcpSocket*, QByteArray> buffer_;
};

// text is spliced in as a JavaScript expression, so callers pass quoted strings or expressions
// such as JSON.stringify(...).
QString callingPage(const QString& text) {
  return "<html><body><script>external.loginComplete(" + text + ");</script></body></html>";
}

// Runs the window modally until the handler closes it or the deadline passes.
struct Harness {
  QtWebLoginWindow window;
  std::vector<std::string> received;
  bool timedOut = false;

  void run(const QString& trusted, const QString& load, int expectedCalls = 1) {
    run(QStringList{trusted}, load, expectedCalls);
  }
  void run(const QStringList& trusted, const QString& load, int expectedCalls = 1) {
    // Ending the modal loop and allowing the close means any window.close(), from the bridge or
    // the deadline, returns control from runModal.
    window.setShouldCloseHandler([this] {
      window.stopModal();
      return true;
    });
    // "external" and "loginComplete" match the call made by callingPage's script; the lambda
    // invoked in place converts the trusted list to std::string.
    window.setScriptBridge({"external", "loginComplete",
                            [this, expectedCalls](const std::string& text) {
                              received.push_back(text);
                              // With the default of one, the first bridge call ends the run.
                              if (static_cast<int>(received.size()) >= expectedCalls) window.close();
                            }},
                           [&trusted] {
                             std::vector<std::string> urls;
                             for (const auto& url : trusted) urls.push_back(url.toStdString());
                             return urls;
                           }());
    // If no call arrives within 30 seconds the window is closed and timedOut set, so the test
    // fails on an assertion instead of hanging.
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, [this] {
      timedOut = true;
      window.close();
    });
    deadline.start(30000);
    window.load(load.toStdString());
    window.runModal();
  }
};

TEST(WebLoginWindow, TrustedPageReachesTheBridge) {
  PageServer server;
  server.pages["/login"] = callingPage("JSON.stringify({access_token: 'tok-1', extra: 'x'})");
  Harness h;
  // The trusted entry has no query but the loaded address does; the test expects the call to
  // arrive anyway.
  h.run(server.url("/login"), server.url("/login?nonce=ABC&state=1"));
  ASSERT_FALSE(h.timedOut);
  ASSERT_EQ(h.received.size(), 1u);
  // JSON.stringify emits no spaces, so the bridge gets the compact text exactly as the page
  // produced it.
  EXPECT_EQ(h.received[0], R"({"access_token":"tok-1","extra":"x"})");
  EXPECT_FALSE(h.window.dialog()->isVisible());
  EXPECT_EQ(server.requested.at(0), "/login?nonce=ABC&state=1");
}

TEST(WebLoginWindow, PageOfAnotherOriginCannotCallTheBridge) {
  PageServer trusted, other;
  // The other origin's page tries to plant a token, then sends the browser
  // on to the trusted page, whose call must be the only one that arrives.
  other.pages["/evil"] = "<html><body><script>external.loginComplete('{\"access_token\":\"planted\"}');"
                         "setTimeout(function(){ location.href = '" +
                         trusted.url("/login") + "'; }, 300);</script></body></html>";
  trusted.pages["/login"] = callingPage("'{\"access_token\":\"good\"}'");
  Harness h;
  // The harness stops at the first call, so had the planted call been accepted, received[0] would
  // be "planted" and the redirect would never be reached.
  h.run(trusted.url("/login"), other.url("/evil"));
  ASSERT_FALSE(h.timedOut);
  ASSERT_EQ(h.received.size(), 1u);
  EXPECT_EQ(h.received[0], R"({"access_token":"good"})");
}

TEST(WebLoginWindow, EveryTrustedOriginReachesTheBridgeAndNoOther) {
  // The login page sends the browser on to a page of the second trusted
  // origin, which hands over the token; a third origin's call on the way is dropped.
  PageServer login, back, other;
  // other.url() needs its port, which exists only after construction, so all three servers are
  // built before any page is written.
  login.pages["/login"] = "<html><body><script>location.href = '" + other.url("/evil") + "';</script></body></html>";
  other.pages["/evil"] = "<html><body><script>external.loginComplete('planted');"
                         "setTimeout(function(){ location.href = '" +
                         back.url("/drive-login") + "'; }, 300);</script></body></html>";
  back.pages["/drive-login"] = callingPage("'{\"access_token\":\"from-redirect\"}'");
  Harness h;
  // Two origins are trusted; other is not.
  h.run(QStringList{login.url("/login"), back.url("/drive-login")}, login.url("/login"));
  ASSERT_FALSE(h.timedOut);
  ASSERT_EQ(h.received.size(), 1u);
  EXPECT_EQ(h.received[0], R"({"access_token":"from-redirect"})");
  // Shows the untrusted page was really loaded once, so its dropped call was actually attempted.
  EXPECT_EQ(std::count(other.requested.begin(), other.requested.end(), QString("/evil")), 1);
}

TEST(WebLoginWindow, EveryWindowStartsWithAnEmptyCookieStore) {
  PageServer server;
  server.pages["/login"] =
      "<html><body><script>var before = document.cookie; document.cookie = 'sid=secret; max-age=3600';"
      "external.loginComplete(before);</script></body></html>";
  // Each round uses a fresh window; the first sets an hour-long cookie, and the second must still
  // read an empty document.cookie.
  for (int round = 0; round < 2; ++round) {
    Harness h;
    h.run(server.url("/login"), server.url("/login"));
    ASSERT_FALSE(h.timedOut);
    ASSERT_EQ(h.received.size(), 1u);
    EXPECT_EQ(h.received[0], "") << "round " << round;
  }
}

TEST(WebLoginWindow, CloseControlReportsAndEndsTheModalRun) {
  PageServer server;
  server.pages["/login"] = "<html><body>Sign in</body></html>";
  QtWebLoginWindow window;
  int closePressed = 0;
  int shouldClose = 0;
  // Pressing close calls close(), which must reach the should-close handler; the counts below
  // check each runs once.
  window.setClosePressedHandler([&] {
    ++closePressed;
    window.close();
  });
  window.setShouldCloseHandler([&] {
    ++shouldClose;
    window.stopModal();
    return true;
  });
  window.load(server.url("/login").toStdString());
  // After 200 ms the dialog's child button named "closeButton" is clicked; a failed ASSERT here
  // only returns from the lambda.
  QTimer::singleShot(200, [&] {
    auto* button = window.dialog()->findChild<QPushButton*>("closeButton");
    ASSERT_NE(button, nullptr);
    button->click();
  });
  // Ends the modal run if the click never takes effect.
  QTimer::singleShot(30000, [&] { window.stopModal(); });
  window.runModal();
  EXPECT_EQ(closePressed, 1);
  EXPECT_EQ(shouldClose, 1);
  EXPECT_FALSE(window.dialog()->isVisible());
}

TEST(WebLoginWindow, HasATitleFromTheStart) {
  QtWebLoginWindow window;
  // A title is already set before setTitle is called.
  EXPECT_FALSE(window.dialog()->windowTitle().isEmpty());
  window.setTitle("Sign In");
  EXPECT_EQ(window.dialog()->windowTitle(), "Sign In");
}

TEST(QtMainQueue, WorkPostedFromAnyThreadRunsFromTheEventLoop) {
  bool ran = false;
  // The work is posted from a thread other than the main one, and the join ensures it was posted
  // before the event loop starts; ran records whether it ran on the main thread.
  std::thread([&] { platform::dispatch::mainQueue()->async([&] { ran = platform::dispatch::isMainThread(); }); })
      .join();
  // Exit code 1 after five seconds marks a queue that never ran its work.
  QTimer::singleShot(5000, [] { QCoreApplication::exit(1); });
  // Exit code 0 can only come from work run through the main queue, so exec returning 0 shows the
  // Qt event loop serves that queue.
  platform::dispatch::mainQueue()->async([] { QCoreApplication::exit(0); });
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_TRUE(ran);
}

}  // namespace
