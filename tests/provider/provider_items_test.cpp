/*
 * Checks the provider's item types and loaders: capability bits from a room's rights and settings,
 * content types, identifiers, versions, dates, the fixed items, and the asynchronous loaders run
 * against the service double. The pure item tests build a FakeRoom and service-style JSON
 * directly, so no network is involved. The loader tests use the ProviderRoom fixture, pass a Calls
 * callback to each loader and block in first(), which fails the test if no answer comes. Some
 * loader tests also hold or script the double's replies and count its recorded requests, to check
 * how many listings are fetched and that errors reach the caller unchanged.
 */
#include <gtest/gtest.h>

#include "corvane/common/rights.h"
#include "corvane/provider/item_trackers.h"
#include "corvane/provider/provider_items.h"
#include "provider_fixture.h"

namespace corvane::provider::testing {
namespace {

using common::HalviskOnlineFile;
using common::HalviskOnlineFolder;
using common::RoomSettings;

// A room whose rights and settings a test sets directly.
class FakeRoom : public common::HalviskRoom {
 public:
  nlohmann::json rights() const override { return rights_; }
  RoomSettings settings() const override { return settings_; }
  // Site 7 and root folder 1 match the siteId that fileInfo and folderInfo write and folderInfo's
  // parentId 1, so top-level folders built here sit under the root folder.
  std::optional<std::int64_t> siteId() const override { return 7; }
  std::optional<std::int64_t> rootFolderId() const override { return 1; }

