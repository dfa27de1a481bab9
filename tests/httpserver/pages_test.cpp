/*
 * Tests the sample pages built with the HTML builder: login, upload, demo, route index, request
 * information and directory listing. Each page comes both as a full response, which puts a doctype
 * and an html root around it, and as render functions that take a tag and attributes; the tests
 * call the latter on a cleared thread buffer. Unlike the builder itself, the request-information
 * and directory pages escape data from the request and from file names. The last test renders
 * pages on many threads at once to check that per-thread buffers keep pages apart.
 */
#include "httpserver/html/Pages.hpp"
#include "httpserver/html/SamplePages.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace httpserver;
using namespace httpserver::html;
using testsupport::bodyText;

namespace {

// Clears the thread's buffer first because elements append to it, then returns what the page
// wrote.
std::string render(const Child& page) {
  threadOutputBuffer().clear();
  page();
  return threadOutputBuffer();
}

// Fixed request for the request-information tests: one query pair, a set path, method and address.
HttpRequest echoRequest() {
  HttpRequest request;
  request.method = "GET";
  request.path = "/test/one/two";
  request.queryParams = {{"x", "1"}};
  request.address = "192.0.2.7";
  return request;
}

// The login button wrapped in a link to /login; the page must place it directly before the end of
// the fieldset.
const std::string loginSubmitLink = R"(<a href="/login"><button type="submit">Login</button></a>)";

} // namespace

TEST(LoginPage, SubmitLinkClosesTheFieldset) {
  HttpRequest request;
  const std::string page = bodyText(serveLoginPage(request));
  // Checks the link's place: right after the password input and right before the end of the
  // fieldset.
  EXPECT_NE(page.find(R"(placeholder="Password"></input>)" + loginSubmitLink + "</fieldset>"), std::string::npos)
      << page;
  // The whole page is compared; the script and stylesheet addresses come from the page's own
  // constants.
  EXPECT_EQ(page,
            std::string("<!DOCTYPE html><html><head><script src=\"") + loginScriptAddress +
                "\"></script><link href=\"" + loginStylesheetAddress +
                "\" rel=\"stylesheet\" type=\"text/css\"></link></head><body><h3>Sign In</h3>"
                "<form action=\"/login\" method=\"POST\"><fieldset>"
                "<input type=\"email\" name=\"email\" placeholder=\"E-mail\"></input>"
                "<input type=\"password\" name=\"password\" placeholder=\"Password\"></input>" +
                loginSubmitLink + "</fieldset></form><script src=\"" + loginFooterScriptAddress +
                "\" type=\"text/javascript\"></script></body></html>");
  // A second call gives identical text, so nothing from the first page stays behind on the thread.
  EXPECT_EQ(bodyText(serveLoginPage(request)), page) << "the same page each time";
}

TEST(LoginPage, SubmitLinkWithAnotherTagAndTheEnclosingVariable) {
  EXPECT_EQ(render([] {
              // The enclosing div's href variable is set before the link is rendered. The span
              // still gets href="/login" and the caller's id, and the div keeps "/outer".
              div([] {
                attributeVariables().href = "/outer";
                renderLoginSubmitLink("span", {{"id", "s"}});
              });
            }),
            R"(<div href="/outer"><span href="/login" id="s"><button type="submit">Login</button></span></div>)");
  // The caller's href overrides the link's own "/login".
  EXPECT_EQ(render([] { renderLoginSubmitLink("a", {{"href", "/other"}}); }),
            R"(<a href="/other"><button type="submit">Login</button></a>)");
}

TEST(UploadPage, FormHoldsThreeInputsAndAButton) {
  HttpRequest request;
  // Three file inputs named my_file1 to my_file3 and a multipart form posting to /upload.
  EXPECT_EQ(bodyText(uploadPageHandler()(request)),
            "<!DOCTYPE html><html><body><form action=\"/upload\" method=\"POST\" enctype=\"multipart/form-data\">"
            "<input type=\"file\" name=\"my_file1\"></input><input type=\"file\" name=\"my_file2\"></input>"
            "<input type=\"file\" name=\"my_file3\"></input><button type=\"submit\">Upload</button></form>"
            "</body></html>");
}

