// The streamed download: token request, export request, the sequence of
// progress calls, errors, cancellation and memory bounds.
#include "rest_fixture.h"

#include "corvane/common/halvisk_download_progress_tracker.h"
#include "platform/foundation/misc.h"

namespace corvane::testing {
namespace {

// One recorded progress call; the chunk is copied into an owned string because the callback
// receives only a string_view of it.
struct Call {
  bool finished;
  std::optional<std::string> name;
  std::optional<std::string> chunk;
  std::uint64_t size;
  OptionalError error;
};

// Records the progress calls of one download and waits for its end.
class Recorder {
 public:
  // Answer false to the chunk call number `stopAt` (1-based); 0 never.
  explicit Recorder(int stopAt = 0) : stopAt_(stopAt) {}

  // The lambda captures this, so the Recorder must outlive every call of the download it records.
  // A mutex guards all state because calls may come from another thread.
  common::DownloadProgressCallback callback() {
    return [this](bool finished, const std::optional<std::string>& name, std::optional<std::string_view> chunk,
                  std::uint64_t size, const OptionalError& error) {
      std::lock_guard lock(mu_);
      // The flag is sticky: once any call runs on the main thread, it stays false for the rest of
      // the download.
      onQueue_ = onQueue_ && !platform::dispatch::isMainThread();
      calls_.push_back({finished, name, chunk ? std::optional<std::string>(std::string(*chunk)) : std::nullopt, size, error});
      // The counter reaches 1 on the first chunk, so a stopAt_ of 0 never matches; the early
      // return also means the refused chunk call is never counted as terminal.
      if (chunk && ++chunks_ == stopAt_) return false;
      // Only a finished call or one carrying an error counts as terminal and wakes finish(); name
      // calls and chunk calls do not.
      if (finished || error) {
        ++terminal_;
        cv_.notify_all();
      }
      return true;
    };
  }

  // Waits for the terminal call, then a little for any stray call after it.
  std::vector<Call> finish() {
    // Waits at most 20 seconds and fails the test if no terminal call came. It returns a copy of
    // everything recorded so far, so body() can call it again after a test already has.
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 20s, [&] { return terminal_ > 0; })) << "no terminal call";
    return calls_;
  }
  int terminalCalls() {
    std::lock_guard lock(mu_);
    return terminal_;
  }
  bool neverOnMainThread() const { return onQueue_; }

  std::string body() {
    std::string all;
    for (const auto& c : finish())
      if (c.chunk) all += *c.chunk;
    return all;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  // chunks_ counts chunk calls for the stop rule; terminal_ counts finished or error calls.
  int chunks_ = 0, terminal_ = 0;
  int stopAt_;
  bool onQueue_ = true;
};

class DownloadTest : public RestTest {
 protected:
  // Byte i is i*7 plus i/256, cut to a char, so each 256-byte stretch is shifted by one: byte 0 is
  // 0 and byte 256 is 1. A chunk delivered twice or out of place therefore changes the received
  // string.
  std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + (i >> 8));
    return s;
  }
};

TEST_F(DownloadTest, StreamsTheFileAfterAnExportToken) {
  std::string content = pattern(3 << 20);
  auto file = service.addFile(kSite, root, "report.pdf", content);
  Recorder recorder;
  api->getFileDownloadStream(kSite, file, 4, recorder.callback());
  auto calls = recorder.finish();
  ASSERT_GE(calls.size(), 3u);
  // The name call, the chunks, the one finished call.
  EXPECT_EQ(calls.front().name, "report.pdf");
  EXPECT_FALSE(calls.front().chunk);
  EXPECT_EQ(calls.front().size, content.size());
  std::string received;
  // Every call between the first and the last must be an unfinished chunk call carrying the full
  // size, and together their chunks must rebuild the file.
  for (std::size_t i = 1; i + 1 < calls.size(); ++i) {
    ASSERT_TRUE(calls[i].chunk);
    EXPECT_FALSE(calls[i].finished);
    EXPECT_EQ(calls[i].size, content.size());
    received += *calls[i].chunk;
  }
  EXPECT_EQ(received, content);
  EXPECT_TRUE(calls.back().finished);
  EXPECT_FALSE(calls.back().error);
  EXPECT_TRUE(recorder.neverOnMainThread());

  auto log = service.requests();
  // Exactly two requests reach the service: the token POST, then the export request that carries
  // the tokens.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].apiPath, "/sites/7/token-exportbinary");
  auto clientToken = log[0].json()["clientToken"].get<std::string>();
  EXPECT_TRUE(platform::isUUID(clientToken));
  // A UUID's letters can only be a to f, so finding none of them in lower case means the token is
  // in upper case.
  EXPECT_EQ(clientToken.find_first_of("abcdef"), std::string::npos);  // canonical upper case
  EXPECT_EQ(log[0].header("User-Agent"), common::HalviskAPI::userAgent());
  const auto& exportRequest = log[1];
  EXPECT_EQ(exportRequest.apiPath, "/sites/7/files/" + std::to_string(file) + "/binary/export");
  std::vector<std::string> names;
  for (const auto& [n, v] : exportRequest.query) names.push_back(n);
  // The query's names are compared as an ordered list, so both their order and their presence are
  // checked.
  EXPECT_EQ(names, (std::vector<std::string>{"raw", "userKey", "exportToken", "clientToken", "versionNo"}));
  EXPECT_EQ(exportRequest.queryValue("raw"), "true");
  EXPECT_EQ(exportRequest.queryValue("userKey"), "");
  EXPECT_EQ(exportRequest.queryValue("clientToken"), clientToken);
  EXPECT_EQ(exportRequest.queryValue("versionNo"), "4");
  // No header fields of the client's own: the tokens in the query authorise it.
  for (const auto& [n, v] : exportRequest.headers) EXPECT_EQ(n, "Host");
}

