// The chunked upload: session request, chunks on the wire, reassembly on the
// service, failures, the status poll and the progress tracker.
#include "rest_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "corvane/common/halvisk_upload_api.h"
#include "corvane/common/log_sink.h"
#include "local_test_support.h"
#include "platform/foundation/misc.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using common::HalviskUploadAPI;
using common::HalviskUploadProgressTracker;
constexpr std::uint64_t M = HalviskUploadAPI::kMaxChunkSize;

// Fixture for the upload tests: each instance makes its own temporary directory, named with a
// fresh UUID so fixtures never share files. The destructor removes the directory and everything
// the test wrote into it. `upload` is the upload object taken from the RestTest fixture's API.
class UploadTest : public RestTest {
 protected:
  UploadTest() : upload(api->uploadAPI()) {
    dir = fs::temp_directory_path() / ("corvane-upload-" + platform::makeUUID());
    fs::create_directories(dir);
  }
  ~UploadTest() override { fs::remove_all(dir); }

  // Byte i is the low byte of (i*31) ^ (i>>10). Because i>>10 changes every 1024 bytes, the
  // pattern shifts from block to block, so a chunk placed at the wrong offset shows up in a
  // byte-exact comparison. For example, i=1 gives 31, while i=1024 gives 31744^1, whose low byte
  // is 1. A size of 0 writes an empty file.
  fs::path writeFile(const std::string& name, std::size_t size) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 31) ^ (i >> 10));
    fs::path path = dir / name;
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(size));
    return path;
  }
  // Reads the whole file in binary mode into a string, so the result can be compared byte-exactly
  // with what the service reassembled.
  static std::string contentOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Runs the asynchronous upload and blocks in await until its callback fires. On success, result
  // holds the session guid as a string, which later tests pass to status(). A null fileId means no
  // existing file is being replaced.
  CallResult uploadFile(const fs::path& path, const std::string& name, Json fileId = nullptr,
                        std::shared_ptr<HalviskUploadProgressTracker> tracker = nullptr) {
    return await([&](auto cb) { upload->uploadFile(path, kSite, root, name, fileId, tracker, cb); });
  }

  // The poll callback has only (completed, error), so it is adapted to await's three-argument
  // callback by passing nullptr as the result. The returned pair is (completed, error).
  std::pair<bool, OptionalError> status(const std::string& guid) {
    auto r = await([&](auto cb) {
      upload->pollUploadStatus(guid, kSite, root, [cb](bool completed, OptionalError e) { cb(completed, nullptr, e); });
    });
    return {r.ok, r.error};
  }

  std::shared_ptr<HalviskUploadAPI> upload;
  fs::path dir;
};

// A chunk's size is the rest of the file after (chunkNo-1) full chunks, capped at M. For example,
// 2M+7 gives M, M, then 7 bytes. A size of M+1 puts a single byte in chunk 2. An empty file gives
// 0 for chunk 1.
TEST(ChunkArithmetic, SizesOfEachChunk) {
  struct Row {
    std::uint64_t size, chunkNo, expected;
  };
  for (const auto& row : std::vector<Row>{{0, 1, 0}, {10, 1, 10}, {M, 1, M}, {M + 1, 1, M}, {M + 1, 2, 1},
                                          {2 * M + 7, 1, M}, {2 * M + 7, 2, M}, {2 * M + 7, 3, 7}, {3 * M, 3, M}}) {
    EXPECT_EQ(HalviskUploadAPI::fileUploadChunkSize(row.size, row.chunkNo, M), row.expected)
        << row.size << " #" << row.chunkNo;
  }
}

