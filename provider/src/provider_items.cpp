// Provider items, their capabilities and their loaders.
#include "corvane/provider/provider_items.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "corvane/common/online_room_model.h"
#include "corvane/common/provider_identifiers.h"
#include "corvane/common/rights.h"
#include "corvane/provider/item_trackers.h"
#include "platform/dispatch.h"

namespace corvane::provider {
namespace {

using common::HVItemIdentifierInfo;
using common::HVProviderHelper;
using common::Json;

// Error code reported in the Cocoa error domain when a look-up by name finds no child of the right
// kind; the message reads "<noun> <name> not found".
constexpr long kCocoaFileNoSuchFileError = 4;

// The content and metadata versions are the same bytes of the text, so any change of the text
// changes both; an empty text gives two empty versions.
fp::ItemVersion versionOf(const std::string& text) {
  fp::Bytes bytes(text.begin(), text.end());
  return {bytes, bytes};
}

// Whether the room's right entry for a right id allows modifying (an absent
// entry does not).
bool rightCanModify(const common::HalviskRoom& room, const std::optional<std::string>& rightId) {
  // With no right id there is no entry to consult, so the item stays read-only.
  if (!rightId) return false;
  bool modify = false;
  // modify changes only if the room calls back with an entry; otherwise false stands.
  room.withRightEntry(*rightId, [&modify](const Json& entry) { modify = common::canModify(entry); });
  return modify;
}

// "%f" of a date in seconds since 1970.
std::string secondsText(std::optional<fp::Date> date) {
  // A missing date prints as "0.000000". A date 1.5 s after the epoch gives "1.500000"; "%f" keeps
  // six decimals, so a change of a microsecond still changes the text.
  double seconds = date ? std::chrono::duration<double>(date->time_since_epoch()).count() : 0.0;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%f", seconds);
  return buffer;
}

// Folder identifiers are built from (folder kind, site, folder id, 0); file identifiers put the
// parent id in that last place. The result is empty when the helper forms no identifier.
std::string folderIdentifier(std::int64_t siteId, std::int64_t folderId) {
  return HVProviderHelper::itemIdentifierForItem({common::kHVItemKindFolder, static_cast<std::uint64_t>(siteId),
                                                  static_cast<std::uint64_t>(folderId), 0})
      .value_or("");
}

// The identifier of the folder that holds an item with this parent id.
fp::ItemIdentifier parentIdentifierFor(const common::HalviskRoom& room, std::optional<std::int64_t> parentId,
                                       std::int64_t siteId) {
  // The first test is needed because two empty optionals compare equal; without it an item with no
  // parent in a room with no root id would land in the root container.
  if (parentId && parentId == room.rootFolderId()) return fp::kRootContainerItemIdentifier;
  // Any other parent becomes a folder identifier, and a missing parent is read as folder id 0.
  return folderIdentifier(siteId, parentId.value_or(0));
}

// Reported by every loader when there is no session, no client or no room.
platform::Error notConnected() {
  return platform::Error(std::string(platform::kFileProviderErrorDomain), fp::error_code::kNotAuthenticated);
}

// Hands an answer that needs no request to a global queue, so that loaders
// always call back after they have returned.
template <class Callback, class Item>
void replyLater(Callback callback, std::shared_ptr<Item> item, OptionalError error) {
  // Even an immediate failure goes through the global queue, so the callback never runs inside the
  // caller's own call to the loader.
  platform::dispatch::globalQueue()->async(
      [callback = std::move(callback), item = std::move(item), error = std::move(error)] { callback(item, error); });
}

// A failed request without an error value still needs one for the caller.
platform::Error failureOf(const OptionalError& error) {
  // Keeps the request's own error when there is one; otherwise a bad-server-response URL error
  // with a fixed description.
  return error ? *error
               : platform::Error::withDescription(platform::kURLErrorDomain, platform::url_error::kBadServerResponse,
                                                  "The service did not answer as expected");
}

// Traits for the loader templates: which info request to send for a file, how to build the item
// from the reply, and where the model keeps its id.
struct FileKind {
  using Item = HVFileProviderItem;
  using Model = common::HalviskFile;
  static constexpr std::uint8_t kind = common::kHVItemKindFile;
  static constexpr const char* noun = "File";

