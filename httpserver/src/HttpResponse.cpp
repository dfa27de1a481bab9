/*
 * Turns response values into what goes on the wire: a status, a reason phrase, header fields and a
 * BodyContent that pairs a byte length with a writer function. HttpResponseBody and HttpResponse
 * are tagged by kind, and each factory fills only the fields its kind reads. Body writers capture
 * their bytes through shared pointers, so every copy of a writer writes the same shared bytes. The
 * Server header carries a version read once from an XML property list located beside the
 * executable.
 */
#include "httpserver/HttpResponse.hpp"

#include <nlohmann/json.hpp>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace httpserver {

namespace {

std::string describe(SerializationError::Kind kind) {
  return kind == SerializationError::Kind::invalidObject ? "invalidObject" : "notSupported";
}

// A writer over bytes that the response owns.
BodyContent bytesContent(std::string bytes) {
  // The bytes live as long as any copy of the writer, which may run after the body object itself
  // is gone.
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  const auto length = static_cast<int64_t>(shared->size());
  return {length, [shared](HttpResponseBodyWriter& writer) {
            writer.writeByteSlice(std::span(reinterpret_cast<const uint8_t*>(shared->data()), shared->size()));
          }};
}

// Arrays and objects at the top, finite numbers everywhere.
bool isValidJsonObject(const nlohmann::json& value, bool topLevel) {
  // Only the top level must be an object or an array; nested values may be scalars.
  if (topLevel && !value.is_object() && !value.is_array()) return false;
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // NaN fails d == d, and for an infinity d - d is NaN, so only finite values pass.
    return d == d && d - d == 0;  // not NaN, not infinite
  }
  if (value.is_binary() || value.is_discarded()) return false;
  if (value.is_structured()) {
    for (const auto& child : value)
      if (!isValidJsonObject(child, false)) return false;
  }
  return true;
}

std::string xmlUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    static constexpr std::pair<std::string_view, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool replaced = false;
    for (const auto& [entity, c] : entities) {
      // Only the five predefined entities are known; an '&' that starts none of them is copied as
      // it stands. Decoding is a single pass, so "&amp;lt;" becomes "&lt;".
      if (s.substr(i, entity.size()) == entity) {
        out.push_back(c);
        i += entity.size() - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back('&');
  }
  return out;
}

// The string value of a key in an XML property list, if it is a string.
std::optional<std::string> plistString(const std::string& plist, std::string_view key) {
  const std::string keyElement = "<key>" + std::string(key) + "</key>";
  // Takes the first occurrence of the key element anywhere in the text, without regard to nesting.
  const size_t at = plist.find(keyElement);
  if (at == std::string::npos) return std::nullopt;
  size_t pos = plist.find_first_not_of(" \t\r\n", at + keyElement.size());
  // The value must be the next element after whitespace and must be a string element; a value of
  // any other type gives nothing.
  if (pos == std::string::npos || plist.compare(pos, 8, "<string>") != 0) return std::nullopt;
  pos += 8;
  const size_t end = plist.find("</string>", pos);
  if (end == std::string::npos) return std::nullopt;
  return xmlUnescape(std::string_view(plist).substr(pos, end - pos));
}