TEST_F(UploadTest, ChunkReadRefusesBadArguments) {
  common::testing::LogCapture log;
  auto path = writeFile("f", 100);
  // Chunk 2 with a maximum of 50 starts at offset (2-1)*50 = 50, so it returns the last 50 of the
  // 100 bytes.
  EXPECT_EQ(HalviskUploadAPI::fileBytesPerChunk(50, 2, path, 50), std::string(contentOf(path).substr(50)));
  EXPECT_FALSE(HalviskUploadAPI::fileBytesPerChunk(51, 1, path, 50));   // bigger than the maximum
  EXPECT_FALSE(HalviskUploadAPI::fileBytesPerChunk(10, 0, path, 50));   // chunk number below 1
  EXPECT_FALSE(HalviskUploadAPI::fileBytesPerChunk(10, 1, dir / "missing", 50));
  // The offset is (3-1)*50 = 100, which is the end of the 100-byte file, so the read yields
  // nothing. The logged lines checked below show that this refusal logs no line.
  EXPECT_FALSE(HalviskUploadAPI::fileBytesPerChunk(10, 3, path, 50));   // nothing left to read
  // The refusals go to the framework's log.
  const std::vector<std::string> refusals = {"Chunk size (51) cannot be bigger than 50",
                                             "Chunk number (0) cannot be less than 1",
                                             "Could not open " + (dir / "missing").string() + " for reading/seeking"};
  // Exactly three lines: neither the successful read nor the read past the end adds a log line.
  EXPECT_EQ(log.lines(), refusals);
}

TEST_F(UploadTest, ThreeChunksAreSentInOrderAndReassembledByteExact) {
  // 2M+12345 bytes split into chunks of M, M and 12345 bytes, 10498105 bytes in total.
  auto path = writeFile("big.bin", 2 * M + 12345);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  std::mutex mu;
  auto tracker = std::make_shared<HalviskUploadProgressTracker>([&](std::uint64_t sent, std::uint64_t total) {
    std::lock_guard lock(mu);
    progress.emplace_back(sent, total);
  });
  auto r = uploadFile(path, "Big file.bin", nullptr, tracker);
  ASSERT_TRUE(r.ok) << r.error->debugDescription();
  std::string guid = r.result.get<std::string>();

  // Exactly one upload session is requested for the whole file, whatever its size.
  auto sessionRequests = service.requests("POST", "/sites/7/folders/" + std::to_string(root) + "/upload-session/request");
  ASSERT_EQ(sessionRequests.size(), 1u);
  const auto& sr = sessionRequests[0];
  // The session request carries the file name, the chunk size M and the full file size as JSON.
  EXPECT_EQ(sr.json(), (Json{{"Filename", "Big file.bin"}, {"ChunkSize", 5242880}, {"FileSize", 2 * M + 12345}}));
  std::vector<std::string> names;
  // Host and Content-Length are left out of the comparison; the remaining headers must appear
  // exactly in this order.
  for (const auto& [n, v] : sr.headers)
    if (n != "Host" && n != "Content-Length") names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Accept", "Authorization"}));

  auto chunks = service.requests("POST", "/sites/7/upload-session/" + guid);
  ASSERT_EQ(chunks.size(), 3u);
  const std::uint64_t total = 2 * M + 12345;
  // Content-Range ends are inclusive. The last chunk covers 10485760 through 10485760+12345-1 =
  // 10498104.
  const std::vector<std::string> ranges = {"bytes 0-5242879/" + std::to_string(total),
                                           "bytes 5242880-10485759/" + std::to_string(total),
                                           "bytes 10485760-10498104/" + std::to_string(total)};
  std::uint64_t bodies = 0;
  for (int i = 0; i < 3; ++i) {
    const auto& c = chunks[i];
    EXPECT_EQ(c.header("Content-Range"), ranges[i]);
    EXPECT_EQ(c.header("Authorization"), "Bearer test-token");
    EXPECT_FALSE(c.header("User-Agent"));
    EXPECT_FALSE(c.header("Accept"));
    auto type = *c.header("Content-Type");
    // The prefix "multipart/form-data; boundary=" is 30 characters long, so substr(30) is the
    // boundary itself.
    ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u);
    std::string boundary = type.substr(30);
    EXPECT_TRUE(platform::isUUID(boundary));
    EXPECT_NE(c.body.find("name=\"TotalSize\"\r\n\r\n" + std::to_string(total) + "\r\n"), std::string::npos);
    EXPECT_NE(c.body.find("name=\"ChunkNo\"\r\n\r\n" + std::to_string(i + 1) + "\r\n"), std::string::npos);
    EXPECT_NE(c.body.find("name=\"file\"; filename=\"Big file.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n"),
              std::string::npos);
    // Each body ends with the closing delimiter, which is the boundary followed by two dashes.
    EXPECT_TRUE(c.body.ends_with("\r\n--" + boundary + "--\r\n"));
    bodies += c.body.size();
  }
  if (chunks.size() == 3) {
    // Each chunk gets a new boundary, so no two chunks share a Content-Type.
    EXPECT_NE(chunks[1].header("Content-Type"), chunks[0].header("Content-Type"));
  }
  // The session request and the chunks share one kept-alive connection.
  EXPECT_EQ(service.acceptedConnections(), 1u);

  // Nothing is assembled until the status poll finds every byte.
  auto s = status(guid);
  EXPECT_TRUE(s.first);
  EXPECT_FALSE(s.second);
  auto files = service.files(kSite, root);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["fileName"], "Big file.bin");
  EXPECT_EQ(*service.fileContent(kSite, files[0]["fileId"]), contentOf(path));
  // The status poll is a GET on the folder's session path. Its headers, Host aside, are just
  // Accept and Authorization.
  auto poll = service.requests("GET", "/sites/7/folders/" + std::to_string(root) + "/upload-session/" + guid).at(0);
  names.clear();
  for (const auto& [n, v] : poll.headers)
    if (n != "Host") names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Authorization"}));

  // The tracker adds up whole bodies (envelopes included) over the file size.
  std::lock_guard lock(mu);
  // The last report pairs the sum of the whole multipart bodies with the file size. Because the
  // envelopes are counted, sent ends above total. Reports must strictly increase.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(bodies, total));
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i].first, progress[i - 1].first);
  EXPECT_EQ(tracker->totalBytesUploaded(), bodies);
}

