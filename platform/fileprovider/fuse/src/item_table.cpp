// The item table: folder listings from the extension's enumerators, kept
// for a short while and updated by the changes the extension announces
// (announced_changes.cpp); names compare as the service compares them.
#include <algorithm>

#include "host_impl.h"

namespace platform::fileprovider::fuse {

using namespace detail;

namespace {

// Collects one page of an enumeration.
struct ListingReply {
  std::vector<ItemPtr> items;
  std::optional<Page> nextPage;
  std::optional<Error> error;
};

class ListingObserver : public EnumerationObserver {
 public:
  using OnItems = std::function<void(const std::vector<ItemPtr>&)>;
  ListingObserver(std::shared_ptr<Waits::Slot<ListingReply>> slot, OnItems onItems)
      : slot_(std::move(slot)), onItems_(std::move(onItems)) {}
  void didEnumerateItems(std::vector<ItemPtr> items) override {
    std::lock_guard lock(mu_);
    auto first = items_.size();
    for (auto& item : items) {
      if (item) items_.push_back(std::move(item));
    }
    // Readers may go along with the items as they come.
    if (onItems_ && items_.size() > first) {
      onItems_(std::vector<ItemPtr>(items_.begin() + static_cast<std::ptrdiff_t>(first), items_.end()));
    }
  }
  void finishEnumeratingUpToPage(std::optional<Page> nextPage) override {
    slot_->deliver(ListingReply{takeItems(), std::move(nextPage), std::nullopt});
  }
  void finishEnumeratingWithError(Error error) override { slot_->deliver(ListingReply{{}, std::nullopt, error}); }

 private:
  std::vector<ItemPtr> takeItems() {
    std::lock_guard lock(mu_);
    return std::move(items_);
  }
  std::shared_ptr<Waits::Slot<ListingReply>> slot_;
  OnItems onItems_;
  std::mutex mu_;
  std::vector<ItemPtr> items_;  // guarded by mu_
};


// Adds the item under its served name; the name it shows under, if it does.
std::optional<std::string> addServed(std::map<std::string, ItemPtr>& byName, ItemPtr item) {
  auto name = servedFileName(item->filename());
  if (!name) {
    logger().notice("item " + item->itemIdentifier() + " has a name that cannot be a file name; not shown");
    return std::nullopt;
  }
  auto folded = foldedName(*name);
  if (!byName.emplace(folded, item).second) {
    logger().notice("two items named \"" + *name + "\" in one folder; " + item->itemIdentifier() + " not shown");
    return std::nullopt;
  }
  return folded;
}

// The items of an earlier listing that a later one of the folder lacks.
std::vector<ItemIdentifier> goneFrom(const Listing& before, const Listing& after) {
  std::set<ItemIdentifier> present;
  for (const auto& [folded, item] : after.byName) present.insert(item->itemIdentifier());
  std::vector<ItemIdentifier> gone;
  for (const auto& [folded, item] : before.byName) {
    if (!present.count(item->itemIdentifier())) gone.push_back(item->itemIdentifier());
  }
  return gone;
}

}  // namespace

std::vector<ItemPtr> FuseHost::Impl::enumerateFolder(
    const ItemIdentifier& container, std::chrono::milliseconds timeout,
    const std::function<void(const std::vector<ItemPtr>&)>& onItems) {
  std::optional<Error> error;
  auto enumerator = enumerating->enumerator(container, Request{}, &error);
  if (!enumerator) failWith(error.value_or(Error(std::string(kCocoaErrorDomain), 3328)), "enumerator " + container);
  std::vector<ItemPtr> items;
  auto deadline = Clock::now() + timeout;
  Page page;
  for (;;) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) fail(ETIMEDOUT);
    auto s = slot<ListingReply>();
    enumerator->enumerateItems(std::make_shared<ListingObserver>(s, onItems), page);
    ListingReply reply;
    try {
      reply = s->await(remaining);
    } catch (const FsError&) {
      enumerator->invalidate();
      throw;
    }
    if (reply.error) {
      enumerator->invalidate();
      failWith(*reply.error, "listing " + container);
    }
    std::move(reply.items.begin(), reply.items.end(), std::back_inserter(items));
    if (!reply.nextPage) break;
    page = std::move(*reply.nextPage);
  }
  enumerator->invalidate();
  return items;
}

