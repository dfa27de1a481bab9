// The connection layer under the hub connection: the `Connection`
// interface, the HTTP connection (negotiation, transport, data both ways)
// and the reconnecting connection that starts a fresh HTTP connection for
// every attempt under a retry policy.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hubclient/http_connection_options.h"
#include "hubclient/logging.h"
#include "hubclient/transport.h"
#include "platform/dispatch.h"
#include "platform/foundation.h"

namespace hubclient {

class Connection;
using ConnectionPtr = std::shared_ptr<Connection>;

// Receives what happens on a connection.
class ConnectionDelegate {
 public:
  virtual ~ConnectionDelegate() = default;
  virtual void connectionDidOpen(const ConnectionPtr& connection) = 0;
  virtual void connectionDidFailToOpen(const platform::Error& error) = 0;
  virtual void connectionDidReceiveData(const ConnectionPtr& connection, const Data& data) = 0;
  virtual void connectionDidClose(const platform::OptionalError& error) = 0;
  virtual void connectionWillReconnect(const platform::Error& /*error*/) {}
  virtual void connectionDidReconnect() {}
};
using ConnectionDelegatePtr = std::shared_ptr<ConnectionDelegate>;

class Connection {
 public:
  using SendCompletion = std::function<void(const platform::OptionalError& error)>;

  virtual ~Connection() = default;
  // The delegate is held weakly.
  virtual void setDelegate(std::weak_ptr<ConnectionDelegate> delegate) = 0;
  virtual ConnectionDelegatePtr delegate() const = 0;
  virtual bool inherentKeepAlive() const = 0;
  virtual std::optional<std::string> connectionId() const = 0;
  virtual void start() = 0;
  virtual void send(const Data& data, SendCompletion sendDidComplete) = 0;
  virtual void stop(const platform::OptionalError& stopError) = 0;
};

class HttpConnection : public Connection, public std::enable_shared_from_this<HttpConnection> {
 public:
  enum class State { initial, connecting, connected, stopped };

  // With a DefaultTransportFactory that permits every transport.
  HttpConnection(std::string url, HttpConnectionOptionsPtr options, LoggerPtr logger);
  HttpConnection(std::string url, HttpConnectionOptionsPtr options, TransportFactoryPtr transportFactory,
                 LoggerPtr logger);
  ~HttpConnection() override;

  void setDelegate(std::weak_ptr<ConnectionDelegate> delegate) override;
  ConnectionDelegatePtr delegate() const override;
  bool inherentKeepAlive() const override;
  std::optional<std::string> connectionId() const override;
  void start() override;
  void send(const Data& data, SendCompletion sendDidComplete) override;
  // A stop during a start waits until the start has ended; a negotiate
  // request under way is cancelled, so that is at once.
  void stop(const platform::OptionalError& stopError) override;

  State state() const { return state_.load(); }
  // The hub URL, or the URL a negotiate reply redirected to.
  std::string url() const;

 private:
  class TransportEvents;
  friend class TransportEvents;

  std::optional<State> changeState(std::optional<State> from, State to);
  // POSTs to `negotiateURL` unless a stop has come in; false when it has.
  bool negotiate(const std::string& negotiateURL);
  void handleNegotiateReply(const std::optional<HttpResponse>& response, const platform::OptionalError& error);
  // Makes the transport from the ones the server offers and starts it; a
  // factory that offers none fails the start.
  void startTransportFrom(const std::vector<TransportDescription>& availableTransports,
                          const std::optional<std::string>& connectionId,
                          const std::optional<std::string>& connectionToken);
  void startTransport(const std::optional<std::string>& connectionId, const std::optional<std::string>& connectionToken);
  void failOpenWithError(const platform::Error& error, bool changeState, bool leaveStartDispatchGroup);
  // Leaves the start group unless this start has already left it.
  void leaveStartGroup(const char* where);
  void transportDidOpen(const std::optional<std::string>& connectionId);
  void transportDidReceiveData(const Data& data);
  void transportDidClose(const platform::OptionalError& error);
  // Marks the end as reported; the error to report: the stop's, else the transport's.
  platform::OptionalError endReportedWith(const platform::OptionalError& transportError);
  void notifyDelegate(std::function<void(ConnectionDelegate&)> call);

