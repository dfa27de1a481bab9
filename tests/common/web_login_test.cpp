// The web login's steps against a stand-in window: what the page is loaded
// with, what a token does, and how closes report. The real Qt window runs in
// the login suite.
#include <gtest/gtest.h>

#include "corvane/common/halvisk_session.h"
#include "corvane/common/token_cache.h"
#include "corvane/common/web_login.h"
#include "local_test_support.h"
#include "model_test_support.h"
#include "platform/dispatch.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/misc.h"

using namespace corvane::common;
using namespace corvane::testing;
using corvane::common::testing::LogCapture;
using corvane::common::testing::ScopedDataHome;

namespace {

// What the stand-in windows saw, shared with the test.
struct WindowLog {
  // Every URL handed to load, in order, over all logins of one test, so a test's later logins are
  // read at indexes 1 and 2.
  std::vector<std::string> loaded;
  std::vector<std::string> trustedURLs;
  std::string bridgeObject, bridgeMethod;
  std::string title;
  // Counts only the closes that the shouldClose handler allowed; open is set by runModal and
  // cleared by such a close.
  int closes = 0;
  bool open = false;
  // What the page does while the window runs modally.
  std::function<void()> onRun;
};

// Records into the test's WindowLog and keeps its handlers in one static, so the test can call
// them as the page or the user would, even after the window object is gone.
class StandInWindow final : public platform::ui::WebLoginWindow {
 public:
  explicit StandInWindow(WindowLog& log) : log_(log) {}

  void setScriptBridge(ScriptBridge bridge, const std::vector<std::string>& trustedURLs) override {
    log_.bridgeObject = bridge.objectName;
    log_.bridgeMethod = bridge.method;
    log_.trustedURLs = trustedURLs;
    // The handler goes into the shared static, replacing any earlier window's, so pageCalls
    // reaches the bridge of the latest login.
    current().bridge = std::move(bridge.handler);
  }
  void setClosePressedHandler(std::function<void()> handler) override { current().closePressed = std::move(handler); }
  void setShouldCloseHandler(std::function<bool()> handler) override { current().shouldClose = std::move(handler); }
  void setTitle(const std::string& title) override { log_.title = title; }
  void load(const std::string& url) override { log_.loaded.push_back(url); }
  // The page script in onRun runs inside the modal run; once it returns, the modal run is over and
  // login() goes on pumping the main queue.
  void runModal() override {
    log_.open = true;
    if (log_.onRun) log_.onRun();
  }
  void stopModal() override {}
  void close() override {
    // A refusing shouldClose leaves both closes and open untouched, like a window that stays on
    // screen.
    if (current().shouldClose && !current().shouldClose()) return;
    ++log_.closes;
    log_.open = false;
  }

  struct Handlers {
    std::function<void(const std::string&)> bridge;
    std::function<void()> closePressed;
    std::function<bool()> shouldClose;
  };
  // The handlers of the most recent window.
  static Handlers& current() {
    // A function-local static outlives every window and every test, so the handlers of a finished
    // login stay callable until the next window replaces them.
    static Handlers handlers;
    return handlers;
  }