  static void requestInfo(common::HalviskAPI& api, std::int64_t siteId, std::int64_t id, common::APICallback cb) {
    api.getFileInfo(siteId, id, std::move(cb));
  }
  // The parent comes from the file's own parent id, so a file that sits directly in the room's
  // root folder gets the root container as its parent.
  static std::shared_ptr<Item> make(const common::HalviskRoom& room, const Json& info, std::int64_t siteId) {
    auto file = common::HalviskOnlineFS::fileWithInfo(info, siteId);
    return std::make_shared<Item>(room, *file, parentIdentifierFor(room, file->parentId(), siteId));
  }
  static std::optional<std::int64_t> idOf(const Model& model) { return model.fileId(); }
};

// The same traits for folders. make() differs from the file version because the root folder has no
// parent identifier.
struct FolderKind {
  using Item = HVFolderProviderItem;
  using Model = common::HalviskFolder;
  static constexpr std::uint8_t kind = common::kHVItemKindFolder;
  static constexpr const char* noun = "Folder";

  static void requestInfo(common::HalviskAPI& api, std::int64_t siteId, std::int64_t id, common::APICallback cb) {
    api.getFolderInfo(siteId, id, std::move(cb));
  }
  static std::shared_ptr<Item> make(const common::HalviskRoom& room, const Json& info, std::int64_t siteId) {
    auto folder = common::HalviskOnlineFS::folderWithInfo(info, siteId);
    // The room's root folder is the root container, whoever asks for it.
    if (folder->folderId() && folder->folderId() == room.rootFolderId()) {
      // A null parent makes the item's constructor use the root container identifier instead of
      // the folder's own.
      return std::make_shared<Item>(room, *folder, std::nullopt);
    }
    return std::make_shared<Item>(room, *folder, parentIdentifierFor(room, folder->parentId(), siteId));
  }
  static std::optional<std::int64_t> idOf(const Model& model) { return model.folderId(); }
};

// An item with no error on success; a null item with an error on failure.
template <class Kind>
using KindCallback = std::function<void(std::shared_ptr<typename Kind::Item>, OptionalError)>;

// Sends the kind's info request for one id in the room's site and builds the item from the reply.
// The room is captured by shared pointer, so it stays alive until the reply arrives.
template <class Kind>
void loadById(const SessionPtr& session, const HalviskRoomPtr& room, std::int64_t id, KindCallback<Kind> callback) {
  // A missing session gives a null client and is answered the same way as a missing client.
  auto client = session ? session->client() : nullptr;
  if (!client || !room) return replyLater(std::move(callback), std::shared_ptr<typename Kind::Item>(), notConnected());
  // A room without a site id is asked about site 0.
  std::int64_t siteId = room->siteId().value_or(0);
  Kind::requestInfo(*client, siteId, id,
                    [room, siteId, callback = std::move(callback)](bool ok, Json result, OptionalError error) {
                      // A failed request reports a null item with an error; a success reports the
                      // item with no error.
                      if (!ok) return callback(nullptr, failureOf(error));
                      callback(Kind::make(*room, result, siteId), std::nullopt);
                    });
}

// Look-ups by name in one folder share its listings: at most one listing of a
// folder (for one client and site) runs at a time, and every look-up that
// arrives meanwhile waits for the next one, since the running listing may
// predate the item it looks for. A burst of look-ups in a large folder thus
// costs one listing in memory and at the service instead of one each.
class SharedFolderListings {
 public:
  // The folder's children, or the error of the listing that failed.
  using Answer = std::function<void(const common::HalviskItems& children, OptionalError error)>;

  // A function-local static, so its first creation is thread-safe. It is held through a pointer
  // that is never deleted, so no destructor runs.
  static SharedFolderListings& shared() {
    static auto* listings = new SharedFolderListings;  // outlives the queues' last callbacks
    return *listings;
  }

  void list(const SessionPtr& session, const std::shared_ptr<common::HalviskAPI>& client, std::int64_t siteId,
            std::int64_t folderId, Answer answer) {
    // Listings are shared only among calls with the same client object, site and folder. Another
    // client asking about the same folder gets its own listing.
    Key key{client.get(), siteId, folderId};
    bool start = false;
    {
      std::lock_guard lock(mu_);
      auto& folder = folders_[key];
      // A new map entry has no client yet and takes this call's session and client. Later calls
      // for the same key reuse the first ones.
      if (!folder.client) folder = {session, client, false, {}};
      folder.waiting.push_back(std::move(answer));
      // exchange returns the old flag, so only the call that found no listing running starts one.
      // For example, three quick calls queue three answers, but only the first calls run.
      start = !std::exchange(folder.running, true);
    }
    // Called after the lock is released, because run locks mu_ itself and std::mutex is not
    // recursive.
    if (start) run(key);
  }

