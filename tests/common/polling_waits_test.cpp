// The blocking waits, on a fake clock: outcomes, pauses and time-outs.
#include "rest_fixture.h"

namespace corvane::testing {
namespace {

using std::chrono::milliseconds;

// Builds one action status record. resultId defaults to JSON null.
Json action(Json status, Json resultId = nullptr) { return {{"status", std::move(status)}, {"resultId", std::move(resultId)}}; }

class PollingWaitTest : public RestTest {
 protected:
  // The default deadline is 120 s past the fake clock's current time.
  common::WaitClock::TimePoint later(std::chrono::seconds s = 120s) { return clock->now() + s; }
};

TEST_F(PollingWaitTest, CompletionOutcomes) {
  struct Row {
    std::vector<Json> records;
    std::optional<long> code;  // nothing: success
    std::string text;
    int polls;
    std::vector<milliseconds> sleeps;
  };
  // Each row lists the records the service returns, one per poll in order. Status 99, whether
  // number or text, ends with success. 50 and 90 end as cancellations with their own texts. Only
  // status 0 is followed by a 5 s pause, while 10 and 20 are polled again at once.
  const std::vector<Row> rows = {
      {{action(99, 5)}, std::nullopt, "", 1, {}},
      {{action(0), action(0), action(0), action(99, 12345)}, std::nullopt, "", 4, {5s, 5s, 5s}},
      {{action(10), action(20), action("99", 1)}, std::nullopt, "", 3, {}},
      {{action(50)}, platform::url_error::kCancelled, "Operation has been cancelled on the server", 1, {}},
      {{action(0), action(90)}, platform::url_error::kCancelled, "Operation has been ommited on the server", 2, {5s}},
  };
  int id = 100;
  for (const auto& row : rows) {
    auto before = clock->sleeps().size();
    service.clearLog();
    // ++id gives each row a fresh action id, so records from earlier rows are not reused.
    service.setActionRecords(std::to_string(++id), row.records);
    std::string resultId = "untouched";
    auto error = api->waitForCompletion(id, later(), &resultId);
    EXPECT_EQ(error.has_value(), row.code.has_value()) << row.records.back();
    if (error) {
      EXPECT_EQ(error->domain(), platform::kURLErrorDomain);
      EXPECT_EQ(error->code(), *row.code);
      EXPECT_EQ(error->localizedDescription(), row.text);
      // On failure the out parameter is left as it was.
      EXPECT_EQ(resultId, "untouched");
    } else {
      // On success resultId holds the JSON text of the number.
      EXPECT_EQ(resultId, row.records.back()["resultId"].dump());
    }
    EXPECT_EQ(service.requests().size(), static_cast<std::size_t>(row.polls));
    for (const auto& r : service.requests()) EXPECT_EQ(r.target, "/api/actions/status?ids=" + std::to_string(id));
    auto sleeps = clock->sleeps();
    // Only the pauses taken during this row are compared, from the count saved before it.
    EXPECT_EQ(std::vector<milliseconds>(sleeps.begin() + static_cast<long>(before), sleeps.end()), row.sleeps);
  }
}

TEST_F(PollingWaitTest, ResultIdIsTheDecimalTextAndMayBeLeftOut) {
  // 9876543210 does not fit in 32 bits, and it comes back as its full decimal text.
  service.setActionRecords("7", {action(0), action(0), action(0), action(99, 9876543210LL)});
  std::string resultId;
  EXPECT_FALSE(api->waitForCompletion(7, later(), &resultId));
  EXPECT_EQ(resultId, "9876543210");
  service.setActionRecords("8", {action(99, 1)});
  // A null out parameter is accepted, and the result id is then simply not written.
  EXPECT_FALSE(api->waitForCompletion(8, later(), nullptr));
}

TEST_F(PollingWaitTest, PastDeadlineStillPollsOnceThenExpires) {
  service.setActionRecords("5", {action(99, 1)});
  std::string resultId = "untouched";
  // The deadline has already passed, so one poll still runs. Its success status is ignored and the
  // wait reports expiry.
  auto error = api->waitForCompletion(5, clock->now() - 1s, &resultId);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), platform::url_error::kTimedOut);
  EXPECT_EQ(error->localizedDescription(), "Wait for completion has expired");
  EXPECT_EQ(resultId, "untouched");
  EXPECT_EQ(service.requests().size(), 1u);
  // Queued until the deadline has passed.
  service.setActionRecords("6", {action(0)});
  auto expired = api->waitForCompletion(6, later(12s), nullptr);
  EXPECT_EQ(expired->localizedDescription(), "Wait for completion has expired");
  // The log isn't cleared between waits, so the 1 is the first wait's poll.
  EXPECT_EQ(service.requests().size(), 1u + 4u);  // 0 s, 5 s, 10 s, then 15 s is past 12 s
}

