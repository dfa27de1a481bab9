/*
 * Tests the offline store, a folder chosen by base URL under the data home. For each site id it
 * holds room info, rights, settings and a JSON index of items, which are read back as offline
 * rooms, folders and files. SetUp fixes the bundle identifier and base URL that pick the store's
 * folder, and TearDown clears them. The tests cover a round trip from an online room fetched from
 * a service double, building a folder tree from the index, and removing and clearing stores. They
 * also cover how each operation reports file-system failures: the room listing through its
 * callback, the other readers and writers through named exceptions or errors.
 */
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "corvane/common/offline_store.h"
#include "corvane/common/online_room_model.h"
#include "local_test_support.h"
#include "model_test_support.h"
#include "platform/crypto.h"
#include "platform/foundation/bundle.h"

using namespace corvane::common;
using namespace corvane::testing;
using corvane::common::testing::ScopedDataHome;
namespace fs = std::filesystem;

namespace {

// The MD5 hash of this value names the store's folder, so a different value gives a different
// store.
constexpr const char* kBase = "https://rooms.example.test/api";

class OfflineStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Bundle::overrideMainForTesting({{"CFBundleIdentifier", "com.corvane.test"}, {"HalviskBaseAPIURL", kBase}});
  }
  void TearDown() override { platform::Bundle::overrideMainForTesting(Json::object()); }

  // Binary mode keeps the bytes exactly as stored, so the pretty-print checks see the real
  // newlines.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static void write(const fs::path& path, const std::string& text) {
    // Parent folders are created first, which lets tests plant files where the store has made no
    // folders yet.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  struct Listing {
    bool ok = false;
    std::optional<HalviskRooms> rooms;
    platform::OptionalError error;
  };
  // The callback is expected before listRooms returns. calls counts the callbacks, and a second
  // one would overwrite out.
  static Listing listRooms() {
    Listing out;
    int calls = 0;
    HalviskOfflineFS::listRooms(nullptr, [&](bool ok, std::optional<HalviskRooms> rooms, platform::OptionalError e) {
      ++calls;
      out = {ok, std::move(rooms), std::move(e)};
    });
    EXPECT_EQ(calls, 1) << "called back before returning";
    return out;
  }

  ScopedDataHome home;
};

TEST_F(OfflineStoreTest, EachBaseURLHasItsOwnStore) {
  // The expected folder name is the 32-hex-digit MD5 of the base URL, computed independently here.
  const std::string md5 = platform::crypto::toHex(platform::crypto::digest(
      platform::crypto::Digest::md5, platform::crypto::bytesOf(std::string_view(kBase))));
  EXPECT_EQ(md5.size(), 32u);
  // The layout is data home, then bundle identifier, then offline_store, then the hash.
  EXPECT_EQ(HalviskOfflineDir(), home.path() / "com.corvane.test" / "offline_store" / md5);
  EXPECT_EQ(HalviskOfflineFS::offlineFilesDirectoryForSiteId(7), HalviskOfflineDir() / "7" / "files");
  // Any other base URL must lead to another folder.
  platform::Bundle::overrideMainForTesting({{"CFBundleIdentifier", "com.corvane.test"}, {"HalviskBaseAPIURL", "x"}});
  EXPECT_NE(HalviskOfflineDir().filename(), md5);
}

TEST_F(OfflineStoreTest, WithoutAStoreTheListingIsEmpty) {
  // Having no store folder at all is not an error: the listing gives ok, an empty list and no
  // error.
  auto listing = listRooms();
  EXPECT_TRUE(listing.ok);
  ASSERT_TRUE(listing.rooms);
  EXPECT_TRUE(listing.rooms->empty());
  EXPECT_FALSE(listing.error);
}

