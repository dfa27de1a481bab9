// The REST client's request primitives, the service's error record, its
// predicates and the unauthorized notification.
#include "rest_fixture.h"

#include "corvane/common/halvisk_upload_api.h"
#include "platform/foundation/bundle.h"

namespace corvane::testing {
namespace {

using common::extractError;
using common::HalviskAPI;

// The fixture's room is on site 7 (kSite), so the double answers this path with that site's
// record; the test checks both the parsed answer and the exact header order the client produces.
TEST_F(RestTest, GetSendsTheThreeHeadersInOrderAndParsesTheAnswer) {
  auto r = await([&](auto cb) { api->getJSON(service.baseURL() + "/sites/7", cb); });
  ASSERT_TRUE(r.ok) << r.error->debugDescription();
  EXPECT_EQ(r.result["siteID"], 7);
  auto requests = service.requests("GET", "/sites/7");
  ASSERT_EQ(requests.size(), 1u);
  const auto& h = requests[0].headers;
  // Host comes from the transport; the rest is exactly what the client sets.
  std::vector<std::string> names;
  // Collecting names in iteration order lets the vector comparison check order as well as
  // presence, so the test depends on the double keeping headers in the order they arrived.
  for (const auto& [n, v] : h)
    if (n != "Host") names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "Accept", "User-Agent"}));
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer test-token");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), HalviskAPI::userAgent());
}

// script makes the double answer this method and path with the given reply; 201 is used to show
// that success is not limited to 200.
TEST_F(RestTest, SendAddsContentTypeAndACompactBody) {
  service.script("PUT", "/sites/7/anything", Reply::json(201, {{"done", true}}));
  auto r = await([&](auto cb) {
    api->sendJSON({{"a", 1}, {"b", {1, 2}}}, service.baseURL() + "/sites/7/anything", "PUT", cb);
  });
  ASSERT_TRUE(r.ok);  // 201 counts as success
  EXPECT_EQ(r.result["done"], true);
  auto req = service.requests("PUT", "/sites/7/anything").at(0);
  std::vector<std::string> names;
  for (const auto& [n, v] : req.headers)
    if (n != "Host" && n != "Content-Length") names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "Accept", "Content-Type", "User-Agent"}));
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  // The body is compact JSON with no spaces after ':' or ',', so the byte-for-byte comparison
  // would fail on pretty-printed output.
  EXPECT_EQ(req.body, R"({"a":1,"b":[1,2]})");
}

// A string holding bytes that are not valid UTF-8 cannot be serialised, so sendJSON reports the
// error itself and no request reaches the double.
TEST_F(RestTest, UnserialisableObjectFailsAtOnceAndSendsNothing) {
  bool called = false;
  api->sendJSON(Json("\xff\xfe"), service.baseURL() + "/x", "POST", [&](bool ok, Json, OptionalError error) {
    called = true;
    EXPECT_FALSE(ok);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), platform::kCocoaErrorDomain);
  });
  // called is a plain bool read right after the call; it is only true here if the callback ran
  // synchronously.
  EXPECT_TRUE(called);  // on the calling thread, before sendJSON returned
  // The same failure when the bad string is nested inside an array; the callback's result is
  // checked, and afterwards the double must have recorded no requests at all.
  api->sendJSON(Json::array({std::string("\xff")}), service.baseURL() + "/x", "POST",
                [&](bool ok, Json, OptionalError) { EXPECT_FALSE(ok); });
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(RestTest, SuccessAndFailureByStatusAndBody) {
  struct Case {
    Reply reply;
    bool ok;
    const char* what;
  };
  // Only 200 or 201 with a JSON body succeed; an empty or non-JSON 200 and the statuses 202, 204,
  // 302 and 500 all fail.
  const std::vector<Case> cases = {
      {Reply::json(200, {{"x", 1}}), true, "200 JSON"},
      {Reply::json(201, Json::array({1})), true, "201 JSON"},
      {Reply::text(200, ""), false, "200 empty body"},
      {Reply::text(200, "not json"), false, "200 text"},
      {Reply::text(204, ""), false, "204 no body"},
      {Reply::json(202, {{"x", 1}}), false, "202"},
      {Reply::json(302, {{"x", 1}}), false, "302 without Location"},
      {Reply::json(500, {{"x", 1}}), false, "500"},
  };
  for (const auto& c : cases) {
    // Each iteration rescripts the same path, so each case's GET sees only that case's reply.
    service.script("GET", "/probe", c.reply);
    auto r = await([&](auto cb) { api->getJSON(service.baseURL() + "/probe", cb); });
    EXPECT_EQ(r.ok, c.ok) << c.what;
    // A failing 200 is a parse failure and comes back in the Cocoa domain with the raw body as
    // binary; every other failure uses the service's error domain with the HTTP status as its code
    // and a null result, e.g. 204 yields code 204.
    if (!c.ok && c.reply.status == 200) {
      // The raw (possibly empty) body comes back with the parse error.
      ASSERT_TRUE(r.result.is_binary()) << c.what;
      EXPECT_EQ(std::string(r.result.get_binary().begin(), r.result.get_binary().end()), c.reply.body);
      EXPECT_EQ(r.error->domain(), platform::kCocoaErrorDomain);
    } else if (!c.ok) {
      EXPECT_EQ(r.error->domain(), common::kHalviskAPIErrorDomain) << c.what;
      EXPECT_EQ(r.error->code(), c.reply.status) << c.what;
      EXPECT_TRUE(r.result.is_null());
    }
  }
}