TEST_F(PollingWaitTest, FailedPollEndsTheWaitWithItsError) {
  service.setActionRecords("9", {action(0)});
  int polls = 0;
  // Only the second request fails. The first poll sees the queued status 0 and pauses first.
  service.script([&](const auto&) { return ++polls == 2; }, Reply::serviceError(503, 4, "busy"));
  auto error = api->waitForCompletion(9, later(), nullptr);
  ASSERT_TRUE(error);
  // A failed poll keeps the client's own error domain and the HTTP status as its code.
  EXPECT_EQ(error->domain(), common::kHalviskAPIErrorDomain);
  EXPECT_EQ(error->code(), 503);
  // The queued status of the first poll still brings its pause before returning.
  EXPECT_EQ(clock->sleeps(), (std::vector<milliseconds>{5s, 5s}));
}

TEST_F(PollingWaitTest, SilentServiceTimesOutAndItsLateAnswerIsHarmless) {
  // With 200 ms of real grace, the 60 s fake wait expires long before the 1.5 s late reply
  // arrives.
  clock->setRealGrace(200ms);
  Reply late = Reply::json(200, Json::array({action(99, 1)}));
  late.delay = 1500ms;
  service.script("GET", "/actions/status", late);
  auto error = api->waitForCompletion(1, later(), nullptr);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), platform::kURLErrorDomain);
  EXPECT_EQ(error->code(), platform::url_error::kTimedOut);
  EXPECT_EQ(error->localizedDescription(), "Operation timed out");
  EXPECT_EQ(clock->expiredWaits(), std::vector<milliseconds>{60s});
  // The late answer lands in the finished wait's own state while the next
  // wait runs; that wait sees only its own answer.
  service.setActionRecords("2", {action(99, 22)});
  // More real grace lets the second wait see its own reply, and the late first answer must not
  // change its result id.
  clock->setRealGrace(10s);
  std::string resultId;
  EXPECT_FALSE(api->waitForCompletion(2, later(), &resultId));
  EXPECT_EQ(resultId, "22");
}

// A clock whose waits begin only after the answer has been recorded, as
// when the answer overtakes the waiting thread.
class AnswerFirstClock final : public common::WaitClock {
 public:
  TimePoint now() override { return inner_.now(); }
  void sleepFor(milliseconds d) override { inner_.sleepFor(d); }
  // Waits until the answer is already recorded and only then does the real wait, which tests the
  // case where the signal came before anyone waited.
  bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, milliseconds,
               const std::function<bool()>& ready) override {
    // The lock is released so the answering thread can take the mutex and record its answer.
    lock.unlock();
    auto limit = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      lock.lock();
      // The 10 s real limit keeps the loop from spinning forever if no answer comes.
      if (ready() || std::chrono::steady_clock::now() > limit) break;
      lock.unlock();
      std::this_thread::yield();
    }
    ++waits;
    // The signal has come and gone: only the recorded flag can tell.
    return cv.wait_for(lock, 0ms, ready);
  }
  // Counts the waits that went through this clock.
  std::atomic<int> waits{0};

 private:
  testsupport::FakeWaitClock inner_;
};

