#include "httpserver/HttpParser.hpp"

#include "Text.hpp"

#include <charconv>

namespace httpserver {

namespace {

const char* describe(HttpParserError::Kind kind) {
  switch (kind) {
    case HttpParserError::Kind::invalidStatusLine: return "invalidStatusLine";
    case HttpParserError::Kind::negativeContentLength: return "negativeContentLength";
    case HttpParserError::Kind::invalidContentLength: return "invalidContentLength";
    case HttpParserError::Kind::unsupportedTransferEncoding: return "unsupportedTransferEncoding";
    case HttpParserError::Kind::requestLineTooLong: return "requestLineTooLong";
    case HttpParserError::Kind::headersTooLarge: return "headersTooLarge";
    case HttpParserError::Kind::bodyTooLarge: return "bodyTooLarge";
    case HttpParserError::Kind::invalidHeaderField: return "invalidHeaderField";
    case HttpParserError::Kind::unsupportedVersion: return "unsupportedVersion";
  }
  return "unknown";
}

// A decimal 64-bit number with an optional sign and nothing else.
std::optional<int64_t> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (const char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse the magnitude as unsigned so that INT64_MIN is representable.
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (negative) {
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// tchar of RFC 9110: the characters of a method or a field name.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~': return true;
    default: return false;
  }
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

// Control bytes (other than horizontal tab) and DEL: never part of a field
// value. Bytes from 0x80 arrive as UTF-8 and pass.
bool holdsControlByte(std::string_view s) {
  for (const char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return true;
  }
  return false;
}

// A request target holds no white space or control byte.
bool isTarget(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return false;
  }
  return true;
}

// Empty lines a client may send before a request (RFC 9112 section 2.2).
constexpr int maxLeadingEmptyLines = 8;

bool isSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

} // namespace

HttpParserError::HttpParserError(Kind kind, std::string line)
    : std::runtime_error(line.empty() ? describe(kind) : std::string(describe(kind)) + "(\"" + line + "\")"),
      kind_(kind),
      line_(std::move(line)) {}

int HttpParserError::statusCode() const noexcept {
  switch (kind_) {
    case Kind::invalidStatusLine:
    case Kind::negativeContentLength:
    case Kind::invalidHeaderField:
    case Kind::invalidContentLength: return 400;
    case Kind::unsupportedVersion: return 505;
    case Kind::unsupportedTransferEncoding: return 501;
    case Kind::requestLineTooLong: return 414;
    case Kind::headersTooLarge: return 431;
    case Kind::bodyTooLarge: return 413;
  }
  return 0;
}

void HttpParser::parseTarget(const std::string& target, HttpRequest& request) {
  // The target is read as a URI reference: an optional scheme, an optional
  // authority, the path and the query. The client's percent escapes are kept
  // as sent; "#" belongs to the path or the query.
  std::string_view rest(target);
  size_t schemeEnd = 0;
  while (schemeEnd < rest.size() && isSchemeChar(rest[schemeEnd], schemeEnd == 0)) ++schemeEnd;
  if (schemeEnd > 0 && schemeEnd < rest.size() && rest[schemeEnd] == ':') {
    rest.remove_prefix(schemeEnd + 1);
  } else {
    // Without a scheme, the first segment of a relative path may not hold ":".
    const size_t segmentEnd = rest.find_first_of("/?");
    if (rest.substr(0, segmentEnd).find(':') != std::string_view::npos) return;
  }
  if (rest.substr(0, 2) == "//") {
    const size_t authorityEnd = rest.find_first_of("/?", 2);
    const auto authority = rest.substr(2, authorityEnd == std::string_view::npos ? rest.npos : authorityEnd - 2);
    // A port must be digits.
    const size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
      for (const char c : authority.substr(colon + 1))
        if (c < '0' || c > '9') return;
    }
    rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  }
  const size_t question = rest.find('?');
  request.path = std::string(rest.substr(0, question));
  if (question == std::string_view::npos) return;
  const auto query = rest.substr(question + 1);
  for (const auto item : text::split(query, '&')) {
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      request.queryParams.emplace_back(std::string(item), std::string());
    } else {
      request.queryParams.emplace_back(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
    }
  }
}

std::unique_ptr<HttpRequest> HttpParser::readRequest(Socket& socket) const {
  MemoryBudget::Lease bodyLease;
  return readRequest(socket, bodyLease);
}

