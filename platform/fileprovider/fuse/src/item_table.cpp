// The item table: folder listings from the extension's enumerators, kept
// for a short while and updated by the changes the extension announces;
// names compare as the service compares them. Also the metadata requests
// to the extension (rename, move, delete).
#include <algorithm>
#include <cstring>
#include <ctime>

#include "host_impl.h"
#include "repeated_lines.h"

namespace platform::fileprovider::fuse {

namespace fs = std::filesystem;
using namespace detail;

namespace detail {

const Logger& logger() {
  static const Logger logger("com.corvane.fileprovider", "fuse");
  return logger;
}

void fail(int code) { throw FsError{code}; }

RepeatedLines& repeatedFailures() {
  static RepeatedLines lines;
  return lines;
}

void failWith(const Error& error, std::string_view what) {
  // Of a kind: the request (its first words, without the item) and the error.
  const auto request = what.substr(0, what.rfind(' '));
  repeatedFailures().log(logger(), Logger::Level::error,
                         std::string(request) + " " + error.domain() + " " + std::to_string(error.code()),
                         std::string(what) + ": " + error.debugDescription());
  throw FsError{errnoForError(error), isTransient(error)};
}

bool isTransient(const Error& error) {
  if (error.domain() == kFileProviderErrorDomain) {
    return error.code() == error_code::kServerUnreachable || error.code() == error_code::kNotAuthenticated;
  }
  if (error.domain() == kCocoaErrorDomain) {
    // The extension wraps the cause of a failed upload.
    if (auto cause = error.underlyingError()) return isTransient(*cause);
    return false;
  }
  if (error.domain() == kPOSIXErrorDomain) {
    return error.code() == ETIMEDOUT || error.code() == EHOSTUNREACH || error.code() == ECONNREFUSED ||
           error.code() == ECONNRESET || error.code() == ENETUNREACH || error.code() == EAGAIN;
  }
  if (error.domain() == kURLErrorDomain) return true;  // no answer, or none in time
  // Errors of the service carry the HTTP status.
  long status = error.code();
  if (status >= 500 && status <= 599) return true;
  if (status == 401 || status == 408 || status == 429) return true;
  if (status >= 400 && status <= 499) return false;
  return true;
}

bool isFolder(const Item& item) { return item.contentType() == UTType::folder(); }

std::shared_ptr<ItemTemplate> templateOf(const Item& item) {
  auto t = std::make_shared<ItemTemplate>();
  t->identifier = item.itemIdentifier();
  t->parent = item.parentItemIdentifier();
  t->name = item.filename();
  t->caps = item.capabilities();
  t->version = item.itemVersion();
  t->type = item.contentType();
  t->created = item.creationDate();
  t->modified = item.contentModificationDate();
  t->lastUsed = item.lastUsedDate();
  t->size = item.documentSize();
  return t;
}

std::shared_ptr<ItemTemplate> rootItem() {
  auto root = std::make_shared<ItemTemplate>();
  root->identifier = kRootContainerItemIdentifier;
  root->name = "/";
  root->type = UTType::folder();
  root->caps = capability::kReading | capability::kWriting;
  return root;
}

timespec toTimespec(Date date) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch()).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1'000'000'000;
    ts.tv_sec -= 1;
  }
  return ts;
}

Date fromTimespec(const timespec& ts) {
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(ts.tv_sec) +
                                                         std::chrono::nanoseconds(ts.tv_nsec)));
}

std::pair<std::string, std::string> splitPath(std::string_view path) {
  auto slash = path.rfind('/');
  std::string parent(slash == 0 ? std::string_view("/") : path.substr(0, slash));
  return {parent, std::string(path.substr(slash + 1))};
}

bool isInside(const fs::path& file, const fs::path& folder) {
  std::error_code ec;
  auto f = fs::weakly_canonical(file, ec);
  if (ec) return false;
  auto d = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  auto [fEnd, dEnd] = std::mismatch(f.begin(), f.end(), d.begin(), d.end());
  return dEnd == d.end() && fEnd != f.end();
}

namespace {

// The lower-case form of a code point of the alphabets with simple case
// pairs (Latin, Latin-1, Latin Extended-A, Greek, Cyrillic).
char32_t lowerCase(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80) return c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
      (c >= 0x410 && c <= 0x42F))
    return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x138 && c != 0x149 && c != 0x17F) {
    bool oddLower = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    bool upper = oddLower ? (c % 2 == 1) : (c % 2 == 0);
    return upper ? c + 1 : c;
  }
  return c;
}

void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

namespace {
// Never the start of an identifier of the service (its identifiers are
// numbers with a kind, or the system's container names).
constexpr std::string_view kLocalFolderPrefix = "corvane.local-folder.";
}  // namespace

ItemIdentifier localFolderId(std::int64_t seq) { return std::string(kLocalFolderPrefix) + std::to_string(seq); }

bool isLocalFolderId(const ItemIdentifier& identifier) {
  return identifier.compare(0, kLocalFolderPrefix.size(), kLocalFolderPrefix) == 0;
}

