// File operations: each turns one request of the system into the service's
// REST calls, waits where the service works asynchronously, and answers with
// a freshly loaded item. Every completion is called exactly once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/provider/provider_types.h"

namespace corvane::provider {

class HVFileOperations {
 public:
  using ItemCompletion = std::function<void(fp::ItemPtr item, OptionalError error)>;
  using PathCompletion = std::function<void(std::optional<std::filesystem::path> path, OptionalError error)>;
  using ErrorCompletion = std::function<void(OptionalError error)>;

  // Waits of the upload, on the wait clock of the session's REST client.
  static constexpr std::chrono::milliseconds kUploadFirstPollDelay{2070};
  static constexpr std::chrono::milliseconds kUploadPollInterval{5000};
  // Replies of the upload-status poll after which it gives up.
  static constexpr int kUploadStatusPolls = 61;
  // How long one upload-status reply is awaited.
  static constexpr std::chrono::milliseconds kUploadStatusReplyLimit{std::chrono::minutes(5)};
  // Looks for the uploaded file in its folder at most this often, every
  // kUploadPollInterval; then the upload fails with a -1004 error.
  static constexpr int kMaxUploadedFilePolls = 120;

  HVFileOperations() = delete;

  // Creates the template's folder under its parent and waits until the
  // service shows it. A name in use: the collision error with the existing folder.
  static void createFolder(const fp::ItemPtr& itemTemplate, const SessionPtr& session, const HalviskRoomPtr& room,
                           ItemCompletion completion);

  // Streams the file's content (the given version, else the latest) into a
  // private folder of its own ("corvane-download-XXXXXX", mode 0700) in the
  // process's temporary directory, under a private name until it is complete
  // and then under the name the service gives; answers the file's path. The
  // caller moves the file away and removes the folder.
  static void downloadItem(const fp::ItemIdentifier& identifier, std::optional<std::int64_t> version,
                           const SessionPtr& session, const HalviskRoomPtr& room, PathCompletion completion);

  // Renames a file or folder to the template's name; a change of letter case
  // only makes no call.
  static void renameItem(const fp::ItemPtr& itemTemplate, const SessionPtr& session, const HalviskRoomPtr& room,
                         ItemCompletion completion);

  // Moves a file or folder into another folder and waits for the service's action.
  static void moveItem(const fp::ItemIdentifier& identifier, const fp::ItemIdentifier& folderId,
                       const SessionPtr& session, const HalviskRoomPtr& room, ItemCompletion completion);

  // Uploads `content` as the template's file (a new version when the template
  // names an existing file), reporting 0..100 units on `progress` (when given).
  static void uploadFile(const fp::ItemPtr& itemTemplate, const std::filesystem::path& content,
                         const SessionPtr& session, const HalviskRoomPtr& room, std::shared_ptr<fp::Progress> progress,
                         ItemCompletion completion);

  // The progress units (of 100) shown for bytes sent of a total: at most 99
  // until the upload has finished.
  static std::int64_t uploadProgressUnits(std::uint64_t bytesSent, std::uint64_t totalBytes);

  // Blocks until the upload session reports "completed"; nothing on success.
  static OptionalError waitForUploadCompletion(std::int64_t siteId, std::int64_t folderId, const SessionPtr& session,
                                               const std::string& sessionGuid);

  // Lists the given folders (and the root container) again and feeds what
  // was added, renamed or removed into the working set. Always succeeds.
  static void refreshItems(const std::vector<fp::ItemIdentifier>& identifiers, const SessionPtr& session,
                           const HalviskRoomPtr& room, ErrorCompletion completion);
};

}  // namespace corvane::provider
