// Fuzzes the request parser and the form readers of the requests it accepts.
#include "fuzz_input.hpp"

#include "httpserver/HttpParser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > fuzzinput::maxInput) return 0;
  fuzzinput::Feed feed(data, size);
  httpserver::RequestLimits limits;
  limits.maxBodyBytes = 64 * 1024;
  const httpserver::HttpParser parser(limits);
  for (;;) {
    try {
      const auto request = parser.readRequest(*feed.socket);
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
