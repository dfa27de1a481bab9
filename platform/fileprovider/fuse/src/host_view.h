// What the write-back queue and the rules of a change's end (settling.h)
// need of the host: its settings, journal and content store, the listings
// it keeps, its notices and the kernel's names. The host implements it
// (host_access.cpp); nothing behind it waits for the service except
// moveItem, so the rest may be called with the nodes lock held.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "content_store.h"
#include "journal.h"
#include "platform/fileprovider_fuse.h"

namespace platform::fileprovider::fuse::detail {

class HostView {
 public:
  virtual ~HostView() = default;

  // Set while mounted; the queue and its rules run only then.
  virtual const Settings& settings() const = 0;
  virtual Journal& journal() = 0;
  virtual ContentStore& store() = 0;
  virtual const std::filesystem::path& recoveryDirectory() const = 0;
  // Whether the mount is going away (waits end).
  virtual bool cancelled() const = 0;

  // Tells the user that work went somewhere other than where they put it
  // (`what`: the notice's summary, after the room's name).
  virtual void tell(Logger::Level level, const std::string& what, const std::string& body) = 0;

  // The listings learn the item as the service answered a change of it,
  // known before as `was` when that is not empty.
  virtual void applyToListings(const ItemPtr& item, const ItemIdentifier& was) = 0;
  // The item leaves every kept listing (removed on the service), and what
  // the host keeps of it as a folder goes with it.
  virtual void removeFromListings(const ItemIdentifier& identifier) = 0;
  // A folder made here is on the service as `served` from now on: what the
  // host keeps of it under `local` (when its entries changed) goes there.
  virtual void folderLanded(const ItemIdentifier& local, const ItemIdentifier& served) = 0;
  // A folder made here went without landing (refused for good).
  virtual void localFolderGone(const ItemIdentifier& local) = 0;
  // The folder is enumerated again when next used.
  virtual void forgetListing(const ItemIdentifier& folder) = 0;
  // The item as the kept listing of `folder` shows it; null when it shows
  // no item of that identifier (or none is kept).
  virtual ItemPtr listedIn(const ItemIdentifier& folder, const ItemIdentifier& identifier) = 0;
  // Where a folder listed in this mount was last seen (its folder and name).
  virtual std::optional<std::pair<ItemIdentifier, std::string>> folderPlace(const ItemIdentifier& folder) = 0;
  // Renames or moves the item on the service (waits for the extension:
  // never with a host lock held); throws FsError when it fails.
  virtual int moveItem(const ItemPtr& item, const ItemIdentifier& folder, const std::string& name) = 0;

  // The date of a version this mount sent, as programs here saw it.
  virtual void rememberSentDate(const Item& item, Date modified) = 0;
  virtual void forgetSentDate(const ItemIdentifier& identifier) = 0;

  // The kernel forgets these names and what it keeps of these folders
  // (later, on the notices' thread; never waits).
  virtual void invalidateKernel(std::vector<ItemIdentifier> entries, std::vector<ItemIdentifier> folders) = 0;
};

}  // namespace platform::fileprovider::fuse::detail
