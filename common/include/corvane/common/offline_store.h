// A copy of rooms on disk (description, index, rights and settings) and the
// offline variant of the room model that serves a room from it.
//
// Store: <application-support folder>/<bundle identifier>/offline_store/
// <MD5 of the base URL in lower-case hex>/, one folder per room named by its
// site id, holding "info.json", "settings.json", "rights.json", "index.json"
// (all pretty-printed JSON) and the folder "files".
//
// Writers and store maintenance report failures as the exceptions below;
// readers with a callback turn them into errors. Everything runs on the
// caller's thread; callbacks are called before the member returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane/common/room_records.h"

namespace corvane::common {

// A failure of the offline store: its name and its reason.
class OfflineStoreFailure : public std::runtime_error {
 public:
  OfflineStoreFailure(std::string name, std::string reason);
  const std::string& name() const { return name_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string name_;
  std::string reason_;
};

#define CORVANE_OFFLINE_EXCEPTION(Name)                                                 \
  class Name : public OfflineStoreFailure {                                             \
   public:                                                                              \
    explicit Name(std::string reason) : OfflineStoreFailure(#Name, std::move(reason)) {} \
  };
// The writers; also "Failed to serialize to JSON format".
CORVANE_OFFLINE_EXCEPTION(OfflineStoreException)
// Reading or parsing "index.json".
CORVANE_OFFLINE_EXCEPTION(ReadFSIndexException)
// Removing a room's folder.
CORVANE_OFFLINE_EXCEPTION(RemoveOfflineAccessException)
// Listing or emptying the store.
CORVANE_OFFLINE_EXCEPTION(ClearCacheException)
// Offline rooms: "Vantorel is not available in offline mode" when the room's
// folder is missing.
CORVANE_OFFLINE_EXCEPTION(OfflineFSException)
#undef CORVANE_OFFLINE_EXCEPTION

// The store's folder for the bundle's "HalviskBaseAPIURL".
std::filesystem::path HalviskOfflineDir();

class HalviskOfflineFS {
 public:
  HalviskOfflineFS() = delete;

  // Every stored room (session ignored): (true, [], nothing) without a store;
  // the first unreadable "info.json" ends the listing with its error.
  static void listRooms(const SessionPtr& session, RoomListCallback callback);
  static void storeRoomIndex(const nlohmann::json& index, std::int64_t siteId);
  // Writes "info.json" (when the room serialises itself), "settings.json"
  // (setting ids as decimal text) and "rights.json".
  static void storeRoomInfo(const HalviskRoom& room);
  // Folders, then files, whose index entry names `folderId` as parent; empty
  // without an index. Throws ReadFSIndexException.
  static HalviskItems listChildren(std::optional<std::int64_t> folderId, std::int64_t siteId);
  static std::filesystem::path offlineFilesDirectoryForSiteId(std::int64_t siteId);
  static void removeOfflineAccess(std::int64_t siteId);
  static void clearCache();
  static bool isVantorelAvailableOffline(std::int64_t siteId);

  static std::filesystem::path roomDirectory(std::int64_t siteId);
};

class HalviskOfflineRoom : public HalviskRoomRecord {
 public:
  explicit HalviskOfflineRoom(const nlohmann::json& data);
  ~HalviskOfflineRoom() override;

  // The root folder's index entries on every call (force ignored); index
  // failures are thrown.
  HalviskItems children(const SessionPtr& session, bool forceReload, platform::OptionalError* error = nullptr) override;
  void loadChildren(const SessionPtr& session, ChildrenCallback callback) override;
  void loadRights(const SessionPtr& session, CompletionCallback callback) override;
  void loadSettings(const SessionPtr& session, CompletionCallback callback) override;
  HalviskFolderPtr cachedRootFolder() const override;
  HalviskFolderPtr loadRootFolder(const SessionPtr& session, bool forceReload,
                                  platform::OptionalError* error = nullptr) override;
  nlohmann::json rights() const override;
  RoomSettings settings() const override;
  void load(const SessionPtr& session, bool forceReload, platform::OptionalError* error = nullptr) override;
  void load(const SessionPtr& session, CompletionCallback callback) override;
  void reset() override;

 private:
  // Reads and parses one of the room's files; a missing room folder throws
  // OfflineFSException.
  platform::Result<nlohmann::json> readRoomFile(const char* fileName) const;

  mutable std::mutex mu_;
  std::optional<nlohmann::json> rights_;   // guarded by mu_
  std::optional<RoomSettings> settings_;   // guarded by mu_
  HalviskFolderPtr rootFolder_;            // guarded by mu_
};

class HalviskOfflineFolder : public HalviskFolderRecord {
 public:
  HalviskOfflineFolder(std::optional<std::int64_t> siteId, const nlohmann::json& data);

  // Reads the index on every call and caches the result (force ignored).
  HalviskItems children(const SessionPtr& session, bool forceReload, platform::OptionalError* error = nullptr) override;
  HalviskItems cachedChildren() const override;
  void replaceChildren(const std::optional<HalviskItems>& children) override;
  void reset() override;

 private:
  mutable std::mutex mu_;
  std::optional<HalviskItems> children_;  // guarded by mu_
};

// An offline file has no version number of its own.
class HalviskOfflineFile : public HalviskFileRecord {
 public:
  using HalviskFileRecord::HalviskFileRecord;
  std::optional<std::int64_t> versionNo() const override { return -1; }
};

}  // namespace corvane::common
