// The endpoint catalogue: requests on the wire, what each hands on, paging,
// the failed-items check, the right config and the viewer exchange.
#include "rest_fixture.h"

#include <atomic>
#include <mutex>

#include "platform/foundation/misc.h"

namespace corvane::testing {
namespace {

using common::APICallback;
using common::HalviskAPI;

// Each row runs one read and checks that it sent exactly one GET to the expected target; every
// target gets "/api" in front, so rows list paths without it. The listings here are short, so they
// stop after page 0 of 512.
TEST_F(RestTest, ReadsAskForTheirPaths) {
  auto folder = service.addFolder(kSite, root, "A");
  auto file = service.addFile(kSite, folder, "a.txt", "abc");
  // Only action 41 gets a status record, and the poll row must still succeed with a single
  // request.
  service.setActionRecords("41", {{{"status", 99}, {"resultId", 5}}});
  const std::string s = std::to_string(kSite), f = std::to_string(folder), fi = std::to_string(file);
  struct Row {
    std::function<void(APICallback)> call;
    std::string target;
  };
  // pollActionIds takes a mix of numbers and strings and joins them with commas into one ids
  // value.
  const std::vector<Row> rows = {
      {[&](auto cb) { api->listRooms(cb); }, "/my-sites"},
      {[&](auto cb) { api->getRoomInfo(kSite, cb); }, "/sites/" + s},
      {[&](auto cb) { api->getLocalizationInfo(kSite, cb); }, "/sites/" + s + "/localization"},
      {[&](auto cb) { api->getRightTypes(kSite, cb); }, "/sites/" + s + "/righttypes"},
      {[&](auto cb) { api->pollActionIds({41, "42"}, cb); }, "/actions/status?ids=41,42"},
      {[&](auto cb) { api->loadIndex(kSite, cb); }, "/sites/" + s + "/indexfolder"},
      {[&](auto cb) { api->loadFolderStruct(kSite, folder, cb); }, "/sites/" + s + "/folders/" + f + "/struct-with-rights"},
      {[&](auto cb) { api->getFileInfo(kSite, file, cb); }, "/sites/" + s + "/files/" + fi},
      {[&](auto cb) { api->getFolderInfo(kSite, folder, cb); }, "/sites/" + s + "/folders/" + f},
      {[&](auto cb) { api->getCategories(kSite, cb); }, "/sites/" + s + "/categories"},
      {[&](auto cb) { api->getMyInfoWithSite(kSite, cb); }, "/sites/" + s + "/my-info"},
      {[&](auto cb) { api->getMyInfo(cb); }, "/my-info-full"},
      {[&](auto cb) { api->getSiteUsers(kSite, cb); }, "/sites/" + s + "/users"},
      {[&](auto cb) { api->listFolders(kSite, folder, cb); }, "/sites/" + s + "/folders?parentId=" + f + "&pageNo=0&pageSize=512"},
      {[&](auto cb) { api->listFiles(kSite, folder, cb); }, "/sites/" + s + "/folders/" + f + "/files?pageNo=0&pageSize=512"},
  };
  for (const auto& row : rows) {
    service.clearLog();
    auto r = await(row.call);
    EXPECT_TRUE(r.ok) << row.target << ": " << (r.error ? r.error->debugDescription() : "");
    auto log = service.requests();
    // A second request for any row, such as an extra page or a prefetch, fails here.
    ASSERT_EQ(log.size(), 1u) << row.target;
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].target, "/api" + row.target);
  }
}

// Reads return the service's JSON unchanged: file info equals the stored record, and listings
// equal the service's own arrays once their pages are joined.
TEST_F(RestTest, ReadsHandOnWhatTheServiceAnswered) {
  auto folder = service.addFolder(kSite, root, "Contracts");
  auto file = service.addFile(kSite, folder, "deal.pdf", "12345");
  auto info = await([&](auto cb) { api->getFileInfo(kSite, file, cb); });
  EXPECT_EQ(info.result, *service.file(kSite, file));
  auto folders = await([&](auto cb) { api->listFolders(kSite, root, cb); });
  ASSERT_TRUE(folders.ok);
  EXPECT_EQ(folders.result, Json(service.subfolders(kSite, root)));
  auto files = await([&](auto cb) { api->listFiles(kSite, folder, cb); });
  EXPECT_EQ(files.result, Json(service.files(kSite, folder)));
  // Parent -1 lists the top-level folder; the root loader hands on its first element.
  auto top = await([&](auto cb) { api->listFolders(kSite, -1, cb); });
  ASSERT_EQ(top.result.size(), 1u);
  EXPECT_EQ(top.result[0]["folderId"], root);
  auto rootFolder = await([&](auto cb) { api->loadRootFolder(kSite, cb); });
  EXPECT_EQ(rootFolder.result["folderId"], root);
  // A folder id below 1 asks for the root folder's structure.
  service.clearLog();
  // Folder 0 is below 1, so the request names the root folder's id rather than 0.
  auto structure = await([&](auto cb) { api->loadFolderStruct(kSite, 0, cb); });
  ASSERT_TRUE(structure.ok);
  EXPECT_EQ(structure.result["folderId"], root);
  // apiPath is the path after "/api" without its query; target holds both.
  EXPECT_EQ(service.requests().back().apiPath, "/sites/7/folders/" + std::to_string(root) + "/struct-with-rights");
}