std::pair<ListingPtr, EnumerationPtr> FuseHost::Impl::listingOrEnumeration(const ItemIdentifier& container) {
  if (isLocalFolderId(container)) {
    // A folder made here holds nothing on the service: its entries are the
    // local ones. Never kept, so that a reading of it is never taken for current.
    auto empty = std::make_shared<Listing>();
    empty->asked = empty->fetched = Clock::now();
    return {empty, nullptr};
  }
  EnumerationPtr started;
  {
    MutexLock lock(cacheMu);
    auto it = listings.find(container);
    if (it != listings.end() && currentLocked(container, *it->second)) return {it->second, nullptr};
    auto running = enumerations.find(container);
    if (running != enumerations.end()) return {nullptr, running->second};
    started = std::make_shared<Enumeration>();
    enumerations.emplace(container, started);
  }
  // Pages are fetched on while the first ones are already being read.
  std::shared_ptr<Impl> self = shared_from_this();
  dispatch::globalQueue()->async([self, container, started] { self->runEnumeration(container, started); });
  return {nullptr, started};
}

void FuseHost::Impl::runEnumeration(const ItemIdentifier& container, const EnumerationPtr& enumeration) {
  auto& e = *enumeration;
  auto endStream = [&](std::optional<int> error, ListingPtr kept) {
    {
      MutexLock lock(e.mu);
      if (e.streamed) return;
      e.streamed = true;
      e.streamError = error;
      e.streamedListing = std::move(kept);
    }
    e.cv.notify_all();
  };
  ListingPtr fresh;
  std::optional<int> error;
  bool unreachable = false;
  bool superseded = false;
  std::vector<ItemIdentifier> gone;
  std::vector<ItemIdentifier> vanished;  // gone, and shown in no other kept listing either
  // A change made while the folder was enumerated may be missing from the
  // listing: it is enumerated again (a few times at most, then served once
  // and kept for nobody). Readers going along see the first pass.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::uint64_t startGeneration;
    {
      MutexLock lock(cacheMu);
      startGeneration = generation;
    }
    auto built = std::make_shared<Listing>();
    built->asked = Clock::now();
    try {
      // Called on the extension's threads, possibly late (after a time-out).
      auto onItems = [enumeration](const std::vector<ItemPtr>& items) {
        {
          MutexLock lock(enumeration->mu);
          if (enumeration->streamed) return;
          enumeration->items.insert(enumeration->items.end(), items.begin(), items.end());
        }
        enumeration->cv.notify_all();
      };
      auto items = enumerateFolder(container, settings.listingTimeout,
                                   attempt == 0 ? ListingObserver::OnItems(onItems) : ListingObserver::OnItems());
      for (auto& item : items) addServed(built->byName, std::move(item));
      // Its age counts from here: a request that comes right after a slow
      // enumeration takes what it brought instead of asking once more.
      built->fetched = Clock::now();
    } catch (const FsError& failure) {
      error = failure.code;
      unreachable = failure.transient || failure.code == ETIMEDOUT;
    } catch (const std::exception& failure) {
      logger().error("listing " + container + " failed: " + failure.what());
      error = EIO;
    } catch (...) {
      error = EIO;
    }
    if (error && unreachable && attempt == 0) {
      // The service cannot be reached (or is busy): the folder shows as it
      // was last seen, as a disk shows its folders, and is asked for again at
      // the next look. What is kept locally stays readable and writable.
      ListingPtr last;
      {
        MutexLock lock(cacheMu);
        auto it = listings.find(container);
        if (it != listings.end()) last = it->second;
      }
      if (last) {
        logger().notice("listing " + container + " shows as last seen: the service cannot be reached now");
        {
          MutexLock lock(e.mu);
          if (!e.streamed && e.items.empty()) {
            for (const auto& [folded, item] : last->byName) e.items.push_back(item);
          }
        }
        endStream(std::nullopt, last);
        fresh = last;
        error.reset();
        break;
      }
    }
    if (error) {
      endStream(error, nullptr);
      break;
    }
    fresh = built;
    // Before any reader sees the listing end: files whose local change waits
    // and whose item is no longer in the folder keep showing there.
    keepShowingGoneLocalWork(container, *fresh);
    bool installed = false;
    {
      MutexLock lock(cacheMu);
      noteFolderPlacesLocked(container, *fresh);
      // A change of the folder announced while it was enumerated may be
      // missing: it is enumerated again, for every request that waits.
      if (generation == startGeneration && !e.announcedChanged.exchange(false)) {
        auto kept = listings.find(container);
        if (kept != listings.end() && kept->second->asked > built->asked) {
          // The extension described the folder since this was asked for:
          // what is kept is newer, and stays.
          superseded = true;
        } else {
          if (kept != listings.end()) gone = goneFrom(*kept->second, *fresh);
          settleLeftBehindLocked(container, *built);  // `fresh` is `built`, shown to nobody yet
          keepListingLocked(container, fresh);
          // Removed (or moved out of the room) unannounced: what was kept
          // of them and below them goes.
          forgetVanishedLocked(gone, vanished);
          // A change heard of before it was asked for is in it.
          if (auto heard = heardChanges.find(container); heard != heardChanges.end() && heard->second <= fresh->asked)
            heardChanges.erase(heard);
          installed = true;
        }
      }
    }
    endStream(std::nullopt, installed ? fresh : nullptr);
    if (installed || superseded) break;
  }
  forgetGone(vanished);
  // Names the kernel may still keep of items no longer here.
  invalidateKernel(std::move(gone), {});
  {
    MutexLock lock(cacheMu);
    auto it = enumerations.find(container);
    if (it != enumerations.end() && it->second == enumeration) enumerations.erase(it);
  }
  {
    MutexLock lock(e.mu);
    e.done = true;
    e.listing = fresh;
    e.error = error;
  }
  e.cv.notify_all();
}

