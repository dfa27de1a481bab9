// The changes the extension announces (its working set, read from the last
// sync anchor on), applied to the kept listings, and whether changes made
// elsewhere arrive as they happen.
#include <cstring>

#include "host_impl.h"

namespace platform::fileprovider::fuse {

using namespace detail;

namespace {

struct ChangesReply {
  std::vector<ItemPtr> updated;
  std::vector<ItemIdentifier> deleted;
  SyncAnchor anchor;
  bool moreComing = false;
  std::optional<Error> error;
};

// Collects one batch of changes.
class ChangesObserver : public ChangeObserver {
 public:
  explicit ChangesObserver(std::shared_ptr<Waits::Slot<ChangesReply>> slot) : slot_(std::move(slot)) {}
  void didUpdateItems(std::vector<ItemPtr> items) override {
    std::lock_guard lock(mu_);
    for (auto& item : items) {
      if (item) reply_.updated.push_back(std::move(item));
    }
  }
  void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) override {
    std::lock_guard lock(mu_);
    reply_.deleted.insert(reply_.deleted.end(), identifiers.begin(), identifiers.end());
  }
  void finishEnumeratingChangesUpToSyncAnchor(SyncAnchor anchor, bool moreComing) override {
    ChangesReply reply;
    {
      std::lock_guard lock(mu_);
      reply = std::move(reply_);
    }
    reply.anchor = std::move(anchor);
    reply.moreComing = moreComing;
    slot_->deliver(std::move(reply));
  }
  void finishEnumeratingWithError(Error error) override {
    ChangesReply reply;
    reply.error = std::move(error);
    slot_->deliver(std::move(reply));
  }

 private:
  std::shared_ptr<Waits::Slot<ChangesReply>> slot_;
  std::mutex mu_;
  ChangesReply reply_;  // guarded by mu_
};

}  // namespace

void FuseHost::Impl::setChangesLive(bool live) {
  MutexLock lock(cacheMu);
  // A connection (re)opened: what was kept until now is checked once more,
  // each folder when it is next used, since changes made before were not
  // all announced.
  if (live) liveSince = Clock::now();
  if (live == changesLive) return;
  changesLive = live;
  logger().info(live ? "changes made elsewhere arrive as they happen: listings are kept until they change"
                     : "changes made elsewhere do not arrive now: listings are kept for a short while");
}

void FuseHost::Impl::foldersChanged(const std::vector<ItemIdentifier>& folders) {
  // The changes the extension announces tell of new, renamed and removed
  // items, never of a new version of an item: a change of a folder heard
  // from the service has its listing enumerated again, once, when it is
  // next used (kept until then, to show as last seen).
  MutexLock lock(cacheMu);
  for (const auto& folder : folders) markChangedLocked(folder);
}

void FuseHost::Impl::changesHeard(const std::vector<ItemIdentifier>& folders) {
  // What is kept of these folders may lack the change until the extension's
  // listing of each for it arrives (containerDescribed); it is served as it
  // is meanwhile, so a walk never waits for the service while colleagues work.
  MutexLock lock(cacheMu);
  const auto now = Clock::now();
  for (const auto& folder : folders) {
    if (listings.count(folder) || enumerations.count(folder)) heardChanges[folder] = now;
  }
}

void FuseHost::Impl::markChangedLocked(const ItemIdentifier& folder) {
  if (auto running = enumerations.find(folder); running != enumerations.end()) {
    running->second->announcedChanged = true;
  }
  auto it = listings.find(folder);
  if (it == listings.end() || it->second->announcedChanged) return;
  // The same entries: the index of where items are listed stays as it is.
  auto marked = std::make_shared<Listing>(*it->second);
  marked->announcedChanged = true;
  it->second = std::move(marked);
}

bool FuseHost::Impl::placedHereLately(const ItemIdentifier& identifier) {
  MutexLock lock(cacheMu);
  auto own = leftBehind.find(identifier);
  if (own == leftBehind.end() || own->second.folder.empty()) return false;
  if (auto places = listedAt.find(identifier); places != listedAt.end()) {
    for (const auto& [folder, folded] : places->second) markChangedLocked(folder);
  }
  return true;
}

std::vector<ItemIdentifier> FuseHost::Impl::foldersChangedBy(const Item& item) {
  const auto parent = item.parentItemIdentifier();
  const auto name = foldedName(servedFileName(item.filename()).value_or(item.filename()));
  std::vector<ItemIdentifier> changed;
  bool stayed = false;
  for (auto& [folder, folded] : placesOf(item.itemIdentifier())) {
    if (parent && folder == *parent && folded == name) {
      stayed = true;  // a new version, or another date: no entry changed
    } else {
      changed.push_back(std::move(folder));
    }
  }
  if (parent && !stayed) changed.push_back(*parent);
  return changed;
}