TEST_F(UploadTest, EachChunkIsExactlyTheMultipartFormOfItsFields) {
  // M+3 bytes make two chunks, and the second carries only 3 bytes. TotalSize is therefore 5242883
  // in both chunks.
  auto path = writeFile("pin.bin", M + 3);
  const std::string content = contentOf(path);
  auto r = uploadFile(path, "Q3 report.pdf");
  ASSERT_TRUE(r.ok) << r.error->debugDescription();
  auto chunks = service.requests("POST", "/sites/7/upload-session/");
  ASSERT_EQ(chunks.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string type = chunks[i].header("Content-Type").value_or("");
    ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
    const std::string b = type.substr(30);
    const std::string data = i == 0 ? content.substr(0, M) : content.substr(M);
    const std::string expected =
        "--" + b + "\r\nContent-Disposition: form-data; name=\"TotalSize\"\r\n\r\n5242883\r\n"
        "--" + b + "\r\nContent-Disposition: form-data; name=\"ChunkSize\"\r\n\r\n" +
        std::to_string(data.size()) + "\r\n"
        "--" + b + "\r\nContent-Disposition: form-data; name=\"ChunkNo\"\r\n\r\n" + std::to_string(i + 1) + "\r\n"
        "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"Q3 report.pdf\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" + data + "\r\n"
        "--" + b + "--\r\n";
    // The sizes are compared first so that a mismatch fails with a short message. The content
    // check below uses EXPECT_TRUE on == so that gtest does not print two 5 MB strings; only the
    // first 400 bytes of the body are shown.
    EXPECT_EQ(chunks[i].body.size(), expected.size()) << "chunk " << i + 1;
    EXPECT_TRUE(chunks[i].body == expected) << "chunk " << i + 1 << " begins: " << chunks[i].body.substr(0, 400);
  }
}

TEST_F(UploadTest, ChunkHeadsAreDebugLinesOfTheFrameworkLog) {
  common::testing::LogCapture log;
  auto path = writeFile("f", M + 1);
  // Collects the log lines holding the TotalSize field, which are the chunk heads logged at debug
  // level.
  auto headLines = [&] {
    std::vector<std::string> heads;
    for (const auto& line : log.lines())
      if (line.find("name=\"TotalSize\"") != std::string::npos) heads.push_back(line);
    return heads;
  };
  ASSERT_TRUE(uploadFile(path, "f").ok);
  EXPECT_TRUE(headLines().empty());  // not at the default level

  common::setLogLevel(common::LogLevel::debug);
  auto r = uploadFile(path, "f");
  // The level is put back to info before any assertion, so a failing ASSERT cannot leave debug
  // logging on for later tests.
  common::setLogLevel(common::LogLevel::info);
  ASSERT_TRUE(r.ok);
  auto heads = headLines();
  auto chunks = service.requests("POST", "/sites/" + std::to_string(kSite) + "/upload-session/" +
                                             r.result.get<std::string>());
  ASSERT_EQ(heads.size(), 2u);
  ASSERT_EQ(chunks.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // The fields before the file part, as sent.
    EXPECT_EQ(chunks[i].body.rfind(heads[i], 0), 0u) << heads[i];
    EXPECT_NE(heads[i].find("name=\"ChunkNo\"\r\n\r\n" + std::to_string(i + 1) + "\r\n"), std::string::npos);
    EXPECT_EQ(heads[i].find("name=\"file\""), std::string::npos);
  }
}

