/*
 * Registers routes with literal, :name, * and ** segments, each bound to one method or to any, and
 * checks which handler lookupRoute picks and which decoded parameters it returns. Each handler
 * answers with its own name, so the chosen route is read back from the response body. Other tests
 * cover replacing and withdrawing a route and listing the registered patterns.
 */
#include "httpserver/HttpRouter.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace httpserver;

namespace {

RouteHandler named(const std::string& name) {
  return [name](HttpRequest&) { return HttpResponse::ok(HttpResponseBody::text(name)); };
}

// Name of the handler found.
std::string nameOf(const RouteHandler& handler) {
  // The handler is called with an empty request; only the body it returns matters.
  HttpRequest request;
  return testsupport::bodyText(handler(request));
}

struct LookupCase {
  std::optional<std::string> method;
  std::string path;
  std::string expected;  // handler name, "" for no route
  HttpRouter::Params params;
};

} // namespace

TEST(HttpRouter, LookupTable) {
  HttpRouter router;
  router.registerRoute("GET", "/files/:path", named("files-param"));
  router.registerRoute("GET", "/files/list", named("files-list"));
  router.registerRoute("GET", "/user/:id", named("user"));
  router.registerRoute("GET", "/a/**/c", named("double-star"));
  router.registerRoute("GET", "/d/**", named("double-star-last"));
  router.registerRoute("GET", "/s/*/t", named("star"));
  router.registerRoute("GET", "/s/lit/t", named("star-literal"));
  router.registerRoute(std::nullopt, "/any", named("any-method"));
  router.registerRoute("POST", "/any", named("post-any"));
  router.registerRoute("GET", "/p/:p/c", named("param-deep"));
  router.registerRoute("GET", "/p/b", named("p-b"));
  router.registerRoute("GET", "/", named("root"));
  router.registerRoute("GET", "/plain", named("plain"));

  // The :path route beats the literal list, but the literal lit beats *. For /p/b the literal wins
  // while :p still holds the b it captured. Parameter keys keep their colon, and values are
  // percent-decoded; a bad escape or non-UTF-8 bytes fail the lookup. The middle ** matched two
  // and three segments but not one, and the trailing ** did not match /d/x/y/z. An empty path
  // means the root, the query is dropped and extra slashes collapse. Method and path are
  // case-sensitive.
  const LookupCase cases[] = {
      {"GET", "/files/list", "files-param", {{":path", "list"}}},
      {"GET", "/files/x", "files-param", {{":path", "x"}}},
      {"GET", "/user/a%20b", "user", {{":id", "a b"}}},
      {"GET", "/user/a%zzb", "", {}},
      {"GET", "/user/%FF", "", {}},
      {"GET", "/a/x/y/c", "double-star", {}},
      {"GET", "/a/x/y/z/c", "double-star", {}},
      {"GET", "/a/x/c", "", {}},
      {"GET", "/d/x/y/z", "", {}},
      {"GET", "/s/anything/t", "star", {}},
      {"GET", "/s/lit/t", "star-literal", {}},
      {"GET", "/any", "any-method", {}},
      {"DELETE", "/any", "any-method", {}},
      {std::nullopt, "/any", "any-method", {}},
      {"POST", "/any", "post-any", {}},
      {"GET", "/p/b", "p-b", {{":p", "b"}}},
      {"GET", "/p/z/c", "param-deep", {{":p", "z"}}},
      {"GET", "/", "root", {}},
      {"GET", "", "root", {}},
      {"GET", "/plain?x=1", "plain", {}},
      {"GET", "//plain///", "plain", {}},
      {"get", "/plain", "", {}},
      {"GET", "/Plain", "", {}},
      {"GET", "/nothing", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method.value_or("(none)") + " " + c.path);
    const auto found = router.lookupRoute(c.method, c.path);
    if (c.expected.empty()) {
      EXPECT_FALSE(found.has_value());
      continue;
    }
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(nameOf(found->second), c.expected);
    EXPECT_EQ(found->first, c.params);
  }
}

TEST(HttpRouter, ReRegistrationReplacesAndEmptyHandlerWithdraws) {
  HttpRouter router;
  router.registerRoute("GET", "/x", named("first"));
  // A second registration for the same method and pattern replaces the handler.
  router.registerRoute("GET", "/x", named("second"));
  EXPECT_EQ(nameOf(router.lookupRoute("GET", "/x")->second), "second");
  router.registerRoute(std::nullopt, "/x", named("fallback"));
  router.registerRoute("GET", "/x", nullptr);
  // The withdrawn route is reached first and yields nothing for its pass; the
  // pass without a method still finds the route for every method.
  EXPECT_EQ(nameOf(router.lookupRoute("GET", "/x")->second), "fallback");
  // Withdrawing the method-less route as well leaves no handler for the path.
  router.registerRoute(std::nullopt, "/x", nullptr);
  EXPECT_FALSE(router.lookupRoute("GET", "/x").has_value());
}

TEST(HttpRouter, ListRoutes) {
  HttpRouter router;
  router.registerRoute("GET", "/", named("root"));
  router.registerRoute("GET", "/a/:id", named("a"));
  router.registerRoute("POST", "/a/:id", named("a"));
  router.registerRoute(std::nullopt, "/b/*/c", named("b"));
  router.registerRoute("GET", "/gone", named("gone"));
  router.registerRoute("GET", "/gone", nullptr);
  auto routes = router.listRoutes();
  // Sorting makes the comparison independent of the order listRoutes returns.
  std::sort(routes.begin(), routes.end());
  // There is one entry per registered method and pattern, so /a/:id appears twice. The root is
  // listed as an empty string, and the withdrawn /gone is absent.
  EXPECT_EQ(routes, (std::vector<std::string>{"", "/a/:id", "/a/:id", "/b/*/c"}));
}
