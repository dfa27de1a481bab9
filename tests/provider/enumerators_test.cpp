/*
 * Tests the folder, working-set, trash and login enumerators against the fixture's scripted
 * service double, with each result recorded by a RecordingObserver as a list of event names plus
 * the items, deletions, anchor or error it was given. The FolderEnumerator fixture builds a new
 * HVProviderEnumerator for each listing from its room and session, and waits until the observer is
 * done. The item, container-visit and local-date trackers are process-wide singletons that every
 * listing feeds, so tests that create big or changed folders empty them again with forget. The
 * WorkingSet fixture resets the shared working-set enumerator before and after each test, so
 * pending changes never pass from one test to the next.
 */
#include <gtest/gtest.h>

#include <map>

#include "corvane/provider/enumerators.h"
#include "corvane/provider/item_trackers.h"
#include "corvane/provider/provider_items.h"
#include "provider_fixture.h"

namespace corvane::provider::testing {
namespace {

class FolderEnumerator : public ProviderRoom {
 protected:
  // The trackers live as long as the process: a container listed here is
  // emptied again, so that later tests that reuse its identifier start clean.
  void forget(const fp::ItemIdentifier& container) {
    // Passing an empty item list is what empties the container's entry; the deleted and modified
    // lists it fills are thrown away.
    std::vector<fp::ItemPtr> deleted, modified;
    HVItemChangeTracker::defaultTracker().findChangesInContainer(container, {}, deleted, modified);
  }

  std::shared_ptr<RecordingObserver> enumerate(const fp::ItemIdentifier& container) {
    auto observer = std::make_shared<RecordingObserver>();
    // The enumerator is a local, so it is destroyed when this returns;
    // EmptyFolderGivesOneEmptyBatch relies on the container staying registered after that.
    HVProviderEnumerator enumerator(container, room, session);
    enumerator.enumerateItems(observer, {});
    // EXPECT rather than ASSERT, so a timed-out listing still returns its observer and the
    // caller's checks report what did arrive.
    EXPECT_TRUE(observer->waitDone());
    return observer;
  }
};

// The items are added as folder, file, folder, so the expected order (both folders in insertion
// order, then the file) shows folders come first and neither group is sorted by name.
TEST_F(FolderEnumerator, ListsFoldersThenFilesInOneBatchAndTracksThem) {
  auto b = service.addFolder(kSite, rootId, "B folder");
  service.addFile(kSite, rootId, "a file.txt", "x");
  service.addFolder(kSite, rootId, "A folder");

  auto observer = enumerate(fp::kRootContainerItemIdentifier);
  EXPECT_EQ(observer->events(), (std::vector<std::string>{"items", "end"}));
  auto items = observer->items();
  EXPECT_EQ(namesOf(items), (std::vector<std::string>{"B folder", "A folder", "a file.txt"}));
  for (const auto& item : items) {
    EXPECT_EQ(item->parentItemIdentifier(), fp::kRootContainerItemIdentifier);
    // The tracker must hand back the very pointer the observer received, not an equal copy.
    EXPECT_EQ(HVItemChangeTracker::defaultTracker().trackedItem(item->itemIdentifier()), item);
  }
  EXPECT_EQ(items[0]->itemIdentifier(), folderIdentifier(b));
  auto visited = HVContainerVisitTracker::defaultTracker().trackedContainerIds();
  // Listing a container registers it with the visit tracker, and the root is no exception.
  EXPECT_NE(std::find(visited.begin(), visited.end(), fp::kRootContainerItemIdentifier), visited.end());
}

TEST_F(FolderEnumerator, EmptyFolderGivesOneEmptyBatch) {
  auto empty = service.addFolder(kSite, rootId, "Empty");
  auto observer = enumerate(folderIdentifier(empty));
  EXPECT_EQ(observer->events(), (std::vector<std::string>{"items", "end"}));
  EXPECT_TRUE(observer->items().empty());
  // The enumerator is gone; its container stays registered.
  auto visited = HVContainerVisitTracker::defaultTracker().trackedContainerIds();
  EXPECT_NE(std::find(visited.begin(), visited.end(), folderIdentifier(empty)), visited.end());
}

TEST_F(FolderEnumerator, RejectedTokenShowsTheLoginItemUnderTheContainer) {
  auto docs = service.addFolder(kSite, rootId, "Docs");
  // Each case pairs a container with the request that lists it: a subfolder fails at its files
  // path, while the root fails at the folder listing itself.
  struct Case {
    fp::ItemIdentifier container;
    std::string failingPath;
  };
  for (const Case& c : std::vector<Case>{
           {folderIdentifier(docs), "/sites/7/folders/" + std::to_string(docs) + "/files"},
           {fp::kRootContainerItemIdentifier, "/sites/7/folders"}}) {
    // A 401 reply turns the listing into a single login item instead of an error.
    service.script("GET", c.failingPath, Reply::serviceError(401, 15001, "Token expired"));
    auto observer = enumerate(c.container);
    // The container is streamed into the failure message so the failing case can be told apart.
    EXPECT_EQ(observer->events(), (std::vector<std::string>{"items", "end"})) << c.container;
    auto items = observer->items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]->itemIdentifier(), "HVLoginActionFolderID");
    EXPECT_EQ(items[0]->filename(), "Login to Halvisk.halviskaction");
    // The login item is parented under the container that was listed, so it shows up inside that
    // container.
    EXPECT_EQ(items[0]->parentItemIdentifier(), c.container);
  }
}