 private:
  using Key = std::tuple<const common::HalviskAPI*, std::int64_t, std::int64_t>;
  // State for one key. The entry exists only while a listing runs or look-ups wait for one.
  struct Folder {
    // The session passed to children() when the reply is listed.
    SessionPtr session;
    std::shared_ptr<common::HalviskAPI> client;  // keeps the key's client alive while the entry exists
    bool running = false;
    std::vector<Answer> waiting;  // look-ups for the next listing
  };

  // Lists the folder for the look-ups waiting now; those that arrive while it
  // runs get the next listing.
  void run(const Key& key) {
    SessionPtr session;
    std::shared_ptr<common::HalviskAPI> client;
    // Shared with the reply's callback, so the answers survive until the reply arrives.
    auto batch = std::make_shared<std::vector<Answer>>();
    {
      std::lock_guard lock(mu_);
      auto& folder = folders_.at(key);
      session = folder.session;
      client = folder.client;
      // Swapping empties the waiting list, so any look-up that arrives after this point queues for
      // the next listing.
      batch->swap(folder.waiting);
    }
    const std::int64_t siteId = std::get<1>(key);
    const std::int64_t folderId = std::get<2>(key);
    // Capturing this is valid because the shared instance is never destroyed.
    client->getFolderInfo(siteId, folderId, [this, key, session, siteId, batch](bool ok, Json result,
                                                                               OptionalError error) {
      common::HalviskItems children;
      OptionalError failure;
      if (!ok) {
        failure = failureOf(error);
      } else {
        auto parent = common::HalviskOnlineFS::folderWithInfo(result, siteId);
        // children() can report an error through failure. Whatever it returns goes to every answer
        // together with that failure.
        children = parent->children(session, true, &failure);
      }
      for (const auto& answer : *batch) answer(children, failure);
      // Both are cleared before finish, so the answers' captures and the listing are freed before
      // a next listing of the same key can start.
      batch->clear();
      children.clear();
      finish(key);
    });
  }

  // Either removes the entry, when no look-up queued during the listing, or starts the next
  // listing for those that did. running stays true the whole time, so list() never starts a second
  // listing in between.
  void finish(const Key& key) {
    {
      std::lock_guard lock(mu_);
      auto it = folders_.find(key);
      // The entry is still there: only finish erases it, and finish runs only from the single
      // listing in progress for this key.
      if (it->second.waiting.empty()) {
        folders_.erase(it);
        return;
      }
    }
    // Called after the lock is released, because run locks mu_ again.
    run(key);
  }

