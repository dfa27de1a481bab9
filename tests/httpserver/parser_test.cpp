/*
 * Drives HttpParser through a connected socket pair. Each input is written to one end, the write
 * side is closed, and readRequest parses one request from the other end. Table tests check which
 * request lines, targets, headers and bodies are accepted. Other tables map each refused input,
 * under small RequestLimits, to the HttpParserError kind it must raise. Further tests cover the
 * error payload, failures at end of stream, two requests read back to back from one connection,
 * and the isKeepAlive rule.
 */
#include "httpserver/HttpParser.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <optional>

using namespace httpserver;
using testsupport::SocketPair;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// One accepted input, with the method, path, query pairs, headers (keyed by lower-cased name) and
// body the parser must produce from it.
struct ParseCase {
  const char* name;
  std::string input;
  std::string method;
  std::string path;
  Pairs query;
  HeaderMap headers;
  std::string body;
};

// Closing the peer's write side gives the parser end of stream after the input, so a truncated
// request fails instead of blocking on a read.
std::unique_ptr<HttpRequest> parse(const std::string& input, RequestLimits limits = {}) {
  SocketPair pair;
  pair.send(input);
  pair.closePeerWrite();
  return HttpParser(limits).readRequest(*pair.server);
}

// Yields the kind of the HttpParserError thrown, or nullopt if a request was parsed. Any other
// exception, such as SocketError, passes through to the test.
std::optional<HttpParserError::Kind> parseError(const std::string& input, RequestLimits limits = {}) {
  try {
    parse(input, limits);
  } catch (const HttpParserError& e) {
    return e.kind();
  }
  return std::nullopt;
}

} // namespace

