// The File Provider extension object of one mounted room (domain).
//
// Start-up is the constructor: it restores the signed-in session from the
// shared token cache, fetches and loads the room, starts the live-change
// service and records the room state; it never fails. Every later answer
// (enumerators, item lookups, item operations, custom actions) depends on
// that state:
//   0  ready: the room was fetched and loaded, live changes are on;
//   1  must log in: no stored token, or the service rejected it; every
//      container shows only the login item;
//   2  error: any other failure of the fetch, the load, or the live-change
//      service.
//
// Every completion is called exactly once, usually later on a REST reply
// queue, the main queue (delayed actions) or a global queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/halvisk_session.h"
#include "corvane/common/room_model.h"
#include "corvane/common/wait_clock.h"
#include "corvane/provider/live_change_service.h"
#include "platform/fileprovider.h"
#include "platform/foundation.h"

namespace corvane::provider {

// Room states.
inline constexpr int kVantorelStateReady = 0;
inline constexpr int kVantorelStateMustLogin = 1;
inline constexpr int kVantorelStateError = 2;

// Information-dictionary key of the hub's address.
inline constexpr const char* kHubURLKey = "HalviskHubURL";

// Identifiers of the custom actions the file manager offers.
inline constexpr std::string_view kActionRefresh = "com.corvane.Halvisk.Corvane-Drive.CorvaneProvider.ActionRefresh";
inline constexpr std::string_view kActionEject = "com.corvane.Halvisk.Corvane-Drive.CorvaneProvider.ActionEject";
inline constexpr std::string_view kActionLogin = "com.corvane.Halvisk.Corvane-Drive.CorvaneProvider.ActionLogin";

// "halviskaction://<verb>/<domain identifier>", the identifier
// percent-encoded as one path segment.
std::string actionURL(std::string_view verb, std::string_view domainIdentifier);

class FileProviderExtension : public platform::fileprovider::ReplicatedExtension,
                              public platform::fileprovider::Enumerating,
                              public platform::fileprovider::CustomAction {
 public:
  struct Options {
    // Delay of the eject and login action URLs.
    std::chrono::milliseconds actionDelay{std::chrono::seconds(1)};
    // Delay of the login document's delivery.
    std::chrono::milliseconds loginDocumentDelay{std::chrono::seconds(1)};
    // How long a confirmed unchanged content is still remembered.
    std::chrono::milliseconds unchangedContentMemory{std::chrono::seconds(5)};
    LiveChangeService::Options liveChanges;
    // Clock of the REST client's blocking waits (tests pass a fake one).
    common::WaitClockPtr clock = common::WaitClock::system();
  };

  explicit FileProviderExtension(platform::fileprovider::Domain domain);
  FileProviderExtension(platform::fileprovider::Domain domain, Options options);
  ~FileProviderExtension() override;
  FileProviderExtension(const FileProviderExtension&) = delete;
  FileProviderExtension& operator=(const FileProviderExtension&) = delete;

  const platform::fileprovider::Domain& theDomain() const;
  int vantorelState() const;
  std::int64_t siteId() const;
  common::SessionPtr session() const;
  // Nothing until the room was fetched.
  common::HalviskRoomPtr room() const;
  // Nothing unless the room loaded and the service could be made.
  std::shared_ptr<LiveChangeService> liveChanges() const;
  // The domain's temporary directory; nothing when the host has none.
  std::optional<std::filesystem::path> temporaryDirURL() const;

  // --- ReplicatedExtension ---
  void invalidate() override;
  std::shared_ptr<platform::fileprovider::Progress> itemForIdentifier(
      const platform::fileprovider::ItemIdentifier& identifier, const platform::fileprovider::Request& request,
      platform::fileprovider::ItemCompletion completion) override;
  std::shared_ptr<platform::fileprovider::Progress> fetchContents(
      const platform::fileprovider::ItemIdentifier& identifier,
      std::optional<platform::fileprovider::ItemVersion> requestedVersion,
      const platform::fileprovider::Request& request,
      platform::fileprovider::FetchContentsCompletion completion) override;
  std::shared_ptr<platform::fileprovider::Progress> createItem(
      platform::fileprovider::ItemPtr itemTemplate, platform::fileprovider::ItemFields fields,
      std::optional<std::filesystem::path> contents, const platform::fileprovider::Request& request,
      platform::fileprovider::ItemChangeCompletion completion) override;
  std::shared_ptr<platform::fileprovider::Progress> modifyItem(
      platform::fileprovider::ItemPtr item, platform::fileprovider::ItemVersion baseVersion,
      platform::fileprovider::ItemFields changedFields, std::optional<std::filesystem::path> contents,
      const platform::fileprovider::Request& request, platform::fileprovider::ItemChangeCompletion completion) override;
  std::shared_ptr<platform::fileprovider::Progress> deleteItem(
      const platform::fileprovider::ItemIdentifier& identifier, platform::fileprovider::ItemVersion baseVersion,
      const platform::fileprovider::Request& request, platform::fileprovider::ErrorCompletion completion) override;

  // --- Enumerating ---
  std::shared_ptr<platform::fileprovider::Enumerator> enumerator(
      const platform::fileprovider::ItemIdentifier& container, const platform::fileprovider::Request& request,
      std::optional<platform::Error>* error) override;
  std::optional<platform::fileprovider::ItemIdentifier> trashContainerItemIdentifier(
      const platform::fileprovider::ItemIdentifier& parent) override;

  // --- CustomAction ---
  std::shared_ptr<platform::fileprovider::Progress> performAction(
      const std::string& actionIdentifier, const std::vector<platform::fileprovider::ItemIdentifier>& itemIdentifiers,
      platform::fileprovider::ErrorCompletion completion) override;

  // Whether the content last uploaded for the item is still remembered, so
  // that saving the same bytes again uploads nothing.
  bool remembersUploadedContent(const platform::fileprovider::ItemIdentifier& identifier) const;

  // A live change arrived: every container enumerated so far is listed
  // again and what changed goes to the working set.
  void remoteItemChanged(const platform::Notification& notification);
  // The live changes heard so far whose consequences were signalled: every
  // container was listed again after them and what changed went to the
  // working set (for tests, which wait for it).
  std::uint64_t liveChangesHandled() const;

  // Lower-case hexadecimal digests of a file's bytes; Cocoa error 4 with the
  // path when it cannot be read.
  static platform::Result<std::string> SHA1HashOfFileAtPath(const std::filesystem::path& path);
  static platform::Result<std::string> MD5HashOfFileAtPath(const std::filesystem::path& path);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::provider
