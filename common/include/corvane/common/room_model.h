// The room model's abstract classes: rooms, folders and files, and the
// protocols of room sources and serialisable objects.
//
// Every member answers with a neutral default here; the online and offline
// variants override what they hold. Loading members take the session whose
// REST client they use. Blocking members report through an optional error
// out-parameter and still return what is cached.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/common/rights.h"
#include "platform/foundation/error.h"
#include "platform/foundation/misc.h"

namespace corvane::common {

class HalviskSession;
class HalviskRoom;
class HalviskFolder;
class HalviskFile;

using SessionPtr = std::shared_ptr<HalviskSession>;

// The common base of rooms, folders and files (the platform's base object):
// lets one list hold folders and files, and one argument take any of them.
class HalviskItem {
 public:
  virtual ~HalviskItem();

  virtual bool isEqual(const HalviskItem& other) const = 0;
  virtual std::optional<std::string> name() const = 0;
  virtual std::optional<std::int64_t> siteId() const = 0;

 protected:
  HalviskItem() = default;
  HalviskItem(const HalviskItem&) = default;
  HalviskItem& operator=(const HalviskItem&) = default;
};

using HalviskItemPtr = std::shared_ptr<HalviskItem>;
using HalviskItems = std::vector<HalviskItemPtr>;
using HalviskRoomPtr = std::shared_ptr<HalviskRoom>;
using HalviskRooms = std::vector<HalviskRoomPtr>;
using HalviskFolderPtr = std::shared_ptr<HalviskFolder>;
using HalviskFilePtr = std::shared_ptr<HalviskFile>;

// Callbacks: children (folders and files, or nothing, and an error or
// nothing); completion; room (success, room, error); room list.
using ChildrenCallback = std::function<void(std::optional<HalviskItems> children, platform::OptionalError error)>;
using CompletionCallback = std::function<void(platform::OptionalError error)>;
using RoomCallback = std::function<void(bool success, HalviskRoomPtr room, platform::OptionalError error)>;
using RoomListCallback =
    std::function<void(bool success, std::optional<HalviskRooms> rooms, platform::OptionalError error)>;

// The room's right table and settings, as loaded together.
struct RightsAndSettings {
  nlohmann::json rights = nlohmann::json::object();
  RoomSettings settings;
};

// The date the base classes answer for a missing modification date.
inline constexpr platform::SystemTime kReferenceDate1970{};

class HalviskRoom : public HalviskItem {
 public:
  HalviskRoom() = default;
  // The room dictionary of the service; ignored here.
  explicit HalviskRoom(const nlohmann::json& data);

  // True when the other object is a room with an equal siteId (both present).
  bool isEqual(const HalviskItem& other) const override;
  virtual HalviskItems children(const SessionPtr& session, bool forceReload,
                                platform::OptionalError* error = nullptr);
  virtual std::optional<nlohmann::json> roomInfo() const;
  virtual void reset();
  // Base: never calls back.
  virtual void loadChildren(const SessionPtr& session, ChildrenCallback callback);
  virtual void loadRights(const SessionPtr& session, CompletionCallback callback);
  virtual void loadSettings(const SessionPtr& session, CompletionCallback callback);
  virtual HalviskFolderPtr cachedRootFolder() const;
  virtual HalviskFolderPtr loadRootFolder(const SessionPtr& session, bool forceReload,
                                          platform::OptionalError* error = nullptr);
  virtual nlohmann::json rights() const;
  // Calls `use` with the entry of `rights()` for one right id, when there is
  // one (one item's right, without a copy of the table; no callback of the
  // room may run inside `use`).
  virtual void withRightEntry(const std::string& rightId,
                              const std::function<void(const nlohmann::json&)>& use) const;
  virtual RoomSettings settings() const;
  // Calls `use` with the settings (without copying them; no callback of the
  // room may run inside `use`).
  virtual void withSettings(const std::function<void(const RoomSettings&)>& use) const;
  virtual void load(const SessionPtr& session, bool forceReload, platform::OptionalError* error = nullptr);
  virtual void load(const SessionPtr& session, CompletionCallback callback);
  // Nothing here (the empty array); [rights, settings] in the variants.
  virtual std::optional<RightsAndSettings> rightsAndSettings(const SessionPtr& session, bool forceReload,
                                                             platform::OptionalError* error = nullptr);
  virtual std::optional<std::int64_t> rootFolderId() const;
  std::optional<std::string> name() const override;
  std::optional<std::int64_t> siteId() const override;
  // The user holds the room-manager role.
  virtual bool isVTM() const;
  virtual std::optional<std::string> slug() const;
};

class HalviskFolder : public HalviskItem {
 public:
  HalviskFolder() = default;
  // Room id and the folder dictionary of the service; ignored here.
  HalviskFolder(std::optional<std::int64_t> siteId, const nlohmann::json& data);