// A 404 from the file-info endpoint is replaced by the API's own error: code 404, a fixed message,
// and HalviskAPICode -1 instead of the service's 22001.
TEST_F(RestTest, FileInfo404BecomesFileNotFound) {
  service.script("GET", "/sites/7/files/99", Reply::serviceError(404, 22001, "whatever the service says"));
  auto r = await([&](auto cb) { api->getFileInfo(kSite, 99, cb); });
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error->domain(), common::kHalviskAPIErrorDomain);
  EXPECT_EQ(r.error->code(), 404);
  EXPECT_EQ(r.error->localizedDescription(), "File not found");
  EXPECT_EQ(r.error->userInfo()["HalviskAPICode"], -1);
  // Other failures are handed on unchanged.
  service.script("GET", "/sites/7/files/99", Reply::serviceError(403, 22041, "restricted"));
  auto restricted = await([&](auto cb) { api->getFileInfo(kSite, 99, cb); });
  // The predicate receives the 403/22041 error exactly as the service produced it.
  EXPECT_TRUE(common::halviskFileRestricted(*restricted.error));
}

// The parameter is (items per listing, requests expected per listing).
class PagingTest : public RestTest, public ::testing::WithParamInterface<std::pair<int, int>> {};

// count files and count folders go under one parent, and both are listed. A full page of 512 is
// always followed by another request, so 512 items take two requests, the second returning an
// empty page.
TEST_P(PagingTest, FetchesPagesUntilOneIsShort) {
  auto [count, pages] = GetParam();
  auto parent = service.addFolder(kSite, root, "many");
  for (int i = 0; i < count; ++i) service.addFile(kSite, parent, "f" + std::to_string(i), "");
  for (int i = 0; i < count; ++i) service.addFolder(kSite, parent, "d" + std::to_string(i));
  auto files = await([&](auto cb) { api->listFiles(kSite, parent, cb); });
  ASSERT_TRUE(files.ok);
  ASSERT_EQ(files.result.size(), static_cast<std::size_t>(count));
  // Order across pages follows the order in which the files were added.
  for (int i = 0; i < count; ++i) EXPECT_EQ(files.result[i]["fileName"], "f" + std::to_string(i));
  auto folders = await([&](auto cb) { api->listFolders(kSite, parent, cb); });
  ASSERT_EQ(folders.result.size(), static_cast<std::size_t>(count));
  auto fileRequests = service.requests("GET", "/sites/7/folders/" + std::to_string(parent) + "/files");
  ASSERT_EQ(fileRequests.size(), static_cast<std::size_t>(pages));
  for (int p = 0; p < pages; ++p) {
    EXPECT_EQ(fileRequests[p].queryValue("pageNo"), std::to_string(p));
    EXPECT_EQ(fileRequests[p].queryValue("pageSize"), "512");
  }
  // Folder-path requests minus the file listings leave the folder listings, which must page the
  // same way.
  EXPECT_EQ(service.requests("GET", "/sites/7/folders").size() - fileRequests.size(), static_cast<std::size_t>(pages));
}

// 0 items still takes one request, 511 fit one short page, 512 need an empty page 1 to end, and
// 1024 need pages 0, 1 and an empty page 2.
INSTANTIATE_TEST_SUITE_P(Boundaries, PagingTest,
                         ::testing::Values(std::make_pair(0, 1), std::make_pair(511, 1), std::make_pair(512, 2),
                                           std::make_pair(1024, 3)));

// 600 files span a full page 0 and a short page 1; when page 1 fails, the whole call fails with a
// null result, and the 512 items already fetched are never handed on.
TEST_F(RestTest, ListingFailureDropsThePagesFetched) {
  auto parent = service.addFolder(kSite, root, "p");
  for (int i = 0; i < 600; ++i) service.addFile(kSite, parent, "f" + std::to_string(i), "");
  service.script([](const auto& r) { return r.queryValue("pageNo") == "1"; }, Reply::serviceError(500, 1, "boom"));
  auto r = await([&](auto cb) { api->listFiles(kSite, parent, cb); });
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.result.is_null());
  EXPECT_EQ(r.error->code(), 500);
}