TEST_F(UploadTest, ExactlyOneChunkAndOneByteMore) {
  for (std::uint64_t size : {M, M + 1}) {
    // The request log is cleared on each pass so that chunks from the previous size are not
    // counted.
    service.clearLog();
    auto path = writeFile("f" + std::to_string(size), size);
    auto r = uploadFile(path, "f");
    ASSERT_TRUE(r.ok);
    auto chunks = service.requests("POST", "/sites/7/upload-session/");
    ASSERT_EQ(chunks.size(), size == M ? 1u : 2u);
    EXPECT_EQ(chunks[0].header("Content-Range"), "bytes 0-5242879/" + std::to_string(size));
    if (size == M + 1) {
      // The extra byte goes alone in chunk 2, so its range starts and ends at 5242880.
      EXPECT_EQ(chunks[1].header("Content-Range"), "bytes 5242880-5242880/5242881");
    }
    // The service's session has received exactly the file's size, with no padding or duplicates.
    EXPECT_TRUE(service.uploadSession(r.result.get<std::string>())->bytesReceived == size);
  }
}

TEST_F(UploadTest, ReplacingAFileSendsItsIdOnlyWhenPositive) {
  auto path = writeFile("r", 10);
  auto existing = service.addFile(kSite, root, "r", "old");
  // Null, 0 and -4 must leave FileID out of the request. The existing id, given either as a number
  // or as a string, must be sent as FileID equal to that number.
  for (Json id : {Json(nullptr), Json(0), Json(-4), Json(existing), Json(std::to_string(existing))}) {
    service.clearLog();
    auto r = uploadFile(path, "r", id);
    ASSERT_TRUE(r.ok);
    auto body = service.requests("POST", "/sites/7/folders").at(0).json();
    // In this expectation a number counts as positive only above zero, while any string counts as
    // positive.
    bool positive = id.is_number() ? id.get<long long>() > 0 : id.is_string();
    EXPECT_EQ(body.contains("FileID"), positive) << id;
    if (positive) {
      EXPECT_EQ(body["FileID"], existing);
    }
  }
  // The replaced file takes the new content.
  auto r = uploadFile(path, "r", existing);
  status(r.result.get<std::string>());
  EXPECT_EQ(service.fileContent(kSite, existing), contentOf(path));
}

TEST_F(UploadTest, ZeroByteFileFailsBeforeAnyChunk) {
  // The file exists but is empty. Reading chunk 1 fails after the session request has already been
  // sent, so the error is raised in the URL domain with code -3003 and the message prefix checked
  // below.
  auto path = writeFile("empty", 0);
  auto r = uploadFile(path, "empty");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error->domain(), platform::kURLErrorDomain);
  EXPECT_EQ(r.error->code(), -3003);
  EXPECT_EQ(r.error->localizedDescription().rfind("Could not read file chunk for upload: (", 0), 0u);
  EXPECT_TRUE(service.requests("POST", "/sites/7/upload-session/").empty());
  EXPECT_EQ(service.requests().size(), 1u);  // the session request only
}