ListingPtr FuseHost::Impl::listing(const ItemIdentifier& container) {
  auto [kept, enumeration] = listingOrEnumeration(container);
  if (kept) return kept;
  MutexLock lock(enumeration->mu);
  // Each pass of the enumeration ends by its own deadline.
  if (!enumeration->cv.wait_for(lock, 3 * settings.listingTimeout + std::chrono::seconds(1),
                                [e = enumeration.get()] {
                                  e->mu.assertHeld();  // the wait looks with it held
                                  return e->done;
                                })) {
    fail(ETIMEDOUT);
  }
  if (enumeration->error) fail(*enumeration->error);
  return enumeration->listing;
}

bool FuseHost::Impl::descriptionUsableLocked(const ItemIdentifier& container, Clock::time_point asked) {
  auto heard = heardChanges.find(container);
  if (heard == heardChanges.end()) return false;  // nothing awaits it
  auto kept = listings.find(container);
  if (kept == listings.end()) {
    heardChanges.erase(heard);
    return false;
  }
  if (lastOwnChange > asked) {
    // This mount changed listings since it was asked for, which it may
    // lack: the folder is enumerated again when next used.
    heardChanges.erase(heard);
    markChangedLocked(container);
    return false;
  }
  return kept->second->asked < asked;  // else what is kept is newer
}

void FuseHost::Impl::containerDescribed(const ItemIdentifier& container,
                                        const std::optional<std::vector<ItemPtr>>& items, Clock::time_point asked) {
  // A listing that failed describes nothing: past describeWait the folder
  // is enumerated again when next used.
  if (!serving || !items) return;
  {
    MutexLock lock(cacheMu);
    if (!descriptionUsableLocked(container, asked)) return;
  }
  auto described = std::make_shared<Listing>();
  described->asked = asked;
  for (const auto& item : *items) {
    if (item) addServed(described->byName, item);
  }
  described->fetched = Clock::now();
  keepShowingGoneLocalWork(container, *described);
  std::vector<ItemIdentifier> entries;  // gone: the kernel forgets what it keeps of them
  std::vector<ItemIdentifier> vanished;  // gone, and shown in no other kept listing either
  std::vector<ItemPtr> changed;         // new, or other than kept
  bool namesChanged = false;
  {
    MutexLock lock(cacheMu);
    if (!descriptionUsableLocked(container, asked)) return;
    const auto& kept = *listings.at(container);
    settleLeftBehindLocked(container, *described);
    entries = goneFrom(kept, *described);
    namesChanged = !entries.empty();
    for (const auto& [folded, item] : described->byName) {
      auto was = kept.byName.find(folded);
      if (was == kept.byName.end() || was->second->itemIdentifier() != item->itemIdentifier()) namesChanged = true;
      if (was == kept.byName.end() || was->second != item) changed.push_back(item);
    }
    if (auto heard = heardChanges.find(container); heard->second <= asked) heardChanges.erase(heard);
    // The extension shares the items it found as they were with what is
    // kept: when every item is one kept, nothing changed, and what the
    // kernel keeps of the folder stays good.
    if (!entries.empty() || !changed.empty()) {
      noteFolderPlacesLocked(container, *described);
      keepListingLocked(container, described);
      forgetVanishedLocked(entries, vanished);
    }
  }
  forgetGone(vanished);
  if (entries.empty() && changed.empty()) return;
  if (namesChanged) entriesChanged(container);
  // A name the kernel shows as it is keeps its inode (its attributes are
  // asked for again within kernelCacheSeconds).
  for (const auto& item : changed) {
    if (!kernelShowsAsIs(*item)) entries.push_back(item->itemIdentifier());
  }
  invalidateKernel(std::move(entries), {container});
}