  const platform::dispatch::QueuePtr connectionQueue_;
  const platform::dispatch::GroupPtr startDispatchGroup_;
  const HttpConnectionOptionsPtr options_;
  const TransportFactoryPtr transportFactory_;
  const LoggerPtr logger_;
  std::atomic<State> state_{State::initial};  // changed only inside connectionQueue_
  mutable std::mutex mu_;
  std::string url_;                              // guarded by mu_
  TransportDelegatePtr transportDelegate_;       // guarded by mu_
  TransportPtr transport_;                       // guarded by mu_
  bool transportStarted_ = false;                // guarded by mu_
  bool inStartGroup_ = false;                    // guarded by mu_
  platform::OptionalError stopError_;            // guarded by mu_
  bool endReported_ = false;                     // guarded by mu_; the close (or failed open) reached the callback queue
  std::weak_ptr<ConnectionDelegate> delegate_;   // guarded by mu_
  std::optional<std::string> connectionId_;      // guarded by mu_
  HttpClientPtr negotiateClient_;                // guarded by mu_; the client of the negotiate under way
  int negotiateRedirects_ = 0;                   // guarded by mu_
};

// How long to wait before the next attempt; nothing means give up.
using RetryInterval = std::optional<std::chrono::nanoseconds>;

struct RetryContext {
  int failedAttemptsCount = 0;  // failed attempts of this series before this one
  std::chrono::system_clock::time_point reconnectStartTime;
  platform::Error error;  // what ended the last attempt
};

class ReconnectPolicy {
 public:
  virtual ~ReconnectPolicy() = default;
  virtual RetryInterval nextAttemptInterval(const RetryContext& retryContext) = 0;
};
using ReconnectPolicyPtr = std::shared_ptr<ReconnectPolicy>;

// One interval per failed attempt, then give up.
class DefaultReconnectPolicy : public ReconnectPolicy {
 public:
  explicit DefaultReconnectPolicy(std::vector<std::chrono::nanoseconds> retryIntervals)
      : retryIntervals_(std::move(retryIntervals)) {}
  RetryInterval nextAttemptInterval(const RetryContext& retryContext) override;

 private:
  std::vector<std::chrono::nanoseconds> retryIntervals_;
};

class NoReconnectPolicy : public ReconnectPolicy {
 public:
  RetryInterval nextAttemptInterval(const RetryContext&) override { return std::nullopt; }
};

class ReconnectableConnection : public Connection, public std::enable_shared_from_this<ReconnectableConnection> {
 public:
  enum class State { disconnected, starting, reconnecting, running, stopping };
  using ConnectionFactory = std::function<ConnectionPtr()>;

  ReconnectableConnection(ConnectionFactory connectionFactory, ReconnectPolicyPtr reconnectPolicy,
                          platform::dispatch::QueuePtr callbackQueue, LoggerPtr logger);

  void setDelegate(std::weak_ptr<ConnectionDelegate> delegate) override;
  ConnectionDelegatePtr delegate() const override;
  bool inherentKeepAlive() const override;
  std::optional<std::string> connectionId() const override;
  void start() override;
  void send(const Data& data, SendCompletion sendDidComplete) override;
  void stop(const platform::OptionalError& stopError) override;

  State state() const;
  // Where retries are scheduled (the main queue unless changed before start).
  void setRetryQueue(platform::dispatch::QueuePtr queue);

 private:
  class UnderlyingEvents;
  friend class UnderlyingEvents;

  void startInternal();
  std::optional<State> changeState(std::optional<std::vector<State>> from, State to);
  void connectionDidOpen(const ConnectionPtr& connection);
  void connectionDidClose(const platform::OptionalError& error);
  void restartConnection(const platform::OptionalError& error);
  RetryContext createRetryContext(const platform::OptionalError& error);
  ConnectionPtr underlying() const;
  // True while `events` belongs to the current attempt.
  bool isCurrentAttempt(const ConnectionDelegate* events) const;

  const platform::dispatch::QueuePtr connectionQueue_;
  const platform::dispatch::QueuePtr callbackQueue_;
  const ConnectionFactory connectionFactory_;
  const ReconnectPolicyPtr reconnectPolicy_;
  const LoggerPtr logger_;
  mutable std::mutex mu_;
  platform::dispatch::QueuePtr retryQueue_;                // guarded by mu_
  ConnectionPtr underlyingConnection_;                     // guarded by mu_
  std::shared_ptr<ConnectionDelegate> wrappedDelegate_;    // guarded by mu_; the current attempt's events
  std::weak_ptr<ConnectionDelegate> delegate_;             // guarded by mu_
  // The following change only inside connectionQueue_.
  State state_ = State::disconnected;
  int failedAttemptsCount_ = 0;
  std::chrono::system_clock::time_point reconnectStartTime_ = std::chrono::system_clock::now();
  platform::dispatch::ScheduledWorkPtr scheduledRetry_;  // a retry waiting to run
  platform::OptionalError stopError_;
};

std::string_view toString(HttpConnection::State state);
std::string_view toString(ReconnectableConnection::State state);

}  // namespace hubclient