TEST_F(UploadTest, MissingFileFailsOnTheMainQueue) {
  // `done` is held by a shared_ptr copied into the callback, so the flag stays valid for as long
  // as the callback can run.
  auto done = std::make_shared<std::atomic<bool>>(false);
  OptionalError error;
  upload->uploadFile(dir / "missing", kSite, root, "x", nullptr, nullptr, [&, done](bool ok, Json, OptionalError e) {
    EXPECT_FALSE(ok);
    EXPECT_TRUE(platform::dispatch::isMainThread());
    error = e;
    *done = true;
  });
  // Pumps the main queue for up to 10 seconds; the callback is expected to be delivered there.
  ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] { return done->load(); }, 10s));
  EXPECT_EQ(error->domain(), platform::kPOSIXErrorDomain);
  // Unlike the empty file, a missing file fails with a POSIX error before any request, including
  // the session request.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(UploadTest, SessionRequestFailuresSendNoChunk) {
  UnauthorizedCounter counter;
  auto path = writeFile("f", 10);
  // None of these replies counts as a session: a 401, a 201 where only success is accepted, and a
  // 200 whose body is not JSON.
  for (Reply reply : {Reply::serviceError(401, 15001, "expired"), Reply::serviceError(201, 1, "201 is no success here"),
                      Reply::text(200, "garbage")}) {
    service.clearLog();
    service.script("POST", "/sites/7/folders/" + std::to_string(root) + "/upload-session/request", reply);
    auto r = uploadFile(path, "f");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(service.requests().size(), 1u);
  }
  // A 401 on the session request is returned as the upload's error and raises no unauthorized
  // notice.
  EXPECT_EQ(counter.settled(), 0);  // the upload reports a 401 only as an error
}

TEST_F(UploadTest, FailingChunkStopsTheUpload) {
  UnauthorizedCounter counter;
  auto path = writeFile("f", 3 * M);
  // The predicate counts chunk POSTs as they arrive, so only the second chunk gets the 401.
  int chunk = 0;
  service.script(
      [&](const auto& r) { return r.method == "POST" && r.apiPath.starts_with("/sites/7/upload-session/") && ++chunk == 2; },
      Reply::serviceError(401, 15001, "expired"));
  auto r = uploadFile(path, "f");
  EXPECT_FALSE(r.ok);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code(), 401);
  EXPECT_TRUE(common::isAuthenticationError(*r.error));
  EXPECT_EQ(service.requests("POST", "/sites/7/upload-session/").size(), 2u);  // chunk 3 is never sent
  EXPECT_EQ(counter.settled(), 0);
  // A cut connection is a transport error; the chunk is not sent again.
  service.clearLog();
  // Every chunk POST is dropped this time, so the first chunk's loss ends the upload.
  service.script([](const auto& r) { return r.apiPath.starts_with("/sites/7/upload-session/"); }, Reply::dropped(), -1);
  auto cut = uploadFile(path, "f");
  EXPECT_FALSE(cut.ok);
  ASSERT_TRUE(cut.error);
  EXPECT_EQ(cut.error->domain(), platform::kURLErrorDomain);
  EXPECT_EQ(cut.error->code(), platform::url_error::kNetworkConnectionLost);
  auto attempts = service.requests("POST", "/sites/7/upload-session/");
  // One attempt only: the dropped chunk 1 is not retried. Its range is against 3M = 15728640
  // bytes.
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].header("Content-Range"), "bytes 0-5242879/15728640");
}

TEST_F(UploadTest, AChunkWhoseAnswerWasLostIsNeverSentTwice) {
  // The kept-alive connection closes after chunk 2 went out and before its
  // answer: the service may have stored it, so sending it again on a fresh
  // connection could store it twice. The upload fails with the transport
  // error, and the tracker counts every byte once.
  auto path = writeFile("f", 2 * M + 5);
  // An atomic is used because the tracker's callback and the test thread both touch this value.
  std::atomic<std::uint64_t> lastSent{0};
  auto tracker = std::make_shared<HalviskUploadProgressTracker>(
      [&](std::uint64_t sent, std::uint64_t) { lastSent = sent; });
  // The counter makes only the second chunk POST be dropped.
  int chunk = 0;
  service.script(
      [&](const auto& r) { return r.method == "POST" && r.apiPath.starts_with("/sites/7/upload-session/") && ++chunk == 2; },
      Reply::dropped());
  auto r = uploadFile(path, "f", nullptr, tracker);
  EXPECT_FALSE(r.ok);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->domain(), platform::kURLErrorDomain);
  EXPECT_EQ(r.error->code(), platform::url_error::kNetworkConnectionLost);
  auto posts = service.requests("POST", "/sites/7/upload-session/");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].header("Content-Range"), "bytes 5242880-10485759/10485765");
  EXPECT_EQ(tracker->totalSize(), 2 * M + 5);
  // The dropped chunk's body is counted once, along with chunk 1, and the tracker's last report
  // matches that total.
  EXPECT_EQ(tracker->totalBytesUploaded(), posts[0].body.size() + posts[1].body.size());
  EXPECT_EQ(lastSent.load(), tracker->totalBytesUploaded());
  // No file appears, because no status poll completed the session.
  EXPECT_TRUE(service.files(kSite, root).empty());

  // The next upload goes through on a fresh connection.
  auto again = uploadFile(path, "f");
  ASSERT_TRUE(again.ok) << again.error->debugDescription();
  status(again.result.get<std::string>());
  auto files = service.files(kSite, root);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(service.fileContent(kSite, files[0]["fileId"]), contentOf(path));
}

