// An enumeration and change observer that records what it hears, for the
// provider's test suites.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider.h"

namespace corvane::provider::testing {

namespace fp = platform::fileprovider;
using namespace std::chrono_literals;

// Records every observer call as a line, with the items reported.
class RecordingObserver : public fp::EnumerationObserver, public fp::ChangeObserver {
 public:
  void didEnumerateItems(std::vector<fp::ItemPtr> items) override { add("items", items); }
  void finishEnumeratingUpToPage(std::optional<fp::Page> page) override {
    // A page means more remains to enumerate, no page means the enumeration ended; both are
    // recorded as events for waitDone.
    add(page ? "page" : "end", {});
  }
  void finishEnumeratingWithError(platform::Error error) override {
    std::lock_guard lock(mu_);
    error_ = error;
    events_.push_back("error");
    cv_.notify_all();
  }
  void didUpdateItems(std::vector<fp::ItemPtr> items) override { add("updated", items); }
  void didDeleteItemsWithIdentifiers(std::vector<fp::ItemIdentifier> identifiers) override {
    std::lock_guard lock(mu_);
    // Deleted identifiers build up across calls; this method adds an event but does not notify the
    // condition variable.
    deleted_.insert(deleted_.end(), identifiers.begin(), identifiers.end());
    events_.push_back("deleted");
  }
  void finishEnumeratingChangesUpToSyncAnchor(fp::SyncAnchor anchor, bool moreComing) override {
    std::lock_guard lock(mu_);
    anchor_ = anchor;
    // The event name records whether more changes are coming, and anchor_ keeps only the latest
    // anchor.
    events_.push_back(moreComing ? "anchor+more" : "anchor");
    cv_.notify_all();
  }

  // Waits for the enumeration's last call.
  bool waitDone(std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mu_);
    // Returns true only when the last recorded event ends an enumeration: "end", "page", "error",
    // or any event that starts with "anchor", which covers "anchor+more".
    return cv_.wait_for(lock, timeout, [this] {
      return !events_.empty() && (events_.back() == "end" || events_.back() == "page" || events_.back() == "error" ||
                                  events_.back().rfind("anchor", 0) == 0);
    });
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Holds items from every items and updated call together, in the order they arrived.
  std::vector<fp::ItemPtr> items() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  std::vector<fp::ItemIdentifier> deleted() const {
    std::lock_guard lock(mu_);
    return deleted_;
  }
  std::optional<platform::Error> error() const {
    std::lock_guard lock(mu_);
    return error_;
  }
  fp::SyncAnchor anchor() const {
    std::lock_guard lock(mu_);
    return anchor_;
  }

 private:
  void add(const char* event, const std::vector<fp::ItemPtr>& items) {
    std::lock_guard lock(mu_);
    events_.push_back(event);
    // Items are appended rather than replaced, so items() reports all pages seen so far.
    items_.insert(items_.end(), items.begin(), items.end());
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;         // guarded by mu_
  std::vector<fp::ItemPtr> items_;          // guarded by mu_
  std::vector<fp::ItemIdentifier> deleted_;  // guarded by mu_
  std::optional<platform::Error> error_;          // guarded by mu_
  fp::SyncAnchor anchor_;                   // guarded by mu_
};

}  // namespace corvane::provider::testing