TEST_F(RestTest, ListingWhosePagesNeverEndStopsWithAnError) {
  Json page = Json::array();
  for (int i = 0; i < 512; ++i) page.push_back({{"fileId", i}});
  // A service that ignores the page number repeats the same full page.
  service.script([](const auto& r) { return r.apiPath == "/sites/7/folders/5/files"; },
                 Reply::json(200, {{"items", page}}), -1);
  // Page 1 comes back identical to page 0, so the listing fails with kBadServerResponse after
  // those two requests rather than asking for page 2.
  auto repeated = await([&](auto cb) { api->listFiles(kSite, 5, cb); });
  EXPECT_FALSE(repeated.ok);
  EXPECT_EQ(repeated.error->code(), platform::url_error::kBadServerResponse);
  EXPECT_EQ(service.requests().size(), 2u);
  // One that makes up new full pages forever is stopped by the page limit.
  service.clearScripts();
  service.clearLog();
  auto pageNo = std::make_shared<std::atomic<int>>(0);
  service.script([](const auto& r) { return r.apiPath == "/sites/7/folders/5"; }, Reply{}, 0);
  // Four distinct full pages exist, one more than the cap set next, so only the cap can stop the
  // listing.
  for (int p = 0; p < 4; ++p) {
    Json items = Json::array();
    for (int i = 0; i < 512; ++i) items.push_back({{"folderId", p * 512 + i}});
    service.script([p](const auto& r) { return r.queryValue("pageNo") == std::to_string(p); },
                   Reply::json(200, {{"items", items}}));
  }
  // With a cap of 3 the listing fails after pages 0 to 2, even though page 3 would also have
  // answered.
  api->setMaxListingPages(3);
  auto endless = await([&](auto cb) { api->listFolders(kSite, 5, cb); });
  EXPECT_FALSE(endless.ok);
  EXPECT_EQ(service.requests().size(), 3u);
}

// A page-by-page listing as its caller sees it: which pages came, in which
// order, whether two ever overlapped, and how the listing ended.
struct PageLog {
  // Guards every field below, because the callbacks write them while the test body reads them.
  std::mutex mu;
  std::vector<std::vector<std::string>> pages;  // the names of each page's items
  bool overlapped = false;
  // Page callbacks running at the moment; a value above 0 on entry marks an overlap.
  int inside = 0;
  // Completion calls seen; each listing must end exactly once.
  int doneCalls = 0;
  std::vector<bool> lastFlags;  // each page's "last" flag

  // Returns a page callback that records each item's fileName, else its folderName, else an empty
  // string, along with the page's last flag, under the lock. It then calls whilePageIsHeld outside
  // the lock with the page index, so a test can hold a page open and watch what the API does
  // meanwhile.
  common::HalviskAPI::PageCallback onPage(std::function<void(std::size_t)> whilePageIsHeld = {}) {
    return [this, whilePageIsHeld](Json& items, bool last) {
      std::size_t index;
      {
        std::lock_guard lock(mu);
        // inside goes up before the hook and down after it, so a page delivered while another is
        // still held sets overlapped.
        overlapped = overlapped || inside++ > 0;
        index = pages.size();
        pages.emplace_back();
        lastFlags.push_back(last);
        for (const auto& item : items) pages.back().push_back(item.value("fileName", item.value("folderName", "")));
      }
      if (whilePageIsHeld) whilePageIsHeld(index);
      std::lock_guard lock(mu);
      --inside;
    };
  }
};