  // Right "1" may view and modify, right "3" may only view; any other right, such as "99" in the
  // capability table, has no entry at all.
  nlohmann::json rights_ = {{"1", {{"view", true}, {"modify", true}}}, {"3", {{"view", true}, {"modify", false}}}};
  RoomSettings settings_;
};

// Service-style file JSON in folder 4 of site 7; the test builds it so the identifier becomes
// file-7-<id>-4, versionNo sets the item version and bytes sets documentSize.
Json fileInfo(std::int64_t id, std::string name, std::string right = "1", std::int64_t version = 3) {
  return {{"fileId", id},          {"folderId", 4},       {"fileName", std::move(name)}, {"siteId", 7},
          {"effectiveRight", right}, {"versionNo", version}, {"bytes", 1234},
          {"dateCreated", "2024-03-01T10:00:00.000"}, {"dateModified", "2024-03-02T11:30:00.250"}};
}

// Folder JSON under parent 1, the FakeRoom's root; dateModified is what the folder's version is
// built from.
Json folderInfo(std::int64_t id, std::string name, std::string right = "1") {
  return {{"folderId", id},          {"parentId", 1}, {"folderName", std::move(name)}, {"siteId", 7},
          {"effectiveRight", right}, {"dateModified", "2024-03-02T11:30:00.250"}};
}

// Only the listed setting ids get an entry, each set to true; settingsOn({}) gives an empty map,
// which the tables treat like every setting off.
RoomSettings settingsOn(std::initializer_list<std::int64_t> ids) {
  RoomSettings s;
  for (auto id : ids) s[id] = true;
  return s;
}

TEST(ProviderItemCapabilities, Files) {
  using namespace common;
  struct Case {
    std::string right;
    RoomSettings settings;
    fp::ItemCapabilities expected;
  };
  // Each setting alone adds its own bits to the 0x41 base (edit 0x08, upload 0x02, move 0x04,
  // delete 0x20), and 0x41|0x08|0x02|0x04|0x20 gives the 0x6f of the full set; the view-only right
  // "3", the unknown right "99" and folder-only settings all stay at the base.
  for (const Case& c : std::vector<Case>{
           {"3", settingsOn({kSettingEditDocuments, kSettingUploadDocuments, kSettingMoveDocuments, kSettingDeleteDocuments}), 0x41},
           {"1", settingsOn({kSettingEditDocuments, kSettingUploadDocuments, kSettingMoveDocuments, kSettingDeleteDocuments}), 0x6f},
           {"1", settingsOn({}), 0x41},
           {"1", settingsOn({kSettingEditDocuments}), 0x49},
           {"1", settingsOn({kSettingUploadDocuments}), 0x43},
           {"1", settingsOn({kSettingMoveDocuments}), 0x45},
           {"1", settingsOn({kSettingDeleteDocuments}), 0x61},
           {"1", settingsOn({kSettingEditFolder, kSettingDeleteFolder, kSettingAddFolder}), 0x41},  // folder settings
           {"99", settingsOn({kSettingEditDocuments, kSettingDeleteDocuments}), 0x41},              // no such right
       }) {
    FakeRoom room;
    room.settings_ = c.settings;
    HalviskOnlineFile file(7, fileInfo(5, "a.txt", c.right));
    HVFileProviderItem item(room, file, fp::kRootContainerItemIdentifier);
    // Printing the expected value in hex makes a failed row easy to match against the table.
    EXPECT_EQ(item.capabilities(), c.expected) << "right " << c.right << ", expected 0x" << std::hex << c.expected;
  }
}

TEST(ProviderItemCapabilities, Folders) {
  using namespace common;
  struct Case {
    std::string right;
    RoomSettings settings;
    fp::ItemCapabilities expected;
  };
  // For folders, add-folder and upload settings each give the same 0x03 and move gives 0x05, while
  // the view-only right "3" keeps only 0x01 even with every folder setting on.
  for (const Case& c : std::vector<Case>{
           {"1", settingsOn({kSettingEditFolder, kSettingDeleteFolder}), 0x2b},
           {"1", settingsOn({kSettingAddFolder}), 0x03},
           {"1", settingsOn({kSettingUploadDocuments}), 0x03},
           {"1", settingsOn({kSettingMoveFolder}), 0x05},
           {"1", settingsOn({kSettingDeleteFolder}), 0x01},  // deleting needs editing too
           {"1", settingsOn({kSettingAddFolder, kSettingEditFolder, kSettingMoveFolder, kSettingDeleteFolder}), 0x2f},
           {"3", settingsOn({kSettingAddFolder, kSettingEditFolder, kSettingMoveFolder, kSettingDeleteFolder}), 0x01},
       }) {
    FakeRoom room;
    room.settings_ = c.settings;
    HalviskOnlineFolder folder(7, folderInfo(9, "Docs", c.right));
    HVFolderProviderItem item(room, folder, fp::kRootContainerItemIdentifier);
    EXPECT_EQ(item.capabilities(), c.expected) << "expected 0x" << std::hex << c.expected;
  }
}

TEST(ProviderItems, FileContentTypesIdentifiersAndVersions) {
  FakeRoom room;
  struct Case {
    std::string name;
    std::string type;
  };
  // The type comes from the text after the last dot, compared without letter case, so "REPORT.PDF"
  // and "photo.JpG" still resolve; names with no usable extension (none, a trailing dot, a
  // leading-dot name, "...") fall back to public.text, and an unknown extension gives a dyn. type
  // built from it.
  for (const Case& c : std::vector<Case>{{"README", "public.text"},
                                          {"notes.txt", "public.plain-text"},
                                          {"REPORT.PDF", "com.adobe.pdf"},
                                          {"photo.JpG", "public.jpeg"},
                                          {"data.unknownext", "dyn.unknownext"},
                                          {"trailing.", "public.text"},
                                          {".profile", "public.text"},
                                          {"...", "public.text"},
                                          {"report.v2.txt", "public.plain-text"}}) {
    HalviskOnlineFile file(7, fileInfo(5, c.name));
    HVFileProviderItem item(room, file, "folder-7-4-0");
    EXPECT_EQ(item.contentType().identifier(), c.type) << c.name;
  }
  HalviskOnlineFile file(7, fileInfo(5, "a.txt"));
  HVFileProviderItem item(room, file, "folder-7-4-0");
  // Built as file-<site>-<fileId>-<folderId>: site 7, file 5 and folder 4 from fileInfo, not from
  // the parent identifier passed in.
  EXPECT_EQ(item.itemIdentifier(), "file-7-5-4");
  EXPECT_EQ(item.parentItemIdentifier(), "folder-7-4-0");
  EXPECT_EQ(item.documentSize(), 1234u);
  // fileInfo's default versionNo 3 becomes the single byte '3'; content and metadata versions are
  // the same bytes.
  EXPECT_EQ(item.itemVersion().contentVersion, (fp::Bytes{'3'}));
  EXPECT_EQ(item.itemVersion().contentVersion, item.itemVersion().metadataVersion);
  item.setFilename("b.txt");
  EXPECT_EQ(item.filename(), "b.txt");

  // A file's version follows its version number only.
  Json renamed = fileInfo(5, "other name.txt");
  renamed["dateModified"] = "2025-01-01T00:00:00.000";
  // Changing the name and the modification date keeps the version equal, while versionNo 4 instead
  // of 3 changes it.
  EXPECT_EQ(HVFileProviderItem(room, HalviskOnlineFile(7, renamed), "p").itemVersion(), item.itemVersion());
  EXPECT_NE(HVFileProviderItem(room, HalviskOnlineFile(7, fileInfo(5, "a.txt", "1", 4)), "p").itemVersion(),
            item.itemVersion());
}

TEST(ProviderItems, FolderIdentifiersVersionsAndRoot) {
  FakeRoom room;
  HalviskOnlineFolder folder(7, folderInfo(9, "Docs"));
  HVFolderProviderItem a(room, folder, fp::kRootContainerItemIdentifier);
  HVFolderProviderItem b(room, HalviskOnlineFolder(7, folderInfo(9, "Docs")), fp::kRootContainerItemIdentifier);
  EXPECT_EQ(a.itemIdentifier(), "folder-7-9-0");
  EXPECT_EQ(a.contentType(), fp::UTType::folder());
  EXPECT_EQ(a.itemVersion(), b.itemVersion());
  auto bytes = a.itemVersion().contentVersion;
  std::string version(bytes.begin(), bytes.end());
  // The folder's version is its modification date printed with six decimals, so the seventh
  // character from the end is the decimal point.
  EXPECT_TRUE(version.size() > 7 && version[version.size() - 7] == '.') << version;  // "%f": six decimals

  Json changed = folderInfo(9, "Docs");
  changed["dateModified"] = "2024-03-02T11:30:01.250";
  // A date one second later gives different version bytes, so a folder edited on the service is
  // seen as changed.
  EXPECT_NE(HVFolderProviderItem(room, HalviskOnlineFolder(7, changed), "p").itemVersion(), a.itemVersion());

  // With no parent identifier the folder stands for the root: its identifier becomes the root
  // container's and it reports no parent.
  HVFolderProviderItem root(room, folder, std::nullopt);
  EXPECT_EQ(root.itemIdentifier(), fp::kRootContainerItemIdentifier);
  EXPECT_FALSE(root.parentItemIdentifier());
}

// The folders whose listings a change heard from the hub names; the room's
// root folder (1 here) is the root container.
TEST(ProviderItems, FoldersNamedByAChangeHeardFromTheHub) {
  FakeRoom room;
  struct Case {
    Json userInfo;
    std::vector<fp::ItemIdentifier> expected;
  };
  // A "files" change names its folderId, a "folders" change its folderIds array in order; folder 1
  // is the room's root and maps to the root container. A missing folderId, folderIds that are not
  // an array, an unknown type or userInfo that is not an object each give no folders.
  for (const Case& c : std::vector<Case>{
           {{{"type", "files"}, {"fileId", 5}, {"folderId", 4}}, {"folder-7-4-0"}},
           {{{"type", "files"}, {"fileId", 5}, {"folderId", 1}}, {fp::kRootContainerItemIdentifier}},
           {{{"type", "folders"}, {"folderIds", {4, 1, 9}}}, {"folder-7-4-0", fp::kRootContainerItemIdentifier, "folder-7-9-0"}},
           {{{"type", "files"}, {"fileId", 5}}, {}},
           {{{"type", "folders"}, {"folderIds", "4"}}, {}},
           {{{"type", "other"}, {"folderId", 4}}, {}},
           {Json::array({4}), {}},
       }) {
    EXPECT_EQ(foldersNamedByChange(c.userInfo, room, 7), c.expected) << c.userInfo.dump();
  }
}

TEST(ProviderItems, DatesComeFromTheLocalTrackerFirst) {
  // The default tracker is shared by the whole test process, so dates left by earlier tests would
  // otherwise replace the service date checked below.
  HVItemLocalDateTracker::defaultTracker().reset();  // last-used dates of earlier runs
  FakeRoom room;
  HalviskOnlineFile file(7, fileInfo(8101, "dated.txt"));
  HVFileProviderItem item(room, file, "folder-7-4-0");
  auto serviceDate = file.dateModified();
  ASSERT_TRUE(serviceDate);
  // With nothing tracked, both the last-used and the content-modification date fall back to the
  // service's dateModified.
  EXPECT_EQ(item.lastUsedDate(), serviceDate);
  EXPECT_EQ(item.contentModificationDate(), serviceDate);

  auto& dates = HVItemLocalDateTracker::defaultTracker();
  fp::Date used = *serviceDate + std::chrono::hours(5);
  fp::Date modified = *serviceDate + std::chrono::hours(7);
  dates.trackLastUsedDate(used, item.itemIdentifier());
  dates.trackModifiedDate(modified, item.itemIdentifier());
  EXPECT_EQ(item.lastUsedDate(), used);
  EXPECT_EQ(item.contentModificationDate(), modified);
  // Tracking no modified date clears the tracked one, and the item goes back to the service date,
  // while the tracked last-used date is left alone.
  dates.trackModifiedDate(std::nullopt, item.itemIdentifier());
  EXPECT_EQ(item.contentModificationDate(), serviceDate);
}

TEST(ProviderItems, FixedItems) {
  struct Case {
    std::shared_ptr<fp::Item> item;
    std::string name, identifier;
    std::optional<std::string> parent;
    fp::ItemCapabilities caps;
    fp::UTType type;
  };
  // Each fixed item has a set name, identifier, parent, capabilities and type; a login folder
  // given no parent takes the root container's identifier and reports no parent, like the folder
  // item built with nullopt above.
  for (const Case& c : std::vector<Case>{
           {std::make_shared<TrashProviderItem>(), "Trash Bin", fp::kTrashContainerItemIdentifier,
            fp::kRootContainerItemIdentifier, 0x3f, fp::UTType::folder()},
           {std::make_shared<HVEmptyRootFileItem>(), "Root Folder", fp::kRootContainerItemIdentifier, std::nullopt,
            0x01, fp::UTType::folder()},
           {std::make_shared<HVLoginActionItem>("folder-7-9-0"), "Login to Halvisk.halviskaction",
            "HVLoginActionFolderID", "folder-7-9-0", 0x01, fp::UTType::propertyList()},
           {std::make_shared<HVLoginActionFolderItem>("folder-7-9-0"), "Login Folder", "LoginActionFolder",
            "folder-7-9-0", 0x01, fp::UTType::folder()},
           {std::make_shared<HVLoginActionFolderItem>(std::nullopt), "Login Folder", fp::kRootContainerItemIdentifier,
            std::nullopt, 0x01, fp::UTType::folder()},
       }) {
    EXPECT_EQ(c.item->filename(), c.name);
    EXPECT_EQ(c.item->itemIdentifier(), c.identifier) << c.name;
    EXPECT_EQ(c.item->parentItemIdentifier(), c.parent) << c.name;
    EXPECT_EQ(c.item->capabilities(), c.caps) << c.name;
    EXPECT_EQ(c.item->contentType(), c.type) << c.name;
    // Every fixed item must still report non-empty version bytes.
    EXPECT_FALSE(c.item->itemVersion().contentVersion.empty()) << c.name;
  }
  HVLoginActionItem login(fp::kRootContainerItemIdentifier);
  EXPECT_EQ(login.documentSize(), 0u);
  login.setDocumentSize(321);
  EXPECT_EQ(login.documentSize(), 321u);
  // userInfo marks the login action item so that it can be told apart from service items.
  EXPECT_EQ(login.userInfo(), (nlohmann::json{{"loginActionItem", "1"}}));
}

// --- Loaders against the service double -------------------------------------------------

using FileCalls = Calls<std::shared_ptr<HVFileProviderItem>, OptionalError>;
using FolderCalls = Calls<std::shared_ptr<HVFolderProviderItem>, OptionalError>;

class ProviderItemLoaders : public ProviderRoom {};

TEST_F(ProviderItemLoaders, ByIdGivesTheRootContainerAsParentOfTopLevelItems) {
  auto docs = service.addFolder(kSite, rootId, "Docs");
  auto top = service.addFile(kSite, rootId, "top.txt", "t");
  auto nested = service.addFile(kSite, docs, "nested.txt", "n");

  auto c1 = FileCalls::make();
  HVFileProviderItem::loadWithSessionFileId(session, room, top, c1->callback());
  auto [topItem, e1] = c1->first();
  ASSERT_TRUE(topItem) << e1->debugDescription();
  EXPECT_EQ(topItem->parentItemIdentifier(), fp::kRootContainerItemIdentifier);
  EXPECT_EQ(topItem->itemIdentifier(), fileIdentifier(top, rootId));
  // The same 0x6f as the full-settings row of the Files table: the double's room gives the modify
  // right with every setting on.
  EXPECT_EQ(topItem->capabilities(), 0x6fu);  // the double's room: modify right, every setting on

  auto c2 = FileCalls::make();
  HVFileProviderItem::loadWithSessionFileId(session, room, nested, c2->callback());
  auto [nestedItem, e2] = c2->first();
  ASSERT_TRUE(nestedItem);
  // A nested file's parent is its folder's identifier; only files directly in the room's root
  // folder get the root container as parent.
  EXPECT_EQ(nestedItem->parentItemIdentifier(), folderIdentifier(docs));

  auto c3 = FolderCalls::make();
  HVFolderProviderItem::loadWithSessionFolderId(session, room, docs, c3->callback());
  auto [docsItem, e3] = c3->first();
  ASSERT_TRUE(docsItem);
  EXPECT_EQ(docsItem->itemIdentifier(), folderIdentifier(docs));
  EXPECT_EQ(docsItem->parentItemIdentifier(), fp::kRootContainerItemIdentifier);
  EXPECT_EQ(docsItem->filename(), "Docs");

  // The room's root folder is the root container.
  auto c4 = FolderCalls::make();
  // Loading by the root container identifier resolves to the room's root folder and hands it back
  // under the root container identifier.
  HVFolderProviderItem::loadWithSessionItemId(session, room, fp::kRootContainerItemIdentifier, c4->callback());
  auto [rootItem, e4] = c4->first();
  ASSERT_TRUE(rootItem);
  EXPECT_EQ(rootItem->itemIdentifier(), fp::kRootContainerItemIdentifier);
  EXPECT_FALSE(rootItem->parentItemIdentifier());
}

TEST_F(ProviderItemLoaders, ServiceErrorsArePassedOnUnchanged) {
  auto c = FileCalls::make();
  // File 9999 was never added, so the double answers not found and the loader passes that error on
  // in the API error domain.
  HVFileProviderItem::loadWithSessionFileId(session, room, 9999, c->callback());
  auto [item, error] = c->first();
  EXPECT_FALSE(item);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), common::kHalviskAPIErrorDomain);
  EXPECT_EQ(error->code(), 404);
}