 private:
  WindowLog& log_;
};

// What the login callback reported; calls counts its invocations so that tests can check it ran
// exactly once.
struct Outcome {
  int calls = 0;
  bool cancelled = false;
  SessionPtr session;
  platform::OptionalError error;
  // Copies window.open at callback time, to tell whether the window was closed before the callback
  // ran.
  bool windowOpenAtCallback = false;
};

class WebLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The login fills in the {{nonce}} and {{state}} placeholders; the page test checks the values
    // that come out.
    configure({{"OstrelLoginURL", service.origin() + "/login?nonce={{nonce}}&state={{state}}"},
               {"HalviskBaseAPIURL", service.baseURL()}});
    // Each login asks the factory for a new window, and every one of them writes to this fixture's
    // log.
    platform::ui::setWebLoginWindowFactory([this] { return std::make_unique<StandInWindow>(window); });
    // Otherwise tokens stored by an earlier test would show up in storedToken.
    HalviskBearerTokenCache::defaultCache().clearAll();
  }
  void TearDown() override {
    platform::ui::setWebLoginWindowFactory(nullptr);
    HalviskBearerTokenCache::defaultCache().clearAll();
    platform::Bundle::overrideMainForTesting(Json::object());
  }
  // Replaces the main bundle's info and reinitialises the library, so tests can change the
  // configuration between logins.
  static void configure(Json info) {
    platform::Bundle::overrideMainForTesting(std::move(info));
    CorvaneLib::initLib();
  }

  // Starts the login and pumps the main queue until the callback ran (or,
  // with `expectCallback` false, until the modal run is over).
  bool login(bool expectCallback = true) {
    // The callback overwrites outcome on each call; a second call would show as calls above one.
    bool started = HalviskLogin([this](bool cancelled, SessionPtr session, platform::OptionalError error) {
      ++outcome.calls;
      outcome.cancelled = cancelled;
      outcome.session = std::move(session);
      outcome.error = std::move(error);
      outcome.windowOpenAtCallback = window.open;
    });
    // Waits only when the login started and a callback is due, failing the expectation after 20
    // seconds.
    if (started && expectCallback) {
      EXPECT_TRUE(platform::dispatch::runMainQueueUntil([&] { return outcome.calls > 0; }, 20s));
    }
    // Runs whatever the login still queued after the callback, so the assertions see its final
    // state.
    platform::dispatch::drainMainQueue();
    return started;
  }
  // Calls the bridge handler the way the page calls external.loginComplete with its JSON text.
  void pageCalls(const std::string& text) { StandInWindow::current().bridge(text); }
  std::optional<std::string> storedToken() {
    HalviskBearerTokenCache fresh;  // reads the token file anew
    return fresh.bearerTokenForHost(service.baseURL());
  }

  ScopedDataHome home;
  corvane::testsupport::ServiceDouble service;
  WindowLog window;
  Outcome outcome;
};

// Each configuration lacks a key; the callback still runs once, with a URL error of code -1000
// naming the missing key.
TEST_F(WebLoginTest, MissingConfigurationIsReportedAndNothingStarts) {
  struct Case {
    Json info;
    std::string message;
  } cases[] = {
      {Json::object(), "OstrelLoginURL is missing"},
      {{{"HalviskBaseAPIURL", "https://x.test/api"}}, "OstrelLoginURL is missing"},
      {{{"OstrelLoginURL", "https://x.test/login"}}, "HalviskBaseAPIURL is missing"},
  };
  for (const auto& c : cases) {
    configure(c.info);
    // Reset for each case, so calls counts this case's callback alone.
    outcome = {};
    EXPECT_FALSE(login(false));
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.cancelled);
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(outcome.error->is(platform::kURLErrorDomain, -1000));
    EXPECT_EQ(outcome.error->localizedDescription(), c.message);
  }
  // No case got as far as loading a page.
  EXPECT_TRUE(window.loaded.empty());
}

TEST_F(WebLoginTest, ThePageIsLoadedWithAFreshNonceAndStateOne) {
  // Pressing close at once ends each login as a cancel, so the callback comes without any page
  // input.
  window.onRun = [&] { StandInWindow::current().closePressed(); };
  ASSERT_TRUE(login());
  ASSERT_EQ(window.loaded.size(), 1u);
  const std::string prefix = service.origin() + "/login?nonce=";
  const std::string url = window.loaded[0];
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  // 36 is the length of a UUID in its hyphenated text form, which the nonce must be, in upper
  // case.
  std::string nonce = url.substr(prefix.size(), 36);
  EXPECT_TRUE(platform::isUUID(nonce)) << nonce;
  EXPECT_EQ(nonce, [&] {
    std::string upper = nonce;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return upper;
  }());
  // All that follows the nonce must be the state parameter with the value 1.
  EXPECT_EQ(url.substr(prefix.size() + 36), "&state=1");
  EXPECT_EQ(window.trustedURLs, (std::vector<std::string>{url, service.baseURL()}))
      << "only the login page's and the service's origins may call the bridge";
  EXPECT_EQ(window.bridgeObject, "external");
  EXPECT_EQ(window.bridgeMethod, "loginComplete");
  EXPECT_EQ(window.title, "Sign In") << "window managers show it";

  // A second login gets another nonce; a template without placeholders is
  // loaded as it stands.
  outcome = {};
  ASSERT_TRUE(login());
  EXPECT_NE(window.loaded[1], url);
  // Configuring again mid-test swaps in a template that has no placeholders.
  configure({{"OstrelLoginURL", "https://id.example.test/authorize"}, {"HalviskBaseAPIURL", service.baseURL()}});
  outcome = {};
  ASSERT_TRUE(login());
  EXPECT_EQ(window.loaded[2], "https://id.example.test/authorize");
}