bool FuseHost::Impl::currentLocked(const ItemIdentifier& container, const Listing& listing) const {
  if (listing.announcedChanged) return false;
  // A change was heard of in the folder: the extension's own listing of it
  // for that change replaces it soon; should it not come, the folder is
  // enumerated again.
  if (auto heard = heardChanges.find(container);
      heard != heardChanges.end() && Clock::now() - heard->second >= settings.describeWait)
    return false;
  const auto age = Clock::now() - listing.fetched;
  if (age < settings.listingLifetime) return true;
  // While changes arrive as they happen, the ones of this folder have been
  // applied to it since it was asked for (or have dropped it).
  return changesLive && listing.asked >= liveSince && age < settings.liveListingLifetime;
}

void FuseHost::Impl::forgetListing(const ItemIdentifier& container) {
  MutexLock lock(cacheMu);
  ++generation;
  keepListingLocked(container, nullptr);
}

void FuseHost::Impl::forgetAllListings() {
  MutexLock lock(cacheMu);
  ++generation;
  listings.clear();
  listedAt.clear();
  heardChanges.clear();
}

void FuseHost::Impl::keepListingLocked(const ItemIdentifier& container, ListingPtr listing) {
  auto it = listings.find(container);
  if (it != listings.end()) {
    for (const auto& [folded, item] : it->second->byName) unlistLocked(item->itemIdentifier(), container);
  }
  if (!listing) {
    if (it != listings.end()) listings.erase(it);
    heardChanges.erase(container);
    return;
  }
  for (const auto& [folded, item] : listing->byName) listedAt[item->itemIdentifier()].emplace_back(container, folded);
  if (it != listings.end()) {
    it->second = std::move(listing);
  } else {
    listings.emplace(container, std::move(listing));
  }
}

void FuseHost::Impl::unlistLocked(const ItemIdentifier& identifier, const ItemIdentifier& container) {
  auto it = listedAt.find(identifier);
  if (it == listedAt.end()) return;
  std::erase_if(it->second, [&](const auto& place) { return place.first == container; });
  if (it->second.empty()) listedAt.erase(it);
}

void FuseHost::Impl::removeItemLocked(const ItemIdentifier& identifier) {
  ++generation;
  keepListingLocked(identifier, nullptr);  // a folder's own listing
  auto found = listedAt.find(identifier);
  if (found == listedAt.end()) return;
  const auto places = std::move(found->second);
  listedAt.erase(found);
  for (const auto& [container, folded] : places) {
    auto it = listings.find(container);
    if (it == listings.end()) continue;
    auto copy = std::make_shared<Listing>(*it->second);
    copy->byName.erase(folded);
    it->second = std::move(copy);
  }
}

std::vector<std::pair<ItemIdentifier, std::string>> FuseHost::Impl::placesOf(const ItemIdentifier& item) {
  MutexLock lock(cacheMu);
  auto it = listedAt.find(item);
  if (it == listedAt.end()) return {};
  return it->second;
}

void FuseHost::Impl::addToListingLocked(const ItemPtr& item, bool replace) {
  auto parent = item->parentItemIdentifier();
  if (!parent) return;
  if (isFolder(*item)) folderPlaces[item->itemIdentifier()] = {*parent, item->filename()};
  auto it = listings.find(*parent);
  if (it == listings.end()) return;
  auto copy = std::make_shared<Listing>(*it->second);
  if (replace) {
    // The service has just answered that the item has this name: whatever
    // the kept listing showed under it is gone from there.
    auto name = servedFileName(item->filename());
    auto taken = name ? copy->byName.find(foldedName(*name)) : copy->byName.end();
    if (taken != copy->byName.end()) {
      unlistLocked(taken->second->itemIdentifier(), *parent);
      copy->byName.erase(taken);
    }
  }
  if (auto folded = addServed(copy->byName, item)) listedAt[item->itemIdentifier()].emplace_back(*parent, *folded);
  it->second = std::move(copy);
}

