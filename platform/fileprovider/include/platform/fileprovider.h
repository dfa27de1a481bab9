// File Provider stand-in: domains and their manager, items, enumerators and
// their observers, capabilities, changed fields, content types, progress and
// the errors an extension answers with.
//
// The host is our own: it keeps the registered domains in the application-group
// container, hands each domain to the extension object that serves it, and
// forwards enumerator signals to whoever watches the domain (the in-process
// host in tests and the provider executable; later a FUSE mount).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/foundation.h"

namespace platform::fileprovider {

using Bytes = std::vector<std::uint8_t>;
using Date = std::chrono::system_clock::time_point;

// ---------------------------------------------------------------------------
// Identifiers, capabilities and changed fields

using ItemIdentifier = std::string;
using DomainIdentifier = std::string;

inline const ItemIdentifier kRootContainerItemIdentifier = "NSFileProviderRootContainerItemIdentifier";
inline const ItemIdentifier kWorkingSetContainerItemIdentifier = "NSFileProviderWorkingSetContainerItemIdentifier";
inline const ItemIdentifier kTrashContainerItemIdentifier = "NSFileProviderTrashContainerItemIdentifier";

using ItemCapabilities = std::uint64_t;
namespace capability {
inline constexpr ItemCapabilities kReading = 0x01;  // also content enumerating
inline constexpr ItemCapabilities kWriting = 0x02;  // also adding sub-items
inline constexpr ItemCapabilities kReparenting = 0x04;
inline constexpr ItemCapabilities kRenaming = 0x08;
inline constexpr ItemCapabilities kTrashing = 0x10;
inline constexpr ItemCapabilities kDeleting = 0x20;
inline constexpr ItemCapabilities kEvicting = 0x40;
}  // namespace capability

using ItemFields = std::uint64_t;
namespace field {
inline constexpr ItemFields kContents = 0x01;
inline constexpr ItemFields kFilename = 0x02;
inline constexpr ItemFields kParentItemIdentifier = 0x04;
inline constexpr ItemFields kLastUsedDate = 0x08;
inline constexpr ItemFields kContentModificationDate = 0x80;
}  // namespace field

// Content and metadata version of an item, opaque bytes chosen by the extension.
struct ItemVersion {
  Bytes contentVersion;
  Bytes metadataVersion;
  friend bool operator==(const ItemVersion&, const ItemVersion&) = default;
};

// ---------------------------------------------------------------------------
// Uniform content types

class UTType {
 public:
  explicit UTType(std::string identifier) : identifier_(std::move(identifier)) {}

  static UTType folder();        // "public.folder"
  static UTType text();          // "public.text"
  static UTType plainText();     // "public.plain-text"
  static UTType data();          // "public.data"
  static UTType propertyList();  // "com.apple.property-list"
  static UTType symbolicLink();  // "public.symlink"
  static UTType aliasFile();     // "com.apple.alias-file"

  // The type of files with this extension (case-insensitive); a dynamic
  // type "dyn.<extension>" for extensions the table does not know; nothing
  // for an empty extension.
  static std::optional<UTType> withFilenameExtension(std::string_view extension);

  const std::string& identifier() const { return identifier_; }
  friend bool operator==(const UTType&, const UTType&) = default;

 private:
  std::string identifier_;
};

// ---------------------------------------------------------------------------
// Items

class Item {
 public:
  virtual ~Item() = default;
  virtual ItemIdentifier itemIdentifier() const = 0;
  // Nothing for the root container.
  virtual std::optional<ItemIdentifier> parentItemIdentifier() const = 0;
  virtual std::string filename() const = 0;
  virtual ItemCapabilities capabilities() const = 0;
  virtual ItemVersion itemVersion() const = 0;
  virtual UTType contentType() const = 0;
  virtual std::optional<Date> creationDate() const { return std::nullopt; }
  virtual std::optional<Date> contentModificationDate() const { return std::nullopt; }
  virtual std::optional<Date> lastUsedDate() const { return std::nullopt; }
  virtual std::optional<std::uint64_t> documentSize() const { return std::nullopt; }
  virtual nlohmann::json userInfo() const { return nlohmann::json::object(); }
  virtual std::optional<Bytes> tagData() const { return std::nullopt; }
};
using ItemPtr = std::shared_ptr<Item>;

// A plain item with every property stored; what the host passes as the
// template of a create or modify request.
class ItemTemplate : public Item {
 public:
  ItemIdentifier identifier;
  std::optional<ItemIdentifier> parent;
  std::string name;
  ItemCapabilities caps = 0;
  ItemVersion version;
  UTType type = UTType::data();
  std::optional<Date> created, modified, lastUsed;
  std::optional<std::uint64_t> size;

