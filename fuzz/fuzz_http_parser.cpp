// Fuzzes the request parser and the form readers of the requests it accepts.
#include "fuzz_input.hpp"

#include "httpserver/HttpParser.hpp"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > fuzzinput::maxInput) return 0;
  fuzzinput::Feed feed(data, size);
  httpserver::RequestLimits limits;
  limits.maxBodyBytes = 64 * 1024;
  const httpserver::HttpParser parser(limits);
  for (;;) {
    try {
      const auto request = parser.readRequest(*feed.socket);
      // What the parser accepts is what RFC 9112 allows: the method and the
      // field names are tokens, field values hold no control byte but tab.
      const auto isToken = [](const std::string& s) {
        if (s.empty()) return false;
        for (const char c : s)
          if (c <= ' ' || c >= 0x7F || std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos)
            return false;
        return true;
      };
      if (!isToken(request->method)) std::abort();
      for (const auto& [name, value] : request->headers) {
        if (!isToken(name)) std::abort();
        for (const char c : value)
          if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) std::abort();
      }
      request->urlEncodedFormFields();
      for (const auto& part : request->multipartFormParts()) {
        part.name();
        part.filename();
      }
      request->headerContainsToken("connection", "upgrade");
      httpserver::HttpParser::isKeepAlive(request->headers);
    } catch (const httpserver::HttpParserError&) {
      return 0;
    } catch (const httpserver::SocketError&) {
      return 0;
    }
  }
}
