/*
 * Wraps a connection made by a factory so that a lost running connection is replaced by new
 * attempts paced by a reconnect policy. Each attempt builds a fresh underlying connection with its
 * own UnderlyingEvents, which feeds open, failure, data and close back into the wrapper. The
 * wrapper moves among disconnected, starting, running, reconnecting and stopping, and tells its
 * delegate the outcome. state_, the failure count, the stop error and the scheduled retry change
 * only inside connectionQueue_ sync blocks. The delegate, current connection, current events and
 * retry queue sit under mu_.
 */
#include <algorithm>
#include <atomic>
#include <sstream>

#include "hubclient/connection.h"

namespace hubclient {

std::string_view toString(ReconnectableConnection::State state) {
  switch (state) {
    case ReconnectableConnection::State::disconnected: return "disconnected";
    case ReconnectableConnection::State::starting: return "starting";
    case ReconnectableConnection::State::reconnecting: return "reconnecting";
    case ReconnectableConnection::State::running: return "running";
    case ReconnectableConnection::State::stopping: return "stopping";
  }
  return "unknown";
}

// failedAttemptsCount indexes the interval list, and past its end no interval is given, which ends
// retrying. With intervals {0 s, 2 s, 10 s}: count 0 waits 0 s, count 2 waits 10 s, and count 3
// gives up.
RetryInterval DefaultReconnectPolicy::nextAttemptInterval(const RetryContext& retryContext) {
  if (retryContext.failedAttemptsCount < 0 ||
      static_cast<std::size_t>(retryContext.failedAttemptsCount) >= retryIntervals_.size())
    return std::nullopt;
  return retryIntervals_[static_cast<std::size_t>(retryContext.failedAttemptsCount)];
}

namespace {

std::string describeInterval(const RetryInterval& interval) {
  if (!interval) return "never";
  std::ostringstream out;
  out << std::chrono::duration<double>(*interval).count() << " s";
  return out.str();
}

}  // namespace

// The events of one attempt's underlying connection, routed to the wrapper
// while it lives. A failed open or a close ends the attempt; anything the
// same connection reports after that is dropped.
class ReconnectableConnection::UnderlyingEvents : public ConnectionDelegate {
 public:
  explicit UnderlyingEvents(std::weak_ptr<ReconnectableConnection> connection) : connection_(std::move(connection)) {}

  void connectionDidOpen(const ConnectionPtr& connection) override {
    // An open is not gated by finished_: the wrapper's own state check decides whether it counts.
    if (auto self = connection_.lock()) self->connectionDidOpen(connection);
  }
  void connectionDidFailToOpen(const platform::Error& error) override {
    // The exchange lets only the first of a failed open or a close from one attempt reach the
    // wrapper.
    if (finished_.exchange(true)) return;
    if (auto self = connection_.lock()) self->restartConnection(error);
  }
  void connectionDidReceiveData(const ConnectionPtr& connection, const Data& data) override {
    // Data of an attempt that has ended, or that a newer attempt replaced,
    // must not reach the hub connection: it would be read as the next
    // attempt's handshake reply.
    if (finished_.load()) return;
    auto self = connection_.lock();
    if (!self || !self->isCurrentAttempt(this)) return;
    if (auto delegate = self->delegate()) delegate->connectionDidReceiveData(connection, data);
  }
  void connectionDidClose(const platform::OptionalError& error) override {
    if (finished_.exchange(true)) return;
    if (auto self = connection_.lock()) self->connectionDidClose(error);
  }