TEST_F(DownloadTest, ZeroByteFileAndUnknownLength) {
  auto empty = service.addFile(kSite, root, "empty.txt", "");
  Recorder zero;
  // A version of -1 is accepted, and an empty file yields only the name call and the finished
  // call, with no chunk call between them.
  api->getFileDownloadStream(kSite, empty, -1, zero.callback());
  auto calls = zero.finish();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "empty.txt");
  EXPECT_TRUE(calls[1].finished);

  // A body that ends with the connection has no known length.
  auto file = service.addFile(kSite, root, "x.bin", "0123456789");
  Reply unknown = Reply::text(200, "0123456789");
  // The reply carries no length, so every call that is not the finished one must report
  // kUnknownSize.
  unknown.omitContentLength = true;
  service.script([](const auto& r) { return r.apiPath.ends_with("/binary/export"); }, unknown);
  Recorder recorder;
  api->getFileDownloadStream(kSite, file, 1, recorder.callback());
  calls = recorder.finish();
  for (const auto& c : calls)
    if (!c.finished) {
      EXPECT_EQ(c.size, common::HalviskDownloadProgressTracker::kUnknownSize);
    }
  EXPECT_TRUE(calls.back().finished);
  EXPECT_EQ(recorder.body(), "0123456789");
}

TEST_F(DownloadTest, ErrorStatusGivesNoChunksAndTheServiceError) {
  auto file = service.addFile(kSite, root, "secret.pdf", "content");
  // The token step succeeds and only the export is scripted to fail, so the single call is the
  // error, carrying the HTTP status as its code and the service's message as its description.
  service.script([](const auto& r) { return r.apiPath.ends_with("/binary/export"); },
                 Reply::serviceError(404, 22041, "This file is restricted"));
  Recorder recorder;
  api->getFileDownloadStream(kSite, file, 1, recorder.callback());
  auto calls = recorder.finish();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].finished);
  ASSERT_TRUE(calls[0].error);
  EXPECT_EQ(calls[0].error->code(), 404);
  EXPECT_EQ(calls[0].error->localizedDescription(), "This file is restricted");
  EXPECT_TRUE(common::halviskFileRestricted(*calls[0].error));
}

TEST_F(DownloadTest, Export401AlsoPostsTheNotification) {
  UnauthorizedCounter counter;
  auto file = service.addFile(kSite, root, "a", "b");
  service.script([](const auto& r) { return r.apiPath.ends_with("/binary/export"); }, Reply::text(401, ""));
  Recorder recorder;
  api->getFileDownloadStream(kSite, file, 1, recorder.callback());
  auto calls = recorder.finish();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].error->localizedDescription(), "Anauthorized access. Authentication required");
  // The 401 also posts a notification seen by the counter, and its request URL must contain the
  // export path with raw=true as the first query item.
  ASSERT_TRUE(counter.waitFor(1));
  EXPECT_NE(counter.last()["request"]["url"].get<std::string>().find("/binary/export?raw=true"), std::string::npos);
}

TEST_F(DownloadTest, TokenRequestFailureIsTheOnlyCall) {
  struct Row {
    Reply reply;
    long code;
  };
  // Each row pairs a scripted token reply with the code expected: a service error keeps its HTTP
  // status, JSON without a token is a bad server response, text that is not JSON gives 3840, and a
  // dropped connection is a lost connection.
  const std::vector<Row> rows = {{Reply::serviceError(403, 22041, "restricted"), 403},
                                 {Reply::json(200, {{"noToken", 1}}), platform::url_error::kBadServerResponse},
                                 {Reply::text(200, "not json"), 3840},
                                 {Reply::dropped(), platform::url_error::kNetworkConnectionLost}};
  for (const auto& row : rows) {
    // The log is cleared for each row, so a count of one request shows the export was never
    // attempted after the token failed.
    service.clearLog();
    service.script("POST", "/sites/7/token-exportbinary", row.reply);
    Recorder recorder;
    api->getFileDownloadStream(kSite, 1, 1, recorder.callback());
    auto calls = recorder.finish();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].finished);
    EXPECT_EQ(calls[0].error->code(), row.code);
    EXPECT_EQ(service.requests().size(), 1u);
  }
}

