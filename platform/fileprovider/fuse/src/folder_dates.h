// When this mount changed a folder's entries (made, removed or renamed one
// here, or the extension announced such a change): the folder's modification
// and change times, which a listing fetched later never moves back. A date
// lasts as long as its folder: it goes when the folder is removed (here or
// elsewhere, itself or a folder above it), and a folder made here keeps it
// under the service's identifier once it landed, so that churn of folders
// leaves nothing behind.
#pragma once

#include <algorithm>
#include <cstddef>
#include <map>

#include "annotated_mutex.h"
#include "platform/fileprovider.h"

namespace platform::fileprovider::fuse::detail {

class FolderDates {
 public:
  // The folder's entries changed at `when`.
  void changed(const ItemIdentifier& folder, Date when) CORVANE_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    dates_[folder] = when;
  }

  // The date the folder shows: `listed` (the service's), or a later change
  // of its entries.
  Date dateOf(const ItemIdentifier& folder, Date listed) const CORVANE_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = dates_.find(folder);
    return it == dates_.end() ? listed : std::max(listed, it->second);
  }

  // The folder is gone: its date goes with it.
  void forget(const ItemIdentifier& folder) CORVANE_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    dates_.erase(folder);
  }

  // A folder made here is known as `served` from now on.
  void landed(const ItemIdentifier& local, const ItemIdentifier& served) CORVANE_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = dates_.find(local);
    if (it == dates_.end()) return;
    auto& date = dates_[served];
    date = std::max(date, it->second);
    dates_.erase(it);
  }

  // Folders with a date.
  std::size_t size() const CORVANE_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return dates_.size();
  }

 private:
  mutable Mutex mu_;
  std::map<ItemIdentifier, Date> dates_ CORVANE_GUARDED_BY(mu_);
};

}  // namespace platform::fileprovider::fuse::detail