  ItemIdentifier itemIdentifier() const override { return identifier; }
  std::optional<ItemIdentifier> parentItemIdentifier() const override { return parent; }
  std::string filename() const override { return name; }
  ItemCapabilities capabilities() const override { return caps; }
  ItemVersion itemVersion() const override { return version; }
  UTType contentType() const override { return type; }
  std::optional<Date> creationDate() const override { return created; }
  std::optional<Date> contentModificationDate() const override { return modified; }
  std::optional<Date> lastUsedDate() const override { return lastUsed; }
  std::optional<std::uint64_t> documentSize() const override { return size; }
};

// A snapshot of an item's properties, for error user information and logs.
nlohmann::json describeItem(const Item& item);

// ---------------------------------------------------------------------------
// Enumeration

using SyncAnchor = Bytes;
using Page = Bytes;

class EnumerationObserver {
 public:
  virtual ~EnumerationObserver() = default;
  virtual void didEnumerateItems(std::vector<ItemPtr> items) = 0;
  virtual void finishEnumeratingUpToPage(std::optional<Page> nextPage) = 0;
  virtual void finishEnumeratingWithError(Error error) = 0;
};

class ChangeObserver {
 public:
  virtual ~ChangeObserver() = default;
  virtual void didUpdateItems(std::vector<ItemPtr> items) = 0;
  virtual void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) = 0;
  virtual void finishEnumeratingChangesUpToSyncAnchor(SyncAnchor anchor, bool moreComing) = 0;
  virtual void finishEnumeratingWithError(Error error) = 0;
};

class Enumerator {
 public:
  virtual ~Enumerator() = default;
  virtual void invalidate() = 0;
  virtual void enumerateItems(std::shared_ptr<EnumerationObserver> observer, Page startingAt) = 0;
  virtual void enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor from) = 0;
  virtual void currentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> completion) = 0;
};

// ---------------------------------------------------------------------------
// Progress

// Units of work done out of a total, safe to update from any thread.
class Progress {
 public:
  explicit Progress(std::int64_t totalUnitCount = 0) : total_(totalUnitCount) {}
  static std::shared_ptr<Progress> make(std::int64_t totalUnitCount = 0) {
    return std::make_shared<Progress>(totalUnitCount);
  }
  std::int64_t totalUnitCount() const { return total_.load(); }
  void setTotalUnitCount(std::int64_t units) { total_.store(units); }
  std::int64_t completedUnitCount() const { return completed_.load(); }
  void setCompletedUnitCount(std::int64_t units) { completed_.store(units); }

 private:
  std::atomic<std::int64_t> total_;
  std::atomic<std::int64_t> completed_{0};
};

// ---------------------------------------------------------------------------
// Errors of the file-provider domain

namespace error_code {
inline constexpr long kNotAuthenticated = -1000;
inline constexpr long kFilenameCollision = -1001;
inline constexpr long kSyncAnchorExpired = -1002;
inline constexpr long kInsufficientQuota = -1003;
inline constexpr long kServerUnreachable = -1004;
inline constexpr long kNoSuchItem = -1005;
inline constexpr long kDeletionRejected = -1006;
inline constexpr long kDirectoryNotEmpty = -1007;
}  // namespace error_code

inline constexpr std::string_view kErrorItemKey = "NSFileProviderErrorItem";
inline constexpr std::string_view kErrorNonExistentItemIdentifierKey = "NSFileProviderErrorNonExistentItemIdentifier";

// -1005, naming the identifier under kErrorNonExistentItemIdentifierKey.
Error errorForNonExistentItem(const ItemIdentifier& identifier);
// -1001, with describeItem(existing) under kErrorItemKey.
Error errorForCollisionWithItem(const Item& existing);
// -1006, with describeItem(item) under kErrorItemKey.
Error errorForRejectedDeletionOfItem(const Item& item);

// ---------------------------------------------------------------------------
// The extension interfaces the host calls

// The system's request context; carries nothing here.
struct Request {};

using ItemCompletion = std::function<void(ItemPtr item, std::optional<Error> error)>;
using FetchContentsCompletion =
    std::function<void(std::optional<std::filesystem::path> fileURL, ItemPtr item, std::optional<Error> error)>;