TEST(DemoPage, FrameAroundTheCentre) {
  HttpRequest request;
  // The method does not change the demo page.
  request.method = "POST";
  const std::string expected = std::string("<!DOCTYPE html><html><body><center><h2>") + demoGreeting +
                               "</h2><img src=\"" + demoImageAddress + "\"></img></center></body></html>";
  EXPECT_EQ(bodyText(serveDemoPage(request)), expected);
  // The id set outside is not written onto the custom root, which shows only the caller's lang,
  // and it is the same again afterwards.
  attributeVariables().id = "around";
  EXPECT_EQ(render([] { renderDemoPageRoot("main", {{"lang", "en"}}); }),
            std::string("<main lang=\"en\"><body><center><h2>") + demoGreeting + "</h2><img src=\"" +
                demoImageAddress + "\"></img></center></body></main>");
  EXPECT_EQ(attributeVariables().id, "around");
  // Reset so the id does not leak into later tests.
  attributeVariables() = AttributeVariables{};
}

TEST(RouteIndex, ListsRoutesAsLinksToThemselves) {
  HttpServer server;
  // A server with no routes gives an empty list.
  EXPECT_EQ(render([&] { renderRouteIndexBody("body", {}, server); }), "<body><ul></ul></body>");

  // The "/" route is listed as an empty string, and a path registered for two methods appears once
  // per method, so /login appears twice.
  server["/"] = [](HttpRequest&) { return HttpResponse::ok(HttpResponseBody::text("")); };
  server.GET["/login"] = [](HttpRequest&) { return HttpResponse::ok(HttpResponseBody::text("")); };
  server.POST["/login"] = [](HttpRequest&) { return HttpResponse::ok(HttpResponseBody::text("")); };
  std::vector<std::string> routes = server.registeredRoutes();
  std::sort(routes.begin(), routes.end());
  // Sorted here so this check does not depend on order; the order itself is checked below.
  ASSERT_EQ(routes, (std::vector<std::string>{"", "/login", "/login"}));

  // The order follows the route tree: "*", then GET, then POST.
  const std::string items = "<li><a href=\"\"></a></li><li><a href=\"/login\">/login</a></li>"
                            "<li><a href=\"/login\">/login</a></li>";
  // The empty route renders as a link with empty href and empty text.
  EXPECT_EQ(render([&] { renderRouteIndexBody("body", {}, server); }), "<body><ul>" + items + "</ul></body>");
  // The route text goes unescaped into both href and link text; & and pattern characters stay as
  // they are.
  EXPECT_EQ(render([] { renderRouteIndexItem("li", {}, "/a&b/:p/*"); }),
            "<li><a href=\"/a&b/:p/*\">/a&b/:p/*</a></li>");
}

TEST(RouteIndex, HandlerHoldsTheServerWeakly) {
  auto server = std::make_shared<HttpServer>();
  server->GET["/x"] = [](HttpRequest&) { return HttpResponse::ok(HttpResponseBody::text("")); };
  // The handler keeps only a weak reference. It is installed on the same server, so a strong
  // reference would keep the server alive through its own route table.
  auto handler = routeIndexHandler(server);
  server->operator[]("/") = handler;
  HttpRequest request;
  EXPECT_EQ(bodyText(handler(request)),
            "<!DOCTYPE html><html><body><ul><li><a href=\"\"></a></li><li><a href=\"/x\">/x</a></li></ul></body></html>");
  std::weak_ptr<HttpServer> watch = server;
  server.reset();
  EXPECT_TRUE(watch.expired()) << "the route must not keep its server alive";
  // Once the server is gone, the handler answers 404 instead of a listing.
  EXPECT_EQ(handler(request).status(), 404);
}

TEST(RequestInfo, PageOfTheDocumentedRequest) {
  HttpRequest request = echoRequest();
  request.params = {{":param1", "one"}, {":param2", "two"}};
  request.headers = {{"host", "h"}};
  // Headings for address, URL and method, then one table each for query, headers and route params,
  // with one row per pair.
  EXPECT_EQ(bodyText(requestInfoHandler(request)),
            "<!DOCTYPE html><html><body><h3>Address: 192.0.2.7</h3><h3>Url: /test/one/two</h3><h3>Method: GET</h3>"
            "<h3>Query:</h3><table><tr><td>x</td><td>1</td></tr></table>"
            "<h3>Headers:</h3><table><tr><td>host</td><td>h</td></tr></table>"
            "<h3>Route params:</h3><table><tr><td>:param1</td><td>one</td></tr>"
            "<tr><td>:param2</td><td>two</td></tr></table></body></html>");
}

