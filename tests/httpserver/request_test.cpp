/*
 * Exercises the header and body helpers of HttpRequest on requests built in memory. These cover
 * token search in comma-separated header values and decoding of url-encoded form bodies. They also
 * cover splitting multipart/form-data bodies into parts, whose content-disposition parameters
 * supply name and filename. Each helper returns an empty result rather than throwing when the
 * content type or the body does not fit.
 */
#include "httpserver/HttpRequest.hpp"

#include <gtest/gtest.h>

using namespace httpserver;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Builds a request that carries only a content-type header and the given body bytes.
HttpRequest withBody(const std::string& contentType, const std::string& body) {
  HttpRequest request;
  request.headers["content-type"] = contentType;
  request.body.assign(body.begin(), body.end());
  return request;
}

std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

} // namespace

// A fresh request has no headers and no body, so every helper falls back to false or an empty
// list.
TEST(HttpRequest, InitialValues) {
  HttpRequest request;
  EXPECT_EQ(request.address, std::optional<std::string>(""));
  EXPECT_FALSE(request.headerContainsToken("connection", "upgrade"));
  EXPECT_TRUE(request.urlEncodedFormFields().empty());
  EXPECT_TRUE(request.multipartFormParts().empty());
}

// Values are split on commas and each item is trimmed of spaces and tabs. The item, not the
// searched token, is lower-cased before an exact match. So Upgrade and WebSocket are found, while
// the prefix keep is not.
TEST(HttpRequest, HeaderContainsToken) {
  HttpRequest request;
  request.headers["connection"] = "keep-alive,  Upgrade ";
  request.headers["upgrade"] = "h2c, \tWebSocket";
  EXPECT_TRUE(request.headerContainsToken("connection", "upgrade"));
  EXPECT_FALSE(request.headerContainsToken("connection", "Upgrade"));  // tokens are not lower-cased
  EXPECT_TRUE(request.headerContainsToken("upgrade", "websocket"));
  EXPECT_FALSE(request.headerContainsToken("Upgrade", "websocket"));   // names are taken as given
  EXPECT_FALSE(request.headerContainsToken("connection", "keep"));
}

TEST(HttpRequest, UrlEncodedFormFieldsTable) {
  // A pair that fails to decode is kept as an empty pair rather than dropped. That happens with no
  // '=', with two '=', with a bad escape, or with escapes that do not form UTF-8, such as %FF. An
  // empty body still gives one empty pair, '+' becomes a space, and parameters after ';' in the
  // content type are ignored.
  const std::pair<std::string, Pairs> cases[] = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"", {{"", ""}}},
      {"a=1&", {{"a", "1"}, {"", ""}}},
      {"a", {{"", ""}}},
      {"a=b=c", {{"", ""}}},
      {"a=", {{"a", ""}}},
      {"q=a+b%2B", {{"q", "a b+"}}},
      {"n=%C3%A9", {{"n", "\xC3\xA9"}}},
      {"bad=%zz&ok=1", {{"", ""}, {"ok", "1"}}},
      {"bad=%FF", {{"", ""}}},
      {"x=1&x=2", {{"x", "1"}, {"x", "2"}}},
  };
  for (const auto& [body, expected] : cases)
    EXPECT_EQ(withBody("application/x-www-form-urlencoded; charset=utf-8", body).urlEncodedFormFields(), expected)
        << body;
  // The media type is compared case-sensitively. A raw 0xFF byte in the body empties the whole
  // result, unlike an escaped %FF, which blanks only its own pair.
  EXPECT_TRUE(withBody("Application/x-www-form-urlencoded", "a=1").urlEncodedFormFields().empty());
  EXPECT_TRUE(withBody("text/plain", "a=1").urlEncodedFormFields().empty());
  EXPECT_TRUE(withBody("application/x-www-form-urlencoded", "a=\xFF").urlEncodedFormFields().empty());
}

