// One HTTP request as a route handler sees it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace httpserver {

using HeaderMap = std::map<std::string, std::string>;

class HttpRequest {
public:
  // One part of a multipart/form-data body.
  struct MultiPart {
    HeaderMap headers;          // lower-case names, trimmed values
    std::vector<uint8_t> body;  // without the line break before the next delimiter
    std::optional<std::string> name() const;
    std::optional<std::string> filename() const;

  private:
    std::optional<std::string> dispositionParameter(const std::string& key) const;
  };

  std::string path;
  std::vector<std::pair<std::string, std::string>> queryParams;
  std::string method;
  HeaderMap headers;                         // names lower-case
  std::vector<uint8_t> body;
  std::optional<std::string> address = std::string();  // peer's numeric host
  std::map<std::string, std::string> params; // route parameters, keyed with their ":"

  // Whether the comma-separated value of the header holds the token
  // (pieces trimmed and lower-cased; the name and token are taken as given).
  bool headerContainsToken(const std::string& headerName, const std::string& token) const;
  // Pairs of an application/x-www-form-urlencoded body; empty for other bodies.
  std::vector<std::pair<std::string, std::string>> urlEncodedFormFields() const;
  // Parts of a multipart/form-data body; empty for other bodies.
  std::vector<MultiPart> multipartFormParts() const;
};

} // namespace httpserver