// 1100 files make pages of 512, 512 and 76, and only page 2 should carry the last flag.
TEST_F(RestTest, ListingByPageFetchesAheadAndHandsPagesOnInOrder) {
  auto parent = service.addFolder(kSite, root, "many");
  for (int i = 0; i < 1100; ++i) service.addFile(kSite, parent, "f" + std::to_string(i), "");
  const std::string path = "/sites/7/folders/" + std::to_string(parent) + "/files";
  PageLog log;
  // While the first page is held, the second is already asked for (a page
  // whose count shows it full is followed at once); the pages still come
  // one at a time, in order.
  bool secondAskedWhileFirstHeld = false;
  std::atomic<int> lastAnswers{0};
  std::atomic<std::size_t> pagesBeforeLastAnswer{0};
  auto r = await([&](auto cb) {
    api->listFilesByPage(kSite, parent, log.onPage([&](std::size_t index) {
      if (index != 0) return;
      // Waits up to 10 s, in 100 ms steps, for a second request to the listing path while page 0
      // is held; without a fetch-ahead the wait runs out and the flag stays false.
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (std::chrono::steady_clock::now() < deadline && service.requests("GET", path).size() < 2)
        service.waitForRequests(service.requests().size() + 1, 100ms);
      secondAskedWhileFirstHeld = service.requests("GET", path).size() >= 2;
    }), [&, cb](bool ok, Json result, OptionalError error) {
      {
        std::lock_guard lock(log.mu);
        ++log.doneCalls;
      }
      cb(ok, std::move(result), std::move(error));
    }, [&] {
      std::lock_guard lock(log.mu);
      pagesBeforeLastAnswer = log.pages.size();
      ++lastAnswers;
    });
  });
  ASSERT_TRUE(r.ok);
  // Items go only to the page callback, so the final result is null.
  EXPECT_TRUE(r.result.is_null());
  EXPECT_TRUE(secondAskedWhileFirstHeld);
  EXPECT_EQ(lastAnswers, 1) << "the short page is seen as the last once";
  // Fewer than 3 means this callback ran before page 2 reached the page callback.
  EXPECT_LT(pagesBeforeLastAnswer, 3u) << "before the last page is handed on";
  EXPECT_FALSE(log.overlapped);
  EXPECT_EQ(log.doneCalls, 1);
  ASSERT_EQ(log.pages.size(), 3u);
  EXPECT_EQ(log.pages[0].size(), 512u);
  EXPECT_EQ(log.pages[1].size(), 512u);
  EXPECT_EQ(log.pages[2].size(), 76u);
  EXPECT_EQ(log.lastFlags, (std::vector<bool>{false, false, true}));
  // Names run from f0 to f1099 without gaps across the three pages, which shows that the pages are
  // joined in order.
  for (std::size_t p = 0, n = 0; p < log.pages.size(); ++p)
    for (const auto& name : log.pages[p]) EXPECT_EQ(name, "f" + std::to_string(n++));
  auto requests = service.requests("GET", path);
  ASSERT_EQ(requests.size(), 3u) << "nothing is asked for after a short page";
  for (int p = 0; p < 3; ++p) EXPECT_EQ(requests[p].queryValue("pageNo"), std::to_string(p));
}

// With 1100 folders and page 2 failing, pages 0 and 1 reach the page callback, completion runs
// once with the 503, and nothing after page 2 is asked for.
TEST_F(RestTest, ListingByPageFailingLaterPageEndsItOnce) {
  auto parent = service.addFolder(kSite, root, "many");
  for (int i = 0; i < 1100; ++i) service.addFolder(kSite, parent, "d" + std::to_string(i));
  service.script([](const auto& r) { return r.queryValue("pageNo") == "2"; }, Reply::serviceError(503, 1, "busy"));
  PageLog log;
  auto r = await([&](auto cb) {
    api->listFoldersByPage(kSite, parent, log.onPage(), [&, cb](bool ok, Json result, OptionalError error) {
      {
        std::lock_guard lock(log.mu);
        ++log.doneCalls;
      }
      cb(ok, std::move(result), std::move(error));
    });
  });
  EXPECT_FALSE(r.ok);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code(), 503);
  EXPECT_EQ(log.doneCalls, 1);
  EXPECT_EQ(log.pages.size(), 2u) << "the pages before the failing one were handed on, in order";
  // Three requests: pages 0 and 1, then the failing page 2.
  EXPECT_EQ(service.requests("GET", "/sites/7/folders").size(), 3u);
}

// A body whose item count looks like a full page, but which parses to
// something else: the page fetched ahead is never handed on.
TEST_F(RestTest, PageFetchedAheadOfAPageThatEndsTheListingIsDropped) {
  // A 512-item array written as text, so the body looks like a full page while the parser decides
  // its value.
  std::string full = "[";
  for (int i = 0; i < 512; ++i) full += (i ? "," : "") + std::string("{\"fileName\":\"ahead") + std::to_string(i) + "\"}";
  full += "]";
  // The last of two "items" keys is the one that counts.
  service.script([](const auto& r) { return r.queryValue("pageNo") == "0"; },
                 Reply::text(200, "{\"items\":" + full + ",\"items\":[{\"fileName\":\"only\"}]}"));
  // Page 1 is the page fetched ahead; its single item must not appear in the result.
  service.script([](const auto& r) { return r.queryValue("pageNo") == "1"; },
                 Reply::json(200, {{"items", Json::array({{{"fileName", "beyond"}}})}}));
  // Page 0 parses to one item, a short page, so the listing ends with that item and page 1's
  // answer is discarded.
  auto r = await([&](auto cb) { api->listFiles(kSite, 5, cb); });
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.result.size(), 1u);
  EXPECT_EQ(r.result[0]["fileName"], "only");

  // A body that counts as full but is not JSON fails the listing.
  service.clearScripts();
  // The body stops after the full array, so it counts as full yet does not parse as JSON.
  service.script([](const auto& r) { return r.queryValue("pageNo") == "0"; },
                 Reply::text(200, "{\"items\":" + full + ", oops"));
  auto broken = await([&](auto cb) { api->listFiles(kSite, 5, cb); });
  EXPECT_FALSE(broken.ok);
  ASSERT_TRUE(broken.error);
  EXPECT_EQ(broken.error->code(), 3840);
}