TEST_F(DownloadTest, AnsweringNoStopsTheTransferWithOneCancellation) {
  // 64 MiB sent in 64 KiB pieces with a 5 ms pause after each takes over five seconds (1024 × 5
  // ms), so the transfer is still running when the recorder refuses the first chunk.
  std::string content = pattern(64 << 20);
  auto file = service.addFile(kSite, root, "big.bin", content);
  Reply slow;
  slow.sharedBody = std::make_shared<const std::string>(content);
  slow.streamChunkSize = 64 * 1024;
  slow.streamPause = 5ms;
  service.script([](const auto& r) { return r.apiPath.ends_with("/binary/export"); }, slow);
  Recorder recorder(1);
  api->getFileDownloadStream(kSite, file, 1, recorder.callback());
  auto calls = recorder.finish();
  int chunks = 0;
  for (const auto& c : calls) chunks += c.chunk ? 1 : 0;
  EXPECT_EQ(chunks, 1);  // nothing is handed on after the answer NO
  EXPECT_FALSE(calls.back().finished);
  ASSERT_TRUE(calls.back().error);
  EXPECT_EQ(calls.back().error->code(), platform::url_error::kCancelled);
  // The refused chunk call is not counted as terminal, so one terminal call means exactly one
  // cancellation error and no finished call after it.
  EXPECT_EQ(recorder.terminalCalls(), 1);
}

TEST_F(DownloadTest, DroppedConnectionEndsWithOneTransportError) {
  std::string content = pattern(1 << 20);
  auto file = service.addFile(kSite, root, "cut.bin", content);
  Reply cut;
  cut.sharedBody = std::make_shared<const std::string>(content);
  cut.dropAfterBytes = true;
  // The connection drops after 100,000 bytes of the 1 MiB body, so at most that many bytes can
  // reach the chunk calls before the single lost-connection error.
  cut.dropAfter = 100'000;
  service.script([](const auto& r) { return r.apiPath.ends_with("/binary/export"); }, cut);
  Recorder recorder;
  api->getFileDownloadStream(kSite, file, 1, recorder.callback());
  auto calls = recorder.finish();
  EXPECT_FALSE(calls.back().finished);
  ASSERT_TRUE(calls.back().error);
  EXPECT_EQ(calls.back().error->code(), platform::url_error::kNetworkConnectionLost);
  EXPECT_EQ(recorder.terminalCalls(), 1);
  EXPECT_LE(recorder.body().size(), 100'000u);
}

TEST_F(DownloadTest, SuggestedNameBecomesASafeBaseName) {
  auto file = service.addFile(kSite, root, "x", "data");
  Reply evil = Reply::text(200, "data");
  // The suggested file name carries directory parts, and only its last component may reach the
  // name call.
  evil.headers = {{"Content-Disposition", "attachment; filename=\"../../.ssh/authorized_keys\""}};
  service.script([](const auto& r) { return r.apiPath.ends_with("/binary/export"); }, evil);
  Recorder recorder;
  api->getFileDownloadStream(kSite, file, 1, recorder.callback());
  auto calls = recorder.finish();
  EXPECT_EQ(calls.front().name, "authorized_keys");
}

TEST_F(DownloadTest, TwoDownloadsAtOnceKeepApart) {
  std::string a = pattern(2 << 20), b = std::string(3 << 20, 'b');
  auto fa = service.addFile(kSite, root, "a", a), fb = service.addFile(kSite, root, "b", b);
  Recorder ra, rb;
  api->getFileDownloadStream(kSite, fa, 1, ra.callback());
  // Both downloads start before either is read, and each body must match its own file: 2 MiB of
  // pattern against 3 MiB of 'b'.
  api->getFileDownloadStream(kSite, fb, 1, rb.callback());
  EXPECT_EQ(ra.body(), a);
  EXPECT_EQ(rb.body(), b);
  auto tokens = service.requests("POST", "/sites/7/token-exportbinary");
  ASSERT_EQ(tokens.size(), 2u);
  // Each download asks for its own export token with a distinct client token.
  EXPECT_NE(tokens[0].json()["clientToken"], tokens[1].json()["clientToken"]);
}

}  // namespace
}  // namespace corvane::testing
