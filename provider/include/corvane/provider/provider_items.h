// The items the extension hands to the system: files and folders of the room,
// with capabilities from the room's rights and settings, the fixed items
// (trash, placeholder root, login document and login folder), and the loaders
// that fetch one file or folder from the service.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "corvane/provider/provider_types.h"

namespace corvane::provider {

// Capabilities of a file or folder from the room's right entry for its right
// id and the room's settings.
fp::ItemCapabilities fileCapabilities(const common::HalviskRoom& room, const std::optional<std::string>& rightId);
fp::ItemCapabilities folderCapabilities(const common::HalviskRoom& room, const std::optional<std::string>& rightId);

// A stable text of a date ("yyyy-MM-dd HH:mm:ss +0000"), used for versions
// and sync anchors that only have to change as time passes.
std::string dateDescription(fp::Date date);

// Whether two items are the same file or folder of the room and show alike in
// every property the service gave them (identifier, folder, name, rights,
// version, type, dates, size): an item of a later listing that is alike may
// stand for the earlier one. Fixed items are never alike.
bool sameItem(const fp::Item& a, const fp::Item& b);

// The folders whose listings a change heard from the hub names (the user
// information of a "LiveChangeServiceItemChangedNotification"): a file's
// folder, or each folder of a folder record; the room's root folder is the
// root container. Nothing for anything else.
std::vector<fp::ItemIdentifier> foldersNamedByChange(const nlohmann::json& userInfo, const common::HalviskRoom& room,
                                                     std::int64_t siteId);

class HVFileProviderItem : public fp::Item {
 public:
  using Callback = std::function<void(std::shared_ptr<HVFileProviderItem> item, OptionalError error)>;

  HVFileProviderItem(const common::HalviskRoom& room, const common::HalviskFile& file,
                     fp::ItemIdentifier parentIdentifier);

  fp::ItemIdentifier itemIdentifier() const override { return itemIdentifier_; }
  std::optional<fp::ItemIdentifier> parentItemIdentifier() const override { return parentItemIdentifier_; }
  std::string filename() const override;
  void setFilename(std::string name);
  fp::ItemCapabilities capabilities() const override { return capabilities_; }
  fp::ItemVersion itemVersion() const override { return itemVersion_; }
  fp::UTType contentType() const override { return contentType_; }
  std::optional<fp::Date> creationDate() const override { return creationDate_; }
  // The locally set modification date, else the service's.
  std::optional<fp::Date> contentModificationDate() const override;
  // The locally set last-used date, else the service's modification date.
  std::optional<fp::Date> lastUsedDate() const override;
  std::optional<std::uint64_t> documentSize() const override { return documentSize_; }
  bool sameAs(const HVFileProviderItem& other) const;

  // The reply of each loader comes once, on the REST client's reply queue.
  static void loadWithSessionFileId(const SessionPtr& session, const HalviskRoomPtr& room, std::int64_t fileId,
                                    Callback callback);
  // The first file child of the folder whose name equals `fileName` letter
  // case aside; none: Cocoa error 4 "File <name> not found".
  static void loadWithSessionParentFolderId(const SessionPtr& session, const HalviskRoomPtr& room,
                                            std::int64_t parentFolderId, const std::string& fileName,
                                            Callback callback);
  // An identifier that is not a file's: the non-existent-item error.
  static void loadWithSessionItemId(const SessionPtr& session, const HalviskRoomPtr& room,
                                    const fp::ItemIdentifier& itemId, Callback callback);

 private:
  std::optional<fp::Date> contentModificationDate_;
  mutable std::mutex mu_;
  std::string filename_;  // guarded by mu_
  fp::ItemIdentifier itemIdentifier_;
  fp::ItemIdentifier parentItemIdentifier_;
  fp::ItemCapabilities capabilities_;
  fp::ItemVersion itemVersion_;
  fp::UTType contentType_;
  std::optional<fp::Date> creationDate_;
  std::uint64_t documentSize_;
};

class HVFolderProviderItem : public fp::Item {
 public:
  using Callback = std::function<void(std::shared_ptr<HVFolderProviderItem> item, OptionalError error)>;

  // No parent identifier: the room's root folder, as the root container.
  HVFolderProviderItem(const common::HalviskRoom& room, const common::HalviskFolder& folder,
                       std::optional<fp::ItemIdentifier> parentIdentifier);

