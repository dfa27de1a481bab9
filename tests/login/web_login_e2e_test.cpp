// The web login end to end in Qt WebEngine (offscreen): the login page is
// served by the service double and hands its token to the window's bridge.

#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QPushButton>
#include <QTimer>

#include <cstdlib>
#include <functional>

#include "corvane/common/halvisk_session.h"
#include "corvane/common/token_cache.h"
#include "corvane/common/web_login.h"
#include "corvane/testsupport/service_double.h"
#include "local_test_support.h"
#include "platform/dispatch.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/misc.h"
#include "platform/foundation/url.h"
#include "platform/ui/qt.h"
#include "web_login_window.h"

using namespace corvane::common;
using corvane::common::testing::ScopedDataHome;
using corvane::testsupport::Reply;
using corvane::testsupport::ServiceDouble;
using platform::ui::qt::QtWebLoginDialog;

namespace {

// Runs the Qt event loop until `done()` holds or `timeoutMs` passed.
bool runUntil(const std::function<bool()>& done, int timeoutMs = 60000) {
  // One timer polls done() every 10 ms and quits the loop; a single-shot deadline quits it
  // regardless. The loop is skipped when done() already holds, and the final done() makes a
  // timeout return false.
  QEventLoop loop;
  QTimer check, deadline;
  QObject::connect(&check, &QTimer::timeout, [&] {
    if (done()) loop.quit();
  });
  QObject::connect(&deadline, &QTimer::timeout, [&] { loop.quit(); });
  check.start(10);
  deadline.setSingleShot(true);
  deadline.start(timeoutMs);
  if (!done()) loop.exec();
  return done();
}

// Picks the login dialogs out of the top-level widgets; qobject_cast yields null for any other
// widget, so those are skipped.
std::vector<QtWebLoginDialog*> loginDialogs() {
  std::vector<QtWebLoginDialog*> out;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* dialog = qobject_cast<QtWebLoginDialog*>(w)) out.push_back(dialog);
  return out;
}

bool anyLoginWindowVisible() {
  for (auto* dialog : loginDialogs())
    if (dialog->isVisible()) return true;
  return false;
}

// tokenJson is a JavaScript object literal spliced into the script, which serialises it to JSON
// before handing it to the window's bridge.
std::string callingPage(const std::string& tokenJson) {
  return "<html><body>Signing in<script>external.loginComplete(JSON.stringify(" + tokenJson +
         "));</script></body></html>";
}

// windowVisibleAtCallback starts true, so a test expecting a closed window fails unless the
// callback actually ran and saw every dialog hidden.
struct Outcome {
  int calls = 0;
  bool cancelled = false;
  SessionPtr session;
  platform::OptionalError error;
  bool windowVisibleAtCallback = true;
};

class WebLoginEndToEnd : public ::testing::Test {
 protected:
  // Points the login address at the service double, keeping the {{nonce}} and {{state}}
  // placeholders, then initialises the library from that bundle and drops any token cached by an
  // earlier test.
  void SetUp() override {
    platform::Bundle::overrideMainForTesting(
        {{"OstrelLoginURL", service.origin() + "/login?nonce={{nonce}}&state={{state}}"},
         {"HalviskBaseAPIURL", service.baseURL()}});
    CorvaneLib::initLib();
    HalviskBearerTokenCache::defaultCache().clearAll();
  }
  void TearDown() override {
    HalviskBearerTokenCache::defaultCache().clearAll();
    // Resets the bundle override to an empty object so later tests see no login settings.
    platform::Bundle::overrideMainForTesting(nlohmann::json::object());
  }

  bool start() {
    // Every completion is recorded; counting calls lets tests check that it runs exactly once, and
    // window visibility is sampled at the moment of the callback.
    return HalviskLogin([this](bool cancelled, SessionPtr session, platform::OptionalError error) {
      ++outcome.calls;
      outcome.cancelled = cancelled;
      outcome.session = std::move(session);
      outcome.error = std::move(error);
      outcome.windowVisibleAtCallback = anyLoginWindowVisible();
    });
  }
  // Returns nullopt when no token has been stored for the service's host.
  std::optional<std::string> storedToken() {
    HalviskBearerTokenCache fresh;  // reads the token file anew
    return fresh.bearerTokenForHost(service.baseURL());
  }

  ScopedDataHome home;
  ServiceDouble service;
  Outcome outcome;
};