 private:
  std::weak_ptr<ReconnectableConnection> connection_;
  std::atomic<bool> finished_{false};
};

// A connection is made here so that send, connectionId and inherentKeepAlive have one before the
// first attempt. Retries use the main queue until setRetryQueue replaces it.
ReconnectableConnection::ReconnectableConnection(ConnectionFactory connectionFactory, ReconnectPolicyPtr reconnectPolicy,
                                                 platform::dispatch::QueuePtr callbackQueue, LoggerPtr logger)
    : connectionQueue_(platform::dispatch::makeSerialQueue("HubClient.reconnection.queue")),
      callbackQueue_(std::move(callbackQueue)),
      connectionFactory_(std::move(connectionFactory)),
      reconnectPolicy_(std::move(reconnectPolicy)),
      logger_(std::move(logger)),
      retryQueue_(platform::dispatch::mainQueue()),
      underlyingConnection_(connectionFactory_()) {}

void ReconnectableConnection::setDelegate(std::weak_ptr<ConnectionDelegate> delegate) {
  std::lock_guard lock(mu_);
  delegate_ = std::move(delegate);
}

ConnectionDelegatePtr ReconnectableConnection::delegate() const {
  std::lock_guard lock(mu_);
  return delegate_.lock();
}

ConnectionPtr ReconnectableConnection::underlying() const {
  std::lock_guard lock(mu_);
  return underlyingConnection_;
}

bool ReconnectableConnection::isCurrentAttempt(const ConnectionDelegate* events) const {
  std::lock_guard lock(mu_);
  // Compares by address with the events object installed by the latest successful startInternal.
  return wrappedDelegate_.get() == events;
}

bool ReconnectableConnection::inherentKeepAlive() const { return underlying()->inherentKeepAlive(); }
std::optional<std::string> ReconnectableConnection::connectionId() const { return underlying()->connectionId(); }

ReconnectableConnection::State ReconnectableConnection::state() const {
  State state = State::disconnected;
  connectionQueue_->sync([&] { state = state_; });
  return state;
}

void ReconnectableConnection::setRetryQueue(platform::dispatch::QueuePtr queue) {
  std::lock_guard lock(mu_);
  retryQueue_ = std::move(queue);
}

std::optional<ReconnectableConnection::State> ReconnectableConnection::changeState(std::optional<std::vector<State>> from,
                                                                                    State to) {
  logger_->log(LogLevel::debug, [&] {
    std::string names;
    if (from) {
      for (auto state : *from) names += (names.empty() ? "" : ", ") + std::string(toString(state));
    } else {
      names = "(nil)";
    }
    return "Attempting to change state from: '" + names + "' to: '" + std::string(toString(to)) + "'";
  });
  // A nullopt `from` changes the state unconditionally. Otherwise the change happens only if the
  // current state is listed, and the old state is returned only then. Example: from {starting,
  // reconnecting} while running returns nullopt and leaves running.
  std::optional<State> previous;
  connectionQueue_->sync([&] {
    if (from && std::find(from->begin(), from->end(), state_) == from->end()) return;
    previous = state_;
    state_ = to;
  });
  logger_->log(LogLevel::debug, [&] {
    return "Changing state to: '" + std::string(toString(to)) + "' " + (previous ? "succeeded" : "failed");
  });
  return previous;
}

void ReconnectableConnection::start() {
  logger_->log(LogLevel::info, "Starting reconnectable connection");
  // Only a disconnected wrapper starts, so a start while starting, running or reconnecting is
  // ignored.
  if (!changeState(std::vector{State::disconnected}, State::starting)) {
    logger_->log(LogLevel::warning, "Reconnectable connection not in the disconnected state. Ignoring start request");
    return;
  }
  startInternal();
}

void ReconnectableConnection::startInternal() {
  logger_->log(LogLevel::debug, "Starting or reconnecting");
  auto connection = connectionFactory_();
  auto events = std::make_shared<UnderlyingEvents>(weak_from_this());
  connection->setDelegate(events);
  State state = State::disconnected;
  bool go = false;
  // The new connection becomes current in the same step that checks the
  // state, so a stop either prevents the attempt or stops this connection.
  connectionQueue_->sync([&] {
    state = state_;
    // Clearing the handle means that once a retry has fired, stop goes to the underlying
    // connection instead of treating the retry as pending.
    scheduledRetry_.reset();
    go = state == State::starting || state == State::reconnecting;
    if (go) {
      std::lock_guard lock(mu_);
      underlyingConnection_ = connection;
      wrappedDelegate_ = events;
    }
  });
  // An aborted attempt's connection and events were never installed or started, and are simply
  // dropped.
  if (!go) {
    logger_->log(LogLevel::info, [&] { return "Aborting start/reconnect due to connection state: " + std::string(toString(state)); });
    return;
  }
  connection->start();
}

void ReconnectableConnection::send(const Data& data, SendCompletion sendDidComplete) {
  logger_->log(LogLevel::info, "Received send request");
  // Sends are refused only while reconnecting, with the error delivered asynchronously on
  // callbackQueue_. In every other state the current underlying connection takes the data.
  if (state() == State::reconnecting) {
    callbackQueue_->async([sendDidComplete = std::move(sendDidComplete)] {
      sendDidComplete(HubError::connectionIsReconnecting().toError());
    });
    return;
  }
  underlying()->send(data, std::move(sendDidComplete));
}

void ReconnectableConnection::stop(const platform::OptionalError& stopError) {
  logger_->log(LogLevel::info, "Received connection stop request");
  platform::dispatch::ScheduledWorkPtr pendingRetry;
  std::optional<State> previous;
  connectionQueue_->sync([&] {
    // Only starting, reconnecting or running can be stopped. Stopping or disconnected leaves
    // previous empty, and the request is ignored.
    if (state_ != State::starting && state_ != State::reconnecting && state_ != State::running) return;
    previous = state_;
    state_ = State::stopping;
    stopError_ = stopError;
    // A retry taken here that has already begun running finds stopping in startInternal and
    // aborts, so it cannot start an attempt.
    pendingRetry = std::move(scheduledRetry_);
    scheduledRetry_.reset();
  });
  if (!previous) {
    logger_->log(LogLevel::warning, "Reconnectable connection is already in the disconnected state. Ignoring stop request");
    return;
  }
  if (pendingRetry) {
    // Only a retry was scheduled: no underlying connection is running that
    // could report the end, so end here.
    pendingRetry->cancel();
    changeState(std::nullopt, State::disconnected);
    logger_->log(LogLevel::debug, "Stopped while waiting to reconnect");
    callbackQueue_->async([weak = weak_from_this(), stopError] {
      if (auto self = weak.lock()) {
        if (auto delegate = self->delegate()) delegate->connectionDidClose(stopError);
      }
    });
    return;
  }
  // The underlying connection's close or failed open then comes back through connectionDidClose or
  // restartConnection, which finishes the stop.
  underlying()->stop(stopError);
}

void ReconnectableConnection::connectionDidOpen(const ConnectionPtr& connection) {
  logger_->log(LogLevel::debug, "Connection opened successfully");
  // A successful open resets the count, so the next loss starts again at the policy's first
  // interval.
  connectionQueue_->sync([&] { failedAttemptsCount_ = 0; });
  const auto previous = changeState(std::vector{State::starting, State::reconnecting}, State::running);
  auto delegate = this->delegate();
  // An open arriving in any state other than starting or reconnecting, such as stopping, is not
  // reported.
  if (previous == State::starting) {
    if (delegate) delegate->connectionDidOpen(connection);
  } else if (previous == State::reconnecting) {
    if (delegate) delegate->connectionDidReconnect();
  } else {
    logger_->log(LogLevel::debug, "Internal error - unexpected connection state");
  }
}

void ReconnectableConnection::connectionDidClose(const platform::OptionalError& error) {
  logger_->log(LogLevel::debug, "Connection closed");
  // Only a running connection that closes is reconnected. The state becomes reconnecting first, so
  // restartConnection treats the close as a retry.
  if (changeState(std::vector{State::running}, State::reconnecting)) {
    logger_->log(LogLevel::debug, "Initiating connection restart");
    restartConnection(error);
    return;
  }
  logger_->log(LogLevel::debug, "Assuming clean stop - stopping connection");
  // Example: stop(E) followed by a close with error F reports E, while stop(nullopt) followed by F
  // reports F.
  platform::OptionalError reported = error;
  connectionQueue_->sync([&] {
    if (state_ != State::stopping) return;
    // The close ends a stop: it reports the stop's reason when the stop had one.
    if (stopError_) reported = stopError_;
  });
  // Any state other than stopping is logged, but still ends in disconnected.
  if (state() != State::stopping) logger_->log(LogLevel::error, "Internal error - unexpected state");
  changeState(std::nullopt, State::disconnected);
  if (auto delegate = this->delegate()) delegate->connectionDidClose(reported);
}

RetryContext ReconnectableConnection::createRetryContext(const platform::OptionalError& error) {
  RetryContext context;
  connectionQueue_->sync([&] {
    context.failedAttemptsCount = failedAttemptsCount_;
    // The start time is set only at the first failure of a run. Example: the first failure returns
    // count 0 and stores 1, and the second returns 1.
    if (failedAttemptsCount_ == 0) reconnectStartTime_ = std::chrono::system_clock::now();
    context.reconnectStartTime = reconnectStartTime_;
    ++failedAttemptsCount_;
  });
  // The policy always receives an error: a missing one is replaced by an invalid-operation error.
  if (error) {
    context.error = *error;
  } else {
    logger_->log(LogLevel::info, "Received nil error. (Can be because Context.Abort())");
    context.error = HubError::invalidOperation("Unexpected error.").toError();
  }
  return context;
}

void ReconnectableConnection::restartConnection(const platform::OptionalError& error) {
  logger_->log(LogLevel::debug, "Attempting to restart connection");
  const State current = state();
  // A failed first open and a lost connection are both retried per policy. Any other state falls
  // through to disconnected.
  if (current == State::starting || current == State::reconnecting) {
    const RetryContext context = createRetryContext(error);
    const RetryInterval interval = reconnectPolicy_->nextAttemptInterval(context);
    logger_->log(LogLevel::debug, [&] {
      return "nextAttemptInterval: " + describeInterval(interval) + ", RetryContext: failedAttemptsCount " +
             std::to_string(context.failedAttemptsCount) + ", error " + describeError(context.error);
    });
    if (interval) {
      logger_->log(LogLevel::debug, [&] { return "Scheduling reconnect attempt at: " + describeInterval(interval); });
      platform::dispatch::QueuePtr retryQueue;
      {
        std::lock_guard lock(mu_);
        retryQueue = retryQueue_;
      }
      // The scheduled attempt holds the wrapper, so the attempt runs even
      // when nobody else does. A stop that came in meanwhile wins.
      bool scheduled = false;
      connectionQueue_->sync([&] {
        // If a stop or any other change happened since `current` was read, nothing is scheduled
        // and the code below ends the attempt.
        if (state_ != current) return;
        scheduledRetry_ = retryQueue->asyncAfter(
            std::chrono::duration_cast<platform::dispatch::Clock::duration>(*interval),
            [self = shared_from_this()] { self->startInternal(); });
        scheduled = true;
      });
      if (scheduled) {
        // Only the first failure of a reconnect run, the close that moved running to reconnecting,
        // announces connectionWillReconnect. A failed first open never does.
        if (current == State::reconnecting && context.failedAttemptsCount == 0) {
          if (auto delegate = this->delegate()) delegate->connectionWillReconnect(context.error);
        }
        return;
      }
    }
  }
  // An unconditional change always succeeds, so previous is set when the log below dereferences
  // it.
  const auto previous = changeState(std::nullopt, State::disconnected);
  logger_->log(LogLevel::info, [&] { return "Connection not to be restarted. State: " + std::string(toString(*previous)); });
  auto delegate = this->delegate();
  // A failed first open reports connectionDidFailToOpen, with a fallback error when none came. A
  // failed reconnect reports close with the last error. A stop reports close with the stop's
  // error, and from running or disconnected nothing is reported.
  if (previous == State::starting) {
    logger_->log(LogLevel::debug, "Opening the connection failed");
    if (delegate) delegate->connectionDidFailToOpen(error ? *error : HubError::invalidOperation("Opening connection failed").toError());
  } else if (previous == State::reconnecting) {
    logger_->log(LogLevel::debug, "Reconnecting failed");
    if (delegate) delegate->connectionDidClose(error);
  } else {
    logger_->log(LogLevel::debug, "Stopping connection");
    if (previous == State::stopping) {
      // This attempt has ended, so its connection reports no close: the
      // stop ends here.
      platform::OptionalError stopError;
      connectionQueue_->sync([&] { stopError = stopError_; });
      if (delegate) delegate->connectionDidClose(stopError);
    }
  }
}

}  // namespace hubclient