TEST_F(ProviderItemLoaders, ByNamePrefersTheExactNameThenIgnoresLetterCaseAndTheOtherKind) {
  auto docs = service.addFolder(kSite, rootId, "Docs");
  service.addFolder(kSite, docs, "Plan.txt");  // a folder of the name: not a file
  auto file = service.addFile(kSite, docs, "plan.TXT", "p");
  service.addFile(kSite, docs, "Archive", "a");

  auto c1 = FileCalls::make();
  // The folder "Plan.txt" is skipped because a file was asked for, and "PLAN.txt" then matches the
  // file "plan.TXT" without regard to letter case.
  HVFileProviderItem::loadWithSessionParentFolderId(session, room, docs, "PLAN.txt", c1->callback());
  auto [found, e1] = c1->first();
  ASSERT_TRUE(found) << e1->debugDescription();
  EXPECT_EQ(found->itemIdentifier(), fileIdentifier(file, docs));
  EXPECT_EQ(found->filename(), "plan.TXT");

  auto c2 = FolderCalls::make();
  // The only entry named like "archive" is a file, so the folder look-up fails with the code 4
  // Cocoa error naming the requested name.
  HVFolderProviderItem::loadWithSessionParentFolderId(session, room, docs, "archive", c2->callback());
  auto [folder, e2] = c2->first();
  EXPECT_FALSE(folder);
  ASSERT_TRUE(e2);
  EXPECT_TRUE(e2->is(platform::kCocoaErrorDomain, 4));
  EXPECT_EQ(e2->localizedDescription(), "Folder archive not found");

  // Names that differ only in letter case: each finds its own file.
  auto lower = service.addFile(kSite, docs, "notes.txt", "n");
  auto upper = service.addFile(kSite, docs, "Notes.txt", "N");
  // With both "notes.txt" and "Notes.txt" present, an exact match wins over a case-insensitive
  // one, so each name finds its own file.
  for (auto [name, id] : {std::pair{"notes.txt", lower}, std::pair{"Notes.txt", upper}}) {
    auto c = FileCalls::make();
    HVFileProviderItem::loadWithSessionParentFolderId(session, room, docs, name, c->callback());
    auto [exact, e] = c->first();
    ASSERT_TRUE(exact) << name;
    EXPECT_EQ(exact->itemIdentifier(), fileIdentifier(id, docs)) << name;
  }

  auto c3 = FileCalls::make();
  HVFileProviderItem::loadWithSessionParentFolderId(session, room, docs, "missing.txt", c3->callback());
  auto [none, e3] = c3->first();
  EXPECT_FALSE(none);
  ASSERT_TRUE(e3);
  EXPECT_EQ(e3->localizedDescription(), "File missing.txt not found");
}

