// Reads HTTP/1.1 requests from a socket.
#pragma once

#include "httpserver/HttpRequest.hpp"
#include "httpserver/Limits.hpp"
#include "httpserver/Socket.hpp"

#include <memory>
#include <stdexcept>
#include <string>

namespace httpserver {

class HttpParserError : public std::runtime_error {
public:
  enum class Kind {
    invalidStatusLine,       // not method SP target SP HTTP/d.d
    negativeContentLength,
    invalidContentLength,    // not a number, repeated, or beside Transfer-Encoding
    unsupportedTransferEncoding,
    requestLineTooLong,
    headersTooLarge,         // too many header lines or too many bytes
    bodyTooLarge,
    invalidHeaderField,      // not a token name, a colon and a value without control bytes
    unsupportedVersion,      // an HTTP version other than 1.x
  };
  explicit HttpParserError(Kind kind, std::string line = {});
  Kind kind() const noexcept { return kind_; }
  const std::string& line() const noexcept { return line_; }
  bool operator==(const HttpParserError& other) const noexcept {
    return kind_ == other.kind_ && line_ == other.line_;
  }
  // Status the server answers with before closing the connection; 0 when the
  // connection is closed without an answer.
  int statusCode() const noexcept;

private:
  Kind kind_;
  std::string line_;
};

class HttpParser {
public:
  explicit HttpParser(RequestLimits limits = {}) : limits_(limits) {}

  // Reads one request. The head and the body each get the deadline of the
  // limits (recorded on the socket, enforced by the server's watchdog); a
  // client that sent "Expect: 100-continue" is told to go on before its body
  // is read. The body's bytes are taken from the socket's memory budget as
  // they arrive and stay in bodyLease until the caller releases it; a body
  // that does not fit fails with bodyTooLarge. Without a lease the share is
  // given back on return.
  std::unique_ptr<HttpRequest> readRequest(Socket& socket) const;
  std::unique_ptr<HttpRequest> readRequest(Socket& socket, MemoryBudget::Lease& bodyLease) const;
  HeaderMap readHeaderFields(Socket& socket) const;
  static bool isKeepAlive(const HeaderMap& headers);

  // Fills path and queryParams from a request target.
  static void parseTarget(const std::string& target, HttpRequest& request);

private:
  HeaderMap readHeaderFields(Socket& socket, size_t& contentLengthCount, size_t budget) const;
  RequestLimits limits_;
};

} // namespace httpserver