  bool isEqual(const HalviskItem& other) const override;
  virtual bool isRootFolder() const;
  // Nothing leaves the children as they are.
  virtual void replaceChildren(const std::optional<HalviskItems>& children);
  virtual HalviskItems children(const SessionPtr& session, bool forceReload,
                                platform::OptionalError* error = nullptr);
  virtual HalviskItems cachedChildren() const;
  virtual void reset();
  // Base: never calls back.
  virtual void loadChildren(const SessionPtr& session, ChildrenCallback callback);
  std::optional<std::string> name() const override;
  virtual std::optional<std::string> nameWithNumber() const;
  virtual std::optional<std::int64_t> folderId() const;
  std::optional<std::int64_t> siteId() const override;
  virtual std::optional<std::string> rightId() const;
  virtual std::int64_t numberOfChildFiles() const;
  virtual std::int64_t numberOfSubFolders() const;
  virtual std::optional<std::int64_t> parentId() const;
  virtual std::optional<platform::SystemTime> dateModified() const;
};

class HalviskFile : public HalviskItem {
 public:
  HalviskFile() = default;
  // Room id and the file dictionary of the service; ignored here.
  HalviskFile(std::optional<std::int64_t> siteId, const nlohmann::json& data);

  bool isEqual(const HalviskItem& other) const override;
  std::optional<std::string> name() const override;
  virtual std::optional<std::string> nameWithNumber() const;
  std::optional<std::int64_t> siteId() const override;
  virtual std::optional<std::int64_t> fileId() const;
  virtual std::optional<std::string> rightId() const;
  virtual std::optional<std::int64_t> parentId() const;
  virtual std::optional<platform::SystemTime> dateModified() const;
  virtual std::optional<platform::SystemTime> dateCreated() const;
  virtual std::optional<std::int64_t> versionNo() const;
  virtual std::uint64_t bytes() const;
};

// A source of rooms: class-level members only.
//   getRoom(session, siteId, callback)  asynchronous fetch
//   getRoom(session, siteId, error)     blocking fetch, the room or nothing
//   listRooms(session, callback)        the user's rooms
template <class T>
concept HalviskRoomSource =
    requires(const SessionPtr& session, std::int64_t siteId, RoomCallback roomCallback,
             platform::OptionalError* error, RoomListCallback listCallback) {
      { T::getRoom(session, siteId, std::move(roomCallback)) } -> std::same_as<void>;
      { T::getRoom(session, siteId, error) } -> std::convertible_to<HalviskRoomPtr>;
      { T::listRooms(session, std::move(listCallback)) } -> std::same_as<void>;
    };

// An object that serialises itself as JSON text (nothing on failure).
class HalviskSerializable {
 public:
  virtual ~HalviskSerializable();
  virtual std::optional<std::string> serializeToJSON() const = 0;

 protected:
  HalviskSerializable() = default;
  HalviskSerializable(const HalviskSerializable&) = default;
  HalviskSerializable& operator=(const HalviskSerializable&) = default;
};

}  // namespace corvane::common