TEST_F(ProviderItemLoaders, LookUpsByNameInOneFolderShareItsListings) {
  auto docs = service.addFolder(kSite, rootId, "Docs");
  auto first = service.addFile(kSite, docs, "first.txt", "f");
  const std::string docsInfo = "/sites/7/folders/" + std::to_string(docs);
  // Counts only requests whose path is exactly the folder's path among those the double recorded
  // for it.
  auto listings = [&] {
    std::size_t n = 0;
    for (const auto& r : service.requests("GET", docsInfo)) n += r.apiPath == docsInfo;
    return n;
  };
  // The first look-up's listing starts and waits at the double.
  auto held = service.hold([&](const testsupport::RecordedRequest& r) { return r.method == "GET" && r.apiPath == docsInfo; });
  auto firstCall = FileCalls::make();
  HVFileProviderItem::loadWithSessionParentFolderId(session, room, docs, "first.txt", firstCall->callback());
  // Waits until the first look-up's listing is parked at the double, so every later look-up
  // arrives while it is still running.
  ASSERT_TRUE(held->waitForHeld(1, 10s));

  // Files made after that listing began, and look-ups for them (one by
  // another letter case, one for a name that is not there).
  constexpr int kLate = 40;
  struct LookUp {
    std::string name;
    std::optional<std::int64_t> expected;
    std::shared_ptr<FileCalls> calls = FileCalls::make();
  };
  std::vector<LookUp> lookUps;
  for (int i = 0; i < kLate; ++i) {
    auto name = "late-" + std::to_string(i) + ".txt";
    lookUps.push_back({name, service.addFile(kSite, docs, name, "l")});
  }
  // Adds one look-up in another letter case for late-0.txt and one for a name that was never
  // added.
  lookUps.push_back({"LATE-0.TXT", lookUps[0].expected});
  lookUps.push_back({"absent.txt", std::nullopt});
  for (auto& l : lookUps) HVFileProviderItem::loadWithSessionParentFolderId(session, room, docs, l.name, l.calls->callback());
  // The held listing began before the late files were added, so those look-ups can only be
  // answered by a listing that starts after it.
  held->release();

  auto [firstItem, firstError] = firstCall->first();
  ASSERT_TRUE(firstItem);
  EXPECT_EQ(firstItem->itemIdentifier(), fileIdentifier(first, docs));
  for (auto& l : lookUps) {
    auto [item, error] = l.calls->first();
    if (!l.expected) {
      EXPECT_FALSE(item) << l.name;
      ASSERT_TRUE(error) << l.name;
      EXPECT_TRUE(error->is(platform::kCocoaErrorDomain, 4)) << l.name;
      continue;
    }
    ASSERT_TRUE(item) << l.name << ": " << (error ? error->debugDescription() : "");
    EXPECT_EQ(item->itemIdentifier(), fileIdentifier(*l.expected, docs)) << l.name;
  }
  // The running listing and the one after it, not one per look-up.
  EXPECT_EQ(listings(), 2u);

  // A failed listing fails every look-up that waited for it.
  service.script("GET", docsInfo, Reply::serviceError(404, 23002, "gone"), -1);
  std::vector<std::shared_ptr<FileCalls>> failing;
  for (int i = 0; i < 5; ++i) {
    failing.push_back(FileCalls::make());
    HVFileProviderItem::loadWithSessionParentFolderId(session, room, docs, "first.txt", failing.back()->callback());
  }
  for (const auto& c : failing) {
    auto [item, error] = c->first();
    EXPECT_FALSE(item);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 404);
  }
}

