// The room model over the service's REST client: each object wraps the JSON
// dictionary the service returned for it, reads its properties from fixed
// keys, and caches what its loading members fetch.
//
// Rooms and folders may be used from several threads at once: every cached
// field is guarded by the object's own mutex, and callbacks run without any of
// the model's locks held. Completions arrive on the REST client's queue;
// blocking members wait on the calling thread (never miss an answer that comes
// first) and may be called from that queue too.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane/common/room_model.h"
#include "corvane/common/room_records.h"

namespace corvane::common {

class HalviskOnlineFolder;
class HalviskOnlineFile;

// The room source over the REST client.
class HalviskOnlineFS {
 public:
  // How long the blocking room fetch waits for its answer.
  static constexpr std::chrono::seconds kGetRoomTimeout{15};
  // The empty room list's message (its first line is the service's own).
  static const std::string& noRoomsMessage();

  static void getRoom(const SessionPtr& session, std::int64_t siteId, RoomCallback callback);
  // Waits at most 15 s on the client's clock; then nothing and URL error
  // -1001 "Operation timed out" (a later answer is dropped).
  static HalviskRoomPtr getRoom(const SessionPtr& session, std::int64_t siteId, platform::OptionalError* error);
  // An empty list fails with POSIX error 13 and `noRoomsMessage()`.
  static void listRooms(const SessionPtr& session, RoomListCallback callback);

  static std::shared_ptr<HalviskOnlineFolder> folderWithInfo(const nlohmann::json& info, std::int64_t siteId);
  static std::shared_ptr<HalviskOnlineFile> fileWithInfo(const nlohmann::json& info, std::int64_t siteId);
};

class HalviskOnlineRoom : public HalviskRoomRecord, public HalviskSerializable {
 public:
  // Copies the room dictionary; everything else starts empty.
  explicit HalviskOnlineRoom(const nlohmann::json& data);
  ~HalviskOnlineRoom() override;

  std::optional<std::string> serializeToJSON() const override;

  HalviskItems children(const SessionPtr& session, bool forceReload, platform::OptionalError* error = nullptr) override;
  // Drops children, rights, settings and root folder; the room dictionary stays.
  void reset() override;
  void loadChildren(const SessionPtr& session, ChildrenCallback callback) override;
  void loadRights(const SessionPtr& session, CompletionCallback callback) override;
  void loadSettings(const SessionPtr& session, CompletionCallback callback) override;
  HalviskFolderPtr cachedRootFolder() const override;
  HalviskFolderPtr loadRootFolder(const SessionPtr& session, bool forceReload,
                                  platform::OptionalError* error = nullptr) override;
  // The loaded right table; the empty dictionary before the first load.
  nlohmann::json rights() const override;
  void withRightEntry(const std::string& rightId,
                      const std::function<void(const nlohmann::json&)>& use) const override;
  RoomSettings settings() const override;
  void withSettings(const std::function<void(const RoomSettings&)>& use) const override;
  void load(const SessionPtr& session, bool forceReload, platform::OptionalError* error = nullptr) override;
  // Rights, settings and the root folder, requested together; the callback
  // runs once, after the last of the three answers, with the last error.
  void load(const SessionPtr& session, CompletionCallback callback) override;
  std::optional<RightsAndSettings> rightsAndSettings(const SessionPtr& session, bool forceReload,
                                                     platform::OptionalError* error = nullptr) override;

  // Whether rights, settings and root folder are all loaded.
  bool isLoaded() const;

  struct State;

 private:
  const std::shared_ptr<State> state_;
};

class HalviskOnlineFolder : public HalviskFolderRecord {
 public:
  HalviskOnlineFolder(std::optional<std::int64_t> siteId, const nlohmann::json& data);
  HalviskOnlineFolder(std::optional<std::int64_t> siteId, nlohmann::json&& data);
  ~HalviskOnlineFolder() override;

  void replaceChildren(const std::optional<HalviskItems>& children) override;
  // On failure: the empty array and the error; what was cached before stays
  // cached, so a later call asks the service again when nothing was.
  HalviskItems children(const SessionPtr& session, bool forceReload, platform::OptionalError* error = nullptr) override;
  HalviskItems cachedChildren() const override;
  // Whether a children list is cached (even an empty one).
  bool hasCachedChildren() const;
  void reset() override;
  void loadChildren(const SessionPtr& session, ChildrenCallback callback) override;

 private:
  mutable std::mutex mu_;
  std::optional<HalviskItems> children_;  // guarded by mu_
};

class HalviskOnlineFile : public HalviskFileRecord {
 public:
  using HalviskFileRecord::HalviskFileRecord;
};


}  // namespace corvane::common