// A three-page listing opens one new connection, each rename opens one of its own, and a dropped
// write is not sent again.
TEST_F(RestTest, ReadsShareAConnectionAndWritesNeverDo) {
  auto parent = service.addFolder(kSite, root, "many");
  for (int i = 0; i < 1100; ++i) service.addFile(kSite, parent, "f" + std::to_string(i), "");
  // Connections are counted from here, so only those opened by the listing are compared.
  const auto before = service.acceptedConnections();
  auto files = await([&](auto cb) { api->listFiles(kSite, parent, cb); });
  ASSERT_TRUE(files.ok);
  ASSERT_EQ(files.result.size(), 1100u);
  ASSERT_EQ(service.requests("GET", "/sites/7/folders/" + std::to_string(parent) + "/files").size(), 3u);
  EXPECT_EQ(service.acceptedConnections() - before, 1u) << "the three pages of one listing share one connection";

  // A kept-alive connection that turns out dead is retried by the transport,
  // so a write always goes on a connection of its own and is sent once.
  const auto beforeWrites = service.acceptedConnections();
  for (int i = 0; i < 3; ++i) await([&](auto cb) { api->renameFolder(kSite, parent, "n" + std::to_string(i), cb); });
  EXPECT_EQ(service.acceptedConnections() - beforeWrites, 3u);
  // The rename's PUT has its connection dropped; the log must still show that PUT only once.
  service.script("PUT", "/sites/7/folders/" + std::to_string(parent), Reply::dropped());
  service.clearLog();
  auto dropped = await([&](auto cb) { api->renameFolder(kSite, parent, "again", cb); });
  EXPECT_FALSE(dropped.ok);
  EXPECT_EQ(service.requests("PUT", "/sites/7/folders").size(), 1u);
}

// Each row checks the method, path and exact JSON body that a write sends; every write gets a
// reply with an empty itemsFailed list.
TEST_F(RestTest, WritesSendTheirBodies) {
  // The bodies must carry JSON null for beforeItemId and empty arrays where a field has no
  // entries.
  const Json null = nullptr, empty = Json::array();
  struct Row {
    std::function<void(APICallback)> call;
    std::string method, path;
    Json body;
  };
  // Key names differ by endpoint: deleteFile, moves and pastes send "parameter" holding an object,
  // while folder actions and renames send "parameters" holding a list. Cross-site calls post to
  // the destination site, 8 here, with the source site as sourceSiteId; bulkOperationType is 2 for
  // a move and 1 for a copy.
  const std::vector<Row> rows = {
      {[&](auto cb) { api->deleteFile(kSite, 3, 11, cb); }, "PUT", "/sites/7/items",
       {{"action", "remove"}, {"parameter", {{"files", {{{"itemId", 11}, {"tags", empty}}}}}}}},
      {[&](auto cb) { api->deleteFolder(kSite, 3, cb); }, "PUT", "/sites/7/folders/3",
       {{"action", "delete"}, {"parameters", {{{"id", 3}}}}}},
      {[&](auto cb) { api->renameFolder(kSite, 3, "New", cb); }, "PUT", "/sites/7/folders/3",
       {{"action", "rename"}, {"parameters", {{{"id", 3}, {"name", "New"}, {"subfolders", empty}}}}}},
      {[&](auto cb) { api->renameFile(kSite, 3, 11, "n.txt", cb); }, "PUT", "/sites/7/folders/3/files",
       {{"action", "rename"}, {"parameters", {{{"id", 11}, {"name", "n.txt"}}}}}},
      {[&](auto cb) { api->moveItemsWithinSite(kSite, {11, 12}, {3}, 9, cb); }, "PUT", "/sites/7/items",
       {{"action", "move"},
        {"parameter",
         {{"files",
           {{{"beforeItemId", null}, {"itemId", 11}, {"newParentId", 9}},
            {{"beforeItemId", null}, {"itemId", 12}, {"newParentId", 9}}}},
          {"folders", {{{"beforeItemId", null}, {"itemId", 3}, {"newParentId", 9}}}},
          {"includeSubFolders", true}}}}},
      {[&](auto cb) { api->pasteItemsWithinSite(kSite, {11}, {}, 9, cb); }, "PUT", "/sites/7/items",
       {{"action", "copy"},
        {"parameter",
         {{"folders", empty},
          {"files", {{{"itemId", 11}, {"newParentId", 9}, {"beforeItemId", null}, {"categoryRights", empty}}}},
          {"includeSubFolders", true},
          {"excludeFolderIds", empty},
          {"excludeFileIds", empty}}}}},
      {[&](auto cb) { api->moveItemsAccrossSites(kSite, 8, {11}, {3, 4}, 9, cb); }, "POST", "/sites/8/items/bulk",
       {{"bulkOperationType", 2}, {"sourceSiteId", 7}, {"destinationFolderId", 9}, {"folders", {3, 4}},
        {"files", {11}}, {"excludeFolderIds", empty}, {"excludeFileIds", empty}, {"categoryRights", empty}}},
      {[&](auto cb) { api->copyItemsAccrossSites(kSite, 8, {11}, empty, 9, cb); }, "POST", "/sites/8/items/bulk",
       {{"bulkOperationType", 1}, {"sourceSiteId", 7}, {"destinationFolderId", 9}, {"folders", empty},
        {"files", {11}}, {"excludeFolderIds", empty}, {"excludeFileIds", empty}, {"categoryRights", empty}}},
  };
  for (const auto& row : rows) {
    service.clearLog();
    service.script(row.method, row.path, Reply::json(200, {{"itemsFailed", empty}}));
    await(row.call);
    auto log = service.requests();
    ASSERT_EQ(log.size(), 1u) << row.path;
    EXPECT_EQ(log[0].method, row.method);
    EXPECT_EQ(log[0].apiPath, row.path);
    // json() parses the logged body; on a mismatch the raw body is printed.
    EXPECT_EQ(log[0].json(), row.body) << log[0].body;
  }
}