  std::mutex mu_;
  // Ordered by client pointer, then site, then folder id.
  std::map<Key, Folder> folders_;  // guarded by mu_
};

// Finds a child of the kind by name in the parent folder's shared listing, then loads it by id.
// The caller gets an item built from its own info request, not from the listing's entry.
template <class Kind>
void loadByName(const SessionPtr& session, const HalviskRoomPtr& room, std::int64_t parentFolderId,
                const std::string& name, KindCallback<Kind> callback) {
  auto client = session ? session->client() : nullptr;
  if (!client || !room) return replyLater(std::move(callback), std::shared_ptr<typename Kind::Item>(), notConnected());
  std::int64_t siteId = room->siteId().value_or(0);
  // The answer holds its own copies of session, room and name, because it runs after this function
  // has returned.
  SharedFolderListings::shared().list(
      session, client, siteId, parentFolderId,
      [session, room, name, callback = std::move(callback)](const common::HalviskItems& children,
                                                            OptionalError error) {
        // A listing error is passed on unchanged.
        if (error) return callback(nullptr, std::move(error));
        // The item of exactly this name; one whose name differs only in letter
        // case when there is none (a folder may hold both "a.txt" and "A.txt").
        for (bool exact : {true, false}) {
          for (const auto& child : children) {
            // Children of the other kind fail the cast and are skipped, so a folder and a file
            // with the same name do not hide each other.
            auto model = std::dynamic_pointer_cast<typename Kind::Model>(child);
            if (!model) continue;
            const auto childName = model->name().value_or("");
            // The second pass runs only if no exact match with an id was found. For example,
            // looking for "a.txt" in a folder that holds only "A.TXT" finds it there.
            if (exact ? childName != name : !equalIgnoringCase(childName, name)) continue;
            auto id = Kind::idOf(*model);
            // A child without an id is skipped, so a later match can still be used.
            if (!id) continue;
            // Only the first match is loaded, and the answer ends here.
            return loadById<Kind>(session, room, *id, callback);
          }
        }
        // Neither pass matched, so the error names the kind and the name asked for, for example
        // "File report.pdf not found".
        callback(nullptr, platform::Error::withDescription(platform::kCocoaErrorDomain, kCocoaFileNoSuchFileError,
                                                           std::string(Kind::noun) + " " + name + " not found"));
      });
}

// Turns an identifier into an item of the kind: parse it, check its kind, then load by the id it
// carries.
template <class Kind>
void loadByIdentifier(const SessionPtr& session, const HalviskRoomPtr& room, const fp::ItemIdentifier& itemId,
                      KindCallback<Kind> callback) {
  using ItemPtr = std::shared_ptr<typename Kind::Item>;
  // The root container is handled only for folders. For files this branch is compiled out, and the
  // root identifier goes through the parser like any other.
  if constexpr (Kind::kind == common::kHVItemKindFolder) {
    if (itemId == fp::kRootContainerItemIdentifier) {
      // A missing room, or a room with no root folder id, means the root does not exist here.
      auto rootId = room ? room->rootFolderId() : std::nullopt;
      if (!rootId) return replyLater(std::move(callback), ItemPtr(), OptionalError(fp::errorForNonExistentItem(itemId)));
      return loadById<Kind>(session, room, *rootId, std::move(callback));
    }
  }
  platform::OptionalError parseError;
  auto info = HVProviderHelper::parseItemIdentifier(itemId, &parseError);
  // A parse failure and an identifier of the other kind are both reported as a nonexistent item,
  // for example a file identifier passed to the folder loader.
  if (parseError || info.kind != Kind::kind) {
    return replyLater(std::move(callback), ItemPtr(), OptionalError(fp::errorForNonExistentItem(itemId)));
  }
  // The parent id a file identifier carries is not used; only the item id is.
  loadById<Kind>(session, room, static_cast<std::int64_t>(info.itemId), std::move(callback));
}

// Only folders read from the service's dictionaries know their creation date.
std::optional<fp::Date> creationDateOf(const common::HalviskFolder& folder) {
  // Any other folder model gives no creation date.
  const auto* record = dynamic_cast<const common::HalviskFolderRecord*>(&folder);
  return record ? record->dateCreated() : std::nullopt;
}

// The extension of a file name as the file system reads it (the text after
// the last dot of the last component; none for a leading dot, "." or "..").
std::string_view extensionOf(std::string_view name) {
  // Only the last path component counts, so "a.b/c" has no extension.
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name == "." || name == "..") return {};
  auto dot = name.rfind('.');
  // dot == 0 covers names like ".profile". A trailing dot, as in "name.", yields an empty
  // extension.
  if (dot == std::string_view::npos || dot == 0) return {};
  // For example, "report.final.pdf" gives "pdf".
  return name.substr(dot + 1);
}

fp::UTType fileContentType(const std::string& name) {
  auto extension = extensionOf(name);
  if (!extension.empty()) {
    if (auto type = fp::UTType::withFilenameExtension(extension)) return *type;
  }
  // Used for names with no extension, or with one for which withFilenameExtension gives no type.
  return fp::UTType::text();
}

// The dates set locally win over the service's.
std::optional<fp::Date> localModifiedDate(const fp::ItemIdentifier& id, std::optional<fp::Date> serviceDate) {
  // The tracker is asked on every call, so a local change shows without rebuilding the item.
  if (auto local = HVItemLocalDateTracker::defaultTracker().modifiedDateForItem(id)) return local;
  return serviceDate;
}

std::optional<fp::Date> localLastUsedDate(const fp::ItemIdentifier& id, std::optional<fp::Date> serviceDate) {
  // The items in this file pass their content modification date as the fallback.
  if (auto local = HVItemLocalDateTracker::defaultTracker().lastUsedDateForItem(id)) return local;
  return serviceDate;
}

}  // namespace