// A 500 reply gives only an "error" event, with neither an items batch nor "end".
TEST_F(FolderEnumerator, FailuresAndBadContainers) {
  auto docs = service.addFolder(kSite, rootId, "Docs");
  service.script("GET", "/sites/7/folders/" + std::to_string(docs) + "/files",
                 Reply::serviceError(500, 1, "Internal error"));
  auto failed = enumerate(folderIdentifier(docs));
  EXPECT_EQ(failed->events(), (std::vector<std::string>{"error"}));
  ASSERT_TRUE(failed->error());
  EXPECT_EQ(*failed->error(), platform::Error(std::string(platform::kFileProviderErrorDomain), -1004));

  // An identifier shaped like a file's and one of no known shape both get the error for an item
  // that does not exist.
  for (const std::string& bad : {std::string("file-7-3-2"), std::string("nonsense")}) {
    auto observer = enumerate(bad);
    ASSERT_TRUE(observer->error()) << bad;
    EXPECT_EQ(*observer->error(), fp::errorForNonExistentItem(bad));
  }
}

// Listings of several pages (fetched ahead while earlier pages are made
// into items) give the observer every item once, folders then files, each
// in the service's order, all of them tracked; a listing that ends on a page
// boundary asks for one empty page and no more.
TEST_F(FolderEnumerator, ManyPagesComeInTheServicesOrder) {
  // The page counts fit pages of 512 entries: 700 folders give 512 + 188, 1024 files give 512 +
  // 512 + one empty page, 512 folders give one full page + one empty page, no folders give one
  // empty page, and 1100 files give 512 + 512 + 76.
  struct Case {
    int folders;
    int files;
    std::size_t folderPages;
    std::size_t filePages;
  };
  for (const Case& c : {Case{700, 1024, 2, 3}, Case{512, 512, 2, 2}, Case{0, 1100, 1, 3}}) {
    // Each case gets a differently named parent, so the cases do not collide on the service.
    auto parent = service.addFolder(kSite, rootId, "Big " + std::to_string(c.folders) + "-" + std::to_string(c.files));
    std::vector<std::string> expected;
    // The expected names hold every folder before any file, which is also the order the listing
    // must keep.
    for (int i = 0; i < c.folders; ++i) expected.push_back("d" + std::to_string(i));
    for (int i = 0; i < c.folders; ++i) service.addFolder(kSite, parent, expected[i]);
    for (int i = 0; i < c.files; ++i) {
      expected.push_back("f" + std::to_string(i) + ".txt");
      service.addFile(kSite, parent, expected.back(), "x");
    }
    // The request log is cleared so that only this listing's page requests are counted.
    service.clearLog();
    auto observer = enumerate(folderIdentifier(parent));
    EXPECT_EQ(observer->events(), (std::vector<std::string>{"items", "end"}));
    EXPECT_EQ(namesOf(observer->items()), expected) << c.folders << " folders, " << c.files << " files";
    std::size_t tracked = 0;
    for (const auto& item : observer->items())
      tracked += HVItemChangeTracker::defaultTracker().trackedItem(item->itemIdentifier()) == item;
    EXPECT_EQ(tracked, expected.size()) << "every item of every page is tracked";
    const std::string p = std::to_string(parent);
    std::size_t folderPages = 0;
    for (const auto& r : service.requests())
      folderPages += r.apiPath == "/sites/7/folders" && r.queryValue("parentId") == p;
    EXPECT_EQ(folderPages, c.folderPages);
    EXPECT_EQ(service.requests("GET", "/sites/7/folders/" + p + "/files").size(), c.filePages);
    // Forgetting the parent keeps its many tracked items out of the later cases and tests.
    forget(folderIdentifier(parent));
  }
}

