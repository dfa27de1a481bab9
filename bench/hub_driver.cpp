// Hub client figures on loopback against the in-process test hub:
//   parse   JSON hub protocol parse throughput vs nlohmann-json parsing the
//           same records one by one, both keeping a block's results alive
//           until the block is read
//   invoke  small invocations through a hub connection (WebSockets), msgs/s
//   push    server push to client-method callback latency, median and p99
// Prints one line: "<parse ours MB/s> <parse nlohmann MB/s> <msgs/s> <median us> <p99 us>".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/testsupport/test_hub.h"
#include "hubclient/hubclient.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvane::testsupport::TestHub;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string sampleRecords(int count) {
  std::string block;
  for (int i = 0; i < count; ++i) {
    nlohmann::json record = {{"type", 1},
                             {"target", "onFileChangeNotification"},
                             {"arguments", {{{"fileId", 1000 + i}, {"folderId", 7}, {"name", "report-" + std::to_string(i) + ".pdf"}}}}};
    block += record.dump() + '\x1e';
  }
  return block;
}

// Best of five rounds, bytes per second.
std::pair<double, double> parseThroughput() {
  const int recordCount = 2000;
  const std::string block = sampleRecords(recordCount);
  auto protocol = std::make_shared<hubclient::JSONHubProtocol>(std::make_shared<hubclient::NullLogger>());
  double ours = 0, theirs = 0;
  for (int round = 0; round < 5; ++round) {
    const int repeats = 50;
    auto start = Clock::now();
    std::size_t messages = 0;
    for (int i = 0; i < repeats; ++i) {
      auto parsed = protocol->parseMessages(block);
      if (!parsed.ok()) std::abort();
      messages += parsed.value().size();
    }
    ours = std::max(ours, static_cast<double>(block.size()) * repeats / seconds(Clock::now() - start));
    start = Clock::now();
    std::size_t records = 0;
    for (int i = 0; i < repeats; ++i) {
      // Like the protocol's messages, the parsed records stay alive until
      // the whole block is read, and are freed inside the timed loop.
      std::vector<nlohmann::json> parsed;
      parsed.reserve(recordCount);
      std::size_t from = 0;
      for (std::size_t end; (end = block.find('\x1e', from)) != std::string::npos; from = end + 1) {
        parsed.push_back(nlohmann::json::parse(block.begin() + static_cast<long>(from), block.begin() + static_cast<long>(end)));
        records += parsed.back().is_object();
      }
    }
    theirs = std::max(theirs, static_cast<double>(block.size()) * repeats / seconds(Clock::now() - start));
    if (messages != records) std::abort();
  }
  return {ours, theirs};
}

struct Opened : hubclient::HubConnectionDelegate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void connectionDidOpen(const hubclient::HubConnectionPtr&) override {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void connectionDidFailToOpen(const platform::Error&) override { std::abort(); }
  void connectionDidClose(const platform::OptionalError&) override {}
};

}  // namespace

int main() {
  auto [oursParse, theirsParse] = parseThroughput();

  TestHub hub;
  auto delegate = std::make_shared<Opened>();
  auto connection = hubclient::HubConnectionBuilder(hub.url())
                        .withHttpConnectionOptions([](hubclient::HttpConnectionOptions& o) { o.skipNegotiation = true; })
                        .withHubConnectionOptions([](hubclient::HubConnectionOptions& o) {
                          o.callbackQueue = platform::dispatch::makeSerialQueue("bench.callbacks");
                        })
                        .build();
  connection->setDelegate(delegate);
  connection->start();
  {
    std::unique_lock lock(delegate->mu);
    if (!delegate->cv.wait_for(lock, 10s, [&] { return delegate->open; })) return 1;
  }

  // Small invocations, up to 256 outstanding.
  const int total = 20000;
  std::mutex mu;
  std::condition_variable cv;
  int completed = 0, inFlight = 0;
  auto start = Clock::now();
  for (int i = 0; i < total; ++i) {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return inFlight < 256; });
      ++inFlight;
    }
    connection->invoke("echo", i, [&](const platform::OptionalError& error) {
      if (error) std::abort();
      std::lock_guard lock(mu);
      ++completed;
      --inFlight;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 60s, [&] { return completed == total; })) return 1;
  }
  const double msgsPerSecond = total / seconds(Clock::now() - start);

  // Push latency: one push at a time, timestamp in the argument.
  std::vector<double> latencies;
  bool arrived = false;
  connection->on<long long>("tick", [&](long long sentAt) {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    std::lock_guard lock(mu);
    latencies.push_back(static_cast<double>(now - sentAt) / 1000.0);
    arrived = true;
    cv.notify_all();
  });
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(mu);
      arrived = false;
    }
    const auto sentAt = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    hub.push({{"type", 1}, {"target", "tick"}, {"arguments", {sentAt}}});
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 10s, [&] { return arrived; })) return 1;
  }
  std::sort(latencies.begin(), latencies.end());
  const double median = latencies[latencies.size() / 2];
  const double p99 = latencies[latencies.size() * 99 / 100];

  connection->stop();
  std::printf("%.1f %.1f %.0f %.0f %.0f\n", oursParse / 1e6, theirsParse / 1e6, msgsPerSecond, median, p99);
  return 0;
}
