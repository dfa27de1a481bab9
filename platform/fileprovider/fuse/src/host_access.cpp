// The host as the write-back queue and the rules of a change's end see it
// (host_view.h).
#include "host_impl.h"

namespace platform::fileprovider::fuse {

using namespace detail;
using HostAccess = FuseHost::Impl::HostAccess;

// Gives the write-back side a narrow window onto the host: each method forwards to the host's
// settings, journal, store, notice sink, listing cache, folder dates, sent-date memory or kernel
// invalidation. Only listedIn does its own work, reading the shared listing cache under the host's
// cache mutex.
const Settings& HostAccess::settings() const { return host.settings; }

Journal& HostAccess::journal() { return *host.journal; }

ContentStore& HostAccess::store() { return *host.store; }

const std::filesystem::path& HostAccess::recoveryDirectory() const { return host.recoveryDirectory; }

bool HostAccess::cancelled() const { return host.waits->cancelled(); }

void HostAccess::tell(Logger::Level level, const std::string& what, const std::string& body) {
  // The summary line goes through the host's noticeSummary before it reaches the notice sink; the
  // body is passed unchanged.
  host.notices->tell(level, host.noticeSummary(what), body);
}

void HostAccess::applyToListings(const ItemPtr& item, const ItemIdentifier& was) { host.applyToListings(item, was); }

// Removal from listings is done by the host's general removeItem.
void HostAccess::removeFromListings(const ItemIdentifier& identifier) { host.removeItem(identifier); }

void HostAccess::folderLanded(const ItemIdentifier& local, const ItemIdentifier& served) {
  host.folderDates.landed(local, served);
}

void HostAccess::localFolderGone(const ItemIdentifier& local) { host.folderDates.forget(local); }

void HostAccess::forgetListing(const ItemIdentifier& folder) { host.forgetListing(folder); }

ItemPtr HostAccess::listedIn(const ItemIdentifier& folder, const ItemIdentifier& identifier) {
  // The lock is held for the whole scan, so the entry found cannot change while the listing is
  // searched.
  MutexLock lock(host.cacheMu);
  if (auto it = host.listings.find(folder); it != host.listings.end()) {
    // Listings are keyed by name, so finding an identifier takes a linear scan. The first match is
    // returned, and nullptr means the folder is not cached or has no such entry.
    for (const auto& [name, listed] : it->second->byName) {
      if (listed->itemIdentifier() == identifier) return listed;
    }
  }
  return nullptr;
}

std::optional<std::pair<ItemIdentifier, std::string>> HostAccess::folderPlace(const ItemIdentifier& folder) {
  return host.folderPlace(folder);
}

int HostAccess::moveItem(const ItemPtr& item, const ItemIdentifier& folder, const std::string& name) {
  return host.moveItem(item, folder, name);
}

void HostAccess::rememberSentDate(const Item& item, Date modified) { host.rememberSentDate(item, modified); }

void HostAccess::forgetSentDate(const ItemIdentifier& identifier) { host.forgetSentDate(identifier); }

// Both lists are taken by value and moved on, so a caller passing temporaries causes no copies.
void HostAccess::invalidateKernel(std::vector<ItemIdentifier> entries, std::vector<ItemIdentifier> folders) {
  host.invalidateKernel(std::move(entries), std::move(folders));
}

}  // namespace platform::fileprovider::fuse