// Reads a change notification's user info and returns the folders whose contents it names as
// changed. Type "files" uses the single folderId, and type "folders" uses each entry of folderIds.
// Non-integer ids, any other type, or a non-object payload add nothing. The room's root folder id
// maps to the root container, and duplicates are kept.
std::vector<fp::ItemIdentifier> foldersNamedByChange(const nlohmann::json& userInfo, const common::HalviskRoom& room,
                                                     std::int64_t siteId) {
  std::vector<fp::ItemIdentifier> folders;
  if (!userInfo.is_object()) return folders;
  auto add = [&](const nlohmann::json& id) {
    if (id.is_number_integer()) folders.push_back(parentIdentifierFor(room, id.get<std::int64_t>(), siteId));
  };
  // A missing type reads as empty, which matches neither case.
  const auto type = userInfo.value("type", std::string());
  if (type == "files" && userInfo.contains("folderId")) add(userInfo["folderId"]);
  if (type == "folders" && userInfo.contains("folderIds") && userInfo["folderIds"].is_array()) {
    for (const auto& id : userInfo["folderIds"]) add(id);
  }
  return folders;
}

// Formats the date as UTC with a fixed "+0000" and drops fractions of a second. For example, one
// second after the epoch gives "1970-01-01 00:00:01 +0000".
std::string dateDescription(fp::Date date) {
  std::time_t t = std::chrono::system_clock::to_time_t(date);
  std::tm utc{};
  // gmtime_r writes into the local struct rather than a shared static buffer.
  gmtime_r(&t, &utc);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &utc);
  return buffer;
}

// Every file can be read and evicted. Each other capability needs both a right entry that allows
// modifying and the room setting for that action.
fp::ItemCapabilities fileCapabilities(const common::HalviskRoom& room, const std::optional<std::string>& rightId) {
  fp::ItemCapabilities caps = fp::capability::kReading | fp::capability::kEvicting;
  if (!rightCanModify(room, rightId)) return caps;
  room.withSettings([&caps](const common::RoomSettings& settings) {
    // Each capability follows its own setting, so a room can, for example, allow writing without
    // allowing deleting.
    if (common::canEditDocuments(settings)) caps |= fp::capability::kRenaming;
    if (common::canUploadDocuments(settings)) caps |= fp::capability::kWriting;
    if (common::canMoveDocuments(settings)) caps |= fp::capability::kReparenting;
    if (common::canDeleteDocuments(settings)) caps |= fp::capability::kDeleting;
  });
  return caps;
}

// Folders only ever get reading without a modifying right entry, and are never evictable here.
fp::ItemCapabilities folderCapabilities(const common::HalviskRoom& room, const std::optional<std::string>& rightId) {
  fp::ItemCapabilities caps = fp::capability::kReading;
  if (!rightCanModify(room, rightId)) return caps;
  room.withSettings([&caps](const common::RoomSettings& settings) {
    // Writing into a folder is granted if either adding folders or uploading is allowed; editing
    // the folder grants writing as well.
    if (common::canAddFolder(settings) || common::canUploadDocuments(settings)) caps |= fp::capability::kWriting;
    if (common::canEditFolder(settings)) caps |= fp::capability::kWriting | fp::capability::kRenaming;
    if (common::canMoveFolder(settings)) caps |= fp::capability::kReparenting;
    // Deleting a folder needs both the edit and the delete setting.
    if (common::canEditFolder(settings) && common::canDeleteFolder(settings)) caps |= fp::capability::kDeleting;
  });
  return caps;
}

// --- Files -------------------------------------------------------------------------------

HVFileProviderItem::HVFileProviderItem(const common::HalviskRoom& room, const common::HalviskFile& file,
                                       fp::ItemIdentifier parentIdentifier)
    : contentModificationDate_(file.dateModified()),
      filename_(file.name().value_or("")),
      itemIdentifier_(HVProviderHelper::itemIdentifierForItem(
                          {common::kHVItemKindFile, static_cast<std::uint64_t>(file.siteId().value_or(0)),
                           static_cast<std::uint64_t>(file.fileId().value_or(0)),
                           static_cast<std::uint64_t>(file.parentId().value_or(0))})
                          .value_or("")),
      parentItemIdentifier_(std::move(parentIdentifier)),
      capabilities_(fileCapabilities(room, file.rightId())),
      itemVersion_(versionOf(file.versionNo() ? std::to_string(*file.versionNo()) : std::string())),
      contentType_(fileContentType(filename_)),
      creationDate_(file.dateCreated()),
      documentSize_(file.bytes()) {}