TEST_F(WebLoginEndToEnd, ThePageSignsTheUserIn) {
  nlohmann::json me = {{"email", "ann@example.test"}, {"userId", 5}};
  service.setMyInfoFull(me);
  service.script("GET", "/login",
                 Reply::html(200, callingPage("{access_token: '" + service.accessToken() + "', token_type: 'bearer'}")),
                 -1);
  ASSERT_TRUE(start());
  ASSERT_TRUE(runUntil([&] { return outcome.calls > 0; }));

  EXPECT_EQ(outcome.calls, 1);
  EXPECT_FALSE(outcome.cancelled);
  EXPECT_FALSE(outcome.error);
  ASSERT_TRUE(outcome.session);
  EXPECT_EQ(outcome.session->info(), me);
  EXPECT_FALSE(outcome.windowVisibleAtCallback) << "the window closes before the callback";
  EXPECT_EQ(storedToken(), service.accessToken());

  auto pages = service.requests("GET", "/login");
  ASSERT_EQ(pages.size(), 1u);
  // The nonce substituted into the login address must be a UUID, and the state must be "1".
  auto nonce = pages[0].queryValue("nonce");
  ASSERT_TRUE(nonce);
  EXPECT_TRUE(platform::isUUID(*nonce)) << *nonce;
  EXPECT_EQ(pages[0].queryValue("state"), "1");
  // A single user-info request shows the token was used once to build the session.
  EXPECT_EQ(service.requests("GET", "/my-info-full").size(), 1u);
}

// The identity provider's login page sends the browser to another origin,
// which holds the token: the origin of the login address's "redirect_uri",
// or the service's own. Either may sign the user in.
TEST_F(WebLoginEndToEnd, TheLoginAddressesRedirectTargetAndTheServiceMaySignIn) {
  ServiceDouble idp, site;
  const std::string redirect = site.origin() + "/drive-login";
  // Sends the login to the idp double with a percent-encoded redirect_uri, and initialises the
  // library again so the new settings take effect.
  platform::Bundle::overrideMainForTesting(
      {{"OstrelLoginURL", idp.origin() + "/authorize?nonce={{nonce}}&state={{state}}&redirect_uri=" +
                              platform::percentEncode(redirect)},
       {"HalviskBaseAPIURL", service.baseURL()}});
  CorvaneLib::initLib();
  const std::string signIn = callingPage("{access_token: '" + service.accessToken() + "'}");
  site.script("GET", "/drive-login", Reply::html(200, signIn), -1);
  service.script("GET", "/welcome", Reply::html(200, signIn), -1);
  const std::vector<std::string> targets = {redirect, service.origin() + "/welcome"};
  // Each round resets the idp script, the token cache and the outcome, so the second target signs
  // in without help from the first round's token.
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    idp.clearScripts();
    idp.script("GET", "/authorize",
               Reply::html(200, "<html><body><script>location.href = '" + target + "';</script></body></html>"), -1);
    HalviskBearerTokenCache::defaultCache().clearAll();
    outcome = {};
    ASSERT_TRUE(start());
    ASSERT_TRUE(runUntil([&] { return outcome.calls > 0; }));
    EXPECT_FALSE(outcome.cancelled);
    ASSERT_TRUE(outcome.session);
    EXPECT_EQ(outcome.session->client()->accessToken(), service.accessToken());
    EXPECT_EQ(storedToken(), service.accessToken());
  }
  // Each target page was loaded exactly once, once per round.
  EXPECT_EQ(site.requests("GET", "/drive-login").size(), 1u);
  EXPECT_EQ(service.requests("GET", "/welcome").size(), 1u);
}

