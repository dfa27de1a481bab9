/*
 * Checks the online room model against a fake service that replies from a script. It covers how
 * room, folder and file records read the service's JSON dictionaries, how rooms are listed through
 * a callback or fetched by a blocking call, and how folder children, rights, settings and the root
 * folder are loaded, cached, rebuilt on forced reloads and dropped on failure. The ModelTest
 * fixture provides session, service, clock, api, kSite, root, room() and count(). service.script
 * sets the reply for a method and path, and service.requests() records each request sent. The last
 * tests make blocking calls from the client's own queue and from several threads at once.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "corvane/common/online_room_model.h"
#include "local_test_support.h"
#include "model_test_support.h"
#include "platform/dispatch.h"

using namespace corvane::common;
using namespace corvane::testing;
using corvane::common::testing::LogCapture;

// A compile-time check that HalviskOnlineFS meets the HalviskRoomSource concept, so a change to
// its interface breaks the build here rather than in a caller.
static_assert(HalviskRoomSource<HalviskOnlineFS>);

namespace {

// Returns null if item i is not a folder, and at() throws if i is past the end, so callers must
// check the pointer before they use it.
HalviskFolderPtr folderAt(const HalviskItems& items, std::size_t i) {
  return std::dynamic_pointer_cast<HalviskFolder>(items.at(i));
}

// Keeps the order of the items and puts "?" for any item without a name, so an unnamed item still
// shows up in the comparisons.
std::vector<std::string> names(const HalviskItems& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item->name().value_or("?"));
  return out;
}

// --- Reading the service's dictionaries ----------------------------------------

TEST(OnlineRecords, RootFolderIdPrefersAPositiveTopLevelFolderId) {
  // Each row traces the choice: {0, 17} gives 17 and {25, 17} gives 25, so topLevelFolderId is
  // used only when it is a positive number. A text "40" gives no id at all rather than falling
  // back to 17.
  struct Case {
    Json info;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {{{"topLevelFolderId", 0}, {"rootFolderId", 17}}, 17},
      {{{"topLevelFolderId", 25}, {"rootFolderId", 17}}, 25},
      {{{"rootFolderId", 17}}, 17},
      {{{"topLevelFolderId", -3}, {"rootFolderId", 17}}, 17},
      {{{"topLevelFolderId", "40"}, {"rootFolderId", 17}}, std::nullopt},  // text: positive, but no number
      {Json::object(), std::nullopt},
  };
  // The dump of the input is added to the failure message so a failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(HalviskOnlineRoom(c.info).rootFolderId(), c.expected) << c.info.dump();
}

TEST(OnlineRecords, RoomProperties) {
  // isVTM follows siteOwner alone: true here, false when the key is missing and false when it is
  // false.
  HalviskOnlineRoom room({{"siteName", "Deals"}, {"siteID", 7}, {"siteOwner", true}, {"slug", "deals"}});
  EXPECT_EQ(room.name(), "Deals");
  EXPECT_EQ(room.siteId(), 7);
  EXPECT_TRUE(room.isVTM());
  EXPECT_EQ(room.slug(), "deals");
  EXPECT_FALSE(HalviskOnlineRoom(Json{{"siteID", 7}}).isVTM());
  EXPECT_FALSE(HalviskOnlineRoom(Json{{"siteOwner", false}}).isVTM());
  auto json = room.serializeToJSON();
  ASSERT_TRUE(json);
  // serializeToJSON must round-trip to the same dictionary that roomInfo() holds.
  EXPECT_EQ(Json::parse(*json), *room.roomInfo());
  // A newline followed by a two-space indent before a key shows that the output is pretty-printed
  // and not compact.
  EXPECT_NE(json->find("\n  \""), std::string::npos) << "pretty-printed";
}

TEST(OnlineRecords, FolderProperties) {
  // numberOfDirectSubFolders is given as the text "2" but still reads as 2, and effectiveRight 3
  // comes back from rightId as the text "3".
  HalviskOnlineFolder folder(7, {{"folderName", "Contracts"},
                                 {"folderId", 42},
                                 {"effectiveRight", 3},
                                 {"numberOfDirectSubFiles", 5},
                                 {"numberOfDirectSubFolders", "2"},
                                 {"parentId", 9},
                                 {"displayString", "3.2"}});
  EXPECT_EQ(folder.name(), "Contracts");
  // nameWithNumber puts the display string and a space before the name: "3.2" and "Contracts" give
  // "3.2 Contracts".
  EXPECT_EQ(folder.nameWithNumber(), "3.2 Contracts");
  EXPECT_EQ(folder.folderId(), 42);
  EXPECT_EQ(folder.siteId(), 7);
  EXPECT_EQ(folder.rightId(), "3");
  EXPECT_EQ(folder.numberOfChildFiles(), 5);
  EXPECT_EQ(folder.numberOfSubFolders(), 2);
  EXPECT_EQ(folder.parentId(), 9);
  EXPECT_FALSE(folder.isRootFolder());
  EXPECT_FALSE(folder.hasCachedChildren());

  // A display string that is a number is not a text.
  EXPECT_EQ(HalviskOnlineFolder(7, {{"folderName", "Contracts"}, {"displayString", 3.2}}).nameWithNumber(),
            "Contracts");
  // A folder with no parentId, with 0 or with a negative parent counts as a root folder.
  for (const Json& info : {Json::object(), Json{{"parentId", 0}}, Json{{"parentId", -1}}})
    EXPECT_TRUE(HalviskOnlineFolder(7, info).isRootFolder()) << info.dump();
}

TEST(OnlineRecords, FileProperties) {
  // The byte count 1234567890123 does not fit in 32 bits, so this checks that the full width is
  // kept. For a file, parentId is read from folderId.
  HalviskOnlineFile file(7, {{"fileName", "a.pdf"},
                             {"fileId", 88},
                             {"folderId", 42},
                             {"effectiveRight", 1},
                             {"bytes", 1234567890123},
                             {"versionNo", 4},
                             {"displayString", "1.1"}});
  EXPECT_EQ(file.name(), "a.pdf");
  EXPECT_EQ(file.nameWithNumber(), "1.1 a.pdf");
  EXPECT_EQ(file.fileId(), 88);
  EXPECT_EQ(file.parentId(), 42);
  EXPECT_EQ(file.rightId(), "1");
  EXPECT_EQ(file.bytes(), 1234567890123u);
  EXPECT_EQ(file.versionNo(), 4);
  EXPECT_EQ(file.siteId(), 7);
}

TEST(OnlineRecords, TimeStampsAreLocalTimeWithThreeFractionalDigits) {
  // The timestamp has no zone, so the expected value is built in local time below.
  HalviskOnlineFile file(7, {{"dateModified", "2024-03-01T10:15:30.123"}});
  auto modified = file.dateModified();
  ASSERT_TRUE(modified);
  std::tm local{};
  // tm_year counts from 1900 and tm_mon from zero, so 124 and 2 stand for 2024 and March. tm_isdst
  // -1 lets mktime decide whether daylight saving applies.
  local.tm_year = 124;
  local.tm_mon = 2;
  local.tm_mday = 1;
  local.tm_hour = 10;
  local.tm_min = 15;
  local.tm_sec = 30;
  local.tm_isdst = -1;
  auto expected = std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(123);
  EXPECT_EQ(*modified, expected);
  // Only exactly three fractional digits with no zone are accepted. A missing fraction, a "Z"
  // suffix, an offset or an empty string all give no date.
  for (const char* bad : {"2024-03-01T10:15:30", "2024-03-01T10:15:30.123Z", "2024-03-01T10:15:30.123+01:00", ""})
    EXPECT_FALSE(HalviskOnlineFile(7, {{"dateCreated", bad}}).dateCreated()) << bad;
}

TEST(OnlineRecords, Equality) {
  // a and c differ only in site, and f has the same id as a but is a file. So equality needs the
  // same kind, site and id.
  HalviskOnlineFolder a(7, {{"folderId", 1}}), b(7, {{"folderId", 1}}), c(8, {{"folderId", 1}});
  HalviskOnlineFile f(7, {{"fileId", 1}}), g(7, {{"fileId", 1}});
  EXPECT_TRUE(a.isEqual(b));
  EXPECT_FALSE(a.isEqual(c));
  EXPECT_FALSE(a.isEqual(f));
  EXPECT_TRUE(f.isEqual(g));
  EXPECT_FALSE(f.isEqual(a));
  // Rooms compare by siteID alone, so a differing siteName doesn't matter.
  EXPECT_TRUE(HalviskOnlineRoom(Json{{"siteID", 7}}).isEqual(HalviskOnlineRoom(Json{{"siteID", 7}, {"siteName", "x"}})));
}

// --- Room source ---------------------------------------------------------------------

using OnlineFS = ModelTest;

TEST_F(OnlineFS, ListsTheUsersRoomsInReplyOrder) {
  // The fixture already has the "Deals" room. The expected order puts the added site 3 first
  // because that is where the fake reply puts it.
  service.addRoom(3, {{"siteName", "Alpha"}});
  // awaitCallback collects the callback's three arguments into a tuple, and the ASSERT below
  // requires that the callback delivered one.
  auto answer = awaitCallback<bool, std::optional<HalviskRooms>, platform::OptionalError>(
      [&](auto cb) { HalviskOnlineFS::listRooms(session, cb); });
  ASSERT_TRUE(answer);
  auto& [ok, rooms, error] = *answer;
  ASSERT_TRUE(ok);
  ASSERT_TRUE(rooms);
  ASSERT_EQ(rooms->size(), 2u);
  EXPECT_EQ(rooms->at(0)->siteId(), 3);
  EXPECT_EQ(rooms->at(1)->name(), "Deals");
  EXPECT_FALSE(error);
}

TEST_F(OnlineFS, AnEmptyRoomListIsAnError) {
  // A successful reply with an empty array is turned into a failure, not into an empty room list.
  service.script("GET", "/my-sites", Reply::json(200, Json::array()));
  auto answer = awaitCallback<bool, std::optional<HalviskRooms>, platform::OptionalError>(
      [&](auto cb) { HalviskOnlineFS::listRooms(session, cb); });
  ASSERT_TRUE(answer);
  auto& [ok, rooms, error] = *answer;
  EXPECT_FALSE(ok);
  EXPECT_FALSE(rooms);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is(platform::kPOSIXErrorDomain, 13));
  // rfind at position 0 is a prefix test: the description starts with this sentence, and more text
  // may follow it.
  EXPECT_EQ(error->localizedDescription().rfind(
                "The content you are attempting to reach does not exist or you do not have access.\n", 0),
            0u);
}

TEST_F(OnlineFS, AFailedListingHandsOnTheClientsError) {
  // The service's HTTP status 500 is passed on as the error code.
  service.script("GET", "/my-sites", Reply::serviceError(500, 50001, "down"));
  auto answer = awaitCallback<bool, std::optional<HalviskRooms>, platform::OptionalError>(
      [&](auto cb) { HalviskOnlineFS::listRooms(session, cb); });
  ASSERT_TRUE(answer);
  ASSERT_TRUE(std::get<2>(*answer));
  EXPECT_EQ(std::get<2>(*answer)->code(), 500);
  EXPECT_FALSE(std::get<0>(*answer));
}

TEST_F(OnlineFS, BlockingRoomFetch) {
  platform::OptionalError error;
  auto room = HalviskOnlineFS::getRoom(session, kSite, &error);
  ASSERT_TRUE(room);
  EXPECT_FALSE(error);
  EXPECT_EQ(room->name(), "Deals");
  EXPECT_EQ(room->rootFolderId(), root);

  // An unknown site gives no room and a 404 error through the same out parameter.
  room = HalviskOnlineFS::getRoom(session, 999, &error);
  EXPECT_FALSE(room);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 404);
  // No wait ran to its limit, so both blocking fetches were answered before their time-outs.
  EXPECT_TRUE(clock->expiredWaits().empty());
}

TEST_F(OnlineFS, BlockingRoomFetchTimesOutAfterFifteenSeconds) {
  // The fake clock waits only 200 ms of real time before it treats a wait as expired, which keeps
  // the test short.
  clock->setRealGrace(200ms);
  service.script("GET", "/sites/7", Reply::unanswered());
  platform::OptionalError error;
  auto room = HalviskOnlineFS::getRoom(session, kSite, &error);
  EXPECT_FALSE(room);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is(platform::kURLErrorDomain, -1001));
  EXPECT_EQ(error->localizedDescription(), "Operation timed out");
  // The single expired wait lasted 15 s of clock time, which is the limit of the blocking room
  // fetch.
  EXPECT_EQ(clock->expiredWaits(), (std::vector<std::chrono::milliseconds>{15s}));
}

// --- Children --------------------------------------------------------------------------

using OnlineChildren = ModelTest;

TEST_F(OnlineChildren, AllPagesOfFoldersThenFiles) {
  constexpr int kFolders = 530;  // more than one page of 512
  // 530 folders need two pages of 512, which tests paging.
  for (int i = 0; i < kFolders; ++i) service.addFolder(kSite, root, "f" + std::to_string(i));
  service.addFile(kSite, root, "b.txt", "b");
  service.addFile(kSite, root, "a.txt", "a");
  platform::OptionalError error;
  auto items = room()->children(session, false, &error);
  EXPECT_FALSE(error);
  ASSERT_EQ(items.size(), kFolders + 2u);
  EXPECT_EQ(items.front()->name(), "f0");
  EXPECT_EQ(items[kFolders - 1]->name(), "f529");
  // Folders come first and files follow in the order they were added, b.txt before a.txt, so the
  // result is not sorted by name.
  EXPECT_EQ(items[kFolders]->name(), "b.txt");
  EXPECT_EQ(items[kFolders + 1]->name(), "a.txt");
  auto file = std::dynamic_pointer_cast<HalviskOnlineFile>(items.back());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->parentId(), root);
  EXPECT_EQ(file->siteId(), kSite);
  // Two folder pages plus one file page makes three GETs under the folders path.
  EXPECT_EQ(service.requests("GET", "/sites/7/folders").size(), 3u);  // two folder pages, one file page
}

TEST_F(OnlineChildren, CachedUntilForced) {
  service.addFolder(kSite, root, "A");
  auto r = room();
  EXPECT_EQ(names(r->children(session, false)), (std::vector<std::string>{"A"}));
  service.addFolder(kSite, root, "B");
  auto before = service.requests().size();
  // A non-forced call returns the cached list without asking the service, so "B" stays hidden
  // until the forced call below.
  EXPECT_EQ(names(r->children(session, false)), (std::vector<std::string>{"A"}));
  EXPECT_EQ(service.requests().size(), before);
  EXPECT_EQ(names(r->children(session, true)), (std::vector<std::string>{"A", "B"}));
  EXPECT_GT(service.requests().size(), before);
}

TEST_F(OnlineChildren, AnEmptyListIsCachedToo) {
  auto r = room();
  // Caching is tracked apart from the list contents, so a room with no children is not fetched
  // again.
  EXPECT_TRUE(r->children(session, false).empty());
  auto before = service.requests().size();
  EXPECT_TRUE(r->children(session, false).empty());
  EXPECT_EQ(service.requests().size(), before);
}

TEST_F(OnlineChildren, AFailedListingIsNotCachedAsEmpty) {
  auto sub = service.addFolder(kSite, root, "Sub");
  service.addFile(kSite, sub, "x.txt", "x");
  auto folder = HalviskOnlineFS::folderWithInfo(*service.folder(kSite, sub), kSite);
  // The file listing fails: the folders gathered so far are dropped too.
  service.script("GET", "/sites/7/folders/" + std::to_string(sub) + "/files", Reply::serviceError(500, 1, "boom"));
  platform::OptionalError error;
  // The whole listing fails and returns empty with the error, and no cache entry is left, so the
  // next call fetches again.
  EXPECT_TRUE(folder->children(session, false, &error).empty());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 500);
  EXPECT_FALSE(folder->hasCachedChildren());

  error.reset();
  // The scripted failure was used up, so the retry reaches the real listing.
  EXPECT_EQ(names(folder->children(session, false, &error)), (std::vector<std::string>{"x.txt"}));
  EXPECT_FALSE(error);

  // The same holds for a room's top level.
  auto r = room();
  service.script("GET", "/sites/7/folders", Reply::serviceError(503, 1, "busy"));
  EXPECT_TRUE(r->children(session, false, &error).empty());
  ASSERT_TRUE(error);
  // The failed top-level listing also left no cache, so this call lists "Sub".
  EXPECT_EQ(names(r->children(session, false)), (std::vector<std::string>{"Sub"}));
}

TEST_F(OnlineChildren, AForcedReloadKeepsGrandchildrenUnderFreshSubFolders) {
  auto a = service.addFolder(kSite, root, "A");
  auto b = service.addFolder(kSite, root, "B");
  service.addFile(kSite, a, "inA.txt", "1");
  auto top = HalviskOnlineFS::folderWithInfo(*service.folder(kSite, root), kSite);
  auto first = top->children(session, false);
  ASSERT_EQ(first.size(), 2u);
  auto oldA = folderAt(first, 0);
  EXPECT_EQ(names(oldA->children(session, false)), (std::vector<std::string>{"inA.txt"}));

  service.addFile(kSite, a, "new.txt", "2");  // the cached grandchildren do not see it
  // The forced reload builds new folder objects. For each folder that had cached children, it
  // moves that cache onto the new object without fetching it again.
  auto second = top->children(session, true);
  ASSERT_EQ(second.size(), 2u);
  auto newA = std::dynamic_pointer_cast<HalviskOnlineFolder>(folderAt(second, 0));
  auto newB = std::dynamic_pointer_cast<HalviskOnlineFolder>(folderAt(second, 1));
  ASSERT_TRUE(newA && newB);
  EXPECT_NE(newA.get(), oldA.get());
  // The carried-over cache still holds only inA.txt, so new.txt stays unseen until that folder is
  // reloaded.
  EXPECT_EQ(names(newA->cachedChildren()), (std::vector<std::string>{"inA.txt"}));
  EXPECT_FALSE(newB->hasCachedChildren()) << "B was never listed";
  EXPECT_EQ(newB->folderId(), b);
}

// --- Rights, settings, root folder, full load -------------------------------------------

using OnlineLoad = ModelTest;

TEST_F(OnlineLoad, RightsAndSettingsTogether) {
  // Setting 14 appears twice, and the later true overrides the earlier false.
  Json items = Json::array({{{"settingId", 14}, {"value", false}},
                            {{"settingId", 18}, {"value", true}},
                            {{"settingId", 14}, {"value", true}}});  // a later entry wins
  service.setMyInfo(kSite, {{"settingItems", items}});
  auto r = room();
  platform::OptionalError error;
  auto both = r->rightsAndSettings(session, false, &error);
  EXPECT_FALSE(error);
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->rights["1"]["view"].get<bool>());
  EXPECT_EQ(both->settings, (RoomSettings{{14, true}, {18, true}}));
  // rightsAndSettings also stores the settings on the room, so settings() agrees with the returned
  // value.
  EXPECT_EQ(r->settings(), both->settings);

  auto before = service.requests().size();
  // Rights and settings are cached, so a non-forced call sends nothing.
  r->rightsAndSettings(session, false);
  EXPECT_EQ(service.requests().size(), before);
}

TEST_F(OnlineLoad, AFailedSettingsLoadEmptiesBoth) {
  service.script("GET", "/sites/7/my-info", Reply::serviceError(500, 1, "no"));
  auto r = room();
  platform::OptionalError error;
  // The my-info request fails, and both rights and settings come back empty together, even though
  // only settings failed. An object is still returned along with the error.
  auto both = r->rightsAndSettings(session, false, &error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 500);
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->rights.empty());
  EXPECT_TRUE(both->settings.empty());
  EXPECT_TRUE(r->rights().empty());
}

TEST_F(OnlineLoad, RootFolderIsCachedAndAFailedReloadKeepsIt) {
  auto r = room();
  platform::OptionalError error;
  auto folder = r->loadRootFolder(session, false, &error);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->folderId(), root);
  // A non-forced call returns the same cached pointer.
  EXPECT_EQ(r->loadRootFolder(session, false), folder);

  LogCapture log;
  service.script("GET", "/sites/7/folders/" + std::to_string(root), Reply::serviceError(500, 9, "gone"));
  // The forced reload fails, so the earlier folder is kept and returned. The error is reported and
  // one log line starts with the prefix below.
  EXPECT_EQ(r->loadRootFolder(session, true, &error), folder);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 500);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("Load drive root folder failed: ", 0), 0u);
}

TEST_F(OnlineLoad, TheThreeRequestsRunTogetherAndReportTheRightsErrorOnceAfterTheLast) {
  service.script("GET", "/sites/7/righttypes", Reply::serviceError(403, 7, "no rights"));
  // The root folder and my-info replies are held back for 1 s, while righttypes fails at once.
  Reply slow = Reply::json(200, *service.folder(kSite, root));
  slow.delay = 1s;
  service.script("GET", "/sites/7/folders/" + std::to_string(root), slow);
  Reply slowSettings = Reply::json(200, {{"settingItems", Json::array({{{"settingId", 18}, {"value", 1}}})}});
  slowSettings.delay = 1s;
  service.script("GET", "/sites/7/my-info", slowSettings);

  auto r = room();
  std::atomic<int> calls{0};
  std::atomic<bool> rootAtCallback{false};
  platform::dispatch::Semaphore done;
  platform::OptionalError reported;
  // The callback records the error, and whether the root folder and settings were already set when
  // it ran, then counts the call.
  r->load(session, [&](platform::OptionalError error) {
    reported = error;
    rootAtCallback = r->cachedRootFolder() != nullptr && !r->settings().empty();
    calls.fetch_add(1);
    done.signal();
  });
  // All three are out before the slow ones are answered.
  ASSERT_TRUE(service.waitForRequests(3, 5s));
  EXPECT_EQ(calls.load(), 0);
  ASSERT_TRUE(done.waitFor(20s));
  ASSERT_TRUE(reported);
  // Only the 403 from rights reaches the callback, and the checks below show it ran once, after
  // root and settings were set.
  EXPECT_EQ(reported->code(), 403);
  EXPECT_TRUE(rootAtCallback.load());
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(OnlineLoad, BlockingLoadSkipsALoadedRoomUnlessForced) {
  auto r = room();
  platform::OptionalError error;
  r->load(session, false, &error);
  EXPECT_FALSE(error);
  EXPECT_TRUE(r->isLoaded());
  // One blocking load sends three requests: rights types, my-info and the root folder.
  EXPECT_EQ(service.requests().size(), 3u);

  r->load(session, false, &error);
  // A room that is already loaded is skipped when the load isn't forced.
  EXPECT_EQ(service.requests().size(), 3u);

  service.clearLog();
  r->load(session, true, &error);
  EXPECT_EQ(count("GET", "/sites/7/righttypes"), 1u);
  EXPECT_EQ(count("GET", "/sites/7/my-info"), 1u);
  EXPECT_EQ(count("GET", "/sites/7/folders/" + std::to_string(root)), 1u);
}

TEST_F(OnlineLoad, AReloadedRootFolderKeepsItsCachedChildren) {
  service.addFolder(kSite, root, "A");
  auto r = room();
  r->load(session, true);
  auto first = r->cachedRootFolder();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->children(session, false).size(), 1u);
  r->load(session, true);
  auto second = r->cachedRootFolder();
  // A forced load makes a new root folder object, but it takes the first object's cached children
  // with it.
  EXPECT_NE(second, first);
  EXPECT_EQ(names(second->cachedChildren()), (std::vector<std::string>{"A"}));
}

TEST_F(OnlineLoad, ResetKeepsOnlyTheRoomDictionary) {
  auto r = room();
  r->load(session, true);
  r->children(session, false);
  // reset drops the loaded state, the root folder and the rights, but the room dictionary stays,
  // so name() still works.
  r->reset();
  EXPECT_FALSE(r->isLoaded());
  EXPECT_FALSE(r->cachedRootFolder());
  EXPECT_TRUE(r->rights().empty());
  EXPECT_EQ(r->name(), "Deals");
}

// --- Threads ---------------------------------------------------------------------------

TEST_F(OnlineLoad, BlockingCallsFromEveryThreadOfTheClientsQueueDoNotExhaustIt) {
  // More waiters than the queue has slots, each waiting for answers that
  // must run on that same queue.
  constexpr int kCallers = HalviskAPI::kMaxConcurrentOperations + 16;
  service.addFolder(kSite, root, "A");
  std::atomic<int> good{0};
  platform::dispatch::Semaphore finished;
  // Each caller blocks inside a queue slot. Even callers fetch the room and list its children, and
  // odd callers list a folder with a forced reload. A deadlock would show as a 60 s time-out
  // below.
  for (int i = 0; i < kCallers; ++i) {
    api->apiQueue()->async([&, i] {
      platform::OptionalError error;
      if (i % 2 == 0) {
        auto r = HalviskOnlineFS::getRoom(session, kSite, &error);
        if (r && !error && r->children(session, false, &error).size() == 1) good.fetch_add(1);
      } else {
        auto folder = HalviskOnlineFS::folderWithInfo(*service.folder(kSite, root), kSite);
        if (folder->children(session, true, &error).size() == 1 && !error) good.fetch_add(1);
      }
      finished.signal();
    });
  }
  for (int i = 0; i < kCallers; ++i) ASSERT_TRUE(finished.waitFor(60s)) << "caller " << i;
  // Every caller must see exactly the one folder "A" with no error.
  EXPECT_EQ(good.load(), kCallers);
}

TEST_F(OnlineLoad, ConcurrentLoadsAndReadsOfOneRoom) {
  auto a = service.addFolder(kSite, root, "A");
  service.addFile(kSite, a, "x", "1");
  auto r = room();
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        platform::OptionalError error;
        // (t + round) % 4 picks the operation, so all four kinds run at once across threads. For
        // example, thread 2 in round 3 gives 5 % 4 = 1 and lists children.
        switch ((t + round) % 4) {
          case 0:
            r->load(session, true, &error);
            break;
          case 1:
            // Even with reset and forced reloads racing, every listing must return the one folder.
            if (r->children(session, round % 2 == 0, &error).size() != 1) failures.fetch_add(1);
            break;
          case 2:
            r->rightsAndSettings(session, true, &error);
            break;
          default:
            if (auto folder = r->loadRootFolder(session, false, &error)) {
              folder->children(session, round % 2 == 0, &error);
              (void)folder->cachedChildren();
            }
            // reset runs while other threads load or read, and the room must not break or report
            // errors because of it.
            r->reset();
            break;
        }
        (void)r->rights();
        (void)r->settings();
        (void)r->cachedRootFolder();
        if (error) failures.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
