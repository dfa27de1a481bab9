/*
 * Tests the static helpers of the file-system utility against a small in-memory room tree that the
 * fixture builds before each test. The helpers covered are path finding from an item up to its
 * room, room and folder look-up by id, clipboard, delete and rename permission checks, and tree
 * printing to the log. The permission tests change the room's settings map step by step to show
 * which setting gates which kind of item. The expectations show that look-ups match on site, id
 * and kind, not on object identity: a fresh object for the same file is found, but a folder with a
 * file's id is not.
 */
#include <gtest/gtest.h>

#include "corvane/common/fs_util.h"
#include "local_test_support.h"
#include "room_model_fixture.h"

using namespace corvane::common;
using corvane::common::testing::LogCapture;
using corvane::common::testing::TestFile;
using corvane::common::testing::TestFolder;
using corvane::common::testing::TestRoom;

namespace {

// Room R (site 1): root folder, top-level folders A and D; B inside A; file f
// inside B; file g at the top level. Right "1" may save and modify, right
// "2" may only view.
class FSUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Items made without a right argument (a, b, f) pass the save and modify checks below. Items d
    // and g carry right "2", which only has view.
    room->rights_ = {{"1", {{"view", 1}, {"save", 1}, {"modify", 1}}}, {"2", {{"view", 1}}}};
    // All four edit and delete settings start enabled. Later tests remove or zero single entries
    // to show that each one gates only its own kind of item.
    room->settings_ = {{kSettingEditFolder, 1}, {kSettingEditDocuments, 1}, {kSettingDeleteFolder, 1},
                       {kSettingDeleteDocuments, 1}};
    room->root_ = root;
    // Linking top-down gives root holding A, D and g, with f under B under A; the path and look-up
    // tests depend on this shape.
    root->replaceChildren(HalviskItems{a, d, g});
    a->replaceChildren(HalviskItems{b});
    b->replaceChildren(HalviskItems{f});
  }

  std::shared_ptr<TestRoom> room = std::make_shared<TestRoom>(1, "R");
  std::shared_ptr<TestRoom> otherRoom = std::make_shared<TestRoom>(2, "S");
  // The first two arguments are the site id and the item id that look-ups match on:
  // findFolder(103) yields d, and an item with site 3 finds no room.
  std::shared_ptr<TestFolder> root = std::make_shared<TestFolder>(1, 100, "root");
  std::shared_ptr<TestFolder> a = std::make_shared<TestFolder>(1, 101, "A");
  std::shared_ptr<TestFolder> b = std::make_shared<TestFolder>(1, 102, "B");
  std::shared_ptr<TestFolder> d = std::make_shared<TestFolder>(1, 103, "D", "2");
  std::shared_ptr<TestFile> f = std::make_shared<TestFile>(1, 500, "f.txt");
  std::shared_ptr<TestFile> g = std::make_shared<TestFile>(1, 501, "g.txt", "2");
};

}  // namespace

TEST_F(FSUtilTest, ParentPathListsNearestParentFirstAndSkipsTheRootFolder) {
  HalviskItems path;
  // The path starts at the nearest parent and ends with the room itself. The root folder is left
  // out even though it sits between A and the room, so f yields B, A, R, which is three entries.
  ASSERT_TRUE(HalviskFSUtil::pathForDriveItem(f, room, path));
  ASSERT_EQ(path.size(), 3u);
  EXPECT_EQ(path[0], b);
  EXPECT_EQ(path[1], a);
  EXPECT_EQ(path[2], room);

  // A fresh object for the same file (as after a reload) is found too.
  auto sameFile = std::make_shared<TestFile>(1, 500, "renamed");
  // The candidate rooms are searched in turn, and otherRoom holds nothing, so it is passed over.
  // The result equals the path built for the original object.
  EXPECT_EQ(HalviskFSUtil::findParentPathInItems(sameFile, {otherRoom, room}), path);
  // A folder with the id of a file is not that file.
  EXPECT_TRUE(HalviskFSUtil::findParentPathInItems(std::make_shared<TestFolder>(1, 500, "x"), {room}).empty());
}

TEST_F(FSUtilTest, ItemsOutsideTheCachedTreeHaveNoPath) {
  auto stranger = std::make_shared<TestFile>(1, 999, "nowhere");
  HalviskItems path;
  // On failure the out-parameter is left empty rather than partly filled.
  EXPECT_FALSE(HalviskFSUtil::pathForDriveItem(stranger, room, path));
  EXPECT_TRUE(path.empty());
  EXPECT_TRUE(HalviskFSUtil::findParentPathInItems(stranger, {room}).empty());
  // An empty item list, the room itself, and an item searched for in the wrong room all give an
  // empty path.
  EXPECT_TRUE(HalviskFSUtil::findParentPathInItems(HalviskItems{}, {room}).empty());
  EXPECT_TRUE(HalviskFSUtil::findParentPathInItems(room, {room}).empty());
  EXPECT_TRUE(HalviskFSUtil::findParentPathInItems(f, {otherRoom}).empty());
  EXPECT_FALSE(HalviskFSUtil::pathForDriveItem(f, g, path));  // a file has no children
  EXPECT_TRUE(HalviskFSUtil::getPathForItem(f, {room}).empty());
}