TEST_F(UploadTest, UnansweredChunkIsAnErrorNotASuccess) {
  // With the chunk never answered, the upload must end with a timeout error. The clock records
  // exactly one expired wait, of 1860 seconds.
  clock->setRealGrace(300ms);
  auto path = writeFile("f", 2 * M);
  service.script([](const auto& r) { return r.apiPath.starts_with("/sites/7/upload-session/"); }, Reply::unanswered());
  auto r = uploadFile(path, "f");
  EXPECT_FALSE(r.ok);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code(), platform::url_error::kTimedOut);
  EXPECT_EQ(clock->expiredWaits(), std::vector<std::chrono::milliseconds>{1860s});
  // Only chunk 1 is sent; the timeout stops the upload before chunk 2.
  EXPECT_EQ(service.requests("POST", "/sites/7/upload-session/").size(), 1u);
}

// The dispatch pool's worker threads of this process (they name themselves).
long poolWorkers() {
  // Counts this process's threads in /proc/self/task whose comm is "corvane-worker". If the
  // directory cannot be read, the error_code absorbs the failure and the count stays 0.
  long count = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "corvane-worker") ++count;
  }
  return count;
}

TEST_F(UploadTest, WaitingForAChunksAnswerHoldsNoThreadBesideItsTransfer) {
  // Many uploads at once, each with a chunk on its way whose answer the
  // service holds back. Each transfer runs on a worker of its own; waiting
  // for the chunk's answer takes no second one (a blocking wait would hold
  // another worker per upload, 2 x kUploads in all).
  const long eager = std::max(8L, 2L * static_cast<long>(std::thread::hardware_concurrency()));
  const long kUploads = eager + 40;
  auto held = service.hold([](const testsupport::RecordedRequest& r) {
    return r.method == "POST" && r.apiPath.starts_with("/sites/7/upload-session/");
  });
  // One promise per upload, each set from that upload's callback and awaited for up to 30 seconds
  // below.
  std::vector<std::promise<bool>> outcomes(static_cast<std::size_t>(kUploads));
  for (long i = 0; i < kUploads; ++i) {
    auto name = "f" + std::to_string(i);
    upload->uploadFile(writeFile(name, 100 + static_cast<std::size_t>(i)), kSite, root, name, nullptr, nullptr,
                       [&outcomes, i](bool ok, Json, OptionalError) {
                         outcomes[static_cast<std::size_t>(i)].set_value(ok);
                       });
  }
  // Counting happens only once every upload has a chunk held by the service, so every wait is
  // under way at the same moment.
  ASSERT_TRUE(held->waitForHeld(static_cast<std::size_t>(kUploads), 30s));
  EXPECT_LT(poolWorkers(), kUploads + eager);
  held->release();
  for (auto& outcome : outcomes) {
    auto future = outcome.get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(future.get());
  }
  // No status poll follows, so the service still counts every session as in flight.
  EXPECT_EQ(service.uploadCounts().inFlight, static_cast<std::size_t>(kUploads));
}

TEST_F(UploadTest, FileNameCannotBreakThePartHeader) {
  auto path = writeFile("f", 10);
  auto r = uploadFile(path, "evil\"; name=\"TotalSize\r\nX-Injected: 1\r\n\r\n.txt");
  ASSERT_TRUE(r.ok) << r.error->debugDescription();
  auto chunk = service.requests("POST", "/sites/7/upload-session/").at(0);
  // Quotes, CR and LF in the name are percent-encoded inside the filename parameter, so no new
  // header line can start.
  EXPECT_NE(chunk.body.find("filename=\"evil%22; name=%22TotalSize%0D%0AX-Injected: 1%0D%0A%0D%0A.txt\"\r\n"),
            std::string::npos);
  EXPECT_EQ(chunk.body.find("\r\nX-Injected"), std::string::npos);
}

