// What the extension object's operations share, kept alive by every
// operation that is still running.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvane/provider/file_provider_extension.h"

namespace corvane::provider {

struct FileProviderExtension::State : std::enable_shared_from_this<FileProviderExtension::State> {
  State(platform::fileprovider::Domain domain, Options options)
      : theDomain(std::move(domain)), options(std::move(options)) {}

  // Set during start-up, read-only afterwards.
  const platform::fileprovider::Domain theDomain;
  const Options options;
  std::int64_t siteId = -1;
  common::SessionPtr session;
  int vantorelState = kVantorelStateError;
  std::shared_ptr<LiveChangeService> liveChanges;
  std::shared_ptr<platform::fileprovider::Manager> localManager;
  std::optional<std::filesystem::path> temporaryDirURL;
  platform::NotificationCenter::ObserverToken liveChangeObserver;

  common::HalviskRoomPtr room() const {
    std::lock_guard lock(mu);
    return room_;
  }
  void setRoom(common::HalviskRoomPtr room) {
    std::lock_guard lock(mu);
    room_ = std::move(room);
  }

  // The content key last uploaded for an item.
  std::optional<std::string> uploadedContentKey(const std::string& identifier) const;
  void rememberUploadedContentKey(const std::string& identifier, const std::string& key);
  // Forgets the item's key (only when it is still `onlyKey`, when given).
  void forgetUploadedContentKey(const std::string& identifier,
                                const std::optional<std::string>& onlyKey = std::nullopt);

  // Session and room for an operation that talks to the service, or the
  // error to answer with when one is missing (-1000 without a session,
  // -1004 without a room).
  platform::OptionalError serviceReadiness(common::SessionPtr& session, common::HalviskRoomPtr& room) const;

  // Signals the working set; `next` runs from the signal's completion (at
  // once when the domain has no manager).
  void signalWorkingSet(std::function<void()> next) const;

  void startUp();
  void attachLiveChanges(const std::string& hubURL, const std::string& token);
  void lookUpRootWithoutRoom(platform::fileprovider::ItemCompletion completion);
  void fetchLoginDocument(platform::fileprovider::FetchContentsCompletion completion);
  void downloadContents(const std::string& identifier, std::optional<std::int64_t> version,
                        platform::fileprovider::FetchContentsCompletion completion);
  std::shared_ptr<platform::fileprovider::Progress> modifyContents(
      const platform::fileprovider::ItemPtr& item, const std::filesystem::path& contents,
      platform::fileprovider::ItemChangeCompletion completion);
  std::shared_ptr<platform::fileprovider::Progress> upload(const platform::fileprovider::ItemPtr& itemTemplate,
                                                           const std::optional<std::filesystem::path>& contents,
                                                           platform::fileprovider::ItemFields fields, bool shouldFetch,
                                                           platform::fileprovider::ItemChangeCompletion completion);
  void openActionURLLater(std::string_view verb);
  void remoteItemChanged(const platform::Notification& notification);
  // Re-lists every tracked container. One run at a time: changes that
  // arrive while one runs are folded into one more run after it.
  void relistTrackedContainersOnce();
  void relistTrackedContainers(std::shared_ptr<std::deque<std::string>> queue);
  // Ends a run; starts the folded one when changes came meanwhile.
  void relistRunEnded();
  std::uint64_t liveChangesHandled() const {
    std::lock_guard lock(mu);
    return changesHandled_;
  }
  // The end of the extension (invalidated or gone): no change starts a run
  // any more, the run under way stops before its next folder and is waited
  // for, and what the process kept of this room's folders and changes goes,
  // so that a later extension (a new mount) starts from nothing of it.
  void end();
  bool hasEnded() const {
    std::lock_guard lock(mu);
    return ended_;
  }

 private:
  std::mutex changeMu_;  // a change being handled (taken before mu)
  mutable std::mutex mu;
  common::HalviskRoomPtr room_;                           // guarded by mu
  std::map<std::string, std::string> fileBinaryTracker_;  // guarded by mu
  bool relistRunning_ = false;                            // guarded by mu
  bool relistAgain_ = false;                              // guarded by mu
  bool ended_ = false;                                    // guarded by mu
  std::condition_variable relistIdle_;                    // relistRunning_ became false
  // Folders changes named lately, listed before the rest of the run.
  std::deque<std::string> relistFirst_;                   // guarded by mu
  // Live changes heard, the ones the running run lists again for, and the
  // ones whose run ended.
  std::uint64_t changesHeard_ = 0;    // guarded by mu
  std::uint64_t changesCovered_ = 0;  // guarded by mu
  std::uint64_t changesHandled_ = 0;  // guarded by mu
};

}  // namespace corvane::provider
