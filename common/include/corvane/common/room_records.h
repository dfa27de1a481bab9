// Rooms, folders and files that read their properties from the service's
// dictionaries: the part the online and offline variants share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane/common/room_model.h"
#include "platform/foundation/misc.h"

namespace corvane::common {

// Readers of the service's dictionaries, shared by the online and offline
// variants.
namespace model_keys {
// The value when it is a whole number (integral floating values count).
std::optional<std::int64_t> number(const nlohmann::json& dict, const char* key);
// The platform's integer reading: numbers truncated, texts by their leading
// decimal digits, anything else 0.
std::int64_t integerValue(const nlohmann::json& dict, const char* key);
std::optional<std::string> text(const nlohmann::json& dict, const char* key);
// A number's decimal text, a text as it is, else nothing.
std::optional<std::string> decimalText(const nlohmann::json& dict, const char* key);
std::optional<platform::SystemTime> date(const nlohmann::json& dict, const char* key);
// "displayString" (when a text), a blank and the name; else the name.
std::optional<std::string> nameWithNumber(const nlohmann::json& dict, const char* nameKey);
// "topLevelFolderId" when its integer value is above 0, else "rootFolderId".
std::optional<std::int64_t> rootFolderId(const nlohmann::json& roomInfo);
}  // namespace model_keys

// A room over its dictionary: "siteName", "siteID", "siteOwner", "slug" and
// the root folder id rule.
class HalviskRoomRecord : public HalviskRoom {
 public:
  explicit HalviskRoomRecord(const nlohmann::json& data);

  std::optional<nlohmann::json> roomInfo() const override;
  std::optional<std::int64_t> rootFolderId() const override;
  std::optional<std::string> name() const override;
  std::optional<std::int64_t> siteId() const override;
  bool isVTM() const override;
  std::optional<std::string> slug() const override;

 protected:
  const nlohmann::json roomInfo_;
};

// A folder over its dictionary; equal to any folder with the same site and
// folder id.
class HalviskFolderRecord : public HalviskFolder {
 public:
  HalviskFolderRecord(std::optional<std::int64_t> siteId, const nlohmann::json& data);
  HalviskFolderRecord(std::optional<std::int64_t> siteId, nlohmann::json&& data);

  bool isEqual(const HalviskItem& other) const override;
  // "parentId" below 1 (absent counts as 0).
  bool isRootFolder() const override;
  std::optional<std::string> name() const override;
  std::optional<std::string> nameWithNumber() const override;
  std::optional<std::int64_t> folderId() const override;
  std::optional<std::int64_t> siteId() const override;
  std::optional<std::string> rightId() const override;
  std::int64_t numberOfChildFiles() const override;
  std::int64_t numberOfSubFolders() const override;
  std::optional<std::int64_t> parentId() const override;
  std::optional<platform::SystemTime> dateModified() const override;
  std::optional<platform::SystemTime> dateCreated() const;

  const nlohmann::json& folderInfo() const { return folderInfo_; }

 protected:
  const nlohmann::json folderInfo_;
  const std::optional<std::int64_t> siteId_;
};

// A file over its dictionary; equal to any file with the same site and file id.
class HalviskFileRecord : public HalviskFile {
 public:
  HalviskFileRecord(std::optional<std::int64_t> siteId, const nlohmann::json& data);
  HalviskFileRecord(std::optional<std::int64_t> siteId, nlohmann::json&& data);

  bool isEqual(const HalviskItem& other) const override;
  std::optional<std::string> name() const override;
  std::optional<std::string> nameWithNumber() const override;
  std::optional<std::int64_t> siteId() const override;
  std::optional<std::int64_t> fileId() const override;
  std::optional<std::string> rightId() const override;
  // "folderId": the containing folder.
  std::optional<std::int64_t> parentId() const override;
  std::optional<platform::SystemTime> dateModified() const override;
  std::optional<platform::SystemTime> dateCreated() const override;
  std::optional<std::int64_t> versionNo() const override;
  std::uint64_t bytes() const override;

  const nlohmann::json& fileInfo() const { return fileInfo_; }

 protected:
  const nlohmann::json fileInfo_;
  const std::optional<std::int64_t> siteId_;
};

}  // namespace corvane::common
