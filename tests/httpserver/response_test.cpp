/*
 * Checks the HttpResponse factories and HttpResponseBody builders. Each case compares status,
 * reason, header fields, declared body length, and the bytes the body writer emits into a
 * RecordingWriter. Serialisation failures surface as body text instead of exceptions. Further
 * tests cover the version fallback and that fileBodyWriter closes its file whether it writes,
 * fails or never runs.
 */
#include "httpserver/HttpResponse.hpp"

#include <nlohmann/json.hpp>
#include "httpserver/HttpServer.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <unistd.h>

using namespace httpserver;

namespace {

using testsupport::RecordingWriter;

// Runs the body writer, if present, into a recorder. A non-negative length is a declared size and
// must equal the bytes written, while -1 marks a body without one.
std::string bodyText(const HttpResponse& response) {
  const auto content = response.bodyContent();
  RecordingWriter writer;
  if (content.writer) content.writer(writer);
  if (content.length >= 0) {
    EXPECT_EQ(static_cast<int64_t>(writer.written.size()), content.length);
  }
  return writer.written;
}

// Default Server header value, built from the library version.
const std::string server = "Quorvel " + libraryVersion();

struct ResponseCase {
  const char* name;
  HttpResponse response;
  int64_t status;
  std::string reason;
  std::map<std::string, std::string> headers;
  int64_t length;
  std::string body;
};

} // namespace

TEST(HttpResponse, CasesTable) {
  // A bare number, or an array holding NaN, still yields 200 with the JSON content type. The body
  // is then the 34-byte text Serialisation error: invalidObject. text, htmlBody and untyped data
  // add no Content-Type, nor does badRequest with a json body. Responses without a body report
  // length -1. raw with headers and switchProtocols replace the default Server header, while raw
  // with nullopt keeps it.
  const ResponseCase cases[] = {
      {"ok text", HttpResponse::ok(HttpResponseBody::text("hi")), 200, "OK", {{"Server", server}}, 2, "hi"},
      {"ok empty text", HttpResponse::ok(HttpResponseBody::text("")), 200, "OK", {{"Server", server}}, 0, ""},
      {"ok json", HttpResponse::ok(HttpResponseBody::json({{"a", 1}})), 200, "OK",
       {{"Server", server}, {"Content-Type", "application/json"}}, 7, "{\"a\":1}"},
      {"ok json not an object", HttpResponse::ok(HttpResponseBody::json(42)), 200, "OK",
       {{"Server", server}, {"Content-Type", "application/json"}}, 34, "Serialisation error: invalidObject"},
      {"ok json nan", HttpResponse::ok(HttpResponseBody::json(nlohmann::json::array({NAN}))), 200, "OK",
       {{"Server", server}, {"Content-Type", "application/json"}}, 34, "Serialisation error: invalidObject"},
      {"ok html", HttpResponse::ok(HttpResponseBody::html("<p>\"x\"</p>")), 200, "OK",
       {{"Server", server}, {"Content-Type", "text/html"}}, 10, "<p>\"x\"</p>"},
      {"ok htmlBody", HttpResponse::ok(HttpResponseBody::htmlBody("x")), 200, "OK", {{"Server", server}}, 49,
       "<html><meta charset=\"UTF-8\"><body>x</body></html>"},
      {"ok data typed", HttpResponse::ok(HttpResponseBody::data({1, 2}, "image/png")), 200, "OK",
       {{"Server", server}, {"Content-Type", "image/png"}}, 2, "\x01\x02"},
      {"ok data untyped", HttpResponse::ok(HttpResponseBody::data({'z'})), 200, "OK", {{"Server", server}}, 1, "z"},
      {"ok custom", HttpResponse::ok(HttpResponseBody::custom(7, [](const std::any& v) {
         // Seven times six gives the two-byte body 42, matching the declared length.
         return std::to_string(std::any_cast<int>(v) * 6);
       })), 200, "OK", {{"Server", server}}, 2, "42"},
      {"ok custom failing", HttpResponse::ok(HttpResponseBody::custom(7, [](const std::any&) -> std::string {
         // The exception message follows the 21-byte prefix, so 21 + 6 = 27 bytes.
         throw std::runtime_error("no way");
       })), 200, "OK", {{"Server", server}}, 27, "Serialisation error: no way"},
      {"moved permanently", HttpResponse::movedPermanently("/x"), 301, "Moved Permanently",
       {{"Server", server}, {"Location", "/x"}}, -1, ""},
      {"moved temporarily", HttpResponse::movedTemporarily("/x"), 307, "Moved Temporarily",
       {{"Server", server}, {"Location", "/x"}}, -1, ""},
      {"bad request json", HttpResponse::badRequest(HttpResponseBody::json(nlohmann::json::array({1}))), 400,
       "Bad Request", {{"Server", server}}, 3, "[1]"},
      {"bad request empty", HttpResponse::badRequest(), 400, "Bad Request", {{"Server", server}}, -1, ""},
      {"raw", HttpResponse::raw(200, "OK", std::map<std::string, std::string>{{"Server", "X"}}), 200, "OK",
       {{"Server", "X"}}, -1, ""},
      {"raw writer", HttpResponse::raw(299, "Odd", std::nullopt, [](HttpResponseBodyWriter& w) { w.writeData("abc"); }),
       299, "Odd", {{"Server", server}}, -1, "abc"},
      {"switch", HttpResponse::switchProtocols({{"Upgrade", "x"}, {"Server", "S"}}, nullptr), 101,
       "Switching Protocols", {{"Server", "S"}, {"Upgrade", "x"}}, -1, ""},
      {"created", HttpResponse::created(), 201, "Created", {{"Server", server}}, -1, ""},
      {"accepted", HttpResponse::accepted(), 202, "Accepted", {{"Server", server}}, -1, ""},
      {"unauthorized", HttpResponse::unauthorized(), 401, "Unauthorized", {{"Server", server}}, -1, ""},
      {"forbidden", HttpResponse::forbidden(), 403, "Forbidden", {{"Server", server}}, -1, ""},
      {"not found", HttpResponse::notFound(), 404, "Not Found", {{"Server", server}}, -1, ""},
      {"not acceptable", HttpResponse::notAcceptable(), 406, "Not Acceptable", {{"Server", server}}, -1, ""},
      {"too many", HttpResponse::tooManyRequests(), 429, "Too Many Requests", {{"Server", server}}, -1, ""},
      {"internal", HttpResponse::internalServerError(), 500, "Internal Server Error", {{"Server", server}}, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.response.status(), c.status);
    EXPECT_EQ(c.response.reason(), c.reason);
    EXPECT_EQ(c.response.headerFields(), c.headers);
    EXPECT_EQ(c.response.bodyContent().length, c.length);
    EXPECT_EQ(bodyText(c.response), c.body);
  }
}