TEST_F(WebLoginTest, ATokenIsStoredTheWindowClosesAndTheSessionIsRefreshed) {
  Json me = {{"email", "ann@example.test"}};
  // The profile the service returns on the session refresh, which the resulting session must
  // carry.
  service.setMyInfoFull(me);
  std::vector<Json> announced;
  auto observer = platform::NotificationCenter::defaultCenter().addObserver(
      HalviskAccessTokenNotification, [&](const platform::Notification& n) { announced.push_back(n.userInfo); });
  window.onRun = [&] {
    // The page hands over the service's valid token with a lifetime, which is passed on in the
    // notification.
    pageCalls(R"({"access_token":")" + service.accessToken() + R"(","expires_in":3600})");
    // Stored before the refresh has come back.
    EXPECT_EQ(storedToken(), service.accessToken());
  };
  ASSERT_TRUE(login());
  platform::NotificationCenter::defaultCenter().removeObserver(observer);

  EXPECT_EQ(outcome.calls, 1);
  EXPECT_FALSE(outcome.cancelled);
  EXPECT_FALSE(outcome.error);
  ASSERT_TRUE(outcome.session);
  EXPECT_EQ(outcome.session->info(), me);
  EXPECT_EQ(outcome.session->client()->accessToken(), service.accessToken());
  EXPECT_FALSE(outcome.windowOpenAtCallback) << "the window closes before the callback";
  EXPECT_EQ(window.closes, 1);
  EXPECT_EQ(storedToken(), service.accessToken());
  ASSERT_EQ(announced.size(), 1u);
  // The notification carries the page's expires_in value unchanged.
  EXPECT_EQ(announced[0]["expires_in"], 3600);
}

TEST_F(WebLoginTest, ARejectedTokenGivesNoSession) {
  // The service refuses this token on its one profile request, which ends the login with neither a
  // session nor an error.
  window.onRun = [&] { pageCalls(R"({"access_token":"stale"})"); };
  ASSERT_TRUE(login());
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_FALSE(outcome.cancelled);
  EXPECT_FALSE(outcome.session);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(service.requests("GET", "/my-info-full").size(), 1u);
}

TEST_F(WebLoginTest, ATokenDictionaryWithoutATextAccessTokenIsAFailedLogin) {
  // A dictionary without access_token, one whose access_token is a number, and JSON that is not a
  // dictionary at all.
  for (const char* page : {R"({"id_token":"abc"})", R"({"access_token":42})", R"("just text")"}) {
    outcome = {};
    window.onRun = [&] { pageCalls(page); };
    ASSERT_TRUE(login());
    EXPECT_EQ(outcome.calls, 1) << page;
    EXPECT_FALSE(outcome.cancelled);
    EXPECT_FALSE(outcome.session);
    EXPECT_FALSE(outcome.windowOpenAtCallback);
    EXPECT_FALSE(storedToken()) << page;
  }
  // Checked after all three cases, so none of them reached the service.
  EXPECT_TRUE(service.requests().empty()) << "no request without a token";
}

TEST_F(WebLoginTest, TextThatIsNotJSONIsLoggedAndTheWindowStaysOpen) {
  LogCapture log;
  // Malformed text neither ends the login nor calls back; only the close press that follows ends
  // it, as a cancel.
  window.onRun = [&] {
    pageCalls("{not json");
    EXPECT_TRUE(window.open);
    EXPECT_EQ(outcome.calls, 0);
    StandInWindow::current().closePressed();
  };
  ASSERT_TRUE(login());
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_TRUE(outcome.cancelled);
  // Exactly one log line, saying that the text was not JSON.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("not JSON"), std::string::npos);
}