std::string localTimeNow(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[64];
  return std::string(stamp, std::strftime(stamp, sizeof stamp, format, &local));
}

std::string foldedName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    auto byte = static_cast<unsigned char>(name[i]);
    int length = byte < 0x80 ? 1 : (byte >> 5) == 6 ? 2 : (byte >> 4) == 14 ? 3 : (byte >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > name.size()) {
      out += name[i++];  // not UTF-8: compared as it is
      continue;
    }
    char32_t c = length == 1 ? byte : byte & (0x7F >> length);
    bool valid = true;
    for (int k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(name[i + k]);
      if ((next & 0xC0) != 0x80) valid = false;
      c = (c << 6) | (next & 0x3F);
    }
    if (!valid) {
      out += name[i++];
      continue;
    }
    appendUTF8(out, lowerCase(c));
    i += length;
  }
  return out;
}

bool isSameOrWithin(std::string_view path, std::string_view folder) {
  const auto p = foldedName(path);
  const auto f = foldedName(folder);
  return p.starts_with(f) && (p.size() == f.size() || p[f.size()] == '/' || f == "/");
}

}  // namespace detail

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

void addServed(std::map<std::string, ItemPtr>& byName, ItemPtr item) {
  auto name = servedFileName(item->filename());
  if (!name) {
    logger().notice("item " + item->itemIdentifier() + " has a name that cannot be a file name; not shown");
    return;
  }
  if (!byName.emplace(foldedName(*name), item).second) {
    logger().notice("two items named \"" + *name + "\" in one folder; " + item->itemIdentifier() + " not shown");
  }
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
    if (it != listings.end() && currentLocked(*it->second)) return {it->second, nullptr};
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
  std::vector<ItemIdentifier> gone;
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
        auto& kept = listings[container];
        if (kept) gone = goneFrom(*kept, *fresh);
        kept = fresh;
        installed = true;
      }
    }
    endStream(std::nullopt, installed ? fresh : nullptr);
    if (installed) break;
  }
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

bool FuseHost::Impl::currentLocked(const Listing& listing) const {
  if (listing.announcedChanged) return false;
  const auto age = Clock::now() - listing.fetched;
  if (age < settings.listingLifetime) return true;
  // While changes arrive as they happen, the ones of this folder have been
  // applied to it since it was asked for (or have dropped it).
  return changesLive && listing.asked >= liveSince && age < settings.liveListingLifetime;
}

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
  for (const auto& folder : folders) {
    if (auto running = enumerations.find(folder); running != enumerations.end()) {
      running->second->announcedChanged = true;
    }
    auto it = listings.find(folder);
    if (it == listings.end() || it->second->announcedChanged) continue;
    auto marked = std::make_shared<Listing>(*it->second);
    marked->announcedChanged = true;
    it->second = std::move(marked);
  }
}

void FuseHost::Impl::forgetListing(const ItemIdentifier& container) {
  MutexLock lock(cacheMu);
  ++generation;
  listings.erase(container);
}

void FuseHost::Impl::forgetAllListings() {
  MutexLock lock(cacheMu);
  ++generation;
  listings.clear();
}