TEST_F(PollingWaitTest, AnswerBeforeTheWaitBeginsIsNotLost) {
  auto answerFirst = std::make_shared<AnswerFirstClock>();
  auto client = common::HalviskAPI::make(service.baseURL(), service.accessToken(), answerFirst);
  service.setActionRecords("3", {action(99, 4)});
  std::string id;
  EXPECT_FALSE(client->waitForCompletion(3, answerFirst->now() + 60s, &id));
  EXPECT_EQ(id, "4");
  // A folder wait and a bulk wait must also check the recorded answer, so each of the three waits
  // gives one waitFor call.
  EXPECT_FALSE(client->waitForFolder(root, kSite, answerFirst->now() + 60s));
  service.setBulkReplies(1, {{{"status", 5}}});
  EXPECT_FALSE(client->waitForBulkOperation(1, kSite, answerFirst->now(), [](const Json&) { return true; }));
  EXPECT_EQ(answerFirst->waits, 3);
}

TEST_F(PollingWaitTest, CompletionsIsAlwaysNothing) {
  // waitForCompletions returns no error and sends no request, even with a deadline in the past.
  EXPECT_FALSE(api->waitForCompletions(1, clock->now() - 1h, nullptr));
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(PollingWaitTest, FolderReadableAtOnce) {
  auto folder = service.addFolder(kSite, root, "new");
  EXPECT_FALSE(api->waitForFolder(folder, kSite, later()));
  EXPECT_EQ(service.requests().size(), 1u);
  // A folder wait pauses 1 s before its first poll.
  EXPECT_EQ(clock->sleeps(), std::vector<milliseconds>{1s});
}

TEST_F(PollingWaitTest, WaitsFromEveryThreadOfTheClientsQueueDoNotExhaustIt) {
  // More waiters than the queue has slots; every poll answer runs on that queue.
  constexpr int kCallers = common::HalviskAPI::kMaxConcurrentOperations + 16;
  auto folder = service.addFolder(kSite, root, "new");
  std::atomic<int> good{0};
  platform::dispatch::Semaphore finished;
  for (int i = 0; i < kCallers; ++i) {
    api->apiQueue()->async([&] {
      // No error from waitForFolder counts as a good result.
      if (!api->waitForFolder(folder, kSite, later())) good.fetch_add(1);
      finished.signal();
    });
  }
  for (int i = 0; i < kCallers; ++i) ASSERT_TRUE(finished.waitFor(60s)) << "caller " << i;
  EXPECT_EQ(good.load(), kCallers);
}

TEST_F(PollingWaitTest, FolderThatAppearsLater) {
  auto folder = service.addFolder(kSite, root, "new");
  // The 404 is scripted for three requests, then the real folder is returned. The pauses are 1 s
  // before the first poll and 2 s before each retry.
  service.script("GET", "/sites/7/folders/" + std::to_string(folder), Reply::serviceError(404, 23002, "not yet"), 3);
  EXPECT_FALSE(api->waitForFolder(folder, kSite, later()));
  EXPECT_EQ(service.requests().size(), 4u);
  EXPECT_EQ(clock->sleeps(), (std::vector<milliseconds>{1s, 2s, 2s, 2s}));
}

TEST_F(PollingWaitTest, FolderThatNeverAppearsTimesOut) {
  // A count of -1 keeps the 404 for every request.
  service.script("GET", "/sites/7/folders/404", Reply::serviceError(404, 23002, "no"), -1);
  auto error = api->waitForFolder(404, kSite, later(10s));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), platform::kPOSIXErrorDomain);
  // A folder that never appears times out in the POSIX domain with code 60 and the text below.
  EXPECT_EQ(error->code(), 60);
  EXPECT_EQ(error->localizedDescription(), "Polling time out");
  // 1 s, then polls at 1, 3, 5, 7, 9 and 11 s.
  EXPECT_EQ(service.requests().size(), 6u);
}