TEST(RequestInfo, Headings) {
  HttpRequest request = echoRequest();
  struct Case {
    std::optional<std::string> address;
    std::string expected;
  };
  // A missing address prints "unknown", an empty one prints nothing after the label, and an IPv6
  // address is kept as given.
  for (const auto& c : std::vector<Case>{{std::nullopt, "<h3>Address: unknown</h3>"},
                                          {"", "<h3>Address: </h3>"},
                                          {"::1", "<h3>Address: ::1</h3>"}}) {
    request.address = c.address;
    EXPECT_EQ(render([&] { renderAddressHeading("h3", {}, request); }), c.expected);
  }
  // An empty path and method leave only the labels.
  request.path = "";
  request.method = "";
  EXPECT_EQ(render([&] {
              renderUrlHeading("h3", {}, request);
              renderMethodHeading("h3", {}, request);
            }),
            "<h3>Url: </h3><h3>Method: </h3>");
  request.method = "PUT";
  // Any tag name and attribute list are taken as given.
  EXPECT_EQ(render([&] { renderMethodHeading("T", {{"id", "m"}}, request); }), "<T id=\"m\">Method: PUT</T>");
}

TEST(RequestInfo, RowsAndFrame) {
  // Two td cells per row; empty and equal values are both kept.
  EXPECT_EQ(render([] { writePairRow("x", "1"); }), "<tr><td>x</td><td>1</td></tr>");
  EXPECT_EQ(render([] { writePairRow("", "v"); }), "<tr><td></td><td>v</td></tr>");
  EXPECT_EQ(render([] { writePairRow("same", "same"); }), "<tr><td>same</td><td>same</td></tr>");
  EXPECT_EQ(render([] { renderTextElement("td", {{"align", "right"}}, "7"); }), "<td align=\"right\">7</td>");
  // Static so the lambda passed below, which captures nothing, can still reach it; cleared because
  // its contents outlive a run of the test.
  static std::vector<std::pair<std::string, std::string>> seen;
  seen.clear();
  render([&] {
    // renderPairElement hands both strings to the given writer exactly once.
    renderPairElement("tr", {}, "a", "b", [](const std::string& f, const std::string& s) { seen.emplace_back(f, s); });
  });
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"a", "b"}}));

  HttpRequest request;
  EXPECT_EQ(render([&] {
              // The frame renders the root with the caller's tag and attributes and asks the body
              // writer for "body", which here is rendered empty.
              renderPageFrame<HttpRequest>("doc", {{"lang", "en"}},
                                           [](const std::string& tag, const Attributes& a, const HttpRequest&) {
                                             renderElement(tag, a, [] {});
                                           },
                                           request);
            }),
            "<doc lang=\"en\"><body></body></doc>");
  // A body writer that writes nothing leaves only the root element.
  EXPECT_EQ(render([&] {
              renderPageFrame<HttpRequest>("html", {}, [](const std::string&, const Attributes&, const HttpRequest&) {},
                                           request);
            }),
            "<html></html>");
}

TEST(RequestInfo, HostileRequestDataIsEscaped) {
  HttpRequest request;
  request.address = "<b>";
  request.path = "/test/<script>alert(1)</script>/x";
  request.method = "G&T";
  request.queryParams = {{"q\"", "<img src=x onerror=alert(1)>"}};
  request.headers = {{"x-evil", "a<b>&c"}};
  request.params = {{":param1", "'single'"}};
  const std::string page = bodyText(requestInfoHandler(request));
  // No raw script or img tag may survive from any field of the request.
  EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
  EXPECT_EQ(page.find("<img"), std::string::npos) << page;
  // Each field is escaped where it appears: address, path, method, query key and value, header
  // value and route parameter.
  for (const char* expected :
       {"<h3>Address: &lt;b&gt;</h3>", "<h3>Url: /test/&lt;script&gt;alert(1)&lt;/script&gt;/x</h3>",
        "<h3>Method: G&amp;T</h3>", "<td>q&quot;</td><td>&lt;img src=x onerror=alert(1)&gt;</td>",
        "<td>x-evil</td><td>a&lt;b&gt;&amp;c</td>", "<td>&#39;single&#39;</td>"})
    EXPECT_NE(page.find(expected), std::string::npos) << expected << "\n" << page;
}