void FuseHost::Impl::pruneLeftBehindLocked(Clock::time_point now) {
  // Past this age every listing kept from before the change was enumerated
  // again, and every change the extension announced meanwhile was heard.
  const auto keep = settings.liveListingLifetime + 3 * settings.listingTimeout;
  std::erase_if(leftBehind, [&](const auto& entry) { return now - entry.second.when > keep; });
}

bool FuseHost::Impl::leftBehindLocked(const ItemIdentifier& identifier, const ItemIdentifier& folder,
                                      const std::string& folded, Clock::time_point asked) const {
  auto it = leftBehind.find(identifier);
  if (it == leftBehind.end() || (asked != Clock::time_point::max() && it->second.when < asked)) return false;
  return it->second.folder.empty() || it->second.folder != folder || it->second.name != folded;
}

void FuseHost::Impl::settleLeftBehindLocked(const ItemIdentifier& container, Listing& listing) {
  if (leftBehind.empty()) return;
  for (auto it = listing.byName.begin(); it != listing.byName.end();) {
    const auto& identifier = it->second->itemIdentifier();
    auto left = leftBehind.find(identifier);
    if (left == leftBehind.end()) {
      ++it;
    } else if (left->second.when <= listing.asked) {
      leftBehind.erase(left);  // asked for after the change: as the service has it
      ++it;
    } else if (leftBehindLocked(identifier, container, it->first, listing.asked)) {
      it = listing.byName.erase(it);  // asked for before the item left: it is elsewhere now
    } else {
      ++it;
    }
  }
}

void FuseHost::Impl::ownChange(const ItemPtr& item, const ItemIdentifier& was) {
  MutexLock lock(cacheMu);
  const auto now = Clock::now();
  lastOwnChange = now;
  pruneLeftBehindLocked(now);
  const auto& identifier = item->itemIdentifier();
  if (!was.empty() && was != identifier) {
    // A file's identifier names its folder: moved, it is another one. The
    // old one shows nowhere from now on.
    removeItemLocked(was);
    leftBehind[was] = {now, {}, {}};
  }
  removeItemLocked(identifier);
  addToListingLocked(item, true);
  const auto name = servedFileName(item->filename());
  leftBehind[identifier] = {now, item->parentItemIdentifier().value_or(ItemIdentifier()),
                            name ? foldedName(*name) : std::string()};
}

void FuseHost::Impl::ownRemoval(const ItemIdentifier& identifier) {
  MutexLock lock(cacheMu);
  const auto now = Clock::now();
  lastOwnChange = now;
  pruneLeftBehindLocked(now);
  leftBehind[identifier] = {now, {}, {}};
  removeItemLocked(identifier);
}

void FuseHost::Impl::noteFolderPlacesLocked(const ItemIdentifier& container, const Listing& listing) {
  for (const auto& [folded, item] : listing.byName) {
    if (isFolder(*item)) folderPlaces[item->itemIdentifier()] = {container, item->filename()};
  }
}

std::optional<std::pair<ItemIdentifier, std::string>> FuseHost::Impl::folderPlace(const ItemIdentifier& folder) {
  MutexLock lock(cacheMu);
  auto it = folderPlaces.find(folder);
  if (it == folderPlaces.end()) return std::nullopt;
  return it->second;
}

LookedUp FuseHost::Impl::ServiceAccess::lookUp(const ItemIdentifier& identifier) {
  auto s = host.slot<LookedUp>();
  host.extension->itemForIdentifier(identifier, Request{},
                                    [s](ItemPtr item, std::optional<Error> error) { s->deliver({item, error}); });
  return s->await(host.settings.listingTimeout);
}

std::vector<ItemPtr> FuseHost::Impl::ServiceAccess::list(const ItemIdentifier& folder) {
  return host.enumerateFolder(folder, host.settings.listingTimeout);
}

LocalFilePtr FuseHost::Impl::ServiceAccess::bytesOf(const ItemPtr& item) { return host.contentsOf(item); }

std::optional<std::pair<ItemIdentifier, std::string>> FuseHost::Impl::ServiceAccess::placeOf(
    const ItemIdentifier& folder) {
  return host.folderPlace(folder);
}