TEST(HttpRequest, MultipartOnePart) {
  // The CRLF before the closing delimiter is framing, not body, and header names are lower-cased.
  const auto request = withBody("multipart/form-data; boundary=x",
                                "--x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--x--\r\n");
  const auto parts = request.multipartFormParts();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].headers, (HeaderMap{{"content-disposition", "form-data; name=\"a\""}}));
  EXPECT_EQ(text(parts[0].body), "1");
  EXPECT_EQ(parts[0].name(), "a");
  EXPECT_EQ(parts[0].filename(), std::nullopt);
}

TEST(HttpRequest, MultipartSeveralPartsWithBinaryContent) {
  // The content holds a NUL, CRLFs, and a CRLF followed by --y, which is not the full delimiter
  // --yy and so stays in the body.
  const std::string binary("a\0\r\n-\r\n--y\xFF", 11);
  const auto request = withBody(
      "multipart/form-data;boundary=yy",
      "--yy\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a b.txt\"\r\nContent-Type: "
      "application/octet-stream\r\n\r\n" +
          binary + "\r\n--yy\r\ncontent-disposition: form-data; name=second\r\n\r\nline1\nline2\n--yy--\r\n");
  const auto parts = request.multipartFormParts();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(text(parts[0].body), binary);
  EXPECT_EQ(parts[0].name(), "f");
  EXPECT_EQ(parts[0].filename(), "a b.txt");
  EXPECT_EQ(parts[0].headers.at("content-type"), "application/octet-stream");
  // A bare LF before the closing delimiter is stripped as well, and the unquoted name value is
  // read as is.
  EXPECT_EQ(text(parts[1].body), "line1\nline2");
  EXPECT_EQ(parts[1].name(), "second");
}

TEST(HttpRequest, MultipartRefusedShapes) {
  const std::string body = "--x\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--x--\r\n";
  EXPECT_TRUE(withBody("Multipart/Form-Data; boundary=x", body).multipartFormParts().empty());
  EXPECT_TRUE(withBody("multipart/form-data", body).multipartFormParts().empty());
  EXPECT_TRUE(withBody("multipart/form-data; boundary=", body).multipartFormParts().empty());
  // Without the final delimiter the part is dropped.
  EXPECT_TRUE(withBody("multipart/form-data; boundary=x", "--x\r\nA: b\r\n\r\n1\r\n").multipartFormParts().empty());
  // Text before the first delimiter.
  EXPECT_TRUE(withBody("multipart/form-data; boundary=x", "\r\n" + body).multipartFormParts().empty());
  // A quoted boundary keeps its quotes.
  EXPECT_TRUE(withBody("multipart/form-data; boundary=\"x\"", body).multipartFormParts().empty());
  // With boundary "x" the delimiter is --"x". A part with no headers and nothing after the closing
  // delimiter is still accepted.
  EXPECT_EQ(withBody("multipart/form-data; boundary=\"x\"", "--\"x\"\r\n\r\nv\r\n--\"x\"--").multipartFormParts().size(), 1u);
}

TEST(HttpRequest, MultipartHeaderLines) {
  const auto parts = withBody("multipart/form-data; boundary=x",
                              "--x\r\nX-Name : v\r\nContent-Disposition: form-data; name=\"a:b\"\r\n\r\n1\r\n--x--")
                         .multipartFormParts();
  ASSERT_EQ(parts.size(), 1u);
  // A space before the colon stays in the lower-cased name instead of refusing the line.
  EXPECT_EQ(parts[0].headers, (HeaderMap{{"x-name ", "v"}}));  // the line with two colons is dropped
  EXPECT_EQ(parts[0].name(), std::nullopt);
}

TEST(HttpRequest, DispositionParameters) {
  HttpRequest::MultiPart part;
  part.headers["content-disposition"] = "form-data; filename*=utf-8''x; name; filename=\"\"";
  EXPECT_EQ(part.name(), "name");  // a bare key collects itself
  // filename() reads the filename key, not filename*, and a quoted empty value gives an empty
  // string rather than nullopt.
  EXPECT_EQ(part.filename(), "");
}
