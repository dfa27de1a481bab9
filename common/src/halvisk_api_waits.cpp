// Blocking waits for the service's actions, new folders and bulk operations.
// Each poll's answer arrives on the client's queue and only records its
// outcome in a state shared with the waiting thread; an answer that comes
// after the wait gave up finds that state still alive and changes nothing
// the caller sees.
#include "corvane/common/halvisk_api.h"
#include "pending_answer.h"
#include "platform/dispatch.h"
#include "platform/foundation/value.h"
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

// The answer to one poll request, awaited by the polling thread.
struct PollReply {
  bool ok = false;
  Json result;
  OptionalError error;
};
using Poll = detail::PendingAnswer<PollReply>;

APICallback deliverTo(const std::shared_ptr<Poll>& poll) {
  return [poll](bool ok, Json result, OptionalError error) {
    poll->deliver(PollReply{ok, std::move(result), std::move(error)});
  };
}

// What one bulk-status reply means for the wait.
struct BulkVerdict {
  bool keepPolling = true;
  OptionalError error;
};

BulkVerdict judgeBulkReply(const std::function<bool(const Json&)>& stats, bool ok, const Json& reply,
                           OptionalError error) {
  BulkVerdict verdict{true, std::move(error)};
  if (!ok) {
    verdict.keepPolling = false;
    return verdict;
  }
  try {
    if (!stats(reply)) {
      verdict.keepPolling = false;
      return verdict;
    }
    const std::int64_t status = reply.is_object() ? platform::integerValue(reply.value("status", Json())) : 0;
    if (status == 7) {
      verdict.keepPolling = false;
      verdict.error = urlError(platform::url_error::kCancelled, "Operation cancelled on the server");
    } else if (status == 6) {
      verdict.keepPolling = false;
      verdict.error = urlError(platform::url_error::kBadServerResponse, "General bulk operation error");
    } else if (status == 5) {
      verdict.keepPolling = false;
    }
  } catch (const std::exception& e) {
    verdict.keepPolling = false;
    verdict.error = urlError(platform::url_error::kBadServerResponse, std::string("Unexpected exception: ") + e.what());
  }
  return verdict;
}

// A wait called from a thread of the client's own queue gives its slot back
// while it blocks, so the answers it waits for can still run there.
using BlockedWait = platform::dispatch::OperationQueue::BlockedScope;

std::chrono::milliseconds until(WaitClock& clock, WaitClock::TimePoint deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
  return left.count() > 0 ? left : 0ms;
}

}  // namespace

OptionalError HalviskAPI::waitForCompletion(const Json& actionId, WaitClock::TimePoint deadline,
                                            std::string* resultId) {
  BlockedWait blocked;
  WaitClock& clock = *clock_;
  std::string status;
  Json record;
  for (;;) {
    auto poll = Poll::make();
    pollActionIds({actionId}, deliverTo(poll));
    OptionalError error;
    if (auto reply = poll->waitFor(clock, kReplyLimit); !reply) {
      error = urlError(platform::url_error::kTimedOut, "Operation timed out");
    } else if (reply->ok) {
      record = reply->result.is_array() && !reply->result.empty() ? reply->result[0] : Json();
      status = record.is_object() && record.contains("status") ? rest::valueText(record["status"]) : "";
    } else {
      error = reply->error;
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
  BlockedWait blocked;
  WaitClock& clock = *clock_;
  clock.sleepFor(kFirstFolderPause);
  for (;;) {
    auto poll = Poll::make();
    getFolderInfo(siteId, folderId, deliverTo(poll));
    auto reply = poll->waitFor(clock, until(clock, deadline));
    if (!reply) return posixTimeout("API call timeout");
    if (clock.now() > deadline) return posixTimeout("Polling time out");
    if (!reply->error) return std::nullopt;
    clock.sleepFor(kFolderRetryPause);
  }
}

OptionalError HalviskAPI::waitForBulkOperation(const Json& bulkId, const Json& siteId, WaitClock::TimePoint,
                                               const std::function<bool(const Json&)>& stats) {
  BlockedWait blocked;
  WaitClock& clock = *clock_;
  const std::string target = url("/sites/%@/bulkuploads/%@", {rest::component(siteId), rest::component(bulkId)});
  for (;;) {
    auto pending = detail::PendingAnswer<BulkVerdict>::make();
    getJSON(target, [pending, stats](bool ok, Json reply, OptionalError error) {
      // The verdict is worked out here, on the client's queue.
      pending->deliver(judgeBulkReply(stats, ok, reply, std::move(error)));
    });
    auto verdict = pending->waitFor(clock, kReplyLimit);
    if (!verdict) return urlError(platform::url_error::kTimedOut, "API call timeout");
    if (!verdict->keepPolling) return verdict->error;
    clock.sleepFor(kBulkPause);
  }
}

}  // namespace corvane::common