TEST_F(FSUtilTest, FindRoomAndFolder) {
  EXPECT_EQ(HalviskFSUtil::findRoomForItem(f, {otherRoom, room}), room);
  // For a list, the result follows the first item, f. The second item's site 2 matches otherRoom,
  // yet room is returned.
  EXPECT_EQ(HalviskFSUtil::findRoomForItem(HalviskItems{f, std::make_shared<TestFile>(2, 1, "x")}, {otherRoom, room}),
            room);
  EXPECT_EQ(HalviskFSUtil::findRoomForItem(std::make_shared<TestFile>(3, 1, "x"), {otherRoom, room}), nullptr);
  // A room is not an item inside a room, so it finds no room; an empty list gives null too.
  EXPECT_EQ(HalviskFSUtil::findRoomForItem(room, {room}), nullptr);
  EXPECT_EQ(HalviskFSUtil::findRoomForItem(HalviskItems{}, {room}), nullptr);

  EXPECT_EQ(HalviskFSUtil::findFolder(103, {a, d}), d);
  // Descendants are searched as well as the given folders: B is found through A, or through root
  // below.
  EXPECT_EQ(HalviskFSUtil::findFolder(102, {d, a}), b);
  EXPECT_EQ(HalviskFSUtil::findFolder(102, {root}), b);
  EXPECT_EQ(HalviskFSUtil::findFolder(500, {root}), nullptr);  // a file's id
  // A missing id gives null rather than matching any folder.
  EXPECT_EQ(HalviskFSUtil::findFolder(std::nullopt, {root}), nullptr);
}

TEST_F(FSUtilTest, ClipboardActionsFollowRightsAndSettings) {
  // Right "77" is absent from the room's rights map, so the copy case shows that an unknown right
  // counts as having no save right.
  auto unknownRight = std::make_shared<TestFile>(1, 600, "u", "77");
  // Empty selections are allowed for copy, delete and download. One view-only item refuses the
  // whole selection, and a room in the selection refuses delete and download. Paste onto g
  // succeeds even though g is view-only.
  struct Case {
    const char* name;
    bool (*action)(const HalviskItemList&, const HalviskRoomPtr&);
    HalviskItems items;
    bool expected;
  } cases[] = {
      {"copy nothing", HalviskFSUtil::canCopy, {}, true},
      {"copy savable", HalviskFSUtil::canCopy, {f, a}, true},
      {"copy view-only", HalviskFSUtil::canCopy, {f, g}, false},
      {"copy unknown right", HalviskFSUtil::canCopy, {unknownRight}, false},
      {"cut view-only", HalviskFSUtil::canCut, {d}, false},
      {"cut savable", HalviskFSUtil::canCut, {b}, true},
      {"delete nothing", HalviskFSUtil::canDelete, {}, true},
      {"delete modifiable", HalviskFSUtil::canDelete, {f, a}, true},
      {"delete view-only", HalviskFSUtil::canDelete, {a, d}, false},
      {"delete a room", HalviskFSUtil::canDelete, {room}, false},
      {"download nothing", HalviskFSUtil::canDownload, {}, true},
      {"download savable", HalviskFSUtil::canDownload, {f, b}, true},
      {"download with a room", HalviskFSUtil::canDownload, {f, room}, false},
      {"paste", HalviskFSUtil::canPasteTo, {g}, true},
  };
  // Every case uses the same room. The name is streamed into the failure message so a failing row
  // can be told apart.
  for (const auto& c : cases) EXPECT_EQ(c.action(c.items, room), c.expected) << c.name;

  // Deleting needs the room's delete setting for the item's kind.
  room->settings_.erase(kSettingDeleteDocuments);
  // Without the documents delete setting, files can no longer be deleted but folders still can,
  // until the folder setting is removed too.
  EXPECT_FALSE(HalviskFSUtil::canDelete(f, room));
  EXPECT_TRUE(HalviskFSUtil::canDelete(a, room));
  room->settings_.erase(kSettingDeleteFolder);
  EXPECT_FALSE(HalviskFSUtil::canDelete(a, room));
}

TEST_F(FSUtilTest, RenameNeedsModifyAndTheEditSetting) {
  EXPECT_TRUE(HalviskFSUtil::canRename(a, room));
  EXPECT_TRUE(HalviskFSUtil::canRename(f, room));
  EXPECT_FALSE(HalviskFSUtil::canRename(d, room));  // view-only right
  EXPECT_FALSE(HalviskFSUtil::canRename(room, room));
  // A zero value counts as disabled, just like a missing entry: folder rename is refused while
  // file rename still passes.
  room->settings_[kSettingEditFolder] = 0;
  EXPECT_FALSE(HalviskFSUtil::canRename(a, room));
  EXPECT_TRUE(HalviskFSUtil::canRename(f, room));
  room->settings_.erase(kSettingEditDocuments);
  EXPECT_FALSE(HalviskFSUtil::canRename(f, room));
  // A null room refuses rename outright.
  EXPECT_FALSE(HalviskFSUtil::canRename(f, nullptr));
}

TEST_F(FSUtilTest, PrintTreeLogsFoldersOnlyOneDashPerLevel) {
  LogCapture log;
  HalviskFSUtil::printTree(room, 0);
  // Files are left out and the root folder is not printed. Depth shows as the number of dashes
  // after the plus: none for the room, one for root's children, two below that.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"+ R", "+- A", "+-- B", "+- D"}));
}