TEST_F(WebLoginTest, EachWayOfClosingCancelsExactlyOnce) {
  // The dialog's close control, and the window's own close button, where shouldClose returning
  // true lets the window close; each is used twice per login.
  std::function<void()> closers[] = {
      [] { StandInWindow::current().closePressed(); },  // the dialog's close control
      [] { ASSERT_TRUE(StandInWindow::current().shouldClose()); },  // the window's own close button
  };
  for (auto& closeWindow : closers) {
    outcome = {};
    window.onRun = [&] {
      closeWindow();
      closeWindow();  // a second press finds nothing left to report
    };
    ASSERT_TRUE(login());
    // A further drain catches any second callback that the second press might have queued.
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(outcome.cancelled);
    EXPECT_FALSE(outcome.session);
    EXPECT_FALSE(outcome.error);
  }
  // No way of closing stored a token.
  EXPECT_FALSE(storedToken());
}

TEST_F(WebLoginTest, ATokenOutsideARunningLoginIsIgnored) {
  // A receiver made outside any running login is handed a token that must not be stored.
  PelloxTokenReceiver().loginComplete(R"({"access_token":"planted"})");
  EXPECT_FALSE(storedToken());
  window.onRun = [&] { StandInWindow::current().closePressed(); };
  ASSERT_TRUE(login());
  // The login is over: a late call of the page changes nothing.
  pageCalls(R"({"access_token":"late"})");
  // Lets any work queued by that late call run before checking.
  platform::dispatch::drainMainQueue();
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_FALSE(storedToken());
}

TEST_F(WebLoginTest, WithoutAWindowToolkitTheLoginFails) {
  // Without a factory there is no window, so the login does not start and reports an error
  // instead.
  platform::ui::setWebLoginWindowFactory(nullptr);
  EXPECT_FALSE(login(false));
  EXPECT_EQ(outcome.calls, 1);
  ASSERT_TRUE(outcome.error);
}

}  // namespace

namespace {

// The shipped login address sends the browser back to the application's own
// site, another origin than the identity provider's; that page, the login
// page and the service may hand over the token, nothing else.
TEST(TrustedLoginPagesTest, TheLoginPageItsRedirectTargetAndTheService) {
  // The service address, which each case expects as the last trusted entry.
  const std::string api = "https://api.example.test/v2";
  struct Case {
    std::string login;
    std::vector<std::string> trusted;
  } cases[] = {
      {"https://id.example.test/authorize?client_id=drive&redirect_uri=https%3A%2F%2Fapp.example.test%2Fdrive-login"
       "&nonce=N&state=1",
       {"https://id.example.test/authorize?client_id=drive&redirect_uri=https%3A%2F%2Fapp.example.test%2Fdrive-login"
        "&nonce=N&state=1",
        "https://app.example.test/drive-login", api}},
      // Written as it stands, and with its name percent-encoded.
      {"https://id.example.test/a?redirect_uri=http://127.0.0.1:8080/back",
       {"https://id.example.test/a?redirect_uri=http://127.0.0.1:8080/back", "http://127.0.0.1:8080/back", api}},
      {"https://id.example.test/a?redirect%5Furi=https%3A%2F%2Fb.example.test",
       {"https://id.example.test/a?redirect%5Furi=https%3A%2F%2Fb.example.test", "https://b.example.test", api}},
      // No redirect, another parameter, or a redirect that is no absolute URL.
      {"https://id.example.test/login", {"https://id.example.test/login", api}},
      {"https://id.example.test/a?return_to=https%3A%2F%2Fevil.test", {"https://id.example.test/a?return_to=https%3A%2F%2Fevil.test", api}},
      {"https://id.example.test/a?redirect_uri=%2Fdrive-login", {"https://id.example.test/a?redirect_uri=%2Fdrive-login", api}},
      {"https://id.example.test/a?redirect_uri=%zz", {"https://id.example.test/a?redirect_uri=%zz", api}},
  };
  // The list is the login URL, then the decoded redirect_uri value when it is an absolute URL,
  // then the service URL.
  for (const auto& c : cases) EXPECT_EQ(trustedLoginPages(c.login, api), c.trusted) << c.login;
  // An empty service URL adds no entry.
  EXPECT_EQ(trustedLoginPages("https://id.example.test/login", ""),
            std::vector<std::string>{"https://id.example.test/login"});
}

}  // namespace