  fp::ItemIdentifier itemIdentifier() const override { return itemIdentifier_; }
  std::optional<fp::ItemIdentifier> parentItemIdentifier() const override { return parentItemIdentifier_; }
  std::string filename() const override { return filename_; }
  fp::ItemCapabilities capabilities() const override { return capabilities_; }
  fp::ItemVersion itemVersion() const override { return itemVersion_; }
  fp::UTType contentType() const override { return contentType_; }
  std::optional<fp::Date> creationDate() const override { return creationDate_; }
  std::optional<fp::Date> contentModificationDate() const override;
  std::optional<fp::Date> lastUsedDate() const override;
  bool sameAs(const HVFolderProviderItem& other) const;

  static void loadWithSessionFolderId(const SessionPtr& session, const HalviskRoomPtr& room, std::int64_t folderId,
                                      Callback callback);
  // Folder children only; none of that name: Cocoa error 4 "Folder <name> not found".
  static void loadWithSessionParentFolderId(const SessionPtr& session, const HalviskRoomPtr& room,
                                            std::int64_t parentFolderId, const std::string& folderName,
                                            Callback callback);
  // The root container loads the room's root folder.
  static void loadWithSessionItemId(const SessionPtr& session, const HalviskRoomPtr& room,
                                    const fp::ItemIdentifier& itemId, Callback callback);

 private:
  std::optional<fp::Date> contentModificationDate_;
  fp::ItemIdentifier itemIdentifier_;
  std::optional<fp::ItemIdentifier> parentItemIdentifier_;
  fp::ItemCapabilities capabilities_;
  fp::ItemVersion itemVersion_;
  fp::UTType contentType_;
  std::optional<fp::Date> creationDate_;
  std::string filename_;
};

// An item whose every property is fixed at construction.
class HVFixedItem : public fp::Item {
 public:
  fp::ItemIdentifier itemIdentifier() const override { return itemIdentifier_; }
  std::optional<fp::ItemIdentifier> parentItemIdentifier() const override { return parentItemIdentifier_; }
  std::string filename() const override { return filename_; }
  fp::ItemCapabilities capabilities() const override { return capabilities_; }
  fp::ItemVersion itemVersion() const override { return itemVersion_; }
  fp::UTType contentType() const override { return contentType_; }

 protected:
  HVFixedItem(std::string filename, fp::ItemIdentifier identifier, std::optional<fp::ItemIdentifier> parent,
              fp::ItemCapabilities capabilities, fp::UTType contentType, std::string version);

 private:
  std::string filename_;
  fp::ItemIdentifier itemIdentifier_;
  std::optional<fp::ItemIdentifier> parentItemIdentifier_;
  fp::ItemCapabilities capabilities_;
  fp::ItemVersion itemVersion_;
  fp::UTType contentType_;
};

// "Trash Bin", the trash container under the root.
class TrashProviderItem : public HVFixedItem {
 public:
  TrashProviderItem();
};

// "Root Folder": stands for the root container before the room is loaded.
class HVEmptyRootFileItem : public HVFixedItem {
 public:
  HVEmptyRootFileItem();
};

inline constexpr const char* kLoginActionItemIdentifier = "HVLoginActionFolderID";
inline constexpr const char* kLoginActionItemFilename = "Login to Halvisk.halviskaction";
inline constexpr const char* kLoginActionFolderIdentifier = "LoginActionFolder";

// The login document shown in a room that needs a new login.
class HVLoginActionItem : public HVFixedItem {
 public:
  explicit HVLoginActionItem(std::optional<fp::ItemIdentifier> parentIdentifier);
  std::optional<std::uint64_t> documentSize() const override;
  void setDocumentSize(std::uint64_t size);
  // {"loginActionItem": "1"}.
  nlohmann::json userInfo() const override;

 private:
  std::atomic<std::uint64_t> docSize_{0};
};

// "Login Folder": "LoginActionFolder" under the given parent, else the root container.
class HVLoginActionFolderItem : public HVFixedItem {
 public:
  explicit HVLoginActionFolderItem(std::optional<fp::ItemIdentifier> parentIdentifier);
};

}  // namespace corvane::provider