// The information dictionary beside the executable, or the one named by
// CORVANE_INFO_PLIST.
std::optional<std::string> readInfoPlist() {
  std::string path;
  if (const char* overridden = std::getenv("CORVANE_INFO_PLIST")) {
    path = overridden;
  } else {
    char exe[PATH_MAX];
    // readlink does not terminate its output, so the returned length n bounds the string built
    // from it.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return std::nullopt;
    const std::string exePath(exe, static_cast<size_t>(n));
    const size_t slash = exePath.rfind('/');
    // For an executable at /usr/bin/srv the path becomes /usr/bin/../share/corvane/srv.plist.
    path = exePath.substr(0, slash) + "/../share/corvane/" + exePath.substr(slash + 1) + ".plist";
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

} // namespace

SerializationError::SerializationError(Kind kind) : std::runtime_error(describe(kind)), kind_(kind) {}

const std::string& libraryVersion() {
  // Computed on the first call only; a missing file or key gives "Unspecified", and the file is
  // never read again.
  static const std::string version = [] {
    const auto plist = readInfoPlist();
    if (!plist) return std::string("Unspecified");
    return plistString(*plist, "CFBundleShortVersionString").value_or("Unspecified");
  }();
  return version;
}

HttpResponseBody HttpResponseBody::json(const nlohmann::json& value) {
  HttpResponseBody body(Kind::json);
  body.json_ = std::make_shared<const nlohmann::json>(value);
  return body;
}

HttpResponseBody HttpResponseBody::withText(Kind kind, std::string text) {
  HttpResponseBody body(kind);
  body.text_ = std::move(text);
  return body;
}

HttpResponseBody HttpResponseBody::html(std::string page) { return withText(Kind::html, std::move(page)); }
HttpResponseBody HttpResponseBody::htmlBody(std::string inner) { return withText(Kind::htmlBody, std::move(inner)); }
HttpResponseBody HttpResponseBody::text(std::string text) { return withText(Kind::text, std::move(text)); }

HttpResponseBody HttpResponseBody::data(std::vector<uint8_t> bytes, std::optional<std::string> contentType) {
  HttpResponseBody body(Kind::data);
  body.data_ = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  body.contentType_ = std::move(contentType);
  return body;
}

HttpResponseBody HttpResponseBody::custom(std::any value, CustomSerializer serializer) {
  HttpResponseBody body(Kind::custom);
  body.customValue_ = std::move(value);
  body.customSerializer_ = std::move(serializer);
  return body;
}

// Text, htmlBody and custom bodies carry no content type, and a data body has one only when it was
// given.
std::optional<std::string> HttpResponseBody::contentType() const {
  switch (kind_) {
    case Kind::json: return "application/json";
    case Kind::html: return "text/html";
    case Kind::data: return contentType_;
    default: return std::nullopt;
  }
}

BodyContent HttpResponseBody::bodyContent() const {
  try {
    switch (kind_) {
      case Kind::json: {
        // An invalid value throws here and lands in the catch below, so the response keeps its
        // status and its body becomes "Serialisation error: invalidObject".
        if (!isValidJsonObject(*json_, true)) throw SerializationError(SerializationError::Kind::invalidObject);
        auto serialized = std::make_shared<const std::string>(json_->dump());
        const auto length = static_cast<int64_t>(serialized->size());
        return {length, [serialized](HttpResponseBodyWriter& writer) { writer.writeData(*serialized); }};
      }
      case Kind::html:
      case Kind::text: return bytesContent(text_);
      // The text is placed between the tags as it stands, in a minimal page that declares UTF-8.
      case Kind::htmlBody: return bytesContent("<html><meta charset=\"UTF-8\"><body>" + text_ + "</body></html>");
      case Kind::data: {
        auto data = data_;
        return {static_cast<int64_t>(data->size()), [data](HttpResponseBodyWriter& writer) { writer.writeBytes(*data); }};
      }
      case Kind::custom:
        // A custom body without a serializer reports "notSupported" through the same catch.
        if (!customSerializer_) throw SerializationError(SerializationError::Kind::notSupported);
        return bytesContent(customSerializer_(customValue_));
    }
  } catch (const std::exception& e) {
    // Any std::exception from serialising, SerializationError included, becomes a text body with a
    // matching length instead of leaving this function.
    return bytesContent(std::string("Serialisation error: ") + e.what());
  }
  // Reached only for a kind the switch does not cover: length -1 and no writer.
  return {-1, nullptr};
}

HttpResponse HttpResponse::switchProtocols(std::map<std::string, std::string> headers, SessionHandler handler) {
  HttpResponse response(Kind::switchProtocols);
  response.headers_ = std::move(headers);
  response.sessionHandler_ = std::move(handler);
  return response;
}

HttpResponse HttpResponse::ok(HttpResponseBody body) {
  HttpResponse response(Kind::ok);
  response.body_ = std::move(body);
  return response;
}

HttpResponse HttpResponse::withLocation(Kind kind, std::string location) {
  HttpResponse response(kind);
  response.location_ = std::move(location);
  return response;
}

HttpResponse HttpResponse::movedPermanently(std::string location) {
  return withLocation(Kind::movedPermanently, std::move(location));
}

HttpResponse HttpResponse::movedTemporarily(std::string location) {
  return withLocation(Kind::movedTemporarily, std::move(location));
}

HttpResponse HttpResponse::badRequest(std::optional<HttpResponseBody> body) {
  HttpResponse response(Kind::badRequest);
  response.body_ = std::move(body);
  return response;
}

HttpResponse HttpResponse::raw(int64_t status, std::string reason,
                               std::optional<std::map<std::string, std::string>> headers, BodyWriterFunction writer) {
  HttpResponse response(Kind::raw);
  response.rawStatus_ = status;
  response.rawReason_ = std::move(reason);
  response.headers_ = std::move(headers);
  response.rawWriter_ = std::move(writer);
  return response;
}

int64_t HttpResponse::status() const {
  switch (kind_) {
    case Kind::switchProtocols: return 101;
    case Kind::ok: return 200;
    case Kind::movedPermanently: return 301;
    case Kind::movedTemporarily: return 307;
    case Kind::badRequest: return 400;
    case Kind::raw: return rawStatus_;
    case Kind::created: return 201;
    case Kind::accepted: return 202;
    case Kind::unauthorized: return 401;
    case Kind::forbidden: return 403;
    case Kind::notFound: return 404;
    case Kind::notAcceptable: return 406;
    case Kind::tooManyRequests: return 429;
    case Kind::internalServerError: return 500;
  }
  return 500;
}

std::string HttpResponse::reason() const {
  switch (kind_) {
    case Kind::switchProtocols: return "Switching Protocols";
    case Kind::ok: return "OK";
    case Kind::movedPermanently: return "Moved Permanently";
    case Kind::movedTemporarily: return "Moved Temporarily";
    case Kind::badRequest: return "Bad Request";
    case Kind::raw: return rawReason_;
    case Kind::created: return "Created";
    case Kind::accepted: return "Accepted";
    case Kind::unauthorized: return "Unauthorized";
    case Kind::forbidden: return "Forbidden";
    case Kind::notFound: return "Not Found";
    case Kind::notAcceptable: return "Not Acceptable";
    case Kind::tooManyRequests: return "Too Many Requests";
    case Kind::internalServerError: return "Internal Server Error";
  }
  return "";
}

std::map<std::string, std::string> HttpResponse::headerFields() const {
  // Built once per process from libraryVersion.
  static const std::string serverField = "Quorvel " + libraryVersion();
  std::map<std::string, std::string> fields{{"Server", serverField}};
  switch (kind_) {
    case Kind::switchProtocols:
    case Kind::raw:
      if (headers_)
        for (const auto& [name, value] : *headers_) fields[name] = value;
      break;
    case Kind::ok:
      // The ok factory always sets body_, so it is dereferenced without a check.
      if (auto type = body_->contentType()) fields["Content-Type"] = std::move(*type);
      break;
    case Kind::movedPermanently:
    case Kind::movedTemporarily: fields["Location"] = location_; break;
    // Bad requests and the remaining kinds get only the Server field, even when a bad request
    // carries a body.
    default: break;
  }
  return fields;
}

BodyContent HttpResponse::bodyContent() const {
  switch (kind_) {
    case Kind::ok:
    // A bad request without a body, like every kind under default, yields an empty BodyContent.
    case Kind::badRequest: return body_ ? body_->bodyContent() : BodyContent{};
    // Length -1 leaves the length unknown: respondTo then writes no Content-Length and does not
    // keep the connection alive.
    case Kind::raw: return {-1, rawWriter_};
    default: return {};
  }
}

BodyWriterFunction fileBodyWriter(File file) {
  // The deleter closes the file when the last copy of the writer goes away, which covers a writer
  // that never runs.
  auto shared = std::shared_ptr<File>(new File(std::move(file)), [](File* f) {
    f->close();
    delete f;
  });
  return [shared](HttpResponseBodyWriter& writer) {
    // Closer closes the file after each run, even when writeFile throws.
    struct Closer {
      File& file;
      ~Closer() { file.close(); }
    } closer{*shared};
    writer.writeFile(*shared);
  };
}

} // namespace httpserver
