#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "corvane/provider/item_trackers.h"

namespace corvane::provider {
namespace {

namespace fp = platform::fileprovider;

fp::ItemPtr item(const std::string& id, const std::string& parent, const std::string& name) {
  auto t = std::make_shared<fp::ItemTemplate>();
  t->identifier = id;
  t->parent = parent;
  t->name = name;
  return t;
}

std::vector<std::string> idsOf(const std::vector<fp::ItemPtr>& items) {
  std::vector<std::string> ids;
  for (const auto& i : items) ids.push_back(i->itemIdentifier());
  return ids;
}

TEST(ItemChangeTracker, FirstListingIsAllModifiedNothingDeleted) {
  auto& tracker = HVItemChangeTracker::defaultTracker();
  // The tracker lives for the whole process: identifiers of this run only.
  std::string c = "first-" + platform::makeUUID();
  std::vector<fp::ItemPtr> deleted{item("stale", "x", "x")}, modified{item("stale", "x", "x")};
  tracker.findChangesInContainer(c, {item(c + "-a", c, "A"), item(c + "-b", c, "B")}, deleted, modified);
  EXPECT_TRUE(deleted.empty());  // result arrays are emptied first
  EXPECT_EQ(idsOf(modified), (std::vector<std::string>{c + "-a", c + "-b"}));
  ASSERT_TRUE(tracker.trackedItem(c + "-a"));
}

TEST(ItemChangeTracker, MissingChildIsDeletedRenamedChildModifiedEvenInLetterCaseOnly) {
  auto& tracker = HVItemChangeTracker::defaultTracker();
  std::vector<fp::ItemPtr> deleted, modified;
  tracker.findChangesInContainer("c2", {item("c2-keep", "c2", "Keep.txt"), item("c2-gone", "c2", "Gone"),
                                        item("c2-rename", "c2", "Old"), item("c2-case", "c2", "report.pdf")},
                                 deleted, modified);
  // An item of another container is never reported deleted here.
  tracker.trackItem(item("elsewhere", "other-container", "Other"));

  tracker.findChangesInContainer("c2", {item("c2-keep", "c2", "Keep.txt"), item("c2-rename", "c2", "New"),
                                        item("c2-case", "c2", "REPORT.PDF"), item("c2-new", "c2", "Fresh")},
                                 deleted, modified);
  EXPECT_EQ(idsOf(deleted), (std::vector<std::string>{"c2-gone"}));
  // A name that changed only in letter case is a rename too.
  EXPECT_EQ(idsOf(modified), (std::vector<std::string>{"c2-rename", "c2-case", "c2-new"}));
  EXPECT_FALSE(tracker.trackedItem("c2-gone"));
  EXPECT_EQ(tracker.trackedItem("c2-case")->filename(), "REPORT.PDF");  // the latest child is stored
  EXPECT_TRUE(tracker.trackedItem("elsewhere"));

  // The same listing again: nothing changed.
  tracker.findChangesInContainer("c2", {item("c2-keep", "c2", "Keep.txt"), item("c2-rename", "c2", "New"),
                                        item("c2-case", "c2", "REPORT.PDF"), item("c2-new", "c2", "Fresh")},
                                 deleted, modified);
  EXPECT_TRUE(deleted.empty());
  EXPECT_TRUE(modified.empty());
}

// Batches are stored off the caller's path, but every later call sees them,
// in the order they were tracked.
TEST(ItemChangeTracker, TrackedBatchesAreSeenByTheNextCallInOrder) {
  auto& tracker = HVItemChangeTracker::defaultTracker();
  std::string c = "batch-" + platform::makeUUID();
  auto nameOf = [&tracker](const std::string& id) {
    auto tracked = tracker.trackedItem(id);
    return tracked ? tracked->filename() : std::string("(not tracked)");
  };
  tracker.trackItems({item(c + "-a", c, "one"), item(c + "-b", c, "B")});
  EXPECT_EQ(nameOf(c + "-a"), "one");
  tracker.trackItems({item(c + "-a", c, "two")});
  tracker.trackItem(item(c + "-a", c, "three"));  // after the batch: it wins
  EXPECT_EQ(nameOf(c + "-a"), "three");
  tracker.trackItems({item(c + "-a", c, "four")});
  tracker.trackItems({item(c + "-a", c, "five"), item(c + "-c", c, "C")});
  EXPECT_EQ(nameOf(c + "-a"), "five");

  // A listing right after a batch is compared with the batch.
  tracker.trackItems({item(c + "-d", c, "D")});
  std::vector<fp::ItemPtr> deleted, modified;
  tracker.findChangesInContainer(c, {item(c + "-a", c, "five"), item(c + "-b", c, "B"), item(c + "-c", c, "C")},
                                 deleted, modified);
  EXPECT_EQ(idsOf(deleted), (std::vector<std::string>{c + "-d"}));
  EXPECT_TRUE(modified.empty());
}

// A folder gone from its parent's listing (removed, or moved out of the
// room) takes what was stored below it along, however deep, and change
// handling lists none of those folders again; a folder moved out of it
// before is no longer below it and stays, with what is below it.
TEST(ItemChangeTracker, AFolderGoneTakesWhatWasStoredBelowItAlong) {
  auto& tracker = HVItemChangeTracker::defaultTracker();
  auto& visits = HVContainerVisitTracker::defaultTracker();
  const std::string r = "tree-" + platform::makeUUID();
  const std::string gone = r + "-gone", mid = r + "-mid", deep = r + "-deep", moved = r + "-moved";
  std::vector<fp::ItemPtr> deleted, modified;
  std::vector<fp::ItemIdentifier> goneBelow{"stale"};
  // r: gone/ (gone-f, moved/ (moved-f), mid/ (mid-f, deep/ (deep-f))), each listed.
  tracker.findChangesInContainer(r, {item(gone, r, "Gone")}, deleted, modified);
  tracker.findChangesInContainer(gone, {item(gone + "-f", gone, "f"), item(moved, gone, "Moved"), item(mid, gone, "Mid")},
                                 deleted, modified);
  tracker.findChangesInContainer(moved, {item(moved + "-f", moved, "f")}, deleted, modified);
  tracker.findChangesInContainer(mid, {item(mid + "-f", mid, "f"), item(deep, mid, "Deep")}, deleted, modified);
  tracker.findChangesInContainer(deep, {item(deep + "-f", deep, "f")}, deleted, modified);
  for (const auto& container : {r, gone, moved, mid, deep}) visits.trackContainer(container);

  // `moved` goes up into r (r is listed again before gone is), then gone goes.
  tracker.findChangesInContainer(r, {item(gone, r, "Gone"), item(moved, r, "Moved")}, deleted, modified, &goneBelow);
  EXPECT_TRUE(deleted.empty());
  EXPECT_TRUE(goneBelow.empty());
  tracker.findChangesInContainer(r, {item(moved, r, "Moved")}, deleted, modified, &goneBelow);
  EXPECT_EQ(idsOf(deleted), (std::vector<std::string>{gone}));
  std::sort(goneBelow.begin(), goneBelow.end());
  std::vector<std::string> below{gone + "-f", mid, mid + "-f", deep, deep + "-f"};
  std::sort(below.begin(), below.end());
  EXPECT_EQ(goneBelow, below);
  EXPECT_FALSE(tracker.trackedItem(gone));
  for (const auto& id : below) EXPECT_FALSE(tracker.trackedItem(id)) << id;
  EXPECT_TRUE(tracker.trackedItem(moved));
  EXPECT_TRUE(tracker.trackedItem(moved + "-f"));
  // A listing of a gone folder finds nothing kept of it.
  tracker.findChangesInContainer(deep, {}, deleted, modified);
  EXPECT_TRUE(deleted.empty());

  forgetGoneContainers(std::vector<fp::ItemPtr>{item(gone, r, "Gone")}, goneBelow);
  auto tracked = visits.trackedContainerIds();
  for (const auto& container : {r, moved}) {
    EXPECT_EQ(std::count(tracked.begin(), tracked.end(), container), 1) << container << " is still there";
  }
  for (const auto& container : {gone, mid, deep}) {
    EXPECT_EQ(std::count(tracked.begin(), tracked.end(), container), 0) << container;
  }
}

TEST(ItemChangeTracker, CaseInsensitiveComparison) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  for (const Case& c : std::vector<Case>{{"Report.PDF", "report.pdf", true},
                                          {"\xC3\x84rger", "\xC3\xA4rger", true},  // Ärger / ärger
                                          {"\xCE\xA3\xCE\xB9", "\xCF\x83\xCE\xB9", true},  // Σι / σι
                                          {"abc", "abd", false},
                                          {"abc", "abcd", false},
                                          {"\xFF\xFE", "\xFF\xFE", true},  // not UTF-8: byte equality
                                          {"\xFF" "A", "\xFF" "a", false}}) {
    EXPECT_EQ(equalIgnoringCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

TEST(ItemLocalDateTracker, ModifiedOverrideIsRemovedWithoutADate) {
  auto& tracker = HVItemLocalDateTracker::defaultTracker();
  fp::Date when = std::chrono::system_clock::now();
  tracker.trackModifiedDate(when, "dates-1");
  EXPECT_EQ(tracker.modifiedDateForItem("dates-1"), when);
  tracker.trackModifiedDate(std::nullopt, "dates-1");
  EXPECT_FALSE(tracker.modifiedDateForItem("dates-1"));

  // An empty last-used date keeps what was stored; reset forgets last-used
  // dates only.
  tracker.trackLastUsedDate(when, "dates-2");
  tracker.trackLastUsedDate(std::nullopt, "dates-2");
  EXPECT_EQ(tracker.lastUsedDateForItem("dates-2"), when);
  tracker.trackModifiedDate(when, "dates-2");
  tracker.reset();
  EXPECT_FALSE(tracker.lastUsedDateForItem("dates-2"));
  EXPECT_EQ(tracker.modifiedDateForItem("dates-2"), when);
  tracker.trackModifiedDate(std::nullopt, "dates-2");
}

TEST(ContainerVisitTracker, KeepsEveryContainerAcrossThreads) {
  auto& tracker = HVContainerVisitTracker::defaultTracker();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &tracker] {
      for (int i = 0; i < 50; ++i) tracker.trackContainer("visit-" + std::to_string(t) + "-" + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  tracker.untrackContainer("visit-0-0");
  auto ids = tracker.trackedContainerIds();
  std::size_t ours = std::count_if(ids.begin(), ids.end(), [](const std::string& id) { return id.rfind("visit-", 0) == 0; });
  EXPECT_EQ(ours, 200u);
}

}  // namespace
}  // namespace corvane::provider
