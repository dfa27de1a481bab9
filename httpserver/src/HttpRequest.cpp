/*
 * Reads the parts of a request that handlers ask for: tokens of a comma-separated header,
 * URL-encoded form fields and multipart form parts. Each form accessor first matches the
 * content-type header against its media type and returns an empty result otherwise.
 * MultipartReader moves one cursor through the body bytes, reading in turn a boundary line, header
 * lines and content up to the next delimiter.
 */
#include "httpserver/HttpRequest.hpp"

#include "httpserver/Files.hpp"
#include "Text.hpp"

#include <algorithm>

namespace httpserver {

namespace {

// Pieces of a header value split at ";" and trimmed.
std::vector<std::string_view> parameterPieces(std::string_view value) {
  auto pieces = text::split(value, ';');
  for (auto& piece : pieces) piece = text::trim(piece);
  return pieces;
}

// The first piece of the request's content type when it equals the expected
// media type exactly; the pieces otherwise empty.
std::vector<std::string_view> contentTypePieces(const HeaderMap& headers, std::string_view expected) {
  const auto it = headers.find("content-type");
  if (it == headers.end()) return {};
  auto pieces = parameterPieces(it->second);
  // Only the first piece, the media type itself, is compared, so parameters such as charset never
  // affect the match; the comparison is case-sensitive.
  if (pieces.front() != expected) return {};
  return pieces;
}

std::optional<std::string> decodeFormComponent(std::string_view component) {
  std::string plusDecoded(component);
  // '+' becomes a space before percent decoding, so an encoded "%2B" survives as a literal plus.
  std::replace(plusDecoded.begin(), plusDecoded.end(), '+', ' ');
  return text::percentDecode(plusDecoded);
}

// Walks a multipart body.
class MultipartReader {
public:
  MultipartReader(const std::vector<uint8_t>& body, std::string delimiter)
      : body_(body), delimiter_(std::move(delimiter)) {}

  // For the first part the line must equal the delimiter exactly. For later parts it is the rest
  // of the delimiter line left by nextPartBody ("" before another part, "--" after the closing
  // delimiter) and is not checked. After "--" the header loop meets the end of the body and
  // nextPartBody returns nothing, which ends the walk.
  std::optional<HttpRequest::MultiPart> nextPart(bool first) {
    const auto boundaryLine = nextPartLine();
    if (first && (!boundaryLine || *boundaryLine != delimiter_)) return std::nullopt;
    HttpRequest::MultiPart part;
    for (;;) {
      const auto line = nextPartLine();
      // An empty line ends the headers; lines without exactly one ':' are skipped, and a repeated
      // header keeps its last value.
      if (!line || line->empty()) break;
      const auto pieces = text::split(*line, ':');
      if (pieces.size() != 2) continue;
      part.headers[text::toLower(pieces[0])] = std::string(text::trim(pieces[1]));
    }
    auto content = nextPartBody();
    if (!content) return std::nullopt;
    part.body = std::move(*content);
    return part;
  }

private:
  std::optional<std::string> nextPartLine() {
    std::string line;
    while (cursor_ < body_.size()) {
      const uint8_t byte = body_[cursor_++];
      if (byte == '\n') break;
      // Bytes below 14, which include '\r' and tab, are dropped, so a CRLF line ends up without
      // its '\r'.
      if (byte >= 14) line.push_back(static_cast<char>(byte));
    }
    if (!text::isValidUtf8(line)) return std::nullopt;
    return line;
  }

  std::optional<std::vector<uint8_t>> nextPartBody() {
    if (cursor_ >= body_.size()) return std::nullopt;
    const size_t start = cursor_;
    size_t matched = 0;
    while (cursor_ < body_.size()) {
      const auto byte = static_cast<char>(body_[cursor_++]);
      matched = byte == delimiter_[matched] ? matched + 1 : 0;
      if (matched == delimiter_.size()) {
        size_t end = cursor_ - delimiter_.size();
        // The line break before the delimiter belongs to it: with delimiter "--X" and bytes
        // "abc\r\n--X", end first lands on the '-', then steps back over '\n' and '\r', leaving
        // "abc".
        if (end > start && body_[end - 1] == '\n') {
          --end;
          if (end > start && body_[end - 1] == '\r') --end;
        }
        return std::vector<uint8_t>(body_.begin() + static_cast<std::ptrdiff_t>(start),
                                    body_.begin() + static_cast<std::ptrdiff_t>(end));
      }
    }
    return std::nullopt;
  }

  const std::vector<uint8_t>& body_;
  const std::string delimiter_;
  size_t cursor_ = 0;
};

} // namespace

bool HttpRequest::headerContainsToken(const std::string& headerName, const std::string& token) const {
  const auto it = headers.find(headerName);
  if (it == headers.end()) return false;
  // Each piece is trimmed and lowercased before the comparison, so token must be given in lower
  // case to match.
  for (const auto piece : text::split(it->second, ','))
    if (text::toLower(text::trim(piece)) == token) return true;
  return false;
}

std::vector<std::pair<std::string, std::string>> HttpRequest::urlEncodedFormFields() const {
  std::vector<std::pair<std::string, std::string>> fields;
  if (contentTypePieces(headers, "application/x-www-form-urlencoded").empty()) return fields;
  const std::string_view bodyText(reinterpret_cast<const char*>(body.data()), body.size());
  if (!text::isValidUtf8(bodyText)) return fields;
  // Every piece yields one pair: "a=1&b" gives ("a", "1") and then ("", "") for "b", as does a
  // piece with more than one '=' or one that fails to decode.
  for (const auto piece : text::split(bodyText, '&')) {
    const auto parts = text::split(piece, '=');
    std::optional<std::string> name, value;
    if (parts.size() == 2) {
      name = decodeFormComponent(parts[0]);
      value = decodeFormComponent(parts[1]);
    }
    if (name && value) {
      fields.emplace_back(std::move(*name), std::move(*value));
    } else {
      fields.emplace_back("", "");
    }
  }
  return fields;
}

std::vector<HttpRequest::MultiPart> HttpRequest::multipartFormParts() const {
  std::vector<MultiPart> parts;
  const auto pieces = contentTypePieces(headers, "multipart/form-data");
  if (pieces.empty()) return parts;
  std::string boundary;
  for (const auto piece : pieces) {
    const auto kv = text::split(piece, '=');
    if (kv.size() == 2 && kv[0] == "boundary") boundary = std::string(kv[1]);
  }
  if (boundary.empty()) return parts;
  MultipartReader reader(body, "--" + boundary);
  while (auto part = reader.nextPart(parts.empty())) parts.push_back(std::move(*part));
  return parts;
}

std::optional<std::string> HttpRequest::MultiPart::dispositionParameter(const std::string& key) const {
  const auto it = headers.find("content-disposition");
  if (it == headers.end()) return std::nullopt;
  for (const auto piece : parameterPieces(it->second)) {
    const auto kv = text::split(piece, '=');
    if (kv.front() == key) return stripQuotes(kv.back());
  }
  return std::nullopt;
}

std::optional<std::string> HttpRequest::MultiPart::name() const { return dispositionParameter("name"); }

std::optional<std::string> HttpRequest::MultiPart::filename() const { return dispositionParameter("filename"); }

} // namespace httpserver