// A later page that fails drops the pages before it: an error alone, or the
// login item alone when the token was rejected.
TEST_F(FolderEnumerator, FailingLaterPageGivesNoItems) {
  auto parent = service.addFolder(kSite, rootId, "Big");
  for (int i = 0; i < 1100; ++i) service.addFile(kSite, parent, "f" + std::to_string(i), "x");
  const std::string files = "/sites/7/folders/" + std::to_string(parent) + "/files";
  // Builds a request predicate for one file page number; files and page are captured by value
  // because the predicate outlives this call.
  auto onPage = [files](const char* page) {
    return [files, page](const testsupport::RecordedRequest& r) {
      return r.apiPath == files && r.queryValue("pageNo") == page;
    };
  };
  // Page 1 succeeds and page 2 fails, yet the items of page 1 must not reach the observer.
  service.script(onPage("2"), Reply::serviceError(500, 1, "Internal error"));
  auto failed = enumerate(folderIdentifier(parent));
  EXPECT_EQ(failed->events(), (std::vector<std::string>{"error"}));
  ASSERT_TRUE(failed->error());
  EXPECT_EQ(*failed->error(), platform::Error(std::string(platform::kFileProviderErrorDomain), -1004));

  // A rejected token on the first file page gives the login item alone, with no files.
  service.script(onPage("1"), Reply::serviceError(401, 15001, "Token expired"));
  auto login = enumerate(folderIdentifier(parent));
  EXPECT_EQ(login->events(), (std::vector<std::string>{"items", "end"}));
  ASSERT_EQ(login->items().size(), 1u);
  EXPECT_EQ(login->items()[0]->itemIdentifier(), "HVLoginActionFolderID");
  forget(folderIdentifier(parent));

  // The last page of folders counts as last before it is parsed, so the files
  // are asked for at once; when that page then turns out not to be JSON, the
  // listing fails once and the files answered meanwhile are dropped.
  service.clearLog();
  // The folder page for this parent answers with a JSON prefix followed by trailing junk, while
  // the 1100 file requests are left to answer normally.
  service.script(
      [parent](const testsupport::RecordedRequest& r) {
        return r.apiPath == "/sites/7/folders" && r.queryValue("parentId") == std::to_string(parent);
      },
      Reply::text(200, "{\"items\":[{\"folderId\":5,\"folderName\":\"x\"}] oops"));
  auto broken = enumerate(folderIdentifier(parent));
  EXPECT_EQ(broken->events(), (std::vector<std::string>{"error"}));
  ASSERT_TRUE(broken->error());
  EXPECT_EQ(*broken->error(), platform::Error(std::string(platform::kFileProviderErrorDomain), -1004));
  bool filesAsked = false;
  // The file request can come after the error has been reported, so the log is polled for up to 10
  // s, each round waiting at most 100 ms for one more request.
  for (auto deadline = std::chrono::steady_clock::now() + 10s; !filesAsked && std::chrono::steady_clock::now() < deadline;) {
    filesAsked = !service.requests("GET", files).empty();
    if (!filesAsked) service.waitForRequests(service.requests().size() + 1, 100ms);
  }
  EXPECT_TRUE(filesAsked) << "the files are asked for before the folders' page is parsed";
}