TEST(HttpParser, RequestsTable) {
  // Method case, percent escapes, '+' and '#' in the target are kept as sent, and a query key
  // without '=' gets an empty value. Header names are lower-cased. Values lose surrounding spaces,
  // tabs and the 0xA0 byte but keep inner tabs. An absolute-form target keeps only its path and
  // query, and a target that cannot be parsed leaves the path empty. Path bytes are read as
  // Latin-1, so the two bytes C3 A9 become the four UTF-8 bytes C3 83 C2 A9.
  const ParseCase cases[] = {
      {"plain", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/", {}, {{"host", "a"}}, ""},
      {"lf only", "GET /x HTTP/1.1\nHost: a\n\n", "GET", "/x", {}, {{"host", "a"}}, ""},
      {"method case kept", "get /x HTTP/1.0\r\n\r\n", "get", "/x", {}, {}, ""},
      {"later HTTP/1 minor version", "GET /x HTTP/1.7\r\n\r\n", "GET", "/x", {}, {}, ""},
      {"empty lines before the request", "\r\n\nGET /x HTTP/1.1\r\n\r\n", "GET", "/x", {}, {}, ""},
      {"query pairs", "GET /p?a=1&a=2&b HTTP/1.1\r\n\r\n", "GET", "/p", {{"a", "1"}, {"a", "2"}, {"b", ""}}, {}, ""},
      {"escapes stay", "GET /a%20b?x=%41&y=a+b HTTP/1.1\r\n\r\n", "GET", "/a%20b", {{"x", "%41"}, {"y", "a+b"}}, {}, ""},
      {"hash belongs to the path", "GET /a#b HTTP/1.1\r\n\r\n", "GET", "/a#b", {}, {}, ""},
      {"absolute form", "GET http://h:80/p?q=1 HTTP/1.1\r\n\r\n", "GET", "/p", {{"q", "1"}}, {}, ""},
      {"unparsable target", "GET 1a:b/c?x=1 HTTP/1.1\r\n\r\n", "GET", "", {}, {}, ""},
      {"latin-1 bytes", "GET /\xC3\xA9 HTTP/1.1\r\n\r\n", "GET", "/\xC3\x83\xC2\xA9", {}, {}, ""},
      {"tabs around the value", "GET / HTTP/1.1\r\nName:\tva\tlue\t\r\n\r\n", "GET", "/", {},
       {{"name", "va\tlue"}}, ""},
      {"empty value", "GET / HTTP/1.1\r\nX-Flag:\r\nX-Other:  \r\n\r\n", "GET", "/", {},
       {{"x-flag", ""}, {"x-other", ""}}, ""},
      {"token characters in names", "GET / HTTP/1.1\r\nX!#$%&'*+-.^_`|~9: v\r\n\r\n", "GET", "/", {},
       {{"x!#$%&'*+-.^_`|~9", "v"}}, ""},
      {"last repeated header wins", "GET / HTTP/1.1\r\nContent-Type: a\r\nCONTENT-TYPE: b\r\n\r\n", "GET", "/", {},
       {{"content-type", "b"}}, ""},
      {"nbsp trimmed", "GET / HTTP/1.1\r\nA: \xA0v\xA0\r\n\r\n", "GET", "/", {}, {{"a", "v"}}, ""},
      {"blanks around length", "POST / HTTP/1.1\r\nContent-Length:  7 \r\n\r\n1234567", "POST", "/", {},
       {{"content-length", "7"}}, "1234567"},
      {"zero length", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "POST", "/", {}, {{"content-length", "0"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = parse(c.input);
    EXPECT_EQ(request->method, c.method);
    EXPECT_EQ(request->path, c.path);
    EXPECT_EQ(request->queryParams, c.query);
    EXPECT_EQ(request->headers, c.headers);
    EXPECT_EQ(std::string(request->body.begin(), request->body.end()), c.body);
    // Address is an empty string rather than absent, and params stay empty after parsing alone.
    EXPECT_EQ(request->address, std::optional<std::string>(""));
    EXPECT_TRUE(request->params.empty());
  }
}

TEST(HttpParser, RefusedRequestsTable) {
  using Kind = HttpParserError::Kind;
  // Limits small enough for short inputs to cross each one.
  RequestLimits small;
  small.maxRequestLineBytes = 64;
  small.maxHeaderBytes = 256;
  small.maxHeaderCount = 4;
  small.maxBodyBytes = 10;
  // Request-line rules: single spaces only, an upper-case HTTP/ prefix, a one-digit minor version,
  // token characters in the method and no control bytes in the target. Nine leading empty lines
  // are too many, where two passed above. Header fields are checked before Content-Length and
  // Transfer-Encoding, as the rows with a space before the colon show. The 114-byte request line
  // passes 64, and five headers are reported as headersTooLarge.
  const std::pair<std::string, Kind> cases[] = {
      {"GET /\r\n\r\n", Kind::invalidStatusLine},
      {std::string(9, '\n') + "GET / HTTP/1.1\r\n\r\n", Kind::invalidStatusLine},
      {"GET  /x HTTP/1.1\r\n\r\n", Kind::invalidStatusLine},
      {"GET /x HTTP/1.1 \r\n\r\n", Kind::invalidStatusLine},
      {"GET /x foo\r\n\r\n", Kind::invalidStatusLine},
      {"GET /x http/1.1\r\n\r\n", Kind::invalidStatusLine},
      {"GET /x HTTP/1.10\r\n\r\n", Kind::invalidStatusLine},
      {"G(T /x HTTP/1.1\r\n\r\n", Kind::invalidStatusLine},
      {"GET /\x01x HTTP/1.1\r\n\r\n", Kind::invalidStatusLine},
      {"GET\t/x HTTP/1.1\r\n\r\n", Kind::invalidStatusLine},
      {"GET /x\rHTTP/1.1 HTTP/1.1\r\n\r\n", Kind::invalidStatusLine},
      {"GET /x HTTP/9.9\r\n\r\n", Kind::unsupportedVersion},
      {"GET /x HTTP/0.9\r\n\r\n", Kind::unsupportedVersion},
      {"PRI * HTTP/2.0\r\n\r\n", Kind::unsupportedVersion},
      {"GET / HTTP/1.1\r\nHost : x\r\n\r\n", Kind::invalidHeaderField},
      {"GET / HTTP/1.1\r\nHost\t: x\r\n\r\n", Kind::invalidHeaderField},
      {"GET / HTTP/1.1\r\nNa\tme: v\r\n\r\n", Kind::invalidHeaderField},
      {"GET / HTTP/1.1\r\nA: 1\r\n folded\r\n\r\n", Kind::invalidHeaderField},
      {"GET / HTTP/1.1\r\nA: 1\r\n\tfolded\r\n\r\n", Kind::invalidHeaderField},
      {"GET / HTTP/1.1\r\n:abc\r\n\r\n", Kind::invalidHeaderField},
      {"GET / HTTP/1.1\r\nToken\r\n\r\n", Kind::invalidHeaderField},
      {"GET / HTTP/1.1\r\nX(y): v\r\n\r\n", Kind::invalidHeaderField},
      {"GET / HTTP/1.1\r\nA: 1\r2\r\n\r\n", Kind::invalidHeaderField},
      {"GET / HTTP/1.1\r\nA: 1\rB: 2\r\n\r\n", Kind::invalidHeaderField},
      {std::string("GET / HTTP/1.1\r\nA: 1\0" "2\r\n\r\n", 26), Kind::invalidHeaderField},
      {"GET / HTTP/1.1\r\nA: \x0b\r\n\r\n", Kind::invalidHeaderField},
      {"GET / HTTP/1.1\r\nA: \x7f\r\n\r\n", Kind::invalidHeaderField},
      {std::string("POST / HTTP/1.1\r\nContent-Length: 1\0" "2\r\n\r\n", 40), Kind::invalidHeaderField},
      {"POST / HTTP/1.1\r\nContent-Length : 5\r\n\r\nhello", Kind::invalidHeaderField},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding : chunked\r\n\r\nabc", Kind::invalidHeaderField},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", Kind::negativeContentLength},
      {"POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello", Kind::invalidContentLength},
      {"POST / HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n", Kind::invalidContentLength},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", Kind::invalidContentLength},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", Kind::invalidContentLength},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc", Kind::invalidContentLength},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", Kind::unsupportedTransferEncoding},
      {"GET /" + std::string(100, 'a') + " HTTP/1.1\r\n\r\n", Kind::requestLineTooLong},
      {"GET / HTTP/1.1\r\nA: " + std::string(300, 'a') + "\r\n\r\n", Kind::headersTooLarge},
      {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n\r\n", Kind::headersTooLarge},
      {"POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello world", Kind::bodyTooLarge},
  };
  for (const auto& [input, kind] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(parseError(input, small), kind);
  }
  // Header bytes add up across lines.
  std::string many = "GET / HTTP/1.1\r\n";
  // Each line is 76 bytes with its CRLF, so four reach 304 against the 256 limit while no single
  // line comes near it.
  for (int i = 0; i < 4; ++i) many += "H" + std::to_string(i) + ": " + std::string(70, 'v') + "\r\n";
  EXPECT_EQ(parseError(many + "\r\n", small), Kind::headersTooLarge);
}

TEST(HttpParser, InvalidStatusLineCarriesTheLine) {
  try {
    parse("GET /\r\n\r\n");
    FAIL() << "no error";
  } catch (const HttpParserError& e) {
    // Equality covers both the kind and the offending request line, which is held without its line
    // ending.
    EXPECT_EQ(e, HttpParserError(HttpParserError::Kind::invalidStatusLine, "GET /"));
  }
}

TEST(HttpParser, StreamEndingInsideTheRequestIsASocketError) {
  // End of stream inside the headers, inside a declared body, or before any byte is raised as a
  // transport failure, not a parse error.
  EXPECT_THROW(parse("GET / HTTP/1.1\r\nHost: a\r\n"), SocketError);
  EXPECT_THROW(parse("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"), SocketError);
  EXPECT_THROW(parse(""), SocketError);
}

TEST(HttpParser, ReadsConsecutiveRequestsFromOneConnection) {
  SocketPair pair;
  // The write side stays open, so the first read must stop after the three body bytes declared by
  // Content-Length and leave the second request for the next call.
  pair.send("POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyzGET /b HTTP/1.1\r\n\r\n");
  const HttpParser parser;
  const auto first = parser.readRequest(*pair.server);
  const auto second = parser.readRequest(*pair.server);
  EXPECT_EQ(std::string(first->body.begin(), first->body.end()), "xyz");
  EXPECT_EQ(second->path, "/b");
}

TEST(HttpParser, KeepAlive) {
  // Only the exact lower-case keep-alive token, padded or not with spaces or tabs, counts. Other
  // casing, a list of tokens, close or a missing header all give false.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {" keep-alive ", true},  {"keep-alive", true},  {"\tkeep-alive", true},     {"Keep-Alive", false},
      {"keep-alive, Upgrade", false}, {"close", false}, {std::nullopt, false},
  };
  for (const auto& [value, expected] : cases) {
    HeaderMap headers{{"host", "x"}};
    if (value) headers["connection"] = *value;
    EXPECT_EQ(HttpParser::isKeepAlive(headers), expected) << value.value_or("(absent)");
  }
}
