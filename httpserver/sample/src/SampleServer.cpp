/*
 * Builds the demo HttpServer by binding route patterns, through the server's subscript operator or
 * its GET and POST tables, to handlers that turn an HttpRequest into an HttpResponse. The form
 * handlers echo submitted names and values back as HTML and escape each piece taken from the
 * request. Other routes show raw responses, redirects, a long page, a streamed body, file sharing
 * and a WebSocket echo. Paths with no route are redirected, and a middleware that returns no
 * response logs every request.
 */
#include "httpserver/SampleServer.hpp"

#include "httpserver/FileSharing.hpp"
#include "httpserver/WebSocket.hpp"
#include "httpserver/html/SamplePages.hpp"

#include <cstdio>

namespace httpserver {

namespace {

using html::escapeHtml;

// Wraps an HTML fragment as a 200 response; the fragment is used as given, so callers must escape
// anything that came from the request.
HttpResponse htmlText(std::string inner) { return HttpResponse::ok(HttpResponseBody::htmlBody(std::move(inner))); }

// Flushes after each line so the text shows up at once even when stdout is a pipe and therefore
// fully buffered.
void printLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

HttpResponse echoMultipartForm(HttpRequest& request) {
  std::string echoed;
  for (const auto& part : request.multipartFormParts()) {
    const auto name = part.name();
    const auto filename = part.filename();
    // Parts that lack a name or a file name, such as plain text fields, are skipped, so a form
    // with no file parts yields an empty page.
    if (!name || !filename) continue;
    echoed += "Name: " + escapeHtml(*name) + " File name: " + escapeHtml(*filename) +
              " Size: " + std::to_string(part.body.size()) + "<br>";
  }
  return htmlText(std::move(echoed));
}

HttpResponse echoUrlEncodedForm(HttpRequest& request) {
  std::string echoed;
  for (const auto& [name, value] : request.urlEncodedFormFields()) {
    // The separator goes before every field but the first, so fields a=1 and b=2 give "a = 1<br>b
    // = 2" with no trailing break.
    if (!echoed.empty()) echoed += "<br>";
    echoed += escapeHtml(name) + " = " + escapeHtml(value);
  }
  return htmlText(std::move(echoed));
}

std::string longText() {
  std::string text;
  // Makes 1000 items from "(0),->" to "(999),->": 10 of 6 bytes, 90 of 7 and 900 of 8, which is
  // 7890 bytes in all.
  for (int i = 0; i < 1000; ++i) text += "(" + std::to_string(i) + "),->";
  return text;
}

void writeStream(HttpResponseBodyWriter& writer) {
  // The loop bound is inclusive, so it makes 101 pieces from "[chunk 0]" to "[chunk 100]", and
  // each piece is a separate write.
  for (int i = 0; i <= 100; ++i) {
    const std::string chunk = "[chunk " + std::to_string(i) + "]";
    writer.writeBytes(std::vector<uint8_t>(chunk.begin(), chunk.end()));
  }
}

} // namespace

std::shared_ptr<HttpServer> makeSampleServer(const std::string& publicDirectory) {
  printLine(publicDirectory);
  auto server = std::make_shared<HttpServer>();
  auto& s = *server;

  // The file handlers read the :path parameter, and they try the listed names in order when it is
  // empty.
  s["/public/:path"] = shareFilesFromDirectory(publicDirectory, {"index.html", "default.html"});
  s["/files/:path"] = directoryBrowser("/");
  s["/"] = html::routeIndexHandler(server);
  s["/magic"] = [](HttpRequest& r) { return htmlText("You asked for " + escapeHtml(r.path)); };
  s["/test/:param1/:param2"] = html::requestInfoHandler;
  s.GET["/upload"] = html::uploadPageHandler();
  s.POST["/upload"] = echoMultipartForm;
  s.GET["/login"] = html::serveLoginPage;
  s.POST["/login"] = echoUrlEncodedForm;
  s["/demo"] = html::serveDemoPage;
  // Status, reason and headers are set directly, and the body writer sends the four bytes "test".
  s["/raw"] = [](HttpRequest&) {
    return HttpResponse::raw(200, "OK", std::map<std::string, std::string>{{"XXX-Custom-Header", "value"}},
                             [](HttpResponseBodyWriter& writer) { writer.writeBytes({'t', 'e', 's', 't'}); });
  };
  s["/redirect/permanently"] = [](HttpRequest&) { return HttpResponse::movedPermanently(sampleRedirectTarget); };
  s["/redirect/temporarily"] = [](HttpRequest&) { return HttpResponse::movedTemporarily(sampleRedirectTarget); };
  // The text is built once, when the route is set, and captured by value rather than rebuilt for
  // each request.
  s["/long"] = [text = longText()](HttpRequest&) { return htmlText(text); };
  s["/wildcard/*/test/*/:param"] = [](HttpRequest& r) { return htmlText(escapeHtml(r.path)); };
  // No header map is passed; the body is produced by writeStream while the response is written.
  s["/stream"] = [](HttpRequest&) { return HttpResponse::raw(200, "OK", std::nullopt, writeStream); };
  // Text frames are echoed as text and binary frames as binary; the third handler is left null.
  s["/websocket-echo"] = websocket(
      [](const WebSocketSessionPtr& session, const std::string& text) { session->writeText(text); },
      [](const WebSocketSessionPtr& session, const std::vector<uint8_t>& bytes) { session->writeBinary(bytes); },
      nullptr);

  // Any path with no route gets a permanent redirect instead of a 404.
  s.setNotFoundHandler([](HttpRequest&) { return HttpResponse::movedPermanently(sampleRedirectTarget); });
  // Always returns no response and only logs the client address, method and path; a request
  // without an address prints "unknown address".
  s.addMiddleware([](HttpRequest& r) -> std::optional<HttpResponse> {
    printLine("Middleware: " + r.address.value_or("unknown address") + " -> " + r.method + " -> " + r.path);
    return std::nullopt;
  });
  return server;
}

} // namespace httpserver
