/*
 * Checks how a session is built from the stored bearer token and refreshed against the service
 * double. SetUp points the bundle's base URL at the double and clears the process-wide token
 * cache, and TearDown undoes both, so each test starts with no token. load() calls loadSession and
 * pumps the main queue until its callback runs, recording the thread it ran on. Further tests
 * cover failed refreshes, offline sessions, client replacement on an access-token notification and
 * initLib's copy of the base URL.
 */
#include <gtest/gtest.h>

#include "corvane/common/halvisk_session.h"
#include "corvane/common/token_cache.h"
#include "local_test_support.h"
#include "model_test_support.h"
#include "platform/dispatch.h"
#include "platform/foundation/bundle.h"

using namespace corvane::common;
using namespace corvane::testing;
using corvane::common::testing::ScopedDataHome;

namespace {

// A deliverable configured for the service double, with its own token file.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // loadSession builds its client from this setting, so the override must come before any load.
    platform::Bundle::overrideMainForTesting({{"HalviskBaseAPIURL", service.baseURL()}});
    // The default cache is shared across the process, and clearing it on both sides keeps a token
    // from one test out of the next.
    HalviskBearerTokenCache::defaultCache().clearAll();
  }
  void TearDown() override {
    HalviskBearerTokenCache::defaultCache().clearAll();
    platform::Bundle::overrideMainForTesting(Json::object());
  }

  struct Loaded {
    bool called = false;
    bool onMainThread = false;
    SessionPtr session;
  };
  // Loads the session and pumps the main queue until the callback ran.
  Loaded load() {
    Loaded loaded;
    HalviskSession::loadSession([&](SessionPtr session) {
      loaded.called = true;
      loaded.onMainThread = platform::dispatch::isMainThread();
      loaded.session = std::move(session);
    });
    // EXPECT rather than ASSERT, so a timeout still returns the struct, with called left false.
    EXPECT_TRUE(platform::dispatch::runMainQueueUntil([&] { return loaded.called; }, 20s));
    return loaded;
  }

  ScopedDataHome home;
  corvane::testsupport::ServiceDouble service;
};

// With no token, the callback gets a null session and the double sees no request.
TEST_F(SessionTest, WithoutAStoredTokenNothingIsAsked) {
  auto loaded = load();
  EXPECT_TRUE(loaded.called);
  EXPECT_TRUE(loaded.onMainThread);
  EXPECT_FALSE(loaded.session);
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(SessionTest, AnExpiredTokenGivesNothingAfterOneRequest) {
  // The double does not accept this token, so the one /my-info-full request fails.
  HalviskBearerTokenCache::defaultCache().storeBearerToken("expired-token", service.baseURL());
  auto loaded = load();
  EXPECT_TRUE(loaded.onMainThread);
  EXPECT_FALSE(loaded.session);
  auto requests = service.requests("GET", "/my-info-full");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer expired-token");
  // That single request is the only one recorded, so nothing is retried.
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(SessionTest, AGoodTokenGivesASessionWithTheUsersRecord) {
  Json me = {{"email", "ann@example.test"}, {"userId", 12}};
  service.setMyInfoFull(me);
  HalviskBearerTokenCache::defaultCache().storeBearerToken(service.accessToken(), service.baseURL());
  auto loaded = load();
  EXPECT_TRUE(loaded.onMainThread);
  ASSERT_TRUE(loaded.session);
  EXPECT_EQ(loaded.session->info(), me);
  EXPECT_FALSE(loaded.session->isOffline());
  ASSERT_TRUE(loaded.session->client());
  EXPECT_EQ(loaded.session->client()->baseURL(), service.baseURL());
  EXPECT_EQ(loaded.session->client()->accessToken(), service.accessToken());
}

TEST_F(SessionTest, AFailedRefreshLeavesAnEmptyRecord) {
  const Json me = {{"email", "ann@example.test"}, {"userId", 12}};
  Reply cut = Reply::json(200, me);  // the answer begins, then the connection drops
  cut.dropAfterBytes = true;
  cut.dropAfter = 5;
  // Three ways a refresh can fail: an error status, a 200 whose body is not JSON, and a connection
  // cut after the answer has begun.
  const std::vector<std::pair<std::string, Reply>> failures = {
      {"service error", Reply::serviceError(500, 1, "down")},
      {"not JSON", Reply::text(200, "<html>")},
      {"transport error after the response", cut},
  };
  // Built without a clock, unlike the REST fixture; info is empty until the first refresh.
  auto session = HalviskSession::initWithClient(HalviskAPI::make(service.baseURL(), service.accessToken()));
  EXPECT_FALSE(session->info());
  auto refresh = [&] {
    bool called = false;
    SessionPtr result;
    session->refresh([&](SessionPtr s) {
      called = true;
      result = std::move(s);
    });
    EXPECT_TRUE(platform::dispatch::runMainQueueUntil([&] { return called; }, 20s));
    return result;
  };
  // Each case first restores a good record and refreshes so info holds it, then scripts the
  // failure. The failed refresh gives null and resets info to an empty object instead of keeping
  // the old record.
  for (const auto& [what, reply] : failures) {
    service.setMyInfoFull(me);
    // A successful refresh hands back the same session object.
    ASSERT_EQ(refresh(), session) << what;
    ASSERT_EQ(session->info(), me) << what;
    service.script("GET", "/my-info-full", reply);
    EXPECT_FALSE(refresh()) << what;
    EXPECT_EQ(session->info(), Json::object()) << what;
  }
}

TEST_F(SessionTest, OfflineSessions) {
  SessionPtr offline;
  HalviskSession::loadOfflineSession([&](SessionPtr s) { offline = std::move(s); });
  // The offline session also arrives through the main queue; five seconds are allowed.
  ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] { return offline != nullptr; }, 5s));
  EXPECT_TRUE(offline->isOffline());
  // An offline session has no client, and setIsOffline only changes the flag.
  EXPECT_FALSE(offline->client());
  offline->setIsOffline(false);
  EXPECT_FALSE(offline->isOffline());
}

TEST_F(SessionTest, AnAccessTokenNotificationGivesANewClient) {
  auto session = HalviskSession::initWithClient(HalviskAPI::make(service.baseURL(), "old"));
  // A notification without access_token leaves the client alone; one with it replaces the client
  // with one that has the new token and the same base URL.
  session->accessToken({"x", {}, {{"other", 1}}});
  EXPECT_EQ(session->client()->accessToken(), "old");
  session->accessToken({"x", {}, {{"access_token", "new"}}});
  EXPECT_EQ(session->client()->accessToken(), "new");
  EXPECT_EQ(session->client()->baseURL(), service.baseURL());
}

TEST(CorvaneLib, CopiesTheConfiguredBaseURL) {
  platform::Bundle::overrideMainForTesting({{"HalviskBaseAPIURL", "https://rooms.example.test/api"}});
  // initLib copies the setting when it is called, so the second call, after the override is
  // cleared, leaves an empty string.
  CorvaneLib::initLib();
  EXPECT_EQ(HalviskBaseAPIURL(), "https://rooms.example.test/api");
  platform::Bundle::overrideMainForTesting(Json::object());
  CorvaneLib::initLib();
  EXPECT_EQ(HalviskBaseAPIURL(), "");
}

}  // namespace