std::unique_ptr<HttpRequest> HttpParser::readRequest(Socket& socket, MemoryBudget::Lease& bodyLease) const {
  struct DeadlineGuard {
    Socket& socket;
    ~DeadlineGuard() { socket.clearReadDeadline(); }
  } guard{socket};
  // The server sets the first request's deadline when it accepts the
  // connection; later requests count from when the server waits for them.
  if (socket.readDeadlineSetAt() == 0) socket.setReadDeadline(limits_.headTimeout);
  std::string line;
  for (int emptyLines = 0;; ++emptyLines) {
    try {
      line = socket.readLine(limits_.maxRequestLineBytes);
    } catch (const LineTooLongError&) {
      throw HttpParserError(HttpParserError::Kind::requestLineTooLong);
    }
    if (!line.empty() || emptyLines == maxLeadingEmptyLines) break;
  }
  // method SP request-target SP HTTP-version, nothing more or less.
  const auto pieces = text::split(line, ' ');
  if (pieces.size() != 3 || !isToken(pieces[0]) || !isTarget(pieces[1]))
    throw HttpParserError(HttpParserError::Kind::invalidStatusLine, line);
  const auto version = pieces[2];
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[5] < '0' || version[5] > '9' ||
      version[6] != '.' || version[7] < '0' || version[7] > '9')
    throw HttpParserError(HttpParserError::Kind::invalidStatusLine, line);
  // Any HTTP/1 minor version is served as 1.1 (RFC 9110 section 2.5).
  if (version[5] != '1') throw HttpParserError(HttpParserError::Kind::unsupportedVersion, line);

  auto request = std::make_unique<HttpRequest>();
  request->method = std::string(pieces[0]);
  parseTarget(std::string(pieces[1]), *request);

  size_t contentLengthCount = 0;
  request->headers = readHeaderFields(socket, contentLengthCount, limits_.maxHeaderBytes);

  const auto transferEncoding = request->headers.find("transfer-encoding");
  const auto contentLength = request->headers.find("content-length");
  if (transferEncoding != request->headers.end()) {
    // Chunked bodies are not read; answering without reading them would take
    // the body for the next request.
    throw HttpParserError(contentLength != request->headers.end()
                              ? HttpParserError::Kind::invalidContentLength
                              : HttpParserError::Kind::unsupportedTransferEncoding);
  }
  if (contentLength == request->headers.end()) return request;
  // Content-Length is digits alone: a sign is refused like any other
  // character, since readers that disagree on it frame the body differently.
  const auto length = parseDecimal(contentLength->second);
  if (!length || contentLengthCount > 1) throw HttpParserError(HttpParserError::Kind::invalidContentLength);
  if (*length < 0) throw HttpParserError(HttpParserError::Kind::negativeContentLength);
  if (contentLength->second.front() == '+') throw HttpParserError(HttpParserError::Kind::invalidContentLength);
  if (static_cast<uint64_t>(*length) > limits_.maxBodyBytes) throw HttpParserError(HttpParserError::Kind::bodyTooLarge);
  if (*length == 0) return request;
  // The body takes its share of the memory budget as its bytes arrive: what
  // a client announces costs nothing until it sends it. A body that could
  // never fit is refused at once.
  bodyLease = MemoryBudget::Lease(socket.memoryBudget());
  if (const auto& budget = socket.memoryBudget(); budget && budget->limit() != 0 && static_cast<uint64_t>(*length) > budget->limit())
    throw HttpParserError(HttpParserError::Kind::bodyTooLarge);
  if (request->headerContainsToken("expect", "100-continue")) socket.writeUTF8("HTTP/1.1 100 Continue\r\n\r\n");
  socket.setReadDeadline(limits_.bodyTimeout, Socket::ReadWait::body);
  try {
    request->body = socket.read(static_cast<size_t>(*length), &bodyLease);
  } catch (const MemoryBudgetExhausted&) {
    throw HttpParserError(HttpParserError::Kind::bodyTooLarge);
  }
  return request;
}

HeaderMap HttpParser::readHeaderFields(Socket& socket) const {
  size_t contentLengthCount = 0;
  return readHeaderFields(socket, contentLengthCount, limits_.maxHeaderBytes);
}

HeaderMap HttpParser::readHeaderFields(Socket& socket, size_t& contentLengthCount, size_t budget) const {
  HeaderMap headers;
  size_t lines = 0;
  for (;;) {
    std::string line;
    try {
      line = socket.readLine(budget);
    } catch (const LineTooLongError&) {
      throw HttpParserError(HttpParserError::Kind::headersTooLarge);
    }
    if (line.empty()) return headers;
    // The line feed counts as well.
    budget -= std::min(budget, line.size() + 1);
    if (budget == 0 || ++lines > limits_.maxHeaderCount) throw HttpParserError(HttpParserError::Kind::headersTooLarge);

    // name ":" OWS value OWS. A line that begins with white space continues
    // the previous one (obs-fold), which is refused like white space before
    // the colon: readers that joined or trimmed differently would frame the
    // request differently.
    const size_t colon = line.find(':');
    if (colon == std::string::npos) throw HttpParserError(HttpParserError::Kind::invalidHeaderField, line);
    const std::string_view name(line.data(), colon);
    const std::string_view value(line.data() + colon + 1, line.size() - colon - 1);
    if (!isToken(name) || holdsControlByte(value))
      throw HttpParserError(HttpParserError::Kind::invalidHeaderField, line);
    std::string key = text::toLower(name);
    if (key == "content-length") ++contentLengthCount;
    headers[std::move(key)] = std::string(text::trim(value));
  }
}

bool HttpParser::isKeepAlive(const HeaderMap& headers) {
  const auto it = headers.find("connection");
  return it != headers.end() && text::trim(it->second) == "keep-alive";
}

} // namespace httpserver