TEST(HttpResponse, LibraryVersionWithoutBundleIsUnspecified) {
  // The test executable has no information dictionary beside it.
  EXPECT_EQ(libraryVersion(), "Unspecified");
  // The static member and the free function report the same value.
  EXPECT_EQ(HttpServer::libraryVersion(), "Unspecified");
}

TEST(HttpResponse, FileBodyWriterClosesTheFileOnEveryPath) {
  char path[] = "/tmp/httpserver-response-XXXXXX";
  // mkstemp fills in the XXXXXX suffix in place and returns an open descriptor, which is closed
  // before counting starts.
  const int fd = ::mkstemp(path);
  ASSERT_EQ(::write(fd, "contents", 8), 8);
  ::close(fd);
  const auto openDescriptors = [] {
    int count = 0;
    // fcntl with F_GETFD returns -1 for a closed descriptor, so this counts the open ones among
    // the first 1024.
    for (int i = 0; i < 1024; ++i) count += ::fcntl(i, F_GETFD) != -1;
    return count;
  };
  const int before = openDescriptors();
  {
    auto writer = fileBodyWriter(File::openRead(path));
    RecordingWriter sink;
    writer(sink);
    EXPECT_EQ(sink.written, "contents");
  }
  {
    auto writer = fileBodyWriter(File::openRead(path));
    struct Failing : RecordingWriter {
      // Throws when the file is handed to the sink, so the file must be released while the
      // exception unwinds.
      void writeFile(File&) override { throw std::runtime_error("peer gone"); }
    } failing;
    EXPECT_THROW(writer(failing), std::runtime_error);
  }
  { auto neverCalled = fileBodyWriter(File::openRead(path)); }
  // A descriptor leaked by any of the three blocks would raise the count.
  EXPECT_EQ(openDescriptors(), before);
  ::unlink(path);
}