TEST_F(OfflineStoreTest, ARoomRoundTripsThroughTheStore) {
  corvane::testsupport::ServiceDouble service;
  service.addRoom(7, {{"siteName", "Deals"}, {"siteOwner", true}});
  auto session = HalviskSession::initWithClient(HalviskAPI::make(service.baseURL(), service.accessToken()));
  auto online = std::make_shared<HalviskOnlineRoom>(*service.room(7));
  platform::OptionalError error;
  // The rights and settings fetched here are compared with the stored files and with the offline
  // room's loads below.
  auto both = online->rightsAndSettings(session, true, &error);
  ASSERT_FALSE(error);
  ASSERT_TRUE(both);
  ASSERT_FALSE(both->settings.empty());

  HalviskOfflineFS::storeRoomInfo(*online);
  EXPECT_TRUE(HalviskOfflineFS::isVantorelAvailableOffline(7));
  EXPECT_FALSE(HalviskOfflineFS::isVantorelAvailableOffline(8));
  const fs::path roomDir = HalviskOfflineDir() / "7";
  EXPECT_EQ(Json::parse(read(roomDir / "info.json")), *online->roomInfo());
  EXPECT_NE(read(roomDir / "settings.json").find("\n  \"14\": true"), std::string::npos) << "pretty, decimal keys";
  EXPECT_EQ(Json::parse(read(roomDir / "rights.json")), both->rights);

  auto listing = listRooms();
  ASSERT_TRUE(listing.ok);
  ASSERT_EQ(listing.rooms->size(), 1u);
  // The listing yields offline room objects, and isEqual matches this one with the online room it
  // was stored from.
  auto offline = std::dynamic_pointer_cast<HalviskOfflineRoom>(listing.rooms->at(0));
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->name(), "Deals");
  EXPECT_TRUE(offline->isVTM());
  EXPECT_TRUE(offline->isEqual(*online));

  platform::OptionalError loadError;
  // Each callback is checked right after its call, so the offline loads must complete before
  // returning.
  offline->loadSettings(nullptr, [&](platform::OptionalError e) { loadError = e; });
  EXPECT_FALSE(loadError);
  EXPECT_EQ(offline->settings(), both->settings);
  offline->loadRights(nullptr, [&](platform::OptionalError e) { loadError = e; });
  EXPECT_FALSE(loadError);
  EXPECT_EQ(offline->rights(), both->rights);
}

TEST_F(OfflineStoreTest, ARoomFolderWithoutInfoEndsTheListingWithTheReadError) {
  // Folder 3 has an info file, folder 9 has none, and the stray entry is a plain file.
  write(HalviskOfflineDir() / "3" / "info.json", R"({"siteID": 3})");
  fs::create_directories(HalviskOfflineDir() / "9");
  write(HalviskOfflineDir() / "stray.txt", "not a room");
  auto listing = listRooms();
  // One room folder without info.json fails the whole listing: there are no rooms, and the error
  // names the missing file.
  EXPECT_FALSE(listing.ok);
  EXPECT_FALSE(listing.rooms);
  ASSERT_TRUE(listing.error);
  EXPECT_NE(listing.error->localizedDescription().find("info.json"), std::string::npos);

  // Once folder 9 is gone the stray file is ignored and room 3 is listed.
  fs::remove_all(HalviskOfflineDir() / "9");
  listing = listRooms();
  ASSERT_TRUE(listing.ok);
  ASSERT_EQ(listing.rooms->size(), 1u);
  EXPECT_EQ(listing.rooms->at(0)->siteId(), 3);
}