using ItemChangeCompletion =
    std::function<void(ItemPtr item, ItemFields stillPendingFields, bool shouldFetchContent, std::optional<Error> error)>;
using ErrorCompletion = std::function<void(std::optional<Error> error)>;

class ReplicatedExtension {
 public:
  virtual ~ReplicatedExtension() = default;
  virtual void invalidate() = 0;
  virtual std::shared_ptr<Progress> itemForIdentifier(const ItemIdentifier& identifier, const Request& request,
                                                      ItemCompletion completion) = 0;
  virtual std::shared_ptr<Progress> fetchContents(const ItemIdentifier& identifier,
                                                  std::optional<ItemVersion> requestedVersion, const Request& request,
                                                  FetchContentsCompletion completion) = 0;
  virtual std::shared_ptr<Progress> createItem(ItemPtr itemTemplate, ItemFields fields,
                                               std::optional<std::filesystem::path> contents, const Request& request,
                                               ItemChangeCompletion completion) = 0;
  virtual std::shared_ptr<Progress> modifyItem(ItemPtr item, ItemVersion baseVersion, ItemFields changedFields,
                                               std::optional<std::filesystem::path> contents, const Request& request,
                                               ItemChangeCompletion completion) = 0;
  virtual std::shared_ptr<Progress> deleteItem(const ItemIdentifier& identifier, ItemVersion baseVersion,
                                               const Request& request, ErrorCompletion completion) = 0;
};

class Enumerating {
 public:
  virtual ~Enumerating() = default;
  // Nothing, with `*error` set when `error` is given, for a container that
  // cannot be enumerated.
  virtual std::shared_ptr<Enumerator> enumerator(const ItemIdentifier& container, const Request& request,
                                                 std::optional<Error>* error) = 0;
  virtual std::optional<ItemIdentifier> trashContainerItemIdentifier(const ItemIdentifier& parent) = 0;
};

class CustomAction {
 public:
  virtual ~CustomAction() = default;
  virtual std::shared_ptr<Progress> performAction(const std::string& actionIdentifier,
                                                  const std::vector<ItemIdentifier>& itemIdentifiers,
                                                  ErrorCompletion completion) = 0;
};

// ---------------------------------------------------------------------------
// Domains and their manager

struct Domain {
  DomainIdentifier identifier;
  std::string displayName;
  friend bool operator==(const Domain&, const Domain&) = default;
};

class Manager {
 public:
  using DomainsCompletion = std::function<void(std::vector<Domain> domains, std::optional<Error> error)>;
  using URLCompletion = std::function<void(std::optional<std::filesystem::path> url, std::optional<Error> error)>;

  // The application's domains, in the order they were added. Completions
  // run on a global queue, never on the caller's stack.
  static void getDomains(DomainsCompletion completion);
  // Adding a domain whose identifier is registered already keeps its
  // registration and succeeds: while a process serves it, nothing changes
  // (its mount and the files open in it stay); otherwise its display name is
  // replaced and its provider started.
  static void addDomain(const Domain& domain, ErrorCompletion completion);
  // Removing a domain that is not registered fails with a -1005 error.
  static void removeDomain(const Domain& domain, ErrorCompletion completion);

  // The manager of a registered domain; nothing for an unknown one.
  static std::shared_ptr<Manager> forDomain(const Domain& domain);

  const Domain& domain() const { return domain_; }

  // Asks the watcher of the domain to enumerate the container again.
  void signalEnumerator(const ItemIdentifier& container, ErrorCompletion completion);
  // For a watcher that keeps listings of the domain's folders: a change made
  // elsewhere was heard of in these folders just now, so what it keeps of
  // them may lack it until a listing of each, asked for from now on, is
  // described to it (describeContainer).
  void signalChangeHeard(const std::vector<ItemIdentifier>& folders) const;
  // A listing of the container that the extension made, asked of its
  // service at `asked` (nothing: the listing failed). Both reach the
  // watchers at once, on the caller's thread, in the order they are made.
  void describeContainer(const ItemIdentifier& container, const std::optional<std::vector<ItemPtr>>& items,
                         std::chrono::steady_clock::time_point asked) const;
  // The domain's own temporary directory, created on first use (mode 0700).
  Result<std::filesystem::path> temporaryDirectoryURL() const;
  // Where the user sees the item (the root container: the domain's mount point).
  void getUserVisibleURL(const ItemIdentifier& identifier, URLCompletion completion);

