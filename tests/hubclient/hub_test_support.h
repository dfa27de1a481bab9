// Helpers of the hub client's end-to-end tests: a delegate that records what
// it hears, waits that pump the main queue, and a builder aimed at the
// loopback test hub.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/testsupport/test_hub.h"
#include "hubclient/hubclient.h"
#include "platform/dispatch.h"
#include "recording_logger.h"

namespace hubclient::testing {

using namespace std::chrono_literals;
using corvane::testsupport::TestHub;

// Pumps the main queue (where the hub connection calls back and retries
// run) until `done` holds or the deadline passes.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  return platform::dispatch::runMainQueueUntil(done, timeout);
}

// How many logged lines begin with `prefix`.
inline int countLines(const RecordingLogger& logger, const std::string& prefix) {
  int n = 0;
  for (const auto& line : logger.lines()) n += line.second.rfind(prefix, 0) == 0;
  return n;
}

class RecordingHubDelegate : public HubConnectionDelegate {
 public:
  struct Event {
    std::string name;  // "open", "failToOpen", "close", "willReconnect", "reconnect"
    platform::OptionalError error;
  };

  void connectionDidOpen(const HubConnectionPtr&) override { add("open", std::nullopt); }
  void connectionDidFailToOpen(const platform::Error& error) override { add("failToOpen", error); }
  void connectionDidClose(const platform::OptionalError& error) override { add("close", error); }
  void connectionWillReconnect(const platform::Error& error) override { add("willReconnect", error); }
  void connectionDidReconnect() override { add("reconnect", std::nullopt); }

  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& event : events()) out.push_back(event.name);
    return out;
  }
  int count(const std::string& name) const {
    int n = 0;
    for (const auto& event : events()) n += event.name == name;
    return n;
  }
  // The last event of that name (its error, if any).
  platform::OptionalError lastError(const std::string& name) const {
    platform::OptionalError error;
    for (const auto& event : events()) {
      if (event.name == name) error = event.error;
    }
    return error;
  }
  bool waitFor(const std::string& name, int times = 1, std::chrono::milliseconds timeout = 10s) const {
    return waitUntil([&] { return count(name) >= times; }, timeout);
  }

 private:
  void add(std::string name, platform::OptionalError error) {
    std::lock_guard lock(mu_);
    events_.push_back({std::move(name), std::move(error)});
  }
  mutable std::mutex mu_;
  std::vector<Event> events_;  // guarded by mu_
};

// Which way a test reaches the hub.
enum class Route { webSocketsDirect, webSocketsNegotiated, longPolling };

inline std::string routeName(const ::testing::TestParamInfo<Route>& info) {
  switch (info.param) {
    case Route::webSocketsDirect: return "WebSocketsDirect";
    case Route::webSocketsNegotiated: return "WebSocketsNegotiated";
    case Route::longPolling: return "LongPolling";
  }
  return "unknown";
}

// A builder for `hub` along `route`, logging into `logger`.
inline HubConnectionBuilder builderFor(const TestHub& hub, Route route, const std::shared_ptr<RecordingLogger>& logger) {
  HubConnectionBuilder builder(hub.url());
  builder.withLogging(logger).withHttpConnectionOptions([route](HttpConnectionOptions& options) {
    options.skipNegotiation = route == Route::webSocketsDirect;
    options.requestTimeout = 10;
  });
  if (route == Route::longPolling) builder.withPermittedTransportTypes(TransportType::longPolling);
  return builder;
}

// A hub connection with its recording delegate, kept alive together.
struct Client {
  HubConnectionPtr connection;
  std::shared_ptr<RecordingHubDelegate> delegate = std::make_shared<RecordingHubDelegate>();

  explicit Client(HubConnectionPtr c) : connection(std::move(c)) { connection->setDelegate(delegate); }
  ~Client() {
    if (!connection) return;
    // Leave nothing running behind the test.
    const int closes = delegate->count("close");
    const bool open = delegate->count("open") + delegate->count("reconnect") > closes;
    connection->stop();
    if (open) delegate->waitFor("close", closes + 1, 5s);
    platform::dispatch::drainMainQueue();
  }
  bool startAndWaitOpen() {
    connection->start();
    return delegate->waitFor("open");
  }
};

}  // namespace hubclient::testing