TEST(DirectoryListing, DocumentedPagesAndRows) {
  HttpRequest request;
  request.path = "/files/tmp";
  // Each name is joined to the request path with "/", in the given order, including "." and "..".
  EXPECT_EQ(bodyText(directoryPageResponse(request, {".", "..", "A.txt", "b.txt"})),
            "<!DOCTYPE html><html><body><table><tr><td><a href=\"/files/tmp/.\">.</a></td></tr>"
            "<tr><td><a href=\"/files/tmp/..\">..</a></td></tr><tr><td><a href=\"/files/tmp/A.txt\">A.txt</a></td></tr>"
            "<tr><td><a href=\"/files/tmp/b.txt\">b.txt</a></td></tr></table></body></html>");
  // An empty list gives an empty table.
  EXPECT_EQ(bodyText(directoryPageResponse(request, {})), "<!DOCTYPE html><html><body><table></table></body></html>");

  request.path = "/files/Users";
  // Duplicate names are kept, one row each.
  EXPECT_EQ(render([&] { renderDirectoryTable({"admin", "Shared", "Shared"}, request); }),
            "<table><tr><td><a href=\"/files/Users/admin\">admin</a></td></tr>"
            "<tr><td><a href=\"/files/Users/Shared\">Shared</a></td></tr>"
            "<tr><td><a href=\"/files/Users/Shared\">Shared</a></td></tr></table>");
  // A trailing slash in the path gives a double slash, and the space and # in the name are not
  // URL-encoded.
  request.path = "/files/tmp/";
  EXPECT_EQ(render([&] { renderDirectoryEntry("my file#1", request); }),
            "<tr><td><a href=\"/files/tmp//my file#1\">my file#1</a></td></tr>");

  // The href set outside does not reach the custom root and is the same again after the page.
  attributeVariables().href = "/before";
  EXPECT_EQ(render([&] { renderDirectoryPageRoot("root", {{"id", "r"}}, {"a"}, request); }),
            "<root id=\"r\"><body><table><tr><td><a href=\"/files/tmp//a\">a</a></td></tr></table></body></root>");
  EXPECT_EQ(attributeVariables().href, "/before");
  attributeVariables() = AttributeVariables{};
}

TEST(DirectoryListing, HostileNamesAreEscaped) {
  HttpRequest request;
  request.path = "/files/<x>";
  // The path and the name are HTML-escaped in both the href and the link text.
  EXPECT_EQ(render([&] { renderDirectoryEntry("a\"b<img src=x>&", request); }),
            "<tr><td><a href=\"/files/&lt;x&gt;/a&quot;b&lt;img src=x&gt;&amp;\">a&quot;b&lt;img src=x&gt;&amp;</a>"
            "</td></tr>");
}

// Many threads render pages at once; each page must hold exactly its own
// request's text.
TEST(ConcurrentRendering, PagesOnManyThreadsDoNotMix) {
  // 16 threads times 300 pages give 4800 pages, each checked against text built from its own
  // thread and page number.
  constexpr int threads = 16;
  constexpr int pagesPerThread = 300;
  std::atomic<int> mismatches{0};
  // The threads wait on this flag so they all start rendering together and overlap as much as
  // possible.
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < pagesPerThread; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        HttpRequest request;
        request.path = "/test/" + id;
        request.method = "GET";
        request.address = "10.0.0." + std::to_string(t);
        request.params = {{":param1", id}};
        const std::string expected = "<!DOCTYPE html><html><body><h3>Address: 10.0.0." + std::to_string(t) +
                                     "</h3><h3>Url: /test/" + id +
                                     "</h3><h3>Method: GET</h3><h3>Query:</h3><table></table><h3>Headers:</h3>"
                                     "<table></table><h3>Route params:</h3><table><tr><td>:param1</td><td>" +
                                     id + "</td></tr></table></body></html>";
        // Odd pages are request information and even pages are a one-entry listing, so both page
        // kinds run on the threads at the same time.
        const auto response = i % 2 ? requestInfoHandler(request) : directoryPageResponse(request, {id});
        const std::string listing = "<!DOCTYPE html><html><body><table><tr><td><a href=\"/test/" + id + "/" + id +
                                    "\">" + id + "</a></td></tr></table></body></html>";
        // Mismatches from all threads go into one counter, which is checked once after every
        // thread has joined.
        if (bodyText(response) != (i % 2 ? expected : listing)) ++mismatches;
      }
    });
  }
  go = true;
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(mismatches.load(), 0);
}