// The only field read under mu_, because setFilename can change it after construction.
std::string HVFileProviderItem::filename() const {
  std::lock_guard lock(mu_);
  return filename_;
}

// contentType_, which was derived from the old name, is left unchanged.
void HVFileProviderItem::setFilename(std::string name) {
  std::lock_guard lock(mu_);
  filename_ = std::move(name);
}

// Asks the local tracker on each call, so the answer can change while the item does not.
std::optional<fp::Date> HVFileProviderItem::contentModificationDate() const {
  return localModifiedDate(itemIdentifier_, contentModificationDate_);
}

// Falls back to the service's modification date.
std::optional<fp::Date> HVFileProviderItem::lastUsedDate() const {
  return localLastUsedDate(itemIdentifier_, contentModificationDate_);
}

// Compares the stored dates, not the tracker-adjusted ones. The two filename() calls lock each
// item's mutex in turn, never both at once.
bool HVFileProviderItem::sameAs(const HVFileProviderItem& other) const {
  return itemIdentifier_ == other.itemIdentifier_ && parentItemIdentifier_ == other.parentItemIdentifier_ &&
         capabilities_ == other.capabilities_ && itemVersion_ == other.itemVersion_ &&
         contentType_ == other.contentType_ && creationDate_ == other.creationDate_ &&
         contentModificationDate_ == other.contentModificationDate_ && documentSize_ == other.documentSize_ &&
         filename() == other.filename();
}

// Loads by file id.
void HVFileProviderItem::loadWithSessionFileId(const SessionPtr& session, const HalviskRoomPtr& room,
                                               std::int64_t fileId, Callback callback) {
  loadById<FileKind>(session, room, fileId, std::move(callback));
}

// Finds the file by name through the parent folder's shared listing.
void HVFileProviderItem::loadWithSessionParentFolderId(const SessionPtr& session, const HalviskRoomPtr& room,
                                                       std::int64_t parentFolderId, const std::string& fileName,
                                                       Callback callback) {
  loadByName<FileKind>(session, room, parentFolderId, fileName, std::move(callback));
}

// An identifier of another kind is answered as a nonexistent item.
void HVFileProviderItem::loadWithSessionItemId(const SessionPtr& session, const HalviskRoomPtr& room,
                                               const fp::ItemIdentifier& itemId, Callback callback) {
  loadByIdentifier<FileKind>(session, room, itemId, std::move(callback));
}

// --- Folders -----------------------------------------------------------------------------

HVFolderProviderItem::HVFolderProviderItem(const common::HalviskRoom& room, const common::HalviskFolder& folder,
                                           std::optional<fp::ItemIdentifier> parentIdentifier)
    : contentModificationDate_(folder.dateModified()),
      itemIdentifier_(parentIdentifier ? folderIdentifier(folder.siteId().value_or(0), folder.folderId().value_or(0))
                                       : fp::kRootContainerItemIdentifier),
      parentItemIdentifier_(std::move(parentIdentifier)),
      capabilities_(folderCapabilities(room, folder.rightId())),
      itemVersion_(versionOf(secondsText(folder.dateModified()))),
      contentType_(fp::UTType::folder()),
      creationDate_(creationDateOf(folder)),
      filename_(folder.name().value_or("")) {}

// Asks the local tracker on each call, so the answer can change while the item does not.
std::optional<fp::Date> HVFolderProviderItem::contentModificationDate() const {
  return localModifiedDate(itemIdentifier_, contentModificationDate_);
}

// Falls back to the service's modification date.
std::optional<fp::Date> HVFolderProviderItem::lastUsedDate() const {
  return localLastUsedDate(itemIdentifier_, contentModificationDate_);
}

// The same comparison as for files, except that filename_ is read directly, without a lock.
bool HVFolderProviderItem::sameAs(const HVFolderProviderItem& other) const {
  return itemIdentifier_ == other.itemIdentifier_ && parentItemIdentifier_ == other.parentItemIdentifier_ &&
         capabilities_ == other.capabilities_ && itemVersion_ == other.itemVersion_ &&
         contentType_ == other.contentType_ && creationDate_ == other.creationDate_ &&
         contentModificationDate_ == other.contentModificationDate_ && filename_ == other.filename_;
}