void FuseHost::Impl::onSignal(const ItemIdentifier& container) {
  if (!serving) return;
  const auto signal = ++signalsHeard;
  if (container != kWorkingSetContainerItemIdentifier) {
    forgetListing(container);
    invalidateKernel({}, {container});
  }
  std::weak_ptr<Impl> weak = weak_from_this();
  changesQueue->async([weak, signal] {
    auto self = weak.lock();
    if (!self) return;
    self->guardChanges([&] { self->syncChanges(); });
    self->signalsApplied = signal;
  });
}

bool FuseHost::Impl::signalledChangesApplied() const {
  if (signalsApplied.load() != signalsHeard.load()) return false;
  return kernelNotes.made() == kernelNotes.posted();
}

void FuseHost::Impl::guardChanges(const std::function<void()>& work) {
  std::string problem;
  try {
    work();
    return;
  } catch (const FsError& e) {
    problem = std::strerror(e.code);
  } catch (const std::exception& e) {
    problem = e.what();
  } catch (...) {
    problem = "unknown failure";
  }
  logger().error("changes could not be enumerated: " + problem);
  forgetAllListings();
  anchor.reset();
}

std::shared_ptr<Enumerator> FuseHost::Impl::workingSet() {
  std::optional<Error> error;
  auto enumerator = enumerating->enumerator(kWorkingSetContainerItemIdentifier, Request{}, &error);
  if (!enumerator) failWith(error.value_or(Error(std::string(kCocoaErrorDomain), 3328)), "working set");
  return enumerator;
}

void FuseHost::Impl::fetchAnchor() {
  auto enumerator = workingSet();
  auto s = slot<std::optional<SyncAnchor>>();
  enumerator->currentSyncAnchor([s](std::optional<SyncAnchor> a) { s->deliver(std::move(a)); });
  anchor = s->await(settings.listingTimeout);
  enumerator->invalidate();
}

bool FuseHost::Impl::kernelShowsAsIs(const Item& item) {
  const auto where = inodes.whereIs(item.itemIdentifier());
  if (!where) return false;
  const auto parent = item.parentItemIdentifier().value_or(kRootContainerItemIdentifier);
  const auto folder =
      parent == kRootContainerItemIdentifier ? std::optional<Inodes::Ino>(Inodes::kRoot) : inodes.inodeOf(parent);
  return folder && *folder == where->first && servedFileName(item.filename()) == where->second;
}

void FuseHost::Impl::syncChanges() {
  if (!anchor) {
    // Without a starting point every listing may be out of date.
    forgetAllListings();
    fetchAnchor();
    return;
  }
  auto enumerator = workingSet();
  for (bool more = true; more;) {
    auto s = slot<ChangesReply>();
    enumerator->enumerateChanges(std::make_shared<ChangesObserver>(s), *anchor);
    auto reply = s->await(settings.listingTimeout);
    if (reply.error) {
      enumerator->invalidate();
      failWith(*reply.error, "working set changes");
    }
    // The kernel forgets the names it keeps of what changed here.
    std::vector<ItemIdentifier> entries = reply.deleted;
    std::vector<ItemIdentifier> folders;
    for (const auto& item : reply.updated) {
      const auto changed = foldersChangedBy(*item);
      // One from before a change made here: its folder is listed again instead.
      if (!applyItem(item)) continue;
      for (const auto& folder : changed) entriesChanged(folder);
      if (auto parent = item->parentItemIdentifier()) folders.push_back(*parent);
      // A name the kernel shows as it is (a rename made here) keeps its
      // inode: forgetting it would give the file another number.
      if (!kernelShowsAsIs(*item)) entries.push_back(item->itemIdentifier());
    }
    for (const auto& identifier : reply.deleted) {
      // One this mount moved lately, which the service's answer placed
      // where it shows now: the extension may have found it gone from where
      // it was, from our own move. Its folders are listed again when next
      // used instead: a listing tells whether it is still there.
      if (placedHereLately(identifier)) continue;
      for (auto& [folder, name] : placesOf(identifier)) {
        entriesChanged(folder);
        folders.push_back(std::move(folder));
      }
      forgetServed(removeItem(identifier));  // their dates went with removeItem
    }
    invalidateKernel(std::move(entries), std::move(folders));
    anchor = std::move(reply.anchor);
    more = reply.moreComing;
  }
  enumerator->invalidate();
}

}  // namespace platform::fileprovider::fuse