bool FuseHost::Impl::ServiceAccess::sentHere(const Item& item) { return host.sentDateOf(item).has_value(); }

void FuseHost::Impl::applyToListings(const ItemPtr& item, const ItemIdentifier& was) {
  if (!was.empty() && was != item->itemIdentifier()) return ownChange(item, was);
  MutexLock lock(cacheMu);
  lastOwnChange = Clock::now();
  leftBehind.erase(item->itemIdentifier());  // the service has just said where it is
  removeItemLocked(item->itemIdentifier());
  addToListingLocked(item, false);
}

bool FuseHost::Impl::applyItem(const ItemPtr& item) {
  {
    MutexLock lock(cacheMu);
    const auto parent = item->parentItemIdentifier().value_or(ItemIdentifier());
    const auto name = servedFileName(item->filename());
    if (leftBehindLocked(item->itemIdentifier(), parent, name ? foldedName(*name) : std::string())) {
      // This mount moved, renamed or removed the item after the extension
      // may have listed the folder: the service tells where it is, when
      // the folder is next used.
      markChangedLocked(parent);
      return false;
    }
    removeItemLocked(item->itemIdentifier());
    addToListingLocked(item, false);
  }
  // A file with local contents learns the item's latest name and folder.
  localItemChanged(item);
  return true;
}

std::vector<ItemIdentifier> FuseHost::Impl::removeItem(const ItemIdentifier& identifier) {
  std::vector<ItemIdentifier> gone{identifier};
  {
    MutexLock lock(cacheMu);
    dropTreeLocked(identifier, gone);  // when it is a folder
    removeItemLocked(identifier);
  }
  for (const auto& item : gone) folderDates.forget(item);
  return gone;
}

void FuseHost::Impl::dropTreeLocked(const ItemIdentifier& folder, std::vector<ItemIdentifier>& gone) {
  std::vector<ItemIdentifier> below{folder};
  std::unordered_set<ItemIdentifier> seen{folder};
  while (!below.empty()) {
    const auto current = std::move(below.back());
    below.pop_back();
    auto it = listings.find(current);
    if (it == listings.end()) continue;
    const ListingPtr listing = it->second;
    ++generation;
    keepListingLocked(current, nullptr);
    for (const auto& [folded, item] : listing->byName) {
      const auto& identifier = item->itemIdentifier();
      if (listedAt.count(identifier) || !seen.insert(identifier).second) continue;
      gone.push_back(identifier);
      if (isFolder(*item)) below.push_back(identifier);
    }
  }
}

void FuseHost::Impl::forgetVanishedLocked(const std::vector<ItemIdentifier>& vanished,
                                          std::vector<ItemIdentifier>& gone) {
  for (const auto& identifier : vanished) {
    if (listedAt.count(identifier)) continue;  // it shows elsewhere: moved there
    gone.push_back(identifier);
    dropTreeLocked(identifier, gone);
  }
}

void FuseHost::Impl::forgetGone(const std::vector<ItemIdentifier>& gone) {
  for (const auto& item : gone) folderDates.forget(item);
  forgetServed(gone);
}

void FuseHost::Impl::forgetServed(const std::vector<ItemIdentifier>& gone) {
  if (gone.empty()) return;
  MutexLock lock(nodes.mu);
  for (const auto& item : gone) nodes.forgetServedLocked(item);
}

ItemPtr FuseHost::Impl::find(const ItemIdentifier& container, const std::string& name) {
  auto list = listing(container);
  auto it = list->byName.find(foldedName(name));
  return it == list->byName.end() ? nullptr : it->second;
}

ItemPtr FuseHost::Impl::resolve(std::string_view path) {
  ItemPtr current = rootItem();
  std::size_t pos = 1;
  while (pos < path.size()) {
    auto end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (!isFolder(*current)) fail(ENOTDIR);
    std::string name(path.substr(pos, end - pos));
    // A folder made here that the service does not have yet.
    ItemPtr next = localFolderNamed(current->itemIdentifier(), name);
    current = next ? next : find(current->itemIdentifier(), name);
    if (!current) fail(ENOENT);
    pos = end + 1;
  }
  return current;
}

ItemIdentifier FuseHost::Impl::resolveFolder(std::string_view path) {
  auto item = resolve(path);
  if (!isFolder(*item)) fail(ENOTDIR);
  return item->itemIdentifier();
}

}  // namespace platform::fileprovider::fuse