TEST_F(OfflineStoreTest, TheIndexGivesTheRootFolderAndItsChildrenFoldersFirst) {
  // Here parentId -1 marks the top folder, itemType 2 a folder and 1 a file. The type-7 entry and
  // the entry with no parent must not show up as children.
  HalviskOfflineFS::storeRoomIndex(Json::array({
                                       {{"parentId", -1}, {"itemType", 2}, {"itemId", 100}, {"itemName", "Top"}},
                                       {{"parentId", 100}, {"itemType", 1}, {"itemId", 201}, {"itemName", "a.pdf"},
                                        {"bytes", 12}, {"effectiveRight", 3}},
                                       {{"parentId", 100}, {"itemType", 2}, {"itemId", 102}, {"itemName", "Sub"},
                                        {"displayString", "1.2"}},
                                       {{"parentId", 100}, {"itemType", 1}, {"itemId", 203}, {"itemName", "c.txt"}},
                                       {{"parentId", 100}, {"itemType", 7}, {"itemId", 9}, {"itemName", "odd"}},
                                       {{"itemType", 1}, {"itemId", 10}, {"itemName", "orphan"}},
                                   }),
                                   7);
  // The index file is pretty-printed too.
  EXPECT_NE(read(HalviskOfflineDir() / "7" / "index.json").find("\n  "), std::string::npos);
  // The room needs only its site id and root folder id to find its top folder in the index.
  HalviskOfflineRoom room(Json{{"siteID", 7}, {"rootFolderId", 100}});
  platform::OptionalError error;
  auto top = room.loadRootFolder(nullptr, false, &error);
  EXPECT_FALSE(error);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->folderId(), 100);
  EXPECT_EQ(top->name(), "Top");
  EXPECT_EQ(room.cachedRootFolder(), top);

  auto children = top->children(nullptr, false);
  // Folder 100 has three children, with folder Sub before the files in index order. The type-7
  // entry and the orphan are dropped.
  ASSERT_EQ(children.size(), 3u);
  EXPECT_EQ(children[0]->name(), "Sub");
  // nameWithNumber puts the displayString and a space before the name.
  EXPECT_EQ(std::dynamic_pointer_cast<HalviskFolder>(children[0])->nameWithNumber(), "1.2 Sub");
  auto file = std::dynamic_pointer_cast<HalviskOfflineFile>(children[1]);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->name(), "a.pdf");
  EXPECT_EQ(file->fileId(), 201);
  EXPECT_EQ(file->parentId(), 100);
  EXPECT_EQ(file->bytes(), 12u);
  // effectiveRight becomes the right id as a string, and versionNo is -1 because the index gives
  // the file no version.
  EXPECT_EQ(file->rightId(), "3");
  EXPECT_EQ(file->versionNo(), -1);
  EXPECT_EQ(children[2]->name(), "c.txt");
  // Loading the folder's children also caches them.
  EXPECT_EQ(top->cachedChildren().size(), 3u);

  // The room's own top level is read from the index on every call.
  EXPECT_EQ(room.children(nullptr, false).size(), 3u);
  std::optional<HalviskItems> delivered;
  room.loadChildren(nullptr, [&](std::optional<HalviskItems> items, platform::OptionalError) { delivered = items; });
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->size(), 3u);
  // An unknown parent gives no children, and a site with no index gives an empty list rather than
  // an error.
  EXPECT_TRUE(HalviskOfflineFS::listChildren(55, 7).empty());
  EXPECT_TRUE(HalviskOfflineFS::listChildren(100, 8).empty()) << "no index";
}

TEST_F(OfflineStoreTest, AnUnreadableIndexIsReportedByEachReader) {
  // Truncated JSON makes the index unreadable.
  write(HalviskOfflineDir() / "7" / "index.json", "[{\"parentId\": -1,");
  try {
    HalviskOfflineFS::listChildren(-1, 7);
    ADD_FAILURE() << "no exception";
  } catch (const ReadFSIndexException& e) {
    EXPECT_EQ(e.name(), "ReadFSIndexException");
    EXPECT_FALSE(e.reason().empty());
  }
  HalviskOfflineRoom room(Json{{"siteID", 7}, {"rootFolderId", -1}});
  platform::OptionalError error;
  // loadRootFolder reports the bad index in kCocoaErrorDomain with code 4, loadChildren in the
  // POSIX domain with EIO (5), and load again with the Cocoa code.
  EXPECT_FALSE(room.loadRootFolder(nullptr, true, &error));
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is(platform::kCocoaErrorDomain, 4));

  // items starts non-empty so the check below shows that the callback really replaced it.
  std::optional<HalviskItems> items = HalviskItems{};
  platform::OptionalError childrenError;
  room.loadChildren(nullptr, [&](std::optional<HalviskItems> i, platform::OptionalError e) {
    items = std::move(i);
    childrenError = std::move(e);
  });
  EXPECT_FALSE(items);
  ASSERT_TRUE(childrenError);
  EXPECT_TRUE(childrenError->is(platform::kPOSIXErrorDomain, 5));

  platform::OptionalError loadError;
  room.load(nullptr, [&](platform::OptionalError e) { loadError = e; });
  ASSERT_TRUE(loadError);
  EXPECT_TRUE(loadError->is(platform::kCocoaErrorDomain, 4));
}