// Loads by folder id.
void HVFolderProviderItem::loadWithSessionFolderId(const SessionPtr& session, const HalviskRoomPtr& room,
                                                   std::int64_t folderId, Callback callback) {
  loadById<FolderKind>(session, room, folderId, std::move(callback));
}

// Finds the folder by name through the parent folder's shared listing.
void HVFolderProviderItem::loadWithSessionParentFolderId(const SessionPtr& session, const HalviskRoomPtr& room,
                                                         std::int64_t parentFolderId, const std::string& folderName,
                                                         Callback callback) {
  loadByName<FolderKind>(session, room, parentFolderId, folderName, std::move(callback));
}

// The root container identifier loads the room's root folder.
void HVFolderProviderItem::loadWithSessionItemId(const SessionPtr& session, const HalviskRoomPtr& room,
                                                 const fp::ItemIdentifier& itemId, Callback callback) {
  loadByIdentifier<FolderKind>(session, room, itemId, std::move(callback));
}

// Two references to the same object are equal. Otherwise fields are compared only between two
// files or two folders; any mix, or a type that is neither, is unequal.
bool sameItem(const fp::Item& a, const fp::Item& b) {
  if (&a == &b) return true;
  if (const auto* file = dynamic_cast<const HVFileProviderItem*>(&a)) {
    const auto* other = dynamic_cast<const HVFileProviderItem*>(&b);
    return other && file->sameAs(*other);
  }
  if (const auto* folder = dynamic_cast<const HVFolderProviderItem*>(&a)) {
    const auto* other = dynamic_cast<const HVFolderProviderItem*>(&b);
    return other && folder->sameAs(*other);
  }
  return false;
}

// --- Fixed items -------------------------------------------------------------------------

HVFixedItem::HVFixedItem(std::string filename, fp::ItemIdentifier identifier,
                         std::optional<fp::ItemIdentifier> parent, fp::ItemCapabilities capabilities,
                         fp::UTType contentType, std::string version)
    : filename_(std::move(filename)),
      itemIdentifier_(std::move(identifier)),
      parentItemIdentifier_(std::move(parent)),
      capabilities_(capabilities),
      itemVersion_(versionOf(version)),
      contentType_(std::move(contentType)) {}

// The version is the creation time formatted to the second, so trash items built in different
// seconds differ in version.
TrashProviderItem::TrashProviderItem()
    : HVFixedItem("Trash Bin", fp::kTrashContainerItemIdentifier, fp::kRootContainerItemIdentifier, 0x3f,
                  fp::UTType::folder(), dateDescription(std::chrono::system_clock::now())) {}

// The version is the current time with microseconds, so each newly built empty root has a new
// version.
HVEmptyRootFileItem::HVEmptyRootFileItem()
    : HVFixedItem("Root Folder", fp::kRootContainerItemIdentifier, std::nullopt, fp::capability::kReading,
                  fp::UTType::folder(), secondsText(std::chrono::system_clock::now())) {}

HVLoginActionItem::HVLoginActionItem(std::optional<fp::ItemIdentifier> parentIdentifier)
    : HVFixedItem(kLoginActionItemFilename, kLoginActionItemIdentifier, std::move(parentIdentifier),
                  fp::capability::kReading, fp::UTType::propertyList(),
                  dateDescription(std::chrono::system_clock::now())) {}

// Atomic, so the size can be set from one thread and read from another without a lock.
std::optional<std::uint64_t> HVLoginActionItem::documentSize() const { return docSize_.load(); }

void HVLoginActionItem::setDocumentSize(std::uint64_t size) { docSize_.store(size); }

// Always the same one-key object; it carries no data of its own.
nlohmann::json HVLoginActionItem::userInfo() const { return {{"loginActionItem", "1"}}; }

// With a parent it is the login folder under that parent. Without one it takes the root container
// identifier itself and has no parent.
HVLoginActionFolderItem::HVLoginActionFolderItem(std::optional<fp::ItemIdentifier> parentIdentifier)
    : HVFixedItem("Login Folder", parentIdentifier ? fp::ItemIdentifier(kLoginActionFolderIdentifier)
                                                   : fp::kRootContainerItemIdentifier,
                  parentIdentifier, fp::capability::kReading, fp::UTType::folder(),
                  dateDescription(std::chrono::system_clock::now())) {}

}  // namespace corvane::provider
