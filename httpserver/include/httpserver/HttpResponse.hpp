// What route handlers return, and the sink that writes response bodies.
#pragma once

#include "httpserver/Files.hpp"
#include "httpserver/HttpRequest.hpp"
#include "httpserver/Socket.hpp"

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Only the declaration of the JSON value type: callers that build JSON
// bodies include <nlohmann/json.hpp> themselves.
#include <nlohmann/json_fwd.hpp>

namespace httpserver {

class SerializationError : public std::runtime_error {
public:
  enum class Kind { invalidObject, notSupported };
  explicit SerializationError(Kind kind);
  Kind kind() const noexcept { return kind_; }

private:
  Kind kind_;
};

// Sink into which a response body is written. Every operation may throw; the
// failure passes to whoever called the body writer.
class HttpResponseBodyWriter {
public:
  virtual ~HttpResponseBodyWriter() = default;
  virtual void writeFile(File& file) = 0;  // the whole file
  virtual void writeBytes(const std::vector<uint8_t>& bytes) = 0;
  virtual void writeByteSlice(std::span<const uint8_t> bytes) = 0;
  virtual void writeData(std::string_view data) = 0;
};

using BodyWriterFunction = std::function<void(HttpResponseBodyWriter&)>;

// Length of a body (-1 when unknown in advance) and the closure writing it.
struct BodyContent {
  int64_t length = -1;
  BodyWriterFunction writer;  // empty: no body
};

class HttpResponseBody {
public:
  enum class Kind { json, html, htmlBody, text, data, custom };
  using CustomSerializer = std::function<std::string(const std::any&)>;

  static HttpResponseBody json(const nlohmann::json& value);
  static HttpResponseBody html(std::string page);
  static HttpResponseBody htmlBody(std::string inner);
  static HttpResponseBody text(std::string text);
  static HttpResponseBody data(std::vector<uint8_t> bytes, std::optional<std::string> contentType = std::nullopt);
  static HttpResponseBody custom(std::any value, CustomSerializer serializer);

  Kind kind() const noexcept { return kind_; }
  // Builds the bytes now; a serialisation failure becomes a text body
  // "Serialisation error: <description>".
  BodyContent bodyContent() const;
  // Content type announced by an ok response with this body, if any.
  std::optional<std::string> contentType() const;

private:
  explicit HttpResponseBody(Kind kind) : kind_(kind) {}
  static HttpResponseBody withText(Kind kind, std::string text);
  Kind kind_;
  std::shared_ptr<const nlohmann::json> json_;
  std::string text_;
  std::shared_ptr<const std::vector<uint8_t>> data_;
  std::optional<std::string> contentType_;
  std::any customValue_;
  CustomSerializer customSerializer_;
};

class HttpResponse {
public:
  enum class Kind {
    switchProtocols, ok, movedPermanently, movedTemporarily, badRequest, raw,
    created, accepted, unauthorized, forbidden, notFound, notAcceptable,
    tooManyRequests, internalServerError,
  };
  using SessionHandler = std::function<void(const SocketPtr&)>;

  static HttpResponse switchProtocols(std::map<std::string, std::string> headers, SessionHandler handler);
  static HttpResponse ok(HttpResponseBody body);
  static HttpResponse movedPermanently(std::string location);
  static HttpResponse movedTemporarily(std::string location);
  static HttpResponse badRequest(std::optional<HttpResponseBody> body = std::nullopt);
  static HttpResponse raw(int64_t status, std::string reason,
                          std::optional<std::map<std::string, std::string>> headers = std::nullopt,
                          BodyWriterFunction writer = nullptr);
  static HttpResponse created() { return HttpResponse(Kind::created); }
  static HttpResponse accepted() { return HttpResponse(Kind::accepted); }
  static HttpResponse unauthorized() { return HttpResponse(Kind::unauthorized); }
  static HttpResponse forbidden() { return HttpResponse(Kind::forbidden); }
  static HttpResponse notFound() { return HttpResponse(Kind::notFound); }
  static HttpResponse notAcceptable() { return HttpResponse(Kind::notAcceptable); }
  static HttpResponse tooManyRequests() { return HttpResponse(Kind::tooManyRequests); }
  static HttpResponse internalServerError() { return HttpResponse(Kind::internalServerError); }

  Kind kind() const noexcept { return kind_; }
  int64_t status() const;
  std::string reason() const;
  // Fields besides Content-Length and Connection, which the server adds.
  std::map<std::string, std::string> headerFields() const;
  BodyContent bodyContent() const;
  bool isSwitchProtocols() const noexcept { return kind_ == Kind::switchProtocols; }
  const SessionHandler& sessionHandler() const noexcept { return sessionHandler_; }

private:
  explicit HttpResponse(Kind kind) : kind_(kind) {}
  static HttpResponse withLocation(Kind kind, std::string location);
  Kind kind_;
  std::optional<HttpResponseBody> body_;
  std::string location_;
  int64_t rawStatus_ = 0;
  std::string rawReason_;
  std::optional<std::map<std::string, std::string>> headers_;
  BodyWriterFunction rawWriter_;
  SessionHandler sessionHandler_;
};

using RouteHandler = std::function<HttpResponse(HttpRequest&)>;

// Version text sent in every "Server" field ("Quorvel <version>"): the
// application's CFBundleShortVersionString, else "Unspecified".
const std::string& libraryVersion();

} // namespace httpserver

namespace httpserver {

// Body writer that sends a whole opened file and closes it afterwards. The
// file is closed on every path: after writing, after a failed write, and when
// the response is dropped without its body being written. Write errors are
// passed on.
BodyWriterFunction fileBodyWriter(File file);

} // namespace httpserver