TEST_F(OfflineStoreTest, ARoomThatWasNeverStoredIsNotAvailableOffline) {
  HalviskOfflineRoom room(Json{{"siteID", 5}});
  // Both loaders run on a room with no stored files, and each reports URL-domain error -1 with the
  // offline-mode message.
  for (int which = 0; which < 2; ++which) {
    platform::OptionalError error;
    auto done = [&](platform::OptionalError e) { error = std::move(e); };
    if (which == 0) room.loadRights(nullptr, done);
    else room.loadSettings(nullptr, done);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(platform::kURLErrorDomain, -1));
    EXPECT_EQ(error->localizedDescription(), "Vantorel is not available in offline mode");
  }
  platform::OptionalError error;
  // The synchronous load with an error out-parameter reports the same message.
  room.load(nullptr, true, &error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription(), "Vantorel is not available in offline mode");
}

TEST_F(OfflineStoreTest, RemovingAndClearing) {
  // Storing an index creates the site's folder, which is enough for the room to count as available
  // offline.
  HalviskOfflineFS::storeRoomIndex(Json::array(), 1);
  HalviskOfflineFS::storeRoomIndex(Json::array(), 2);
  HalviskOfflineFS::removeOfflineAccess(1);
  HalviskOfflineFS::removeOfflineAccess(1);  // already gone: nothing to do
  EXPECT_FALSE(HalviskOfflineFS::isVantorelAvailableOffline(1));
  EXPECT_TRUE(HalviskOfflineFS::isVantorelAvailableOffline(2));
  // Clearing empties the store but keeps its top folder.
  HalviskOfflineFS::clearCache();
  EXPECT_FALSE(HalviskOfflineFS::isVantorelAvailableOffline(2));
  EXPECT_TRUE(fs::exists(HalviskOfflineDir()));
  EXPECT_TRUE(fs::is_empty(HalviskOfflineDir()));
}

// Makes permission bits bind on this thread even for root, by dropping the
// capabilities that override them from the thread's effective set (they stay
// permitted and come back at the end).
class PermissionBitsBind {
 public:
  // Only root is affected; for other users the permission bits already bind, so nothing is
  // changed.
  PermissionBitsBind() {
    if (::geteuid() != 0) return;
    // Version 3 of the capability interface uses two data structs, which is why both arrays have
    // two entries.
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;  // this thread
    // If the current sets cannot be read, nothing is dropped and the destructor restores nothing.
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2];
    std::memcpy(lowered, saved_, sizeof saved_);
    // The first struct holds capabilities 0 to 31, where both DAC ones live. Only the effective
    // set is lowered, so they stay permitted and can be raised again.
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    // dropped_ is set only when capset succeeds, so the destructor restores only a change that
    // really happened.
    if (::syscall(SYS_capset, &header_, lowered) == 0) dropped_ = true;
  }
  ~PermissionBitsBind() {
    if (dropped_) ::syscall(SYS_capset, &header_, saved_);
  }
  PermissionBitsBind(const PermissionBitsBind&) = delete;
  PermissionBitsBind& operator=(const PermissionBitsBind&) = delete;

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
};

// A folder that nobody may search (mode 000), given its permissions back at
// the end so the test's home can be removed.
class ClosedFolder {
 public:
  // Mode none removes search permission even for the owner, so any look-up beneath the folder
  // fails with EACCES.
  explicit ClosedFolder(fs::path path) : path_(std::move(path)) {
    fs::create_directories(path_);
    fs::permissions(path_, fs::perms::none);
  }
  // Restoring owner read, write and search lets the home's removal descend into the folder.
  ~ClosedFolder() { fs::permissions(path_, fs::perms::owner_all); }
  ClosedFolder(const ClosedFolder&) = delete;
  ClosedFolder& operator=(const ClosedFolder&) = delete;

 private:
  fs::path path_;
};

// A symbolic link that points at itself: every look-up through it fails
// with ELOOP.
void makeLinkLoop(const fs::path& path) {
  fs::create_directories(path.parent_path());
  // The link's target is its own file name, relative to the link's folder, so resolving it never
  // ends.
  fs::create_symlink(path.filename(), path);
}