TEST_F(PollingWaitTest, FolderRequestOpenAtTheDeadline) {
  clock->setRealGrace(200ms);
  service.script("GET", "/sites/7/folders/404", Reply::unanswered());
  auto error = api->waitForFolder(404, kSite, later(30s));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription(), "API call timeout");
  EXPECT_EQ(error->code(), 60);
  // The expired wait is 29 s because the 1 s first pause comes out of the 30 s deadline.
  EXPECT_EQ(clock->expiredWaits(), std::vector<milliseconds>{29s});
}

TEST_F(PollingWaitTest, BulkOperationOutcomes) {
  struct Row {
    std::vector<Json> statuses;
    std::optional<long> code;
    std::string text;
  };
  // The status is read as the platform reads an integer: texts too, with
  // leading white space; a text that is no number is 0 and keeps polling.
  const std::vector<Row> rows = {
      {{1, 2, 5}, std::nullopt, ""},
      {{6}, platform::url_error::kBadServerResponse, "General bulk operation error"},
      {{3, 7}, platform::url_error::kCancelled, "Operation cancelled on the server"},
      {{"abc", nullptr, " 6"}, platform::url_error::kBadServerResponse, "General bulk operation error"},
      {{"1", 5.0}, std::nullopt, ""},
      {{"  7 items"}, platform::url_error::kCancelled, "Operation cancelled on the server"},
  };
  std::int64_t bulkId = 500;
  for (const auto& row : rows) {
    service.clearLog();
    std::vector<Json> replies;
    // The progress is computed before the push, so the replies carry 0, 10, 20 and so on.
    for (const Json& s : row.statuses) replies.push_back({{"status", s}, {"progress", replies.size() * 10}});
    service.setBulkReplies(++bulkId, replies);
    std::vector<Json> seen;
    auto error = api->waitForBulkOperation(bulkId, kSite, clock->now(), [&](const Json& r) {
      seen.push_back(r);
      return true;
    });
    EXPECT_EQ(error.has_value(), row.code.has_value());
    if (error) {
      EXPECT_EQ(error->code(), *row.code);
      EXPECT_EQ(error->localizedDescription(), row.text);
    }
    // The stats callback receives every reply in order, and there is one request per status.
    EXPECT_EQ(seen, replies);
    EXPECT_EQ(service.requests().size(), row.statuses.size());
    EXPECT_EQ(service.requests()[0].apiPath, "/sites/7/bulkuploads/" + std::to_string(bulkId));
  }
}

TEST_F(PollingWaitTest, BulkStatsCallbackStopsOrThrows) {
  service.setBulkReplies(1, {{{"status", 1}}});
  int calls = 0;
  // Status 1 keeps polling until the callback returns false on its third call. The wait then stops
  // without error after two 5 s pauses.
  EXPECT_FALSE(api->waitForBulkOperation(1, kSite, clock->now(), [&](const Json&) { return ++calls < 3; }));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(clock->sleeps(), (std::vector<milliseconds>{5s, 5s}));
  // An exception thrown from the callback becomes a bad-server-response error whose text includes
  // the exception's message.
  auto error = api->waitForBulkOperation(1, kSite, clock->now(), [](const Json&) -> bool {
    throw std::runtime_error("stats broke");
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), platform::url_error::kBadServerResponse);
  EXPECT_EQ(error->localizedDescription(), "Unexpected exception: stats broke");
}

TEST_F(PollingWaitTest, BulkRequestFailureAndSilence) {
  // An unknown bulk id gives the service's 404.
  auto failed = api->waitForBulkOperation(999, kSite, clock->now(), [](const Json&) { return true; });
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->code(), 404);
  clock->setRealGrace(200ms);
  service.script("GET", "/sites/7/bulkuploads/1", Reply::unanswered());
  // A request that is never answered ends with a timed-out code and the text "API call timeout".
  auto silent = api->waitForBulkOperation(1, kSite, clock->now(), [](const Json&) { return true; });
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->code(), platform::url_error::kTimedOut);
  EXPECT_EQ(silent->localizedDescription(), "API call timeout");
}

}  // namespace
}  // namespace corvane::testing