TEST_F(WebLoginEndToEnd, APageOfAnotherOriginCannotSignIn) {
  // The login page sends the view to another origin, which tries to plant a
  // token (in its main frame and in a frame of the login origin's page) and
  // at once sends the view back to a login page that signs in for real.
  ServiceDouble other;
  // The view goes /login, then the other origin's /evil, which tries to sign in and moves on to
  // /second. That page frames the other origin's /frame and signs in for real from the service's
  // own page once the frame loads.
  service.script("GET", "/login", Reply::html(200, "<html><body><script>location.href = '" + other.origin() +
                                                       "/evil';</script></body></html>"),
                 -1);
  other.script("GET", "/evil",
               Reply::html(200, "<html><body><script>"
                                "try { external.loginComplete('{\"access_token\":\"planted\"}'); } catch (e) {}"
                                "location.href = '" + service.origin() + "/second';"
                                "</script></body></html>"),
               -1);
  other.script("GET", "/frame",
               Reply::html(200, "<html><body><script>"
                                "try { external.loginComplete('{\"access_token\":\"framed\"}'); } catch (e) {}"
                                "</script></body></html>"),
               -1);
  service.script("GET", "/second",
                 Reply::html(200, "<html><body><iframe src='" + other.origin() +
                                      "/frame' onload=\"external.loginComplete(JSON.stringify({access_token: '" +
                                      service.accessToken() + "'}))\"></iframe></body></html>"),
                 -1);
  ASSERT_TRUE(start());
  ASSERT_TRUE(runUntil([&] { return outcome.calls > 0; }));
  // One call carrying the genuine token shows neither planted token completed the login.
  EXPECT_EQ(outcome.calls, 1);
  ASSERT_TRUE(outcome.session);
  EXPECT_EQ(outcome.session->client()->accessToken(), service.accessToken());
  EXPECT_EQ(storedToken(), service.accessToken());
  // Both foreign pages were really loaded, so their sign-in attempts did run.
  EXPECT_EQ(other.requests("GET", "/evil").size(), 1u);
  EXPECT_EQ(other.requests("GET", "/frame").size(), 1u);
  // Only the genuine token ever reached the service.
  for (const auto& request : service.requests("GET", "/my-info-full"))
    EXPECT_EQ(request.header("Authorization"), "Bearer " + service.accessToken());
}

TEST_F(WebLoginEndToEnd, TheCloseControlCancelsExactlyOnce) {
  // This page never calls the bridge, so only the close button can end the login.
  service.script("GET", "/login", Reply::html(200, "<html><body>Sign in here</body></html>"), -1);
  // The modal run has its own event loop: the button is pressed from there,
  // once the page has been asked for.
  int clicks = 0;
  QTimer presser;
  QObject::connect(&presser, &QTimer::timeout, [&] {
    // Does nothing until the login page has been requested, and presses at most once even if the
    // timer keeps firing.
    if (clicks > 0 || service.requests("GET", "/login").empty()) return;
    for (auto* dialog : loginDialogs()) {
      if (!dialog->isVisible()) continue;
      if (auto* button = dialog->findChild<QPushButton*>("closeButton")) {
        ++clicks;
        button->click();
      }
    }
  });
  presser.start(20);
  ASSERT_TRUE(start());
  // Waits for both the callback and every login dialog to be hidden.
  ASSERT_TRUE(runUntil([&] { return outcome.calls > 0 && !anyLoginWindowVisible(); }));
  presser.stop();
  // Runs queued main-queue work and pending Qt events, so a second completion would be counted
  // before the checks below.
  platform::dispatch::drainMainQueue();
  QApplication::processEvents();
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_TRUE(outcome.cancelled);
  EXPECT_FALSE(outcome.session);
  EXPECT_FALSE(outcome.error);
  // A cancelled login must leave no token on disk.
  EXPECT_FALSE(storedToken());
}

TEST_F(WebLoginEndToEnd, TwoLoginsInARowStartWithAnEmptyCookieStore) {
  // The page reports the cookies it found, then sets one that would last.
  service.script("GET", "/login",
                 Reply::html(200, "<html><body><script>var before = document.cookie;"
                                  "document.cookie = 'sid=secret; max-age=3600';"
                                  "external.loginComplete(JSON.stringify({access_token: '" +
                                      service.accessToken() + "', cookies: before}));</script></body></html>"),
                 -1);
  // The page puts the cookies it saw into the token object, which reaches this observer in each
  // notification's userInfo.
  std::vector<nlohmann::json> tokens;
  auto observer = platform::NotificationCenter::defaultCenter().addObserver(
      HalviskAccessTokenNotification, [&](const platform::Notification& n) { tokens.push_back(n.userInfo); });
  for (int round = 1; round <= 2; ++round) {
    ASSERT_TRUE(start());
    // outcome is not reset between rounds, so round r waits for the call count to reach r.
    ASSERT_TRUE(runUntil([&] { return outcome.calls == round; })) << "round " << round;
  }
  platform::NotificationCenter::defaultCenter().removeObserver(observer);
  ASSERT_EQ(tokens.size(), 2u);
  // An empty cookie string in both rounds shows the long-lived cookie set in round one did not
  // carry over to the second login.
  EXPECT_EQ(tokens[0]["cookies"], "");
  EXPECT_EQ(tokens[1]["cookies"], "");
}

}  // namespace