TEST_F(OfflineStoreTest, FileSystemFailuresAreReportedNotThrownOut) {
  const fs::path store = HalviskOfflineDir();
  const fs::path room = store / "7";
  // What each operation does with a failure: the listing calls back, the
  // others raise their own named exception. Each has a path that cannot be
  // looked at.
  auto expectListingError = [](int err) {
    auto listing = listRooms();
    EXPECT_FALSE(listing.ok);
    EXPECT_FALSE(listing.rooms);
    ASSERT_TRUE(listing.error);
    EXPECT_TRUE(listing.error->is(platform::kPOSIXErrorDomain, err)) << listing.error->debugDescription();
  };
  // Each exception must report its own name and include the system message for err in its reason.
  auto expectNamed = [](const std::string& expectedName, int err, const std::function<void()>& run) {
    try {
      run();
      ADD_FAILURE() << expectedName << ": no exception";
    } catch (const OfflineStoreFailure& e) {
      EXPECT_EQ(e.name(), expectedName);
      EXPECT_NE(e.reason().find(std::strerror(err)), std::string::npos) << e.reason();
    }
  };
  struct Operation {
    std::string name;
    fs::path loop;    // made a symbolic link loop, or ...
    fs::path closed;  // ... made a folder nobody may search
    std::function<void(int err)> run;
  };
  // For the listing and for clearing, the store becomes the loop and its parent is closed. For
  // listChildren, the room folder serves as both. For removal, the room is the loop and the store
  // is closed.
  const std::vector<Operation> operations = {
      {"listRooms", store, store.parent_path(), expectListingError},
      {"listChildren", room, room,
       [&](int err) {
         expectNamed("ReadFSIndexException", err, [] { HalviskOfflineFS::listChildren(-1, 7); });
         // The room's reader with a callback turns it into an error.
         HalviskOfflineRoom offline(Json{{"siteID", 7}, {"rootFolderId", -1}});
         platform::OptionalError error;
         offline.loadChildren(nullptr, [&](std::optional<HalviskItems>, platform::OptionalError e) { error = e; });
         ASSERT_TRUE(error);
         // The callback reports EIO for both injected errors, so the room's reader maps any index
         // read failure to EIO.
         EXPECT_TRUE(error->is(platform::kPOSIXErrorDomain, EIO));
       }},
      {"removeOfflineAccess", room, store,
       [&](int err) {
         expectNamed("RemoveOfflineAccessException", err, [] { HalviskOfflineFS::removeOfflineAccess(7); });
       }},
      {"clearCache", store, store.parent_path(),
       [&](int err) { expectNamed("ClearCacheException", err, [] { HalviskOfflineFS::clearCache(); }); }},
  };
  for (int err : {ELOOP, EACCES}) {
    for (const auto& operation : operations) {
      SCOPED_TRACE(operation.name + (err == ELOOP ? " through a symbolic link loop" : " without access"));
      // The point is that every failure is handled inside the operation, so any exception escaping
      // operation.run counts as a test failure.
      auto run = [&] {
        try {
          operation.run(err);
        } catch (const std::exception& e) {
          ADD_FAILURE() << "thrown out: " << e.what();
        }
      };
      std::error_code ignored;
      // Each run starts with no store at all, so the previous operation's links or folders are
      // gone.
      fs::remove_all(store.parent_path(), ignored);
      if (err == ELOOP) {
        makeLinkLoop(operation.loop);
        run();
        continue;
      }
      ClosedFolder folder(operation.closed);
      PermissionBitsBind bind;
      struct stat st {};
      // A path inside the closed folder is probed. If stat succeeds or fails with another errno,
      // permissions do not restrict this process, and GTEST_SKIP ends the test.
      if (::stat((operation.closed / "x").c_str(), &st) == 0 || errno != EACCES) {
        GTEST_SKIP() << "permission bits do not bind for this process";
      }
      run();
    }
  }
}

TEST_F(OfflineStoreTest, WriteFailuresRaiseTheStoreException) {
  // A plain file stands where site 7's folder should be, so the folder cannot be created.
  write(HalviskOfflineDir() / "7", "a file where the room's folder belongs");
  try {
    HalviskOfflineFS::storeRoomIndex(Json::array(), 7);
    ADD_FAILURE() << "no exception";
  } catch (const OfflineStoreException& e) {
    EXPECT_EQ(e.name(), "OfflineStoreException");
  }
  // A value that cannot be written as JSON (invalid UTF-8).
  try {
    HalviskOfflineFS::storeRoomIndex(Json::array({std::string("\xff\xfe")}), 8);
    ADD_FAILURE() << "no exception";
  } catch (const OfflineStoreException& e) {
    EXPECT_FALSE(e.reason().empty());
  }
  // A failed write leaves no index file behind.
  EXPECT_FALSE(fs::exists(HalviskOfflineDir() / "8" / "index.json"));
}

}  // namespace