// Any itemsFailed entry fails deleteFile with code -10 and that entry's message. Otherwise the
// first fileActionsIds value becomes the result, or null when there is none, so {31, 32} gives 31.
TEST_F(RestTest, DeleteAndRenameCheckTheFailedItems) {
  struct Row {
    Json reply;
    bool ok;
    Json result;
    std::string message;
  };
  const std::vector<Row> rows = {
      {{{"itemsFailed", {{{"message", "Locked by another user"}}}}, {"fileActionsIds", {1}}}, false, nullptr,
       "Locked by another user"},
      {{{"itemsFailed", Json::array()}, {"fileActionsIds", {31, 32}}}, true, 31, ""},
      {{{"fileActionsIds", {33}}}, true, 33, ""},
      {{{"itemsFailed", Json::array()}}, true, nullptr, ""},
  };
  for (const auto& row : rows) {
    service.script("PUT", "/sites/7/items", Reply::json(200, row.reply));
    auto r = await([&](auto cb) { api->deleteFile(kSite, 1, 2, cb); });
    EXPECT_EQ(r.ok, row.ok) << row.reply;
    EXPECT_EQ(r.result, row.result) << row.reply;
    if (!row.ok) {
      EXPECT_EQ(r.error->domain(), common::kHalviskAPIErrorDomain);
      EXPECT_EQ(r.error->code(), -10);
      EXPECT_EQ(r.error->localizedDescription(), row.message);
    }
  }
  // Folder delete and renames read "actionIds" against the live tree.
  auto folder = service.addFolder(kSite, root, "Old");
  auto renamed = await([&](auto cb) { api->renameFolder(kSite, folder, "New", cb); });
  ASSERT_TRUE(renamed.ok);
  // The result is a single number, not the reply object.
  EXPECT_TRUE(renamed.result.is_number());
  EXPECT_EQ((*service.folder(kSite, folder))["folderName"], "New");
  auto deleted = await([&](auto cb) { api->deleteFolder(kSite, folder, cb); });
  ASSERT_TRUE(deleted.ok);
  EXPECT_FALSE(service.folder(kSite, folder));
  // Deleting an id that is already gone fails with code -10 and the service's message.
  auto again = await([&](auto cb) { api->deleteFolder(kSite, folder, cb); });
  EXPECT_EQ(again.error->code(), -10);
  EXPECT_EQ(again.error->localizedDescription(), "Folder not found or deleted");
}

// A move hands on the whole reply, a cross-site copy hands on bulkId, a paste hands on bulkCopyId,
// and a failed move gives a null result.
TEST_F(RestTest, MoveAndBulkHandOnTheirReplies) {
  auto a = service.addFolder(kSite, root, "a"), b = service.addFolder(kSite, root, "b");
  auto file = service.addFile(kSite, a, "x", "1");
  auto moved = await([&](auto cb) { api->moveItemsWithinSite(kSite, {file}, {}, b, cb); });
  ASSERT_TRUE(moved.ok);
  EXPECT_EQ(moved.result["fileActionsIds"].size(), 1u);
  EXPECT_EQ((*service.file(kSite, file))["folderId"], b);
  service.script("POST", "/sites/7/items/bulk", Reply::json(200, {{"bulkId", 77}}));
  // Source site 8 and destination kSite, so the POST goes to /sites/7/items/bulk.
  auto bulk = await([&](auto cb) { api->copyItemsAccrossSites(8, kSite, {file}, Json::array(), b, cb); });
  EXPECT_EQ(bulk.result, 77);
  service.script("PUT", "/sites/7/items", Reply::json(200, {{"bulkCopyId", 78}}));
  auto copy = await([&](auto cb) { api->pasteItemsWithinSite(kSite, {file}, {}, a, cb); });
  EXPECT_EQ(copy.result, 78);
  service.script("PUT", "/sites/7/items", Reply::serviceError(400, 1, "bad"));
  auto failed = await([&](auto cb) { api->moveItemsWithinSite(kSite, {file}, {}, b, cb); });
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.result.is_null());
}