TEST_F(ProviderItemLoaders, InvalidIdentifiersCallBackOnceWithTheNonExistentItemError) {
  auto file = service.addFile(kSite, rootId, "a.txt", "a");
  // Malformed or wrong-kind identifiers: a folder identifier or a truncated one for files, a file
  // identifier, a truncated folder identifier or the login folder identifier for folders, plus
  // garbage and the empty string for both.
  std::vector<std::string> forFiles{"garbage", "", folderIdentifier(rootId), "file-7-1", "document-7-1-2"};
  std::vector<std::string> forFolders{"garbage", "", fileIdentifier(file, rootId), "folder-7", "HVLoginActionFolderID"};
  std::vector<std::shared_ptr<FileCalls>> fileCalls;
  std::vector<std::shared_ptr<FolderCalls>> folderCalls;
  for (const auto& id : forFiles) {
    fileCalls.push_back(FileCalls::make());
    HVFileProviderItem::loadWithSessionItemId(session, room, id, fileCalls.back()->callback());
  }
  for (const auto& id : forFolders) {
    folderCalls.push_back(FolderCalls::make());
    HVFolderProviderItem::loadWithSessionItemId(session, room, id, folderCalls.back()->callback());
  }
  auto check = [](const auto& calls, const std::string& id) {
    auto [item, error] = calls->first();
    EXPECT_FALSE(item) << id;
    ASSERT_TRUE(error) << id;
    // Each bad identifier gets the file provider's no-such-item error, with that identifier stored
    // under the non-existent item key.
    EXPECT_TRUE(error->is(platform::kFileProviderErrorDomain, fp::error_code::kNoSuchItem)) << id;
    EXPECT_EQ(error->userInfo()[std::string(fp::kErrorNonExistentItemIdentifierKey)], id);
  };
  for (std::size_t i = 0; i < forFiles.size(); ++i) check(fileCalls[i], forFiles[i]);
  for (std::size_t i = 0; i < forFolders.size(); ++i) check(folderCalls[i], forFolders[i]);

  // A good lookup afterwards: by then a second answer would have come.
  auto good = FileCalls::make();
  HVFileProviderItem::loadWithSessionItemId(session, room, fileIdentifier(file, rootId), good->callback());
  EXPECT_TRUE(std::get<0>(good->first()));
  platform::dispatch::Semaphore flushed;
  // Once this block runs on the global queue the test takes earlier queued callbacks as run, so a
  // duplicate answer would already show in count().
  platform::dispatch::globalQueue()->async([&] { flushed.signal(); });
  ASSERT_TRUE(flushed.waitFor(10s));
  for (const auto& c : fileCalls) EXPECT_EQ(c->count(), 1u);
  for (const auto& c : folderCalls) EXPECT_EQ(c->count(), 1u);
  // Only the good look-up reached the service; the malformed identifiers were rejected before any
  // request was made.
  EXPECT_TRUE(service.requests("GET", "/sites/7/files").size() == 1u);  // only the good lookup asked
}

}  // namespace
}  // namespace corvane::provider::testing
