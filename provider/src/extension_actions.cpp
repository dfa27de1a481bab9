// Custom actions of the extension object (refresh, eject, log in) and its
// reaction to live changes.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <utility>

#include "corvane/common/log_sink.h"
#include "corvane/provider/enumerators.h"
#include "corvane/provider/file_operations.h"
#include "corvane/provider/item_trackers.h"
#include "corvane/provider/provider_items.h"
#include "extension_state.h"
#include "platform/ui.h"

namespace corvane::provider {

namespace fp = platform::fileprovider;

namespace {

// JSON text for a log line; bytes that are not UTF-8 are replaced, not thrown at.
std::string loggable(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::shared_ptr<fp::Progress> FileProviderExtension::performAction(
    const std::string& actionIdentifier, const std::vector<fp::ItemIdentifier>& itemIdentifiers,
    fp::ErrorCompletion completion) {
  auto progress = fp::Progress::make();
  if (actionIdentifier == kActionRefresh) {
    common::SessionPtr session;
    common::HalviskRoomPtr room;
    if (auto unready = state_->serviceReadiness(session, room)) {
      completion(unready);
      return progress;
    }
    HVFileOperations::refreshItems(itemIdentifiers, session, room,
                                   [state = state_](platform::OptionalError) { state->signalWorkingSet(nullptr); });
    completion(std::nullopt);
  } else if (actionIdentifier == kActionEject) {
    state_->openActionURLLater("eject");
    completion(std::nullopt);
  } else if (actionIdentifier == kActionLogin) {
    state_->openActionURLLater("login");
    completion(std::nullopt);
  } else {
    completion(platform::Error::withDescription(platform::kCocoaErrorDomain, 3328, "This action is not supported"));
  }
  return progress;
}

void FileProviderExtension::State::openActionURLLater(std::string_view verb) {
  platform::dispatch::mainQueue()->asyncAfter(
      options.actionDelay, [url = actionURL(verb, theDomain.identifier)] { platform::ui::workspace()->openURL(url); });
}

void FileProviderExtension::remoteItemChanged(const platform::Notification& notification) {
  state_->remoteItemChanged(notification);
}

std::uint64_t FileProviderExtension::liveChangesHandled() const { return state_->liveChangesHandled(); }

void FileProviderExtension::State::remoteItemChanged(const platform::Notification& notification) {
  // Held throughout: the end of the extension waits for a change under way,
  // and none is handled after it.
  std::lock_guard changing(changeMu_);
  if (hasEnded()) return;
  auto tracked = HVContainerVisitTracker::defaultTracker().trackedContainerIds();
  common::logDebug("Remote item changed: " + loggable(notification.userInfo));
  common::logDebug(loggable(tracked));
  std::vector<fp::ItemIdentifier> named;
  if (auto current = room())
    named = foldersNamedByChange(notification.userInfo, *current, current->siteId().value_or(siteId));
  // Whoever keeps listings of the folders the change names learns of it
  // before any listing made for it is asked for.
  if (localManager && !named.empty()) localManager->signalChangeHeard(named);
  {
    // The tracked folders the change names are listed next, so that it
    // shows soon whatever else the run has to list.
    std::lock_guard lock(mu);
    for (const auto& folder : named) {
      if (std::find(tracked.begin(), tracked.end(), folder) != tracked.end() &&
          std::find(relistFirst_.begin(), relistFirst_.end(), folder) == relistFirst_.end())
        relistFirst_.push_back(folder);
    }
    // Every run lists every tracked container from the start, so one run
    // after the current one covers any number of changes that came during it
    // (each change would otherwise start a run of its own, all side by side).
    ++changesHeard_;
    if (relistRunning_) {
      relistAgain_ = true;
      return;
    }
    relistRunning_ = true;
    changesCovered_ = changesHeard_;
  }
  relistTrackedContainers(std::make_shared<std::deque<std::string>>(tracked.begin(), tracked.end()));
}

void FileProviderExtension::State::relistTrackedContainersOnce() {
  auto tracked = HVContainerVisitTracker::defaultTracker().trackedContainerIds();
  relistTrackedContainers(std::make_shared<std::deque<std::string>>(tracked.begin(), tracked.end()));
}

void FileProviderExtension::State::relistRunEnded() {
  // A run builds every tracked folder's items anew (tens of megabytes for
  // folders of many thousand files) and frees the ones it replaces; the
  // allocator keeps such freed pages resident unless asked.
  ::malloc_trim(0);
  {
    std::lock_guard lock(mu);
    changesHandled_ = changesCovered_;
    if (!relistAgain_ || ended_) {
      relistRunning_ = false;
      relistIdle_.notify_all();
      return;
    }
    relistAgain_ = false;
    changesCovered_ = changesHeard_;
  }
  relistTrackedContainersOnce();
}

void FileProviderExtension::State::end() {
  {
    std::lock_guard changing(changeMu_);
    std::lock_guard lock(mu);
    if (ended_) return;
    ended_ = true;
    relistAgain_ = false;
    relistFirst_.clear();
  }
  if (liveChangeObserver) platform::NotificationCenter::defaultCenter().removeObserver(liveChangeObserver);
  {
    // The run under way stops before its next folder; the listing it waits
    // for is answered by the service (or fails) in its time.
    std::unique_lock lock(mu);
    relistIdle_.wait(lock, [this] { return !relistRunning_; });
  }
  // One room per process: what is kept process-wide of listed folders and
  // changes not yet reported is this room's, and of no use to the next.
  HVContainerVisitTracker::defaultTracker().forgetAll();
  HVItemChangeTracker::defaultTracker().forgetAll();
  HVWorkingSetEnumerator::defaultEnumerator()->reset();
}

// Lists the first container of the queue and records what changed in the
// working set; the next container starts once that is signalled.
void FileProviderExtension::State::relistTrackedContainers(std::shared_ptr<std::deque<std::string>> queue) {
  std::string container;
  {
    std::lock_guard lock(mu);
    if (ended_) {
      relistRunning_ = false;
      relistIdle_.notify_all();
      return;
    }
    if (!relistFirst_.empty()) {
      container = relistFirst_.front();
      relistFirst_.pop_front();
      // Listed now, after the change: no need to list it again in this run.
      if (auto later = std::find(queue->begin(), queue->end(), container); later != queue->end()) queue->erase(later);
      if (!HVContainerVisitTracker::defaultTracker().isTracked(container)) container.clear();  // found gone since
    }
  }
  if (container.empty()) {
    // A folder found gone earlier in the run (with what was below it) is
    // listed no more: its listing would track it again.
    while (!queue->empty() && !HVContainerVisitTracker::defaultTracker().isTracked(queue->front())) queue->pop_front();
    if (queue->empty()) {
      relistRunEnded();
      return;
    }
    container = queue->front();
    queue->pop_front();
  }
  auto listing = std::make_shared<HVProviderEnumerator>(container, room(), session);
  // Whoever keeps listings learns what this listing found, and from when:
  // changes heard of before it was asked for are in it.
  const auto asked = std::chrono::steady_clock::now();
  listing->enumerateItems([self = shared_from_this(), queue, container, listing, asked](
                              std::optional<std::vector<fp::ItemPtr>> items, platform::OptionalError error) {
    if (self->hasEnded()) {
      self->relistTrackedContainers(queue);  // ends the run
      return;
    }
    if (self->localManager) {
      self->localManager->describeContainer(container, error ? std::nullopt : items, asked);
    }
    if (error || !items) {
      common::logFailure("relisting: " + (error ? error->domain() + " " + std::to_string(error->code()) : "none"),
                         "Could not list " + container + " again: " +
                             (error ? error->debugDescription() : std::string("no listing")));
      self->relistTrackedContainers(queue);
      return;
    }
    std::vector<fp::ItemPtr> deleted;
    std::vector<fp::ItemPtr> modified;
    std::vector<fp::ItemIdentifier> gone;
    HVItemChangeTracker::defaultTracker().findChangesInContainer(container, *items, deleted, modified, &gone);
    forgetGoneContainers(deleted, std::move(gone));
    if (deleted.empty() && modified.empty()) {
      self->relistTrackedContainers(queue);
      return;
    }
    auto workingSet = HVWorkingSetEnumerator::defaultEnumerator();
    for (const auto& item : modified) workingSet->addItem(item, item->itemIdentifier());
    for (const auto& item : deleted) workingSet->deleteItem(item->itemIdentifier());
    self->signalWorkingSet([self, queue] { self->relistTrackedContainers(queue); });
  });
}

}  // namespace corvane::provider