TEST_F(RestTest, TransportFailureHandsOnTheTransportError) {
  // A dropped reply closes the connection, and the client passes the transport's URL-domain error
  // through unchanged.
  service.script("GET", "/probe", Reply::dropped());
  auto r = await([&](auto cb) { api->getJSON(service.baseURL() + "/probe", cb); });
  EXPECT_FALSE(r.ok);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->domain(), platform::kURLErrorDomain);
  EXPECT_EQ(r.error->code(), platform::url_error::kNetworkConnectionLost);
}

TEST_F(RestTest, CallbacksRunOnTheClientsQueue) {
  // The promise is held through a shared_ptr copied into the callback; get() blocks until the
  // callback reports whether it ran on apiQueue.
  auto onQueue = std::make_shared<std::promise<bool>>();
  api->getMyInfo([&, onQueue](bool, Json, OptionalError) { onQueue->set_value(api->apiQueue()->isCurrent()); });
  EXPECT_TRUE(onQueue->get_future().get());
}

// The domain is always the service's and the code is always the HTTP status. The description is
// the body's "message", else the raw body when it is text and not an object, else "HTTP status
// (N)". HalviskAPICode is the numeric "code" or -1; for example, {"code":22041} with 404 gives
// "HTTP status (404)" and 22041.
TEST(ServiceErrorRecord, ExtractionTable) {
  struct Case {
    const char* what;
    std::string body;
    long status;
    std::string description;
    long code;
  };
  const std::vector<Case> cases = {
      {"message and code", R"({"message":"Folder exists","code":23005})", 400, "Folder exists", 23005},
      {"code only", R"({"code":22041})", 404, "HTTP status (404)", 22041},
      {"code as text is ignored", R"({"message":"m","code":"23005"})", 400, "m", -1},
      {"401 empty", "", 401, "Anauthorized access. Authentication required", -1},
      {"500 plain text", "Internal trouble\n", 500, "Internal trouble\n", -1},
      {"array body", R"([1,2])", 409, "[1,2]", -1},
      {"not UTF-8", std::string("\xff\xfe"), 502, "HTTP status (502)", -1},
      {"object without message", R"({"error":"x"})", 403, "HTTP status (403)", -1},
  };
  for (const auto& c : cases) {
    auto e = extractError(c.body, c.status);
    EXPECT_EQ(e.domain(), "com.tessary.HalviskAPIErrorDomain") << c.what;
    EXPECT_EQ(e.code(), c.status) << c.what;
    EXPECT_EQ(e.localizedDescription(), c.description) << c.what;
    EXPECT_EQ(e.userInfo()["HalviskAPICode"], c.code) << c.what;
  }
}

