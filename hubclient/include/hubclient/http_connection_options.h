// Settings of the hub client's connection layer and transports, the record
// of an HTTP reply, and the interface of the HTTP client they use.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "hubclient/json_coding.h"
#include "platform/dispatch.h"
#include "platform/foundation.h"

namespace hubclient {

// An HTTP reply: its status code and its body, if one was received.
class HttpResponse {
 public:
  HttpResponse(int statusCode, std::optional<Data> contents)
      : statusCode(statusCode), contents(std::move(contents)) {}

  int statusCode;
  std::optional<Data> contents;
};

// Plain HTTP requests of the hub client (negotiation, long polling). Each
// completion receives exactly one of a response and an error.
class HttpClientProtocol {
 public:
  using Completion =
      std::function<void(const std::optional<HttpResponse>& response, const platform::OptionalError& error)>;

  virtual ~HttpClientProtocol() = default;
  virtual void get(const std::string& url, Completion completionHandler) = 0;
  virtual void post(const std::string& url, const std::optional<Data>& body, Completion completionHandler) = 0;
  // The DELETE request ("delete" is taken by the language).
  virtual void del(const std::string& url, Completion completionHandler) = 0;
  // Ends the requests under way and refuses later ones: each completes with
  // URL error -999 (cancelled). A client that cannot cancel lets its
  // requests run to their own end.
  virtual void cancel() {}
};
using HttpClientPtr = std::shared_ptr<HttpClientProtocol>;

// How a server's authentication challenge is answered.
enum class AuthChallengeDisposition { useCredential, performDefaultHandling, cancelAuthenticationChallenge, rejectProtectionSpace };

// A server's demand for authentication (TLS trust or HTTP authentication).
struct AuthenticationChallenge {
  std::string authenticationMethod;
  std::string host;
  int port = 0;
  std::string realm;
};

struct Credential {
  std::string user;
  std::string password;
};

using AuthenticationChallengeCompletion =
    std::function<void(AuthChallengeDisposition disposition, const std::optional<Credential>& credential)>;
using AuthenticationChallengeHandler =
    std::function<void(const AuthenticationChallenge& challenge, AuthenticationChallengeCompletion completion)>;

class HttpConnectionOptions;
using HttpConnectionOptionsPtr = std::shared_ptr<HttpConnectionOptions>;

class HttpConnectionOptions {
 public:
  using AccessTokenProvider = std::function<std::optional<std::string>()>;
  using HttpClientFactory = std::function<HttpClientPtr(const HttpConnectionOptionsPtr& options)>;

  // Every default: no headers, no token, no client factory until the
  // connection layer supplies its default HTTP client, negotiation on,
  // 120 s request time-out, the platform's WebSocket message limit, no
  // challenge handler, and a serial callback queue of its own.
  HttpConnectionOptions();

  std::map<std::string, std::string> headers;
  AccessTokenProvider accessTokenProvider;
  HttpClientFactory httpClientFactory;
  bool skipNegotiation = false;
  // Seconds a plain HTTP request (negotiate, long polling) may take in all,
  // however steadily its reply comes; it also waits at most this long (and
  // never more than 60 s) without any byte moving.
  double requestTimeout = 120.0;
  // Largest WebSocket message, and largest reply to a plain HTTP request;
  // none: 1 MiB (platform::net::kDefaultMaximumMessageSize).
  std::optional<int> maximumWebsocketMessageSize;
  std::optional<AuthenticationChallengeHandler> authenticationChallengeHandler;
  platform::dispatch::QueuePtr callbackQueue;
};

}  // namespace hubclient