// The double's count of uploads under way (benchmarks report its peak) and
// the files it tells its hub of.
TEST_F(UploadTest, TheDoubleCountsUploadsUnderWayAndTellsOfEachCompletedOne) {
  std::mutex mu;
  std::vector<std::int64_t> told;
  // The observer fires once for each upload that a status poll completes, with its site, folder
  // and new file id.
  service.setUploadObserver([&](const testsupport::CompletedUpload& done) {
    std::lock_guard lock(mu);
    EXPECT_EQ(done.siteId, kSite);
    EXPECT_EQ(done.folderId, root);
    told.push_back(done.fileId);
  });
  auto first = uploadFile(writeFile("a.bin", 10), "a.bin");
  auto second = uploadFile(writeFile("b.bin", 20), "b.bin");
  ASSERT_TRUE(first.ok && second.ok);
  auto counts = service.uploadCounts();
  // Finished chunks alone do not complete an upload: both sessions stay in flight until they are
  // polled.
  EXPECT_EQ(std::tuple(counts.inFlight, counts.peak, counts.completed), std::tuple(2u, 2u, 0u));

  // The second poll of the same upload leaves the counts unchanged.
  for (int poll = 0; poll < 2; ++poll) EXPECT_TRUE(status(first.result.get<std::string>()).first);
  counts = service.uploadCounts();
  EXPECT_EQ(std::tuple(counts.inFlight, counts.peak, counts.completed), std::tuple(1u, 2u, 1u))
      << "a second poll of a completed upload counts nothing";
  // After the reset, peak drops to the current in-flight count of 1 and completed drops to 0.
  service.resetUploadCounts();
  counts = service.uploadCounts();
  EXPECT_EQ(std::tuple(counts.inFlight, counts.peak, counts.completed), std::tuple(1u, 1u, 0u));
  EXPECT_TRUE(status(second.result.get<std::string>()).first);
  counts = service.uploadCounts();
  EXPECT_EQ(std::tuple(counts.inFlight, counts.peak, counts.completed), std::tuple(0u, 1u, 1u));

  std::vector<std::int64_t> files;
  for (const auto& f : service.files(kSite, root)) files.push_back(f["fileId"].get<std::int64_t>());
  std::lock_guard lock(mu);
  // The ids the observer reported match the folder's files, in the same order.
  EXPECT_EQ(told, files);
}

TEST_F(UploadTest, StatusPollOutcomes) {
  UnauthorizedCounter counter;
  const std::string path = "/sites/7/folders/" + std::to_string(root) + "/upload-session/G";
  struct Row {
    Reply reply;
    bool completed;
    std::optional<long> code;
  };
  // Each row gives a reply, the expected completed flag and the expected error code, if any. A 200
  // with a non-JSON body fails with code 3840.
  std::vector<Row> rows = {{Reply::json(200, {{"completed", true}}), true, std::nullopt},
                           {Reply::json(200, {{"completed", false}}), false, std::nullopt},
                                 {Reply::text(200, "x"), false, 3840},
                                 {Reply::serviceError(401, 15001, "expired"), false, 401},
                           {Reply::serviceError(500, 1, "x"), false, 500}};
  // "completed" is read with the platform's truthiness.
  for (const auto& [value, completed] : std::vector<std::pair<Json, bool>>{{"true", true},
                                                                          {"YES", true},
                                                                          {" 1", true},
                                                                          {1, true},
                                                                          {"no", false},
                                                                          {"0", false},
                                                                          {0, false},
                                                                          {nullptr, false}})
    rows.push_back({Reply::json(200, {{"completed", value}}), completed, std::nullopt});
  // The same GET path is scripted again for each row, and the poll's result is compared with that
  // row.
  for (const auto& row : rows) {
    service.script("GET", path, row.reply);
    auto [completed, error] = status("G");
    EXPECT_EQ(completed, row.completed) << row.reply.body;
    EXPECT_EQ(error.has_value(), row.code.has_value());
    if (error) {
      EXPECT_EQ(error->code(), *row.code);
    }
  }
  // Exactly one row replies 401. The test waits for that single notice, and settled() then
  // confirms that no other row raised one.
  EXPECT_TRUE(counter.waitFor(1));  // the status poll does post for a 401
  EXPECT_EQ(counter.settled(), 1);
}

}  // namespace
}  // namespace corvane::testing