// Going by the expected results: level 0 takes an available type with view, save, modify and print
// all false; level 1 takes one with only view plus canSeeItem; level 2 takes one with all four
// rights, whether or not it can see the item. The result maps each level found to its key.
TEST_F(RestTest, RightsConfigPicksOneRightTypePerLevel) {
  auto entry = [](bool available, bool view, bool save, bool modify, bool print, bool see) {
    return Json{{"available", available}, {"view", view}, {"save", save},
                {"modify", modify},       {"print", print}, {"canSeeItem", see}};
  };
  service.setRightTypes(kSite, {{"10", entry(true, true, true, true, true, false)},   // full, even unseen
                                {"11", entry(false, true, true, true, true, true)},   // not available
                                {"12", entry(true, false, false, false, false, false)},
                                {"13", entry(true, true, false, false, false, true)},
                                {"14", entry(true, true, false, false, false, false)},  // cannot see
                                {"15", entry(true, true, true, false, false, true)}});  // mixed: no level
  auto r = await([&](auto cb) { api->getRightsConfig(kSite, cb); });
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.result, (Json{{"0", "12"}, {"1", "13"}, {"2", "10"}}));
  // A later qualifying key replaces an earlier one; "view" false with canSeeItem still counts for level 1.
  Json later = {{"20", entry(true, true, true, true, true, true)}, {"21", entry(true, true, true, true, true, true)},
                {"22", {{"available", true}, {"view", false}, {"canSeeItem", true}, {"save", false}, {"modify", true}}}};
  service.setRightTypes(kSite, later);
  auto r2 = await([&](auto cb) { api->getRightsConfig(kSite, cb); });
  // 20 and 21 both qualify for level 2, and 21 is the key kept.
  EXPECT_EQ(r2.result, (Json{{"2", "21"}}));
  // Flags given as text or numbers are read with the platform's truthiness.
  service.setRightTypes(kSite, {{"30", {{"available", " yes"}, {"view", " 1"}, {"save", "true"}, {"modify", "YES"},
                                        {"print", 1}}},
                                {"31", {{"available", "T"}, {"view", "no"}, {"save", "0"}, {"modify", 0},
                                        {"print", "false"}}},
                                {"32", {{"available", "1"}, {"view", " y"}, {"save", ""}, {"modify", "-1"},
                                        {"print", nullptr}, {"canSeeItem", "\tY"}}},
                                {"33", {{"available", "abc"}, {"view", true}, {"save", true}, {"modify", true},
                                        {"print", true}}}});
  auto r3 = await([&](auto cb) { api->getRightsConfig(kSite, cb); });
  // 30 reads every flag as true and takes level 2. 31 reads "T" as available and the rest as
  // false, giving level 0. 32 reads "1", " y" and "\tY" as true and "", "-1" and null as false,
  // giving level 1. 33's "abc" reads as not available.
  EXPECT_EQ(r3.result, (Json{{"0", "31"}, {"1", "32"}, {"2", "30"}}));
}

// With true, createFolder first GETs the right types, then sends one categoryRights entry for
// category -1 that carries the default level-2 key "2".
TEST_F(RestTest, CreateFolderFetchesTheRightConfigFirst) {
  auto noRights = await([&](auto cb) { api->createFolder("Reports", kSite, root, cb, true); });
  ASSERT_TRUE(noRights.ok);
  auto log = service.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].apiPath, "/sites/7/righttypes");
  EXPECT_EQ(log[1].method, "PUT");
  EXPECT_EQ(log[1].apiPath, "/sites/7/folders/" + std::to_string(root));
  EXPECT_EQ(log[1].json(),
            (Json{{"action", "add"},
                  {"parameters",
                   {{{"name", "Reports"},
                     {"parentId", root},
                     {"subFolders", Json::array()},
                     {"categoryRights", {{{"categoryId", -1}, {"rightTypeId", "2"}, {"givenRight", "2"}, {"hasChanged", true}}}},
                     {"beforeFolderId", 0}}}}}));
  EXPECT_TRUE(noRights.result.is_number());
  ASSERT_EQ(service.subfolders(kSite, root).size(), 1u);

  // Both false and an empty optional leave categoryRights null in the body.
  for (std::optional<bool> flag : {std::optional<bool>(false), std::optional<bool>()}) {
    service.clearLog();
    auto r = await([&](auto cb) { api->createFolder("Other" + std::to_string(flag.has_value()), kSite, root, cb, flag); });
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(service.requests().back().json()["parameters"][0]["categoryRights"].is_null());
  }
  // The service's "exists" answer keeps its code for the caller's predicate.
  auto exists = await([&](auto cb) { api->createFolder("Reports", kSite, root, cb); });
  EXPECT_TRUE(common::halviskFolderAlreadyExistsError(*exists.error));
  // A failing right-type request ends it before anything is written.
  service.clearLog();
  service.script("GET", "/sites/7/righttypes", Reply::serviceError(500, 1, "x"));
  auto failed = await([&](auto cb) { api->createFolder("Never", kSite, root, cb); });
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(service.requests().size(), 1u);
}