  explicit Manager(Domain domain) : domain_(std::move(domain)) {}

 private:
  Domain domain_;
};

// The host's settings and hooks. Tests point the state folder into a
// temporary directory; the provider executable and the FUSE host watch
// signals and domain changes.
namespace host {
// Folder of the host's state (domain registry, temporary directories).
// Default: "FileProvider" in the application-group container shared with
// the framework ("QZ4T7MB2KD.com.corvane.Halvisk.CorvaneCommon").
void setStateDirectory(std::filesystem::path folder);
std::filesystem::path stateDirectory();
// The domain registry in the state folder. Every change replaces it (a
// rename into the folder); reading it changes nothing, so a watch of the
// folder sees every change of the registered domains.
std::filesystem::path domainRegistryFile();
// Folder under which each domain's root shows to the user (default
// "$CORVANE_MOUNT_ROOT" when set, else "$HOME/Corvane Drive"); a domain's
// root is "<folder>/<display name>".
void setMountRoot(std::filesystem::path folder);
std::filesystem::path mountRoot();

using SignalHandler = std::function<void(const Domain& domain, const ItemIdentifier& container)>;
// Receives every signalEnumerator of the process; returns a token for removal.
int addSignalHandler(SignalHandler handler);
void removeSignalHandler(int token);

// Receives every signalChangeHeard and describeContainer of the process, on
// the caller's thread; returns a token for removal.
struct ChangeWatcher {
  std::function<void(const Domain& domain, const std::vector<ItemIdentifier>& folders)> heard;
  std::function<void(const Domain& domain, const ItemIdentifier& container,
                     const std::optional<std::vector<ItemPtr>>& items, std::chrono::steady_clock::time_point asked)>
      described;
};
int addChangeWatcher(ChangeWatcher watcher);
void removeChangeWatcher(int token);

// Starts the process that serves a domain. The desktop application installs
// one; a successful addDomain of a domain that no process serves calls it,
// after the registration is written, on the queue of the add.
using ProviderLauncher = std::function<void(const Domain& domain)>;
void setProviderLauncher(ProviderLauncher launcher);
// A launcher that runs `executable <domain identifier>` as a process of its
// own session (a Ctrl+C or the end of the caller leaves it serving). It
// keeps the caller's standard output and error, reads standard input from
// /dev/null and inherits no other descriptor: a pipe, socket or lock of the
// caller (or of whoever started the caller) never stays open in it. Throws
// std::system_error when the process cannot be started. `ended` (optional)
// gets the domain and the process's wait status once it has ended, on a
// thread of its own.
using ProviderEnded = std::function<void(const Domain& domain, int waitStatus)>;
ProviderLauncher processLauncher(std::filesystem::path executable, ProviderEnded ended = {});
// Calls the launcher for every registered domain (asynchronously), also for
// one that a process serves already (one that an earlier launch started):
// the launcher decides.
void launchProviders();

// The file in a domain's temporary directory whose lock (flock) the process
// serving the domain holds for its whole life. A removal of the domain
// completes once no process holds it any more (the room's last changes
// were sent or kept, and the mount is gone), or after removalPatience.
inline constexpr const char* kServingLockFile = "provider.lock";
inline constexpr std::chrono::seconds removalPatience{90};

// Whether a process serves the domain (holds its serving lock).
bool isServed(const Domain& domain);
// Waits, on a thread of its own, until no process serves the domain any
// more, then calls `ended` there. False, and nothing is called, when no
// process serves it now.
bool whenServingEnds(const Domain& domain, std::function<void()> ended);

// Detaches the mount at the domain's root when it is dead (its process ended
// without unmounting: "Transport endpoint is not connected"), lazily, so
// programs still in it see it go. Answers whether there was one.
bool detachDeadMount(const Domain& domain);

// The registration a domain currently has: an add of a domain that is not
// registered gives it a new one; an add of a registered one keeps it.
// Nothing for an unregistered domain. The serving process stops when its
// registration is gone or replaced.
std::optional<std::string> registrationGeneration(const DomainIdentifier& identifier);
// Removes the domain's registration when it is still `generation` (the one
// the caller serves) and answers whether it did. For the serving process
// whose room went away without an eject (unmounted from outside, or it
// could not be mounted): the room then shows as not mounted. Waits for no
// process.
bool endRegistration(const DomainIdentifier& identifier, const std::string& generation);
}  // namespace host

}  // namespace platform::fileprovider
