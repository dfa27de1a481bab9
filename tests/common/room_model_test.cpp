/*
 * Checks the base classes of the room model. Rooms of different subclasses compare equal by site
 * id alone. The bases ignore the JSON they are built from and return neutral values, their loaders
 * never invoke a callback, and the HalviskRoomSource concept is checked at compile time against
 * two small source types.
 */
#include <gtest/gtest.h>

#include "corvane/common/room_model.h"
#include "room_model_fixture.h"

using namespace corvane::common;
using corvane::common::testing::TestFolder;
using corvane::common::testing::TestRoom;

namespace {

// A variant that only knows its site id.
class OtherRoom : public HalviskRoom {
 public:
  // Overrides only siteId, so it differs from TestRoom in every other member.
  explicit OtherRoom(std::optional<std::int64_t> siteId) : siteId_(siteId) {}
  std::optional<std::int64_t> siteId() const override { return siteId_; }

 private:
  std::optional<std::int64_t> siteId_;
};

struct NotARoomSource {
  static void getRoom(const SessionPtr&, std::int64_t, RoomCallback) {}
};

// Provides the callback getRoom, the blocking getRoom with an error out-parameter, and listRooms,
// all as static functions.
struct FakeRoomSource {
  static void getRoom(const SessionPtr&, std::int64_t, RoomCallback) {}
  static HalviskRoomPtr getRoom(const SessionPtr&, std::int64_t, platform::OptionalError*) { return nullptr; }
  static void listRooms(const SessionPtr&, RoomListCallback) {}
};

}  // namespace

static_assert(HalviskRoomSource<FakeRoomSource>);
// NotARoomSource has only the callback getRoom, so it does not satisfy the concept.
static_assert(!HalviskRoomSource<NotARoomSource>);

TEST(RoomModel, RoomsOfDifferentVariantsWithTheSameSiteIdAreEqual) {
  TestRoom a(7, "A");
  OtherRoom b(7);
  OtherRoom c(8);
  OtherRoom none(std::nullopt);
  EXPECT_TRUE(a.isEqual(b));
  EXPECT_TRUE(b.isEqual(a));
  EXPECT_FALSE(a.isEqual(c));
  // Two rooms without a site id are never equal, even to each other.
  EXPECT_FALSE(none.isEqual(OtherRoom(std::nullopt)));  // no id on either side
  EXPECT_FALSE(a.isEqual(TestFolder(7, 7, "F")));       // not a room
}

TEST(RoomModel, BaseClassesAnswerNeutralDefaults) {
  // The JSON is not parsed by the base class: siteId stays empty although siteID is 5.
  HalviskRoom room(nlohmann::json{{"siteID", 5}, {"siteName", "ignored"}});
  EXPECT_EQ(room.siteId(), std::nullopt);
  EXPECT_EQ(room.name(), std::nullopt);
  EXPECT_EQ(room.slug(), std::nullopt);
  EXPECT_EQ(room.roomInfo(), std::nullopt);
  EXPECT_EQ(room.rootFolderId(), -1);
  EXPECT_FALSE(room.isVTM());
  EXPECT_EQ(room.rights(), nlohmann::json::object());
  EXPECT_TRUE(room.settings().empty());
  EXPECT_EQ(room.cachedRootFolder(), nullptr);
  platform::OptionalError error;
  // The blocking base accessors return empty values and leave the error out-parameter unset.
  EXPECT_TRUE(room.children(nullptr, true, &error).empty());
  EXPECT_EQ(room.loadRootFolder(nullptr, true, &error), nullptr);
  EXPECT_EQ(room.rightsAndSettings(nullptr, true, &error), std::nullopt);
  EXPECT_FALSE(error.has_value());

  HalviskFolder folder(5, nlohmann::json{{"folderId", 3}});
  EXPECT_EQ(folder.folderId(), std::nullopt);
  EXPECT_FALSE(folder.isRootFolder());
  // A base folder has no folder id, so it is not equal even to itself.
  EXPECT_FALSE(folder.isEqual(folder));
  EXPECT_EQ(folder.numberOfChildFiles(), 0);
  EXPECT_EQ(folder.dateModified(), platform::SystemTime{});
  // The base replaceChildren discards what it is given.
  folder.replaceChildren(HalviskItems{std::make_shared<HalviskFile>()});
  EXPECT_TRUE(folder.cachedChildren().empty());

  HalviskFile file(5, nlohmann::json{{"fileId", 3}});
  EXPECT_EQ(file.fileId(), std::nullopt);
  EXPECT_FALSE(file.isEqual(file));
  // The defaults for a base file are version -1 and size 0.
  EXPECT_EQ(file.versionNo(), -1);
  EXPECT_EQ(file.bytes(), 0u);
  EXPECT_EQ(file.dateModified(), platform::SystemTime{});
  EXPECT_EQ(file.dateCreated(), std::nullopt);
}

TEST(RoomModel, BaseLoadersNeverCallBack) {
  HalviskRoom room;
  HalviskFolder folder;
  int calls = 0;
  // None of these callbacks runs, so code waiting on them with the base classes would never
  // continue.
  room.loadChildren(nullptr, [&](auto, auto) { ++calls; });
  room.loadRights(nullptr, [&](auto) { ++calls; });
  room.loadSettings(nullptr, [&](auto) { ++calls; });
  room.load(nullptr, [&](auto) { ++calls; });
  folder.loadChildren(nullptr, [&](auto, auto) { ++calls; });
  EXPECT_EQ(calls, 0);
}
