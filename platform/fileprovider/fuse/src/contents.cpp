// Reading: contents come from the content store; an item version that is
// not kept there is fetched once, however many programs open it at once,
// and kept for the next open.
#include <unistd.h>

#include "host_impl.h"

namespace platform::fileprovider::fuse {

namespace fs = std::filesystem;
using namespace detail;

LocalFilePtr FuseHost::Impl::contentsOf(const ItemPtr& item) {
  const auto key = std::make_pair(item->itemIdentifier(), item->itemVersion().contentVersion);
  if (auto kept = store->open(key.first, key.second)) return kept;
  std::shared_ptr<Waits::Slot<FetchReply>> pending;
  bool start = false;
  {
    std::lock_guard lock(fetchMu);
    // The fetch may have ended between the look into the store and here.
    if (auto kept = store->open(key.first, key.second)) return kept;
    auto& entry = fetches[key];
    if (!entry) {
      entry = slot<FetchReply>();
      start = true;
    }
    pending = entry;
  }
  if (start) {
    std::weak_ptr<Impl> weak = weak_from_this();
    auto temporary = domainTemporaryDirectory;
    extension->fetchContents(
        item->itemIdentifier(), item->itemVersion(), Request{},
        [weak, key, temporary](std::optional<fs::path> url, ItemPtr, std::optional<Error> error) {
          if (auto self = weak.lock()) return self->fetched(key, std::move(url), std::move(error));
          // Nobody waits any more: what the extension put into the
          // domain's temporary directory is ours to remove.
          if (url && temporary && isInside(*url, *temporary)) ::unlink(url->c_str());
        });
  }
  // A fetch that outlives this wait still lands in the store.
  auto reply = pending->awaitShared(settings.contentTimeout);
  if (reply.error) failWith(*reply.error, "fetch " + item->itemIdentifier());
  if (!reply.file) fail(EIO);
  return reply.file;
}

void FuseHost::Impl::fetched(const std::pair<ItemIdentifier, Bytes>& key, std::optional<fs::path> url,
                             std::optional<Error> error) {
  FetchReply reply;
  if (error) {
    reply.error = std::move(error);
  } else if (!url) {
    reply.error = posixError(EIO);
  } else {
    // Files the extension put into the domain's temporary directory are
    // handed over to us; anything else is copied.
    bool owned = domainTemporaryDirectory && isInside(*url, *domainTemporaryDirectory);
    auto adopted = store->adopt(key.first, key.second, *url, owned);
    if (adopted.ok()) {
      reply.file = *adopted;
    } else {
      logger().error("fetched contents of " + key.first + " cannot be kept: " + adopted.error().debugDescription());
      if (owned) ::unlink(url->c_str());
      reply.error = adopted.error();
    }
  }
  std::shared_ptr<Waits::Slot<FetchReply>> pending;
  {
    std::lock_guard lock(fetchMu);
    auto it = fetches.find(key);
    if (it == fetches.end()) return;
    pending = std::move(it->second);
    fetches.erase(it);
  }
  pending->deliver(std::move(reply));
}

}  // namespace platform::fileprovider::fuse
