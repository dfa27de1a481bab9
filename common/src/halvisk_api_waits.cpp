// Blocking waits for the service's actions, new folders and bulk operations.
// Each poll's answer arrives on the client's queue and only records its
// outcome in a state shared with the waiting thread; an answer that comes
// after the wait gave up finds that state still alive and changes nothing
// the caller sees.
#include "corvane/common/halvisk_api.h"
#include "rest_support.h"

namespace corvane::common {
namespace {

using namespace std::chrono_literals;

constexpr auto kReplyLimit = 60s;
constexpr auto kQueuedPause = 5s;
constexpr auto kFirstFolderPause = 1s;
constexpr auto kFolderRetryPause = 2s;
constexpr auto kBulkPause = 5s;

platform::Error urlError(long code, std::string_view text) {
  return platform::Error::withDescription(platform::kURLErrorDomain, code, text);
}

platform::Error posixTimeout(std::string_view text) {
  return platform::Error::withDescription(platform::kPOSIXErrorDomain, 60, text);
}

// One poll: started, then awaited.
struct Poll {
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false;  // guarded by mu
  bool ok = false;       // guarded by mu
  Json result;           // guarded by mu
  OptionalError error;   // guarded by mu

  APICallback callback(std::function<void(Poll&, bool, Json&, OptionalError&)> record = nullptr) {
    return [self = shared(), record = std::move(record)](bool ok, Json result, OptionalError error) {
      {
        std::lock_guard lock(self->mu);
        self->ok = ok;
        self->result = std::move(result);
        self->error = std::move(error);
        if (record) record(*self, self->ok, self->result, self->error);
        self->arrived = true;
      }
      self->cv.notify_all();
    };
  }

  // Waits for the answer; false when it has not come within `timeout`.
  bool await(WaitClock& clock, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    return clock.waitFor(lock, cv, timeout, [this] { return arrived; });
  }

  std::shared_ptr<Poll> shared() { return self_.lock(); }
  static std::shared_ptr<Poll> make() {
    auto poll = std::make_shared<Poll>();
    poll->self_ = poll;
    return poll;
  }

 private:
  std::weak_ptr<Poll> self_;
};

std::chrono::milliseconds until(WaitClock& clock, WaitClock::TimePoint deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
  return left.count() > 0 ? left : 0ms;
}

}  // namespace

OptionalError HalviskAPI::waitForCompletion(const Json& actionId, WaitClock::TimePoint deadline,
                                            std::string* resultId) {
  WaitClock& clock = *clock_;
  std::string status;
  Json record;
  for (;;) {
    auto poll = Poll::make();
    pollActionIds({actionId}, poll->callback());
    OptionalError error;
    if (!poll->await(clock, kReplyLimit)) {
      error = urlError(platform::url_error::kTimedOut, "Operation timed out");
    } else {
      std::lock_guard lock(poll->mu);
      if (poll->ok) {
        record = poll->result.is_array() && !poll->result.empty() ? poll->result[0] : Json();
        status = record.is_object() && record.contains("status") ? rest::valueText(record["status"]) : "";
      } else {
        error = poll->error;
      }
    }
    if (clock.now() > deadline)
      return urlError(platform::url_error::kTimedOut, "Wait for completion has expired");
    if (status == "99") {
      if (resultId) *resultId = rest::valueText(record.value("resultId", Json()));
      return std::nullopt;
    }
    if (status == "50") return urlError(platform::url_error::kCancelled, "Operation has been cancelled on the server");
    if (status == "90") return urlError(platform::url_error::kCancelled, "Operation has been ommited on the server");
    if (status == "0") clock.sleepFor(kQueuedPause);
    if (error) return error;
  }
}

OptionalError HalviskAPI::waitForCompletions(const Json&, WaitClock::TimePoint, std::string*) { return std::nullopt; }

OptionalError HalviskAPI::waitForFolder(const Json& folderId, const Json& siteId, WaitClock::TimePoint deadline) {
  WaitClock& clock = *clock_;
  clock.sleepFor(kFirstFolderPause);
  for (;;) {
    auto poll = Poll::make();
    getFolderInfo(siteId, folderId, poll->callback());
    if (!poll->await(clock, until(clock, deadline))) return posixTimeout("API call timeout");
    if (clock.now() > deadline) return posixTimeout("Polling time out");
    {
      std::lock_guard lock(poll->mu);
      if (!poll->error) return std::nullopt;
    }
    clock.sleepFor(kFolderRetryPause);
  }
}

OptionalError HalviskAPI::waitForBulkOperation(const Json& bulkId, const Json& siteId, WaitClock::TimePoint,
                                               const std::function<bool(const Json&)>& stats) {
  WaitClock& clock = *clock_;
  const std::string target = url("/sites/%@/bulkuploads/%@", {rest::component(siteId), rest::component(bulkId)});
  for (;;) {
    // The reply's verdict, worked out on the client's queue.
    struct Verdict {
      bool keepPolling = true;
      OptionalError error;
    };
    auto verdict = std::make_shared<Verdict>();
    auto poll = Poll::make();
    getJSON(target, poll->callback([verdict, stats](Poll&, bool ok, Json& reply, OptionalError& error) {
      verdict->error = error;
      if (!ok) {
        verdict->keepPolling = false;
        return;
      }
      try {
        if (!stats(reply)) {
          verdict->keepPolling = false;
          return;
        }
        long status = 0;
        if (reply.is_object() && reply.contains("status")) {
          const Json& s = reply["status"];
          status = s.is_number() ? s.get<long>() : s.is_string() ? std::stol(s.get<std::string>()) : 0;
        }
        if (status == 7) {
          verdict->keepPolling = false;
          verdict->error = urlError(platform::url_error::kCancelled, "Operation cancelled on the server");
        } else if (status == 6) {
          verdict->keepPolling = false;
          verdict->error = urlError(platform::url_error::kBadServerResponse, "General bulk operation error");
        } else if (status == 5) {
          verdict->keepPolling = false;
        }
      } catch (const std::exception& e) {
        verdict->keepPolling = false;
        verdict->error = urlError(platform::url_error::kBadServerResponse, std::string("Unexpected exception: ") + e.what());
      }
    }));
    bool keepPolling;
    OptionalError error;
    if (!poll->await(clock, kReplyLimit)) {
      keepPolling = false;
      error = urlError(platform::url_error::kTimedOut, "API call timeout");
    } else {
      std::lock_guard lock(poll->mu);
      keepPolling = verdict->keepPolling;
      error = verdict->error;
    }
    if (!keepPolling) return error;
    clock.sleepFor(kBulkPause);
  }
}

}  // namespace corvane::common