// Each predicate is tested against every row's code, against a foreign domain and against a
// missing code, so each must match its own code only.
TEST(ServiceErrorRecord, PredicatesTable) {
  using Predicate = bool (*)(const platform::Error&);
  struct Row {
    const char* name;
    Predicate predicate;
    long code;
  };
  const std::vector<Row> rows = {
      {"folder exists", common::halviskFolderAlreadyExistsError, 23005},
      {"folder not found", common::halviskFolderNotFoundOrDeleted, 23002},
      {"file name", common::halviskFileNameError, 10001},
      {"file restricted", common::halviskFileRestricted, 22041},
      {"zero-byte file", common::halviskZeroByteFile, 22020},
      {"authentication", common::isAuthenticationError, 15001},
  };
  for (const auto& row : rows) {
    for (const auto& other : rows) {
      // Every row is checked against every code, six by six, and the predicate must be true
      // exactly on the diagonal.
      auto e = extractError(Json{{"message", "m"}, {"code", other.code}}.dump(), 400);
      EXPECT_EQ(row.predicate(e), row.code == other.code) << row.name << " vs " << other.code;
    }
    // Another domain with the same code is never the service's error.
    platform::Error foreign("com.example", 400, {{"HalviskAPICode", row.code}});
    EXPECT_FALSE(row.predicate(foreign)) << row.name;
    // A missing code counts as 0.
    EXPECT_FALSE(row.predicate(platform::Error(std::string(common::kHalviskAPIErrorDomain), 400))) << row.name;
  }
  // Only the authentication predicate looks at the status.
  auto unauthorized = extractError("", 401);
  // A 401 with an empty body has no service code, yet it counts as an authentication error through
  // its status.
  EXPECT_TRUE(common::isAuthenticationError(unauthorized));
  // Here 23005 is the error's code (the HTTP status), not HalviskAPICode, so the folder predicate,
  // which reads only HalviskAPICode, gives false.
  EXPECT_FALSE(common::halviskFolderAlreadyExistsError(platform::Error(std::string(common::kHalviskAPIErrorDomain), 23005)));
  // The 401 rule applies only in the service's domain.
  EXPECT_FALSE(common::isAuthenticationError(platform::Error("com.example", 401)));
}

TEST_F(RestTest, Unauthorized401PostsOneNotificationWithTheRequest) {
  UnauthorizedCounter counter;
  // A second client with an unknown token makes the double answer 401 to /my-info-full.
  auto wrong = HalviskAPI::make(service.baseURL(), "wrong-token", clock);
  auto r = await([&](auto cb) { wrong->getMyInfo(cb); });
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(common::isAuthenticationError(*r.error));
  EXPECT_EQ(r.error->code(), 401);
  // The notification is delivered on the main queue, so waitFor pumps that queue rather than just
  // polling the count.
  ASSERT_TRUE(counter.waitFor(1));
  EXPECT_EQ(counter.last()["request"]["url"], service.baseURL() + "/my-info-full");
  EXPECT_EQ(counter.last()["request"]["method"], "GET");
  // Header values (the token) stay out of the notification.
  EXPECT_EQ(counter.last().dump().find("wrong-token"), std::string::npos);
  // A 403 posts nothing.
  service.script("GET", "/my-info-full", Reply::serviceError(403, 1, "no"));
  // The good client gets a scripted 403; settled() drains the main queue first, so a post still
  // queued would be counted and the count would exceed 1.
  auto forbidden = await([&](auto cb) { api->getMyInfo(cb); });
  EXPECT_EQ(forbidden.error->code(), 403);
  EXPECT_EQ(counter.settled(), 1);
}

TEST(UserAgent, NamesTheShortVersionAndTheSystemVersion) {
  // The bundle override supplies the short version string that the agent is built from.
  platform::Bundle::overrideMainForTesting({{"CFBundleShortVersionString", "2.4.1"}});
  std::string agent = HalviskAPI::userAgent();
  EXPECT_EQ(agent.rfind("Halvisk/2.4.1 (Macintosh; Intel Mac OS X ", 0), 0u) << agent;
  // major_minor_patch
  std::string version = agent.substr(std::string("Halvisk/2.4.1 (Macintosh; Intel Mac OS X ").size());
  // Two underscores mean three version components (major_minor_patch) before the closing
  // parenthesis.
  EXPECT_EQ(std::count(version.begin(), version.end(), '_'), 2) << agent;
  EXPECT_EQ(version.back(), ')');
}

TEST_F(RestTest, UploadClientIsNewOnEveryCallWithTheSameCredentials) {
  // Two calls give two distinct objects, and each copies the parent's base URL and token.
  auto a = api->uploadAPI(), b = api->uploadAPI();
  EXPECT_NE(a, b);
  EXPECT_EQ(a->baseURL(), api->baseURL());
  EXPECT_EQ(a->accessToken(), "test-token");
  // A client built straight from make() is not authenticated.
  EXPECT_FALSE(api->isAuthenticated());
}

}  // namespace
}  // namespace corvane::testing