// A second listing of a folder hands on the very items of the first for what
// stayed as it was, and new items for what changed, with the change: a new
// name, a new version (of the same size or not), a file added; a removed one
// is gone. The store holds what the second listing showed.
TEST_F(FolderEnumerator, ListingAgainKeepsUnchangedItemsAndShowsChangedOnes) {
  auto docs = service.addFolder(kSite, rootId, "Kept and changed");
  service.addFolder(kSite, docs, "Sub");
  auto renamed = service.addFile(kSite, docs, "renamed.txt", "1");
  auto sameSize = service.addFile(kSite, docs, "same size.txt", "1");
  auto resized = service.addFile(kSite, docs, "resized.txt", "1");
  auto gone = service.addFile(kSite, docs, "gone.txt", "1");
  service.addFile(kSite, docs, "kept.txt", "1");
  // Keys the items by filename; every name in this folder is unique, so none overwrite another.
  auto byName = [](const std::vector<fp::ItemPtr>& items) {
    std::map<std::string, fp::ItemPtr> named;
    for (const auto& item : items) named[item->filename()] = item;
    return named;
  };
  auto before = byName(enumerate(folderIdentifier(docs))->items());

  ASSERT_TRUE(service.renameFile(kSite, renamed, "renamed now.txt"));
  // "1" to "2" keeps one byte, while "1" to "longer" grows to 6 bytes, which are the sizes the
  // cases below expect.
  ASSERT_TRUE(service.addVersion(kSite, sameSize, "2"));
  ASSERT_TRUE(service.addVersion(kSite, resized, "longer"));
  ASSERT_TRUE(service.removeFile(kSite, gone));
  service.addFile(kSite, docs, "new.txt", "1");
  auto after = byName(enumerate(folderIdentifier(docs))->items());

  // Each case describes one item of the second listing, matched by name to its counterpart in the
  // first.
  struct Case {
    std::string name;    // in the second listing
    std::string before;  // in the first; empty for an added file
    bool sameObject;
    std::uint64_t size;
  };
  for (const Case& c : {Case{"Sub", "Sub", true, 0}, Case{"kept.txt", "kept.txt", true, 1},
                        Case{"renamed now.txt", "renamed.txt", false, 1},
                        Case{"same size.txt", "same size.txt", false, 1},
                        Case{"resized.txt", "resized.txt", false, 6}, Case{"new.txt", "", false, 1}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(after.count(c.name));
    const auto& item = after[c.name];
    EXPECT_EQ(HVItemChangeTracker::defaultTracker().trackedItem(item->itemIdentifier()), item);
    // "Sub" is a folder, so its document size is not checked.
    if (c.name != "Sub") {
      EXPECT_EQ(item->documentSize(), c.size);
    }
    if (c.before.empty()) continue;
    ASSERT_TRUE(before.count(c.before));
    const auto& earlier = before[c.before];
    // The identifier survives a rename and a new version alike.
    EXPECT_EQ(item->itemIdentifier(), earlier->itemIdentifier());
    EXPECT_EQ(item == earlier, c.sameObject);
    // A rename gives a new item that keeps the old item version, while new content gives a new
    // version whatever its size.
    EXPECT_EQ(item->itemVersion() == earlier->itemVersion(), c.sameObject || c.name == "renamed now.txt");
  }
  // Six remain: Sub, kept.txt, renamed now.txt, same size.txt, resized.txt and new.txt.
  EXPECT_EQ(after.size(), 6u);
  EXPECT_FALSE(after.count("gone.txt"));
  forget(folderIdentifier(docs));
}

TEST_F(FolderEnumerator, ChangesRelistTheFolderWithoutDeletions) {
  auto docs = service.addFolder(kSite, rootId, "Docs");
  service.addFile(kSite, docs, "one.txt", "1");
  auto observer = std::make_shared<RecordingObserver>();
  auto enumerator = std::make_shared<HVProviderEnumerator>(folderIdentifier(docs), room, session);
  // With any anchor, here a one-byte one, changes are given as a fresh listing: an "updated" batch
  // of the folder's items, then a new anchor, with no "deleted" event.
  enumerator->enumerateChanges(observer, fp::SyncAnchor{'x'});
  ASSERT_TRUE(observer->waitDone());
  EXPECT_EQ(observer->events(), (std::vector<std::string>{"updated", "anchor"}));
  EXPECT_EQ(namesOf(observer->items()), (std::vector<std::string>{"one.txt"}));
  EXPECT_FALSE(observer->anchor().empty());

  auto anchor = Calls<std::optional<fp::SyncAnchor>>::make();
  enumerator->currentSyncAnchor(anchor->callback());
  // The folder enumerator reports no current anchor at all.
  EXPECT_FALSE(std::get<0>(anchor->first()));
}

class WorkingSet : public ::testing::Test {
 protected:
  void SetUp() override { HVWorkingSetEnumerator::defaultEnumerator()->reset(); }
  void TearDown() override { HVWorkingSetEnumerator::defaultEnumerator()->reset(); }
};

TEST_F(WorkingSet, DeletionsBeforeUpdatesThenNothing) {
  auto workingSet = HVWorkingSetEnumerator::defaultEnumerator();
  // defaultEnumerator hands out the same shared instance on every call.
  ASSERT_EQ(workingSet, HVWorkingSetEnumerator::defaultEnumerator());
  auto item = std::make_shared<fp::ItemTemplate>();
  item->identifier = "ws-1";
  item->name = "One";
  auto& dates = HVItemLocalDateTracker::defaultTracker();
  // A local modified date for ws-1, which the first change enumeration is expected to clear.
  dates.trackModifiedDate(std::chrono::system_clock::now(), "ws-1");

  // The item is added and then deleted, and ws-2 is deleted without ever being added; all three
  // are kept as pending.
  workingSet->addItem(item, "ws-1");
  workingSet->deleteItem("ws-1");
  workingSet->deleteItem("ws-2");

  auto first = std::make_shared<RecordingObserver>();
  workingSet->enumerateChanges(first, {});
  EXPECT_EQ(first->events(), (std::vector<std::string>{"deleted", "updated", "anchor"}));
  // Deletions come in the order they were made, ws-2 included, and the added item is still
  // reported as updated after them.
  EXPECT_EQ(first->deleted(), (std::vector<std::string>{"ws-1", "ws-2"}));
  ASSERT_EQ(first->items().size(), 1u);
  EXPECT_EQ(first->items()[0], item);
  EXPECT_FALSE(dates.modifiedDateForItem("ws-1"));  // the service's date shows again

  auto second = std::make_shared<RecordingObserver>();
  workingSet->enumerateChanges(second, {});
  // Nothing is pending any more, so only an anchor is given.
  EXPECT_EQ(second->events(), (std::vector<std::string>{"anchor"}));

  auto listing = std::make_shared<RecordingObserver>();
  workingSet->addItem(item, "ws-1");
  // Listing the working set gives an empty batch even while an added item is still pending.
  workingSet->enumerateItems(listing, {});
  EXPECT_EQ(listing->events(), (std::vector<std::string>{"items", "end"}));
  EXPECT_TRUE(listing->items().empty());

  auto anchor = Calls<std::optional<fp::SyncAnchor>>::make();
  workingSet->currentSyncAnchor(anchor->callback());
  auto current = std::get<0>(anchor->first());
  ASSERT_TRUE(current);
  // The anchor's bytes are a decimal number that must parse with stod and exceed 1.6e9.
  EXPECT_GT(std::stod(std::string(current->begin(), current->end())), 1.6e9);  // seconds since 1970
}

TEST_F(WorkingSet, ConcurrentAddsAreAllReported) {
  auto workingSet = HVWorkingSetEnumerator::defaultEnumerator();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads add 25 items each under distinct identifiers, 100 in all, and none may be lost.
    threads.emplace_back([t, workingSet] {
      for (int i = 0; i < 25; ++i) {
        auto item = std::make_shared<fp::ItemTemplate>();
        item->identifier = "c-" + std::to_string(t) + "-" + std::to_string(i);
        workingSet->addItem(item, item->identifier);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto observer = std::make_shared<RecordingObserver>();
  workingSet->enumerateChanges(observer, {});
  EXPECT_EQ(observer->items().size(), 100u);
}

TEST(TrashAndLoginEnumerators, TrashIsEmptyLoginShowsOneItem) {
  // The trash lists nothing and reports no changes beyond an anchor.
  HVTrashEnumerator trash;
  auto items = std::make_shared<RecordingObserver>();
  trash.enumerateItems(items, {});
  EXPECT_EQ(items->events(), (std::vector<std::string>{"items", "end"}));
  EXPECT_TRUE(items->items().empty());
  auto changes = std::make_shared<RecordingObserver>();
  trash.enumerateChanges(changes, {});
  EXPECT_EQ(changes->events(), (std::vector<std::string>{"anchor"}));

  // The login item is parented under whatever parent it is given, the login item's own identifier
  // included.
  for (const std::string& parent : {fp::kRootContainerItemIdentifier, std::string("folder-7-9-0"),
                                    std::string("HVLoginActionFolderID")}) {
    HVLoginEnumerator login(parent);
    auto observer = std::make_shared<RecordingObserver>();
    login.enumerateItems(observer, {});
    EXPECT_EQ(observer->events(), (std::vector<std::string>{"items", "end"}));
    ASSERT_EQ(observer->items().size(), 1u);
    EXPECT_EQ(observer->items()[0]->itemIdentifier(), "HVLoginActionFolderID");
    EXPECT_EQ(observer->items()[0]->parentItemIdentifier(), parent);
    auto loginChanges = std::make_shared<RecordingObserver>();
    login.enumerateChanges(loginChanges, {});
    EXPECT_EQ(loginChanges->events(), (std::vector<std::string>{"anchor"}));
  }
}

}  // namespace
}  // namespace corvane::provider::testing