// The exchange is a view-token GET, then a POST to view-token/viewer with a fresh UUID
// clientToken, an empty JSON body and the token in Authorization, then a third request carrying
// versionNo and the same clientToken.
TEST_F(RestTest, ViewerExchangeRunsThreeRequests) {
  auto file = service.addFile(kSite, root, "v.pdf", "content");
  auto r = await([&](auto cb) { api->getViewerDataForFile(kSite, file, 3, cb); });
  ASSERT_TRUE(r.ok) << r.error->debugDescription();
  EXPECT_EQ(r.result["fileId"], file);
  auto log = service.requests();
  ASSERT_EQ(log.size(), 3u);
  const auto& viewer = log[1];
  EXPECT_EQ(viewer.method, "POST");
  EXPECT_EQ(viewer.apiPath, "/sites/7/files/" + std::to_string(file) + "/view-token/viewer");
  auto clientToken = viewer.queryValue("clientToken");
  ASSERT_TRUE(clientToken);
  EXPECT_TRUE(platform::isUUID(*clientToken));
  EXPECT_EQ(viewer.body, "{}");
  // One added field: the view token in one line of Base64.
  std::vector<std::string> names;
  // Host and Content-Length are left out, so any other header besides Authorization fails the
  // check.
  for (const auto& [n, v] : viewer.headers)
    if (n != "Host" && n != "Content-Length") names.push_back(n);
  EXPECT_EQ(names, std::vector<std::string>{"Authorization"});
  // The value starts with "viewtoken " followed by the encoded token.
  EXPECT_EQ(viewer.header("Authorization")->rfind("viewtoken ", 0), 0u);
  EXPECT_EQ(log[2].queryValue("versionNo"), "3");
  EXPECT_EQ(log[2].queryValue("clientToken"), clientToken);
}

TEST_F(RestTest, ViewerTokenLongerThanALineStaysOnOneHeaderLine) {
  auto file = service.addFile(kSite, root, "v.pdf", "content");
  // About 157 bytes, so its Base64 form runs far past 64 characters, the width at which
  // line-wrapping encoders insert breaks.
  std::string longToken = "view-" + std::to_string(file) + "-" + std::string(150, 'x');
  service.script("GET", "/sites/7/files/" + std::to_string(file) + "/view-token", Reply::json(200, {{"token", longToken}}));
  auto r = await([&](auto cb) { api->getViewerDataForFile(kSite, file, 1, cb); });
  ASSERT_TRUE(r.ok) << r.error->debugDescription();  // the double accepts only the unbroken encoding
  auto auth = *service.requests("POST", "/sites").at(0).header("Authorization");
  EXPECT_GT(auth.size(), 64u + 10u);
  EXPECT_EQ(auth.find_first_of("\r\n"), std::string::npos);
}

TEST_F(RestTest, ValuesInURLsArePercentEncoded) {
  // Well-formed values keep their bytes.
  await([&](auto cb) { api->getFolderInfo(12, "345", cb); });
  EXPECT_EQ(service.requests().back().target, "/api/sites/12/folders/345");
  // Anything else cannot change the path or the query.
  service.clearLog();
  await([&](auto cb) { api->getFileInfo(kSite, "../../my-info-full?x=1#", cb); });
  // Slashes, ?, = and # are percent-encoded, so the value stays a single path segment and cannot
  // add a query or a fragment.
  EXPECT_EQ(service.requests().back().target, "/api/sites/7/files/..%2F..%2Fmy-info-full%3Fx%3D1%23");
  service.clearLog();
  await([&](auto cb) { api->pollActionIds({"1&ids=2", 3}, cb); });
  auto poll = service.requests().back();
  // The & inside the first id is encoded, so the query keeps a single ids parameter whose decoded
  // value is the comma-joined list.
  EXPECT_EQ(poll.query.size(), 1u);
  EXPECT_EQ(poll.queryValue("ids"), "1&ids=2,3");
}

}  // namespace
}  // namespace corvane::testing