void FuseHost::Impl::removeItemLocked(const ItemIdentifier& identifier) {
  ++generation;
  listings.erase(identifier);
  for (auto& [container, list] : listings) {
    auto it = std::find_if(list->byName.begin(), list->byName.end(),
                           [&](const auto& entry) { return entry.second->itemIdentifier() == identifier; });
    if (it == list->byName.end()) continue;
    auto copy = std::make_shared<Listing>(*list);
    copy->byName.erase(it->first);
    list = copy;
  }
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

void FuseHost::Impl::applyToListings(const ItemPtr& item) {
  MutexLock lock(cacheMu);
  removeItemLocked(item->itemIdentifier());
  auto parent = item->parentItemIdentifier();
  if (!parent) return;
  if (isFolder(*item)) folderPlaces[item->itemIdentifier()] = {*parent, item->filename()};
  auto it = listings.find(*parent);
  if (it == listings.end()) return;
  auto copy = std::make_shared<Listing>(*it->second);
  addServed(copy->byName, item);
  it->second = copy;
}

void FuseHost::Impl::applyItem(const ItemPtr& item) {
  applyToListings(item);
  // A file with local contents learns the item's latest name and folder.
  localItemChanged(item);
}

void FuseHost::Impl::removeItem(const ItemIdentifier& identifier) {
  MutexLock lock(cacheMu);
  removeItemLocked(identifier);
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

// ---------------------------------------------------------------------------
// Metadata requests

namespace {
ItemChangeCompletion changeCompletion(std::shared_ptr<Waits::Slot<ChangeReply>> s) {
  return [s](ItemPtr item, ItemFields, bool, std::optional<Error> error) {
    s->deliver(ChangeReply{std::move(item), std::move(error)});
  };
}
}  // namespace

ItemPtr FuseHost::Impl::modify(std::shared_ptr<ItemTemplate> tmpl, ItemVersion base, ItemFields fields,
                               std::chrono::milliseconds timeout) {
  auto s = slot<ChangeReply>();
  extension->modifyItem(tmpl, std::move(base), fields, std::nullopt, Request{}, changeCompletion(s));
  auto reply = s->await(timeout);
  if (reply.error) failWith(*reply.error, "modify " + tmpl->itemIdentifier());
  return afterChange(std::move(reply.item), tmpl->parent.value_or(kRootContainerItemIdentifier));
}

ItemPtr FuseHost::Impl::afterChange(ItemPtr item, const ItemIdentifier& folder) {
  if (item) {
    applyItem(item);
  } else {
    forgetListing(folder);
  }
  return item;
}

bool FuseHost::Impl::remove(const Item& item) {
  if (!isFolder(item)) {
    // A file goes only at the version this mount knew: one someone else
    // saved since (listed here or not) is not removed with it. One look-up,
    // within the listing time-out; one that cannot tell leaves it to the
    // removal's own answer.
    auto now = service.lookUp(item.itemIdentifier());
    const auto& theirs = now.item;
    if (theirs && theirs->itemIdentifier() == item.itemIdentifier() && !isFolder(*theirs) &&
        theirs->itemVersion().contentVersion != item.itemVersion().contentVersion && !service.sentHere(*theirs)) {
      logger().notice("\"" + item.filename() + "\" is not removed: someone else saved a version of it since");
      MutexLock lock(nodes.mu);
      writeBack.nodesHeld();
      writeBack.removalDroppedLocked(item.filename(), item.itemIdentifier(),
                                     item.parentItemIdentifier().value_or(kRootContainerItemIdentifier), theirs);
      return false;
    }
  }
  auto s = slot<std::optional<Error>>();
  extension->deleteItem(item.itemIdentifier(), item.itemVersion(), Request{},
                        [s](std::optional<Error> error) { s->deliver(std::move(error)); });
  if (auto error = s->await(settings.listingTimeout)) failWith(*error, "delete " + item.itemIdentifier());
  noteRemoved(item.itemIdentifier());
  forgetSentDate(item.itemIdentifier());
  removeItem(item.itemIdentifier());
  return true;
}

void FuseHost::Impl::sendChange(const Outgoing& change, std::function<void(ChangeReply)> answer) {
  // An answer after the host went is dropped.
  std::weak_ptr<Impl> weak = weak_from_this();
  auto reply = [weak, answer = std::move(answer)](ChangeReply r) {
    if (auto self = weak.lock()) answer(std::move(r));
  };
  auto changed = [reply](ItemPtr item, ItemFields, bool, std::optional<Error> error) {
    reply({std::move(item), std::move(error)});
  };
  const auto& name = change.name;
  switch (change.kind) {
    case PendingChange::Kind::create:
      logger().info("sending the new file \"" + name + "\"");
      extension->createItem(change.tmpl, field::kContents | field::kFilename | field::kParentItemIdentifier,
                            change.contents, Request{}, changed);
      break;
    case PendingChange::Kind::modify:
      logger().info("sending the contents of \"" + name + "\"");
      extension->modifyItem(change.tmpl, change.base, field::kContents, change.contents, Request{}, changed);
      break;
    case PendingChange::Kind::createFolder:
      logger().info("creating the folder \"" + name + "\"");
      extension->createItem(change.tmpl, field::kFilename | field::kParentItemIdentifier, std::nullopt, Request{},
                            changed);
      break;
    case PendingChange::Kind::remove:
      logger().info("removing \"" + name + "\"");
      extension->deleteItem(change.target, change.base, Request{},
                            [reply](std::optional<Error> error) { reply({nullptr, std::move(error)}); });
      break;
  }
}

// ---------------------------------------------------------------------------
// Changes announced by the extension

void FuseHost::Impl::onSignal(const ItemIdentifier& container) {
  if (!serving) return;
  if (container != kWorkingSetContainerItemIdentifier) {
    forgetListing(container);
    invalidateKernel({}, {container});
  }
  std::weak_ptr<Impl> weak = weak_from_this();
  changesQueue->async([weak] {
    if (auto self = weak.lock()) self->guardChanges([&] { self->syncChanges(); });
  });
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
      entries.push_back(item->itemIdentifier());
      if (auto parent = item->parentItemIdentifier()) folders.push_back(*parent);
      for (const auto& folder : foldersChangedBy(*item)) entriesChanged(folder);
      applyItem(item);
    }
    for (const auto& identifier : reply.deleted) {
      for (auto& [folder, name] : placesOf(identifier)) {
        entriesChanged(folder);
        folders.push_back(std::move(folder));
      }
      removeItem(identifier);
    }
    invalidateKernel(std::move(entries), std::move(folders));
    anchor = std::move(reply.anchor);
    more = reply.moreComing;
  }
  enumerator->invalidate();
}

}  // namespace platform::fileprovider::fuse
