/*
 * Drives the HVFileOperations static calls against the room's service double and checks their
 * answers and what the double then holds or was asked. Each call takes an item template or
 * identifier, the fixture's session and room, and a completion; run() and Calls wait for that
 * completion's first call. Failures are provoked by scripting replies on the double, which some
 * cases clear afterwards with clearScripts. Upload waits go through the session's wait clock, so
 * tests read its recorded sleeps or, with HandFiredClock, fire its timers by hand, while refresh
 * results land in the process-wide working set.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

#include "corvane/provider/enumerators.h"
#include "corvane/provider/file_operations.h"
#include "corvane/provider/item_trackers.h"
#include "corvane/provider/provider_items.h"
#include "provider_fixture.h"

namespace corvane::provider::testing {
namespace {

namespace fs = std::filesystem;
using ItemCalls = Calls<fp::ItemPtr, OptionalError>;
using PathCalls = Calls<std::optional<fs::path>, OptionalError>;

// Fills only identifier, parent and name, passing a nullopt parent through unchanged.
std::shared_ptr<fp::ItemTemplate> itemTemplate(std::string identifier, std::optional<std::string> parent,
                                               std::string name) {
  auto t = std::make_shared<fp::ItemTemplate>();
  t->identifier = std::move(identifier);
  t->parent = std::move(parent);
  t->name = std::move(name);
  return t;
}

// An error with only domain and code, for comparing results with == against a bare code.
platform::Error fileProviderError(long code) {
  return platform::Error(std::string(platform::kFileProviderErrorDomain), code);
}

class FileOperations : public ProviderRoom {
 protected:
  // Starts the operation with a fresh completion and blocks for up to 60 s on its first call. It
  // answers the item and error that call carried.
  std::tuple<fp::ItemPtr, OptionalError> run(const std::function<void(HVFileOperations::ItemCompletion)>& start) {
    auto calls = ItemCalls::make();
    start(calls->callback());
    return calls->first(60s);
  }
  std::vector<std::string> subfolderNames(std::int64_t folderId) const {
    std::vector<std::string> names;
    // Names come in the order the double lists them, so tests compare ordered vectors.
    for (const auto& f : service.subfolders(kSite, folderId)) names.push_back(f["folderName"]);
    return names;
  }
  std::vector<std::string> fileNames(std::int64_t folderId) const {
    std::vector<std::string> names;
    for (const auto& f : service.files(kSite, folderId)) names.push_back(f["fileName"]);
    return names;
  }
};

// --- Create folder -------------------------------------------------------------------------

TEST_F(FileOperations, CreateFolderWaitsAndAnswersTheNewFolder) {
  // Reports is created under the root and again under Docs; the same name in two parents is no
  // collision.
  auto docs = service.addFolder(kSite, rootId, "Docs");
  for (const auto& parent : {fp::kRootContainerItemIdentifier, folderIdentifier(docs)}) {
    auto [item, error] = run([&](auto done) {
      HVFileOperations::createFolder(itemTemplate("new", parent, "Reports"), session, room, done);
    });
    ASSERT_TRUE(item) << (error ? error->debugDescription() : "");
    EXPECT_EQ(item->filename(), "Reports");
    EXPECT_EQ(item->parentItemIdentifier(), parent);
    EXPECT_EQ(item->contentType(), fp::UTType::folder());
  }
  EXPECT_EQ(subfolderNames(rootId), (std::vector<std::string>{"Docs", "Reports"}));
  EXPECT_EQ(subfolderNames(docs), (std::vector<std::string>{"Reports"}));
}

TEST_F(FileOperations, CreateFolderCollisionCarriesTheExistingFolder) {
  auto existing = service.addFolder(kSite, rootId, "Reports");
  // A folder named Reports already sits under the root. The answer is no item and a
  // filename-collision error whose item key describes the existing folder, and no second folder
  // appears.
  auto [item, error] = run([&](auto done) {
    HVFileOperations::createFolder(itemTemplate("new", fp::kRootContainerItemIdentifier, "Reports"), session, room,
                                   done);
  });
  EXPECT_FALSE(item);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is(platform::kFileProviderErrorDomain, fp::error_code::kFilenameCollision));
  auto described = error->userInfo()[std::string(fp::kErrorItemKey)];
  EXPECT_EQ(described["itemIdentifier"], folderIdentifier(existing));
  EXPECT_EQ(described["filename"], "Reports");
  EXPECT_EQ(subfolderNames(rootId).size(), 1u);
}

TEST_F(FileOperations, CreateFolderFailures) {
  // Any other refusal, and an action the service never finishes: -1004 without user info.
  service.script("PUT", "/sites/7/folders/" + std::to_string(rootId), Reply::serviceError(500, 1, "Broken"));
  auto [a, failed] = run([&](auto done) {
    HVFileOperations::createFolder(itemTemplate("n", fp::kRootContainerItemIdentifier, "X"), session, room, done);
  });
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, fileProviderError(-1004));

  // The -1 repeats the status reply at every poll, so the action never finishes.
  service.script("GET", "/actions/status", Reply::json(200, Json::array({{{"status", 50}}})), -1);  // cancelled
  auto [b, unfinished] = run([&](auto done) {
    HVFileOperations::createFolder(itemTemplate("n", fp::kRootContainerItemIdentifier, "Y"), session, room, done);
  });
  ASSERT_TRUE(unfinished);
  EXPECT_EQ(*unfinished, fileProviderError(-1004));
  // Clears the repeating status reply so it cannot answer later calls.
  service.clearScripts();

  // A parent that is no identifier fails with the non-existent-item error for that parent string.
  auto [c, badParent] = run([&](auto done) {
    HVFileOperations::createFolder(itemTemplate("n", "not-an-identifier", "Z"), session, room, done);
  });
  ASSERT_TRUE(badParent);
  EXPECT_EQ(*badParent, fp::errorForNonExistentItem("not-an-identifier"));
}

// --- Rename --------------------------------------------------------------------------------

TEST_F(FileOperations, RenameToTheSameNameMakesNoCallButALetterCaseChangeIsARename) {
  auto docs = service.addFolder(kSite, rootId, "Docs");
  auto file = service.addFile(kSite, docs, "plan.txt", "p");
  // Requests made while adding the folder and file are dropped from the log, so the check below
  // sees only what the renames sent.
  service.clearLog();
  auto [sameFolder, e1] = run([&](auto done) {
    HVFileOperations::renameItem(itemTemplate(folderIdentifier(docs), fp::kRootContainerItemIdentifier, "Docs"),
                                 session, room, done);
  });
  ASSERT_TRUE(sameFolder);
  auto [sameFile, e2] = run([&](auto done) {
    HVFileOperations::renameItem(itemTemplate(fileIdentifier(file, docs), folderIdentifier(docs), "plan.txt"), session,
                                 room, done);
  });
  ASSERT_TRUE(sameFile);
  // The prefix / matches every PUT. Neither same-name rename reached the service, yet both
  // answered an item.
  EXPECT_TRUE(service.requests("PUT", "/").empty());

  // Names equal except for letter case do go to the service and take effect.
  auto [folderItem, e3] = run([&](auto done) {
    HVFileOperations::renameItem(itemTemplate(folderIdentifier(docs), fp::kRootContainerItemIdentifier, "DOCS"),
                                 session, room, done);
  });
  ASSERT_TRUE(folderItem) << e3->debugDescription();
  EXPECT_EQ(folderItem->filename(), "DOCS");
  auto [fileItem, e4] = run([&](auto done) {
    HVFileOperations::renameItem(itemTemplate(fileIdentifier(file, docs), folderIdentifier(docs), "Plan.TXT"), session,
                                 room, done);
  });
  ASSERT_TRUE(fileItem) << e4->debugDescription();
  EXPECT_EQ(fileItem->filename(), "Plan.TXT");
  EXPECT_EQ(subfolderNames(rootId), (std::vector<std::string>{"DOCS"}));
  EXPECT_EQ(fileNames(docs), (std::vector<std::string>{"Plan.TXT"}));
}

TEST_F(FileOperations, RenameFolderAndFile) {
  auto docs = service.addFolder(kSite, rootId, "Docs");
  auto file = service.addFile(kSite, docs, "plan.txt", "p");
  auto [folderItem, e1] = run([&](auto done) {
    HVFileOperations::renameItem(itemTemplate(folderIdentifier(docs), fp::kRootContainerItemIdentifier, "Papers"),
                                 session, room, done);
  });
  ASSERT_TRUE(folderItem) << e1->debugDescription();
  EXPECT_EQ(folderItem->filename(), "Papers");
  auto [fileItem, e2] = run([&](auto done) {
    HVFileOperations::renameItem(itemTemplate(fileIdentifier(file, docs), folderIdentifier(docs), "budget.txt"),
                                 session, room, done);
  });
  ASSERT_TRUE(fileItem) << e2->debugDescription();
  EXPECT_EQ(fileItem->filename(), "budget.txt");
  EXPECT_EQ(subfolderNames(rootId), (std::vector<std::string>{"Papers"}));
  EXPECT_EQ(fileNames(docs), (std::vector<std::string>{"budget.txt"}));
}

TEST_F(FileOperations, RenameFailures) {
  auto docs = service.addFolder(kSite, rootId, "Docs");
  auto file = service.addFile(kSite, docs, "plan.txt", "p");
  struct Case {
    std::string identifier;
    std::string failingPath;
    Reply reply;
    long domainCode;
    bool wrapped;
  };
  // Each row scripts one failing PUT: folders rename at the folder's path, files at its files
  // path. 401 becomes not-authenticated and 500 server-unreachable, both bare. The file's 403
  // becomes Cocoa 513, with the service message as description and the 403 as underlying error.
  for (const Case& c : std::vector<Case>{
           {folderIdentifier(docs), "/sites/7/folders/" + std::to_string(docs),
            Reply::serviceError(401, 15001, "Expired"), fp::error_code::kNotAuthenticated, false},
           {folderIdentifier(docs), "/sites/7/folders/" + std::to_string(docs), Reply::serviceError(500, 1, "Broken"),
            fp::error_code::kServerUnreachable, false},
           {fileIdentifier(file, docs), "/sites/7/folders/" + std::to_string(docs) + "/files",
            Reply::serviceError(403, 10001, "Bad file name"), 513, true}}) {
    service.script("PUT", c.failingPath, c.reply);
    auto [item, error] = run([&](auto done) {
      HVFileOperations::renameItem(itemTemplate(c.identifier, folderIdentifier(docs), "Other"), session, room, done);
    });
    EXPECT_FALSE(item);
    ASSERT_TRUE(error) << c.identifier;
    if (c.wrapped) {
      EXPECT_TRUE(error->is(platform::kCocoaErrorDomain, 513));
      EXPECT_EQ(error->localizedDescription(), "Bad file name");
      ASSERT_TRUE(error->underlyingError());
      EXPECT_EQ(error->underlyingError()->code(), 403);
    } else {
      EXPECT_EQ(*error, fileProviderError(c.domainCode));
    }
  }
  // A file that cannot be loaded: 513 around the load error.
  auto [missing, loadError] = run([&](auto done) {
    // File id 9999 is not on the double, so loading it fails, and that failure is wrapped in 513.
    HVFileOperations::renameItem(itemTemplate(fileIdentifier(9999, docs), folderIdentifier(docs), "x"), session, room,
                                 done);
  });
  ASSERT_TRUE(loadError);
  EXPECT_TRUE(loadError->is(platform::kCocoaErrorDomain, 513));
  auto [none, invalid] = run([&](auto done) {
    // bogus is no identifier at all, so the error is the non-existent-item one for it.
    HVFileOperations::renameItem(itemTemplate("bogus", folderIdentifier(docs), "x"), session, room, done);
  });
  ASSERT_TRUE(invalid);
  EXPECT_EQ(*invalid, fp::errorForNonExistentItem("bogus"));
}

// --- Move ----------------------------------------------------------------------------------

TEST_F(FileOperations, MoveFileAndFolderThenReloadByTheOldIdentifier) {
  auto docs = service.addFolder(kSite, rootId, "Docs");
  auto archive = service.addFolder(kSite, rootId, "Archive");
  auto file = service.addFile(kSite, docs, "plan.txt", "p");
  auto [moved, e1] = run([&](auto done) {
    // The answer names Archive as parent. The move went through PUT /sites/7/items with the action
    // move.
    HVFileOperations::moveItem(fileIdentifier(file, docs), folderIdentifier(archive), session, room, done);
  });
  ASSERT_TRUE(moved) << e1->debugDescription();
  EXPECT_EQ(moved->parentItemIdentifier(), folderIdentifier(archive));
  EXPECT_EQ(fileNames(archive), (std::vector<std::string>{"plan.txt"}));
  auto body = service.requests("PUT", "/sites/7/items").back().json();
  EXPECT_EQ(body["action"], "move");

  auto [folder, e2] = run([&](auto done) {
    // Docs moves the same way, by its identifier from before the move.
    HVFileOperations::moveItem(folderIdentifier(docs), folderIdentifier(archive), session, room, done);
  });
  ASSERT_TRUE(folder) << e2->debugDescription();
  EXPECT_EQ(folder->parentItemIdentifier(), folderIdentifier(archive));
  EXPECT_EQ(subfolderNames(archive), (std::vector<std::string>{"Docs"}));
}

TEST_F(FileOperations, MoveFailuresCarryTheirMessages) {
  auto docs = service.addFolder(kSite, rootId, "Docs");
  auto file = service.addFile(kSite, docs, "plan.txt", "p");
  struct Case {
    Reply reply;
    std::string message;
  };
  // These replies are all 200 yet fail. Any itemsFailed entry gives the move-failed message. A
  // fileActionsIds list that is empty, or a string instead of a list, leaves no action id to wait
  // on. All three are -1004 in the file provider domain.
  for (const Case& c : std::vector<Case>{
           {Reply::json(200, {{"itemsFailed", {{{"itemId", file}, {"message", "locked"}}}}, {"fileActionsIds", {5}}}),
            "At least one item failed during the move"},
           {Reply::json(200, {{"itemsFailed", Json::array()}, {"fileActionsIds", Json::array()}}), "No action id to wait"},
           {Reply::json(200, {{"itemsFailed", Json::array()}, {"fileActionsIds", "12"}}), "No action id to wait"}}) {
    service.script("PUT", "/sites/7/items", c.reply);
    auto [item, error] = run([&](auto done) {
      HVFileOperations::moveItem(fileIdentifier(file, docs), fp::kRootContainerItemIdentifier, session, room, done);
    });
    EXPECT_FALSE(item);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(platform::kFileProviderErrorDomain, -1004));
    EXPECT_EQ(error->localizedDescription(), c.message);
  }

  // The service cancels the action: the wait fails.
  service.script("PUT", "/sites/7/items",
                 Reply::json(200, {{"itemsFailed", Json::array()}, {"folderActionIds", {"77"}}}));
  // Action 77 stays at status 50 on every poll, and the wait gives up with the message Operation
  // time out.
  service.script("GET", "/actions/status", Reply::json(200, Json::array({{{"actionId", 77}, {"status", 50}}})), -1);
  auto [late, timedOut] = run([&](auto done) {
    HVFileOperations::moveItem(folderIdentifier(docs), fp::kRootContainerItemIdentifier, session, room, done);
  });
  ASSERT_TRUE(timedOut);
  EXPECT_EQ(timedOut->localizedDescription(), "Operation time out");
  service.clearScripts();

  // A refused PUT is wrapped as Cocoa 513 and keeps the service message as its description.
  service.script("PUT", "/sites/7/items", Reply::serviceError(403, 1, "Not allowed"));
  auto [refused, wrapped] = run([&](auto done) {
    HVFileOperations::moveItem(fileIdentifier(file, docs), fp::kRootContainerItemIdentifier, session, room, done);
  });
  ASSERT_TRUE(wrapped);
  EXPECT_TRUE(wrapped->is(platform::kCocoaErrorDomain, 513));
  EXPECT_EQ(wrapped->localizedDescription(), "Not allowed");

  auto [x, badTarget] = run([&](auto done) {
    // Moving into a file fails with the non-existent-item error for the target identifier, and the
    // file stays in Docs.
    HVFileOperations::moveItem(fileIdentifier(file, docs), fileIdentifier(file, docs), session, room, done);
  });
  ASSERT_TRUE(badTarget);
  EXPECT_EQ(*badTarget, fp::errorForNonExistentItem(fileIdentifier(file, docs)));
  EXPECT_EQ(fileNames(docs), (std::vector<std::string>{"plan.txt"}));
}

// --- Upload --------------------------------------------------------------------------------

class Upload : public FileOperations {
 protected:
  // Each test gets its own mkdtemp directory for contents files. TearDown removes it with an error
  // code, so a failed removal does not throw.
  void SetUp() override {
    FileOperations::SetUp();
    std::string pattern = (fs::temp_directory_path() / "upload-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path contents(const std::string& bytes) {
    // counter_ is used and then bumped, giving c0, c1 and so on.
    fs::path p = dir_ / ("c" + std::to_string(counter_++));
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  fs::path dir_;
  int counter_ = 0;
};

TEST_F(Upload, ProgressUnits) {
  struct Case {
    std::uint64_t sent, total;
    std::int64_t units;
  };
  // The rows fit sent * 100 / total, truncated and held at 99. 995/1000 is 99.5, giving 99;
  // 100/100 gives 99, not 100; 1/3 gives 33; 5,000,000,000 of 10,000,000,000 gives 50.
  for (const Case& c : std::vector<Case>{{50, 100, 50}, {0, 100, 0}, {995, 1000, 99}, {99, 100, 99}, {100, 100, 99},
                                          {1, 3, 33}, {5'000'000'000ull, 10'000'000'000ull, 50}}) {
    EXPECT_EQ(HVFileOperations::uploadProgressUnits(c.sent, c.total), c.units) << c.sent << "/" << c.total;
  }
}

TEST_F(Upload, NewFileAndNewVersion) {
  auto docs = service.addFolder(kSite, rootId, "Docs");
  auto progress = fp::Progress::make();
  auto [item, error] = run([&](auto done) {
    // The identifier whatever names no file, so a new file is made under Docs with the template's
    // name.
    HVFileOperations::uploadFile(itemTemplate("whatever", folderIdentifier(docs), "notes.txt"), contents("hello"),
                                 session, room, progress, done);
  });
  ASSERT_TRUE(item) << error->debugDescription();
  EXPECT_EQ(item->filename(), "notes.txt");
  EXPECT_EQ(item->parentItemIdentifier(), folderIdentifier(docs));
  // After success the progress stands at 100 of 100, above the 99 that uploadProgressUnits answers
  // for the rows above.
  EXPECT_EQ(progress->totalUnitCount(), 100);
  EXPECT_EQ(progress->completedUnitCount(), 100);
  auto files = service.files(kSite, docs);
  ASSERT_EQ(files.size(), 1u);
  std::int64_t fileId = files[0]["fileId"];
  EXPECT_EQ(service.fileContent(kSite, fileId), "hello");
  // The first status poll came after 2.07 s on the wait clock.
  auto sleeps = clock->sleeps();
  ASSERT_FALSE(sleeps.empty());
  EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), std::chrono::milliseconds(2070)), sleeps.end());

  // A template naming the file uploads a new version of it.
  const auto first = item;  // (clang 14 cannot capture a structured binding in a lambda)
  // The template now names the uploaded file, so the same file id gets new contents and a new
  // version. The session request sends that id as FileID, and a null progress is accepted.
  auto [again, e2] = run([&](auto done) {
    HVFileOperations::uploadFile(itemTemplate(first->itemIdentifier(), folderIdentifier(docs), "notes.txt"),
                                 contents("hello again"), session, room, nullptr, done);
  });
  ASSERT_TRUE(again) << e2->debugDescription();
  EXPECT_EQ(again->itemIdentifier(), item->itemIdentifier());
  EXPECT_EQ(service.fileContent(kSite, fileId), "hello again");
  EXPECT_NE(again->itemVersion(), item->itemVersion());
  EXPECT_EQ(service.requests("POST", "/sites/7/folders/" + std::to_string(docs) + "/upload-session/request")
                .back()
                .json()["FileID"],
            fileId);
}

TEST_F(Upload, RefusedUploadsAreWrappedOthersPassedOn) {
  auto request = "/sites/7/folders/" + std::to_string(rootId) + "/upload-session/request";
  struct Case {
    Reply reply;
    bool wrapped;
    long code;
  };
  // The 400 and 403 refusals with these service codes come back as Cocoa 513 around the Halvisk
  // error. The 500 comes back as the Halvisk API error itself, its code the HTTP status. Every
  // case still completes the progress to 100.
  for (const Case& c : std::vector<Case>{{Reply::serviceError(400, 22020, "Zero byte file"), true, 400},
                                          {Reply::serviceError(403, 22041, "Restricted"), true, 403},
                                          {Reply::serviceError(500, 1, "Broken"), false, 500}}) {
    service.script("POST", request, c.reply);
    auto progress = fp::Progress::make();
    auto [item, error] = run([&](auto done) {
      HVFileOperations::uploadFile(itemTemplate("n", fp::kRootContainerItemIdentifier, "x.txt"), contents("x"),
                                   session, room, progress, done);
    });
    EXPECT_FALSE(item);
    ASSERT_TRUE(error);
    EXPECT_EQ(progress->completedUnitCount(), 100);
    if (c.wrapped) {
      EXPECT_TRUE(error->is(platform::kCocoaErrorDomain, 513));
      ASSERT_TRUE(error->underlyingError());
      EXPECT_EQ(error->underlyingError()->code(), c.code);
    } else {
      EXPECT_TRUE(error->is(common::kHalviskAPIErrorDomain, c.code));
    }
  }
  auto [none, badParent] = run([&](auto done) {
    // A file identifier as parent fails, and nothing is uploaded to the root.
    HVFileOperations::uploadFile(itemTemplate("n", "file-7-1-2", "x.txt"), contents("x"), session, room, nullptr,
                                 done);
  });
  ASSERT_TRUE(badParent);
  EXPECT_TRUE(service.files(kSite, rootId).empty());
}

TEST_F(Upload, WaitForCompletionPollsOnTheWaitClock) {
  // An upload session that reports completed at the first poll: one sleep of 2.07 s.
  service.script("GET", "/sites/7/folders/" + std::to_string(rootId) + "/upload-session/g1",
                 Reply::json(200, {{"completed", true}}));
  // An empty answer means the upload finished.
  EXPECT_FALSE(HVFileOperations::waitForUploadCompletion(kSite, rootId, session, "g1"));
  EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::milliseconds>{2070ms}));

  // Never completed: 62 polls, 5 s apart, then an error although no answer carried one.
  service.script("GET", "/sites/7/folders/" + std::to_string(rootId) + "/upload-session/g2",
                 Reply::json(200, {{"completed", false}}), -1);
  // The 62 polls are one after 2.07 s and 61 after 5 s each. That is about 307 s on the fake
  // clock, none of it real time.
  auto error = HVFileOperations::waitForUploadCompletion(kSite, rootId, session, "g2");
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is(platform::kURLErrorDomain, platform::url_error::kTimedOut));
  EXPECT_EQ(service.requests("GET", "/sites/7/folders/" + std::to_string(rootId) + "/upload-session/g2").size(), 62u);
  auto sleeps = clock->sleeps();
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 5000ms), 61);

  // An answer with an error is the result.
  service.script("GET", "/sites/7/folders/" + std::to_string(rootId) + "/upload-session/g3",
                 Reply::serviceError(404, 24001, "Upload session not found"), -1);
  // An error reply ends the wait with that error: 404 in the Halvisk API domain.
  auto lost = HVFileOperations::waitForUploadCompletion(kSite, rootId, session, "g3");
  ASSERT_TRUE(lost);
  EXPECT_TRUE(lost->is(common::kHalviskAPIErrorDomain, 404));
}

TEST_F(Upload, UploadedFileThatNeverShowsFailsAfterItsPolls) {
  // Every listing of the root's files comes back empty, so the uploaded file is never found. The
  // upload fails with -1004 after exactly kMaxUploadedFilePolls listings and still completes the
  // progress.
  service.script("GET", "/sites/7/folders/" + std::to_string(rootId) + "/files",
                 Reply::json(200, {{"items", Json::array()}, {"pageNo", 0}, {"totalCount", 0}}), -1);
  auto progress = fp::Progress::make();
  auto [item, error] = run([&](auto done) {
    HVFileOperations::uploadFile(itemTemplate("n", fp::kRootContainerItemIdentifier, "ghost.txt"), contents("boo"),
                                 session, room, progress, done);
  });
  EXPECT_FALSE(item);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is(platform::kFileProviderErrorDomain, -1004));
  EXPECT_EQ(progress->completedUnitCount(), 100);
  EXPECT_EQ(service.requests("GET", "/sites/7/folders/" + std::to_string(rootId) + "/files").size(),
            static_cast<std::size_t>(HVFileOperations::kMaxUploadedFilePolls));
}

// A wait clock whose timers the test fires by hand; sleeping on a thread is
// counted (and passes at once, as on the fake).
class HandFiredClock final : public common::WaitClock {
 public:
  // Delegates to the fake clock, whose date fire() moves on.
  TimePoint now() override { return inner_.now(); }
  void sleepFor(std::chrono::milliseconds d) override {
    // Counted before passing on, so a test can show that no upload slept on a thread.
    sleptOnAThread.fetch_add(1);
    inner_.sleepFor(d);
  }
  bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::milliseconds timeout,
               const std::function<bool()>& ready) override {
    return inner_.waitFor(lock, cv, timeout, ready);
  }
  platform::dispatch::ScheduledWorkPtr expireAfter(std::chrono::milliseconds timeout,
                                                   platform::dispatch::Work expired) override {
    return inner_.expireAfter(timeout, std::move(expired));
  }
  void after(std::chrono::milliseconds duration, platform::dispatch::Work work) override {
    {
      std::lock_guard lock(mu_);
      // The work is only stored here, never run. set_ keeps the duration for timers() after fire()
      // has taken the work away.
      timers_.push_back({duration, std::move(work)});
      set_.push_back(duration);
    }
    // Wakes awaitTimers, which then rechecks the pending count.
    cv_.notify_all();
  }

  // Waits until `count` timers are pending (false when they are not within `limit`).
  bool awaitTimers(std::size_t count, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mu_);
    // Counts only pending timers, so after fire() empties the list it waits for new ones to be
    // set.
    return cv_.wait_for(lock, limit, [&] { return timers_.size() >= count; });
  }
  // The durations of the timers set so far, fired or not, in order.
  std::vector<std::chrono::milliseconds> timers() {
    std::lock_guard lock(mu_);
    return set_;
  }
  // Moves the date on and runs every timer set so far; answers how many.
  std::size_t fire() {
    std::vector<std::pair<std::chrono::milliseconds, platform::dispatch::Work>> due;
    {
      std::lock_guard lock(mu_);
      // Swapped out under the lock, so work that sets new timers while running adds them to the
      // next round rather than this one.
      due.swap(timers_);
    }
    for (auto& [duration, work] : due) {
      // The date moves on by each duration in turn: firing 40 timers of 2.07 s moves it 82.8 s.
      // The work is posted to the global queue, so fire() can return before it has run.
      inner_.advance(duration);
      platform::dispatch::globalQueue()->async(std::move(work));
    }
    return due.size();
  }

  // Atomic because worker threads write it while the test thread reads it.
  std::atomic<int> sleptOnAThread{0};

 private:
  testsupport::FakeWaitClock inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::chrono::milliseconds, platform::dispatch::Work>> timers_;  // pending; guarded by mu_
  std::vector<std::chrono::milliseconds> set_;                                         // guarded by mu_
};

TEST_F(Upload, UploadsWaitingForTheServiceHoldNoThread) {
  // Many uploads at once each wait 2.07 s for the service: every one is a
  // timer, none a thread asleep. The first look-up of each new file finds
  // nothing; the next look comes after a timer of 5 s.
  auto clock = std::make_shared<HandFiredClock>();
  // This session's API runs on the hand-fired clock, unlike the fixture's session.
  auto handSession = common::HalviskSession::initWithClient(
      common::HalviskAPI::make(service.baseURL(), service.accessToken(), clock));
  constexpr std::size_t kUploads = 40;
  // The listings show no files until every upload has looked once (look-ups
  // in one folder share listings, so their number is no count of look-ups).
  auto hidden = std::make_shared<std::atomic<bool>>(true);
  // The predicate holds its own copy of the shared flag, so setting the flag false later lets
  // listings through. The -1 keeps the reply answering until then.
  service.script(
      [hidden, files = "/sites/7/folders/" + std::to_string(rootId) + "/files"](const testsupport::RecordedRequest& r) {
        return *hidden && r.method == "GET" && r.apiPath == files;
      },
      Reply::json(200, {{"items", Json::array()}, {"pageNo", 0}, {"totalCount", 0}}), -1);
  std::vector<std::shared_ptr<ItemCalls>> calls;
  for (std::size_t i = 0; i < kUploads; ++i) {
    calls.push_back(ItemCalls::make());
    HVFileOperations::uploadFile(itemTemplate("n", fp::kRootContainerItemIdentifier, "f" + std::to_string(i)),
                                 contents("bytes " + std::to_string(i)), handSession, room, nullptr,
                                 calls.back()->callback());
  }
  // Returns once all 40 first timers exist.
  ASSERT_TRUE(clock->awaitTimers(kUploads));
  EXPECT_EQ(clock->timers(), std::vector<std::chrono::milliseconds>(kUploads, 2070ms));
  EXPECT_EQ(clock->sleptOnAThread.load(), 0);
  for (const auto& call : calls) EXPECT_EQ(call->count(), 0u);

  // Every upload sent, each looks for its file, finds nothing and waits 5 s.
  EXPECT_EQ(clock->fire(), kUploads);
  // These 40 new timers are the 5 s waits that follow each empty look-up. Files are shown only
  // after this, so each upload finds its file at its second look.
  ASSERT_TRUE(clock->awaitTimers(kUploads));
  *hidden = false;

  // Fires timers until every upload has answered.
  auto allAnswered = [&] {
    return std::all_of(calls.begin(), calls.end(), [](const auto& c) { return c->count() > 0; });
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!allAnswered() && std::chrono::steady_clock::now() < deadline) {
    // Because fire() runs work asynchronously, it waits up to 50 ms for the next timer when none
    // is pending. The 30 s deadline is real time.
    if (clock->fire() == 0) clock->awaitTimers(1, 50ms);
  }
  for (std::size_t i = 0; i < kUploads; ++i) {
    auto [item, error] = calls[i]->first();
    ASSERT_TRUE(item) << (error ? error->debugDescription() : "");
    EXPECT_EQ(item->filename(), "f" + std::to_string(i));
  }
  EXPECT_EQ(service.files(kSite, rootId).size(), kUploads);
  auto timers = clock->timers();
  // Exactly one timer of each length per upload, so no upload looked a third time.
  EXPECT_EQ(std::count(timers.begin(), timers.end(), 2070ms), static_cast<long>(kUploads));
  EXPECT_EQ(std::count(timers.begin(), timers.end(), 5000ms), static_cast<long>(kUploads));
  EXPECT_EQ(clock->sleptOnAThread.load(), 0);
}

// --- Download ------------------------------------------------------------------------------

class Download : public FileOperations {
 protected:
  // Whether this process still holds a descriptor open on `path`.
  static bool isOpen(const fs::path& path) {
    // Reads the symbolic links under /proc/self/fd. When that directory cannot be read, ec is set,
    // the loop runs no times and the answer is false.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
      std::error_code linkError;
      auto target = fs::read_symlink(entry.path(), linkError);
      if (!linkError && target == path) return true;
    }
    return false;
  }
};

TEST_F(Download, WritesTheContentIntoThePrivateTemporaryFile) {
  std::string name = "dl-" + platform::makeUUID() + ".txt";
  auto file = service.addFile(kSite, rootId, name, "the content");
  auto calls = PathCalls::make();
  // No version is given, and the request then asks for versionNo -1.
  HVFileOperations::downloadItem(fileIdentifier(file, rootId), std::nullopt, session, room, calls->callback());
  auto [path, error] = calls->first();
  ASSERT_TRUE(path) << error->debugDescription();
  // Its own private folder in the temporary directory, the service's name.
  EXPECT_EQ(path->filename(), name);
  // The file's folder sits directly in the temporary directory and only its owner may use it
  // (0700); the file itself is 0600.
  EXPECT_EQ(path->parent_path().parent_path(), fs::temp_directory_path());
  struct stat folder {};
  ASSERT_EQ(::stat(path->parent_path().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  {
    std::ifstream in(*path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the content");
  }
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The descriptor used to write the file is closed by the time the completion is called.
  EXPECT_FALSE(isOpen(*path));
  EXPECT_EQ(service.requests("GET", "/sites/7/files").back().queryValue("versionNo"), "-1");
  // Removes the file, then its now empty folder.
  fs::remove(*path);
  fs::remove(path->parent_path());
}

TEST_F(Download, DownloadsOfSameNamedFilesAtOnceNeverShareAFile) {
  // Two folders holding "same.bin", fetched together several times over.
  auto other = service.addFolder(kSite, rootId, "Other");
  auto first = service.addFile(kSite, rootId, "same.bin", std::string(256 * 1024, 'a'));
  auto second = service.addFile(kSite, other, "same.bin", std::string(256 * 1024, 'b'));
  std::vector<std::shared_ptr<PathCalls>> calls;
  // Pushes alternate first then second, so even indexes expect a and odd indexes b.
  for (int i = 0; i < 4; ++i) {
    calls.push_back(PathCalls::make());
    HVFileOperations::downloadItem(fileIdentifier(first, rootId), std::nullopt, session, room, calls.back()->callback());
    calls.push_back(PathCalls::make());
    HVFileOperations::downloadItem(fileIdentifier(second, other), std::nullopt, session, room, calls.back()->callback());
  }
  std::set<fs::path> paths;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    auto [path, error] = calls[i]->first();
    ASSERT_TRUE(path) << error->debugDescription();
    std::ifstream in(*path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(256 * 1024, i % 2 ? 'b' : 'a'));
    paths.insert(*path);
  }
  // Eight downloads give eight distinct paths, although every file is named same.bin.
  EXPECT_EQ(paths.size(), calls.size());
  for (const auto& path : paths) {
    fs::remove(path);
    fs::remove(path.parent_path());
  }
}

TEST_F(Download, StreamErrorCompletesOnceAndClosesTheFile) {
  std::string name = "broken-" + platform::makeUUID() + ".bin";
  auto file = service.addFile(kSite, rootId, name, std::string(64 * 1024, 'x'));
  Reply broken;
  broken.status = 200;
  broken.body = std::string(64 * 1024, 'x');
  broken.headers = {{"Content-Disposition", "attachment; filename=\"" + name + "\""}};
  // The double sends 1000 bytes of the 64 KiB body and then stops.
  broken.dropAfterBytes = true;
  broken.dropAfter = 1000;
  service.script("GET", "/sites/7/files/" + std::to_string(file) + "/binary/export", broken);
  auto calls = PathCalls::make();
  // Version 3 is asked for. The failure must call the completion once and leave no file behind.
  HVFileOperations::downloadItem(fileIdentifier(file, rootId), 3, session, room, calls->callback());
  auto [path, error] = calls->first();
  EXPECT_FALSE(path);
  ASSERT_TRUE(error);
  EXPECT_FALSE(isOpen(fs::temp_directory_path() / name));
  // No partial file and no folder of it left.
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    // Only folders whose names start with corvane-download- are searched for a leftover of this
    // name.
    if (entry.path().filename().string().rfind("corvane-download-", 0) != 0) continue;
    EXPECT_FALSE(fs::exists(entry.path() / name)) << entry.path();
  }
  EXPECT_EQ(calls->count(), 1u);
}

TEST_F(Download, NeverWritesThroughALinkPlantedUnderTheName) {
  std::string name = "planted-" + platform::makeUUID() + ".txt";
  fs::path victim = fs::temp_directory_path() / ("victim-" + platform::makeUUID());
  std::ofstream(victim) << "keep me";
  fs::path target = fs::temp_directory_path() / name;
  // A symbolic link under the file's name in the temporary directory points at victim.
  fs::create_symlink(victim, target);
  auto file = service.addFile(kSite, rootId, name, "overwritten?");
  auto calls = PathCalls::make();
  HVFileOperations::downloadItem(fileIdentifier(file, rootId), std::nullopt, session, room, calls->callback());
  auto [path, error] = calls->first();
  ASSERT_TRUE(path) << error->debugDescription();
  EXPECT_NE(*path, target) << "a download never writes where others may have put a file";
  std::ifstream in(victim);
  // The link's target keeps its content, and the download's bytes went to its own path instead.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
  std::ifstream downloaded(*path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(downloaded), {}), "overwritten?");
  std::error_code ec;
  fs::remove(*path, ec);
  fs::remove(path->parent_path(), ec);
  fs::remove(target, ec);
  fs::remove(victim, ec);
}

TEST_F(Download, UnusableNamesAndIdentifiersFail) {
  auto file = service.addFile(kSite, rootId, "f.txt", "x");
  Reply dots = Reply::text(200, "x");
  // A Content-Disposition name of .. cannot serve as a file name, so the download fails in the
  // Cocoa domain.
  dots.headers = {{"Content-Disposition", "attachment; filename=\"..\""}};
  service.script("GET", "/sites/7/files/" + std::to_string(file) + "/binary/export", dots);
  auto calls = PathCalls::make();
  HVFileOperations::downloadItem(fileIdentifier(file, rootId), std::nullopt, session, room, calls->callback());
  auto [path, error] = calls->first();
  EXPECT_FALSE(path);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), platform::kCocoaErrorDomain);

  // A folder identifier and a non-identifier both fail with the non-existent-item error for what
  // was passed.
  for (const std::string& bad : {folderIdentifier(rootId), std::string("junk")}) {
    auto c = PathCalls::make();
    HVFileOperations::downloadItem(bad, std::nullopt, session, room, c->callback());
    auto [p, e] = c->first();
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, fp::errorForNonExistentItem(bad));
  }
}

// --- Refresh -------------------------------------------------------------------------------

class Refresh : public FileOperations {
 protected:
  void SetUp() override {
    FileOperations::SetUp();
    // The working set enumerator is process-wide, so resetting it before and after each test keeps
    // other tests' changes out.
    HVWorkingSetEnumerator::defaultEnumerator()->reset();
  }
  void TearDown() override { HVWorkingSetEnumerator::defaultEnumerator()->reset(); }

  void refresh(const std::vector<fp::ItemIdentifier>& identifiers) {
    auto calls = Calls<OptionalError>::make();
    HVFileOperations::refreshItems(identifiers, session, room, calls->callback());
    // The working set is fed on the main queue: pump it.
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] { return calls->count() > 0; }, 30s));
    // Every refresh in these tests must end without an error.
    EXPECT_FALSE(std::get<0>(calls->first()));
  }
  std::shared_ptr<RecordingObserver> workingSetChanges() {
    auto observer = std::make_shared<RecordingObserver>();
    HVWorkingSetEnumerator::defaultEnumerator()->enumerateChanges(observer, {});
    return observer;
  }
};

TEST_F(Refresh, FeedsAddedRenamedAndRemovedItemsIntoTheWorkingSet) {
  auto docs = service.addFolder(kSite, rootId, "Docs");
  auto old = service.addFolder(kSite, docs, "Old");
  auto plan = service.addFile(kSite, docs, "plan.txt", "p");
  service.addFile(kSite, docs, "stays.txt", "s");
  // The first refresh records the folder as it stands (the trackers are
  // process-wide, so what it reports depends on earlier tests).
  refresh({folderIdentifier(docs)});
  // Drains what the first refresh fed, so the checks below see only the changes that follow.
  workingSetChanges();

  // Elsewhere: a folder appears, a file is renamed, a folder is removed.
  service.addFolder(kSite, docs, "New");
  auto client = session->client();
  auto renamed = Calls<bool, Json, OptionalError>::make();
  // The rename and delete go through the session's client straight to the double, as if made
  // elsewhere.
  client->renameFile(kSite, docs, plan, "budget.txt", renamed->callback());
  ASSERT_TRUE(std::get<0>(renamed->first()));
  auto removed = Calls<bool, Json, OptionalError>::make();
  client->deleteFolder(kSite, old, removed->callback());
  ASSERT_TRUE(std::get<0>(removed->first()));

  service.clearLog();
  // Files and identifiers that are not folders are dropped.
  refresh({fileIdentifier(plan, docs), "junk", folderIdentifier(docs)});
  EXPECT_EQ(service.requests("GET", "/sites/7/folders").size(), 2u);  // one folder listing, one file listing
  auto changes = workingSetChanges();
  // Deletions come before updates, and an anchor ends the batch. The removed Old is reported
  // deleted, while New and the renamed file are reported updated.
  EXPECT_EQ(changes->events(), (std::vector<std::string>{"deleted", "updated", "anchor"}));
  EXPECT_EQ(changes->deleted(), (std::vector<std::string>{folderIdentifier(old)}));
  auto updated = namesOf(changes->items());
  std::sort(updated.begin(), updated.end());
  EXPECT_EQ(updated, (std::vector<std::string>{"New", "budget.txt"}));

  // Nothing changed since: nothing is fed.
  refresh({folderIdentifier(docs)});
  // A second refresh after no change feeds only the anchor.
  EXPECT_EQ(workingSetChanges()->events(), (std::vector<std::string>{"anchor"}));
}

TEST_F(Refresh, NothingToListCompletesAtOnceAndFailuresMoveOn) {
  service.clearLog();
  auto calls = Calls<OptionalError>::make();
  // Neither identifier is a folder, so the completion is called before refreshItems returns and no
  // folder listing is requested.
  HVFileOperations::refreshItems({"junk", fileIdentifier(1, 2)}, session, room, calls->callback());
  EXPECT_EQ(calls->count(), 1u);
  EXPECT_TRUE(service.requests("GET", "/sites/7/folders").empty());

  auto docs = service.addFolder(kSite, rootId, "Docs");
  // The prefix /sites/7/folders matches any folder or file listing. The root's listing is the one
  // expected to get this failure, and the refresh still ends without error.
  service.script("GET", "/sites/7/folders", Reply::serviceError(500, 1, "Broken"));
  refresh({fp::kRootContainerItemIdentifier, folderIdentifier(docs)});  // the root fails, Docs still lists
  EXPECT_EQ(service.requests("GET", "/sites/7/folders/" + std::to_string(docs) + "/files").size(), 1u);
}

}  // namespace
}  // namespace corvane::provider::testing
