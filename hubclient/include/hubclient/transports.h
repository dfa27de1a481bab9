// The HTTP client of the connection layer, the two transports that carry a
// hub connection (one WebSocket, or long polling over HTTP requests) and the
// factory that picks one of them.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hubclient/http_connection_options.h"
#include "hubclient/logging.h"
#include "hubclient/transport.h"
#include "platform/dispatch.h"
#include "platform/net.h"

namespace hubclient {

// The largest reply body a hub HTTP request takes (and the largest WebSocket
// message): the options' maximumWebsocketMessageSize when set, else
// platform::net::kDefaultMaximumMessageSize (1 MiB). A larger reply fails the
// request with URL error -1103 before more than this is held.
std::size_t maximumReplySize(const HttpConnectionOptions& options);

// Plain HTTP requests over the platform's URL sessions, with the options'
// headers and bearer token. Every request ends within the options'
// requestTimeout, and its reply is at most maximumReplySize(options) bytes.
// Completions arrive on the client's own queue.
class DefaultHttpClient : public HttpClientProtocol {
 public:
  explicit DefaultHttpClient(HttpConnectionOptionsPtr options);

  void get(const std::string& url, Completion completionHandler) override;
  void post(const std::string& url, const std::optional<Data>& body, Completion completionHandler) override;
  void del(const std::string& url, Completion completionHandler) override;
  void cancel() override;

 private:
  void sendHttpRequest(const std::string& url, const std::string& method, const std::optional<Data>& body,
                       Completion completionHandler);

  HttpConnectionOptionsPtr options_;
  std::shared_ptr<platform::net::Session> session_;
  std::mutex mu_;
  bool cancelled_ = false;                               // guarded by mu_
  std::vector<std::weak_ptr<platform::net::Task>> tasks_;  // guarded by mu_; the requests under way
};

// The options' client factory, or a DefaultHttpClient when none is set.
HttpClientPtr makeHttpClient(const HttpConnectionOptionsPtr& options);

// A URL for log lines, with the values of query items that carry a
// connection token or an access token ("id", "access_token") masked.
std::string urlForLog(const std::string& url);

// "http" becomes "ws" and "https" becomes "wss"; other schemes stay.
std::string webSocketURL(const std::string& url);

class WebsocketsTransport : public Transport, public std::enable_shared_from_this<WebsocketsTransport> {
 public:
  explicit WebsocketsTransport(LoggerPtr logger);
  ~WebsocketsTransport() override;

  TransportDelegatePtr delegate() const override;
  void setDelegate(TransportDelegatePtr delegate) override;
  bool inherentKeepAlive() const override { return false; }
  void start(const std::string& url, const HttpConnectionOptionsPtr& options) override;
  // Before start (or after close) the completion gets invalidState.
  void send(const Data& data, SendCompletion sendDidComplete) override;
  void close() override;

 private:
  class TaskEvents;
  friend class TaskEvents;

  void opened();
  void receiveNext();
  void handleError(const platform::Error& error);
  void taskCompleted(const platform::OptionalError& error);
  void closedByPeer(int closeCode, const std::string& reason);
  // True when the transport had already been marked closed.
  bool markTransportClosed();
  platform::net::WebSocketTaskPtr task() const;

  LoggerPtr logger_;
  platform::dispatch::QueuePtr dispatchQueue_;
  mutable std::mutex mu_;
  platform::net::WebSocketTaskPtr webSocketTask_;                                 // guarded by mu_
  std::optional<AuthenticationChallengeHandler> authenticationChallengeHandler_;  // guarded by mu_
  TransportDelegatePtr delegate_;                                                 // guarded by mu_
  bool isTransportClosed_ = false;  // read and written only inside dispatchQueue_
  std::atomic<bool> closed_{false};  // isTransportClosed_ for the receive loop, set with it
};

class LongPollingTransport : public Transport, public std::enable_shared_from_this<LongPollingTransport> {
 public:
  explicit LongPollingTransport(LoggerPtr logger);

  TransportDelegatePtr delegate() const override;
  void setDelegate(TransportDelegatePtr delegate) override;
  bool inherentKeepAlive() const override { return true; }
  void start(const std::string& url, const HttpConnectionOptionsPtr& options) override;
  void send(const Data& data, SendCompletion sendDidComplete) override;
  void close() override;

 private:
  void poll();
  void handlePoll(const std::optional<HttpResponse>& response, const platform::OptionalError& error);
  void closeCore();
  void endPolling(platform::OptionalError closeError);
  void sendNext();
  std::string pollURL() const;

  LoggerPtr logger_;
  platform::dispatch::QueuePtr closeQueue_;
  mutable std::mutex mu_;
  TransportDelegatePtr delegate_;    // guarded by mu_
  bool active_ = false;              // guarded by mu_
  bool opened_ = false;              // guarded by mu_
  bool closeCalled_ = false;         // guarded by mu_
  HttpClientPtr httpClient_;         // guarded by mu_
  std::optional<std::string> url_;   // guarded by mu_
  platform::OptionalError closeError_;  // guarded by mu_
  std::deque<std::pair<Data, SendCompletion>> sendQueue_;  // guarded by mu_
  bool sending_ = false;                                   // guarded by mu_; a POST is in flight
};

class DefaultTransportFactory : public TransportFactory {
 public:
  DefaultTransportFactory(LoggerPtr logger, TransportType permittedTransportTypes);

  // WebSockets when offered and permitted, else long polling; fails with
  // noSupportedTransportAvailable when neither is.
  platform::Result<TransportPtr> createTransport(const std::vector<TransportDescription>& availableTransports) override;

 private:
  LoggerPtr logger_;
  TransportType permittedTransportTypes_;
  std::vector<TransportType> orderOfPreference_{TransportType::webSockets, TransportType::longPolling};
};

}  // namespace hubclient
