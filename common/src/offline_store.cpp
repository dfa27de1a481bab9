/*
 * Keeps rooms usable offline as JSON files under a store folder chosen per app and per service
 * base URL. Each room gets a folder named by its site id, holding info, settings, rights and a
 * flat index of every item. HalviskOfflineFS writes these files atomically and reads them back
 * into offline room, folder and file objects. Filesystem and parse failures become platform errors
 * or thrown store exceptions. HalviskOfflineRoom and HalviskOfflineFolder present the same model
 * as online ones but read only from disk, caching what they load under a mutex. A room must have
 * been stored before its offline loads can succeed.
 */
#include "corvane/common/offline_store.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "corvane/common/crypto_category.h"
#include "corvane/common/halvisk_session.h"
#include "corvane/common/log_sink.h"
#include "platform/crypto.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/misc.h"
#include "platform/foundation/value.h"

namespace corvane::common {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr const char* kInfoFile = "info.json";
constexpr const char* kSettingsFile = "settings.json";
constexpr const char* kRightsFile = "rights.json";
constexpr const char* kIndexFile = "index.json";
constexpr const char* kFilesFolder = "files";
// Values of an index entry's itemType. Entries with any other value are skipped by listChildren.
constexpr int kFolderItem = 2;
constexpr int kFileItem = 1;
// The parentId of top-level index entries. loadRootFolder lists the children of this parent.
constexpr std::int64_t kRootParent = -1;
// The error code of unreadable JSON, as the platform's JSON reader reports it.
constexpr long kJSONReadCorruptError = 3840;

// Builds a POSIX-domain error that keeps the code and quotes the path, e.g. "\"/a/info.json\": No
// such file or directory".
platform::Error fileError(const std::error_code& ec, const fs::path& path) {
  return platform::Error::withDescription(platform::kPOSIXErrorDomain, ec.value(),
                                          "\"" + path.string() + "\": " + ec.message());
}

platform::Result<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // errno can be zero when opening failed without a system error, so ENOENT is reported instead.
  if (!in) return fileError(std::error_code(errno ? errno : ENOENT, std::generic_category()), path);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching end of file sets eof and fail, which is expected here, so only bad() marks a read
  // failure.
  if (in.bad()) return fileError(std::error_code(EIO, std::generic_category()), path);
  return bytes;
}

// Any JSON value, top-level fragments included.
platform::Result<Json> parseJSON(const std::string& bytes, const fs::path& path) {
  // Json::parse throws parse_error on malformed input. Any other json exception leaves this
  // function.
  try {
    return Json::parse(bytes);
  } catch (const Json::parse_error& e) {
    return platform::Error::withDescription(platform::kCocoaErrorDomain, kJSONReadCorruptError,
                                            "\"" + path.filename().string() + "\" is not valid JSON: " + e.what());
  }
}

platform::Result<Json> readJSON(const fs::path& path) {
  auto bytes = readFile(path);
  if (!bytes) return bytes.error();
  // A read failure is returned unchanged, so the caller sees the path error rather than a parse
  // error.
  return parseJSON(*bytes, path);
}

// Writes through a temporary file in the same folder, renamed into place.
template <class Exception>
void writeAtomically(const fs::path& path, const std::string& bytes) {
  // The random suffix keeps concurrent writers of the same target from sharing one temporary file.
  fs::path temporary = path;
  temporary += ".tmp-" + platform::makeUUID();
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    // Checking the stream after flush catches both write and flush failures. The partial temporary
    // is deleted before the throw, so nothing is left behind.
    if (!out) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      throw Exception(fileError(std::error_code(errno ? errno : EIO, std::generic_category()), path)
                          .localizedDescription());
    }
  }
  std::error_code ec;
  // Renaming within one folder replaces the target in a single step, so readers see either the old
  // file or the new one, never a half-written file.
  fs::rename(temporary, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw Exception(fileError(ec, path).localizedDescription());
  }
}

// Dump failures, such as strings that are not valid UTF-8, are rethrown as the exception type the
// caller picks.
template <class Exception>
std::string prettyJSON(const Json& value) {
  try {
    return value.dump(2);
  } catch (const Json::exception& e) {
    throw Exception(e.what());
  }
}

void writeJSON(const fs::path& path, const Json& value) {
  writeAtomically<OfflineStoreException>(path, prettyJSON<OfflineStoreException>(value));
}

// Creates the room folder and any missing parents. An existing folder is not an error.
fs::path createRoomDirectory(std::int64_t siteId) {
  fs::path room = HalviskOfflineFS::roomDirectory(siteId);
  std::error_code ec;
  fs::create_directories(room, ec);
  if (ec) throw OfflineStoreException(fileError(ec, room).localizedDescription());
  return room;
}

// Any error while checking counts as not a directory.
bool isDirectory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

// what() reads "name: reason", while reason() keeps only the reason, which exceptionError uses for
// error descriptions.
OfflineStoreFailure::OfflineStoreFailure(std::string name, std::string reason)
    : std::runtime_error(name + ": " + reason), name_(std::move(name)), reason_(std::move(reason)) {}

// The path is application support / bundle id / "offline_store" / hex MD5 of the configured base
// API URL. Two builds pointing at different services therefore keep separate stores.
fs::path HalviskOfflineDir() {
  const auto& bundle = platform::Bundle::main();
  fs::path dir = platform::applicationSupportDirectory().value_or(fs::path());
  if (auto identifier = bundle.bundleIdentifier()) dir /= *identifier;
  std::string baseURL = bundle.string(kBaseAPIURLKey).value_or("");
  return dir / "offline_store" / platform::crypto::toHex(MD5Sum(platform::crypto::bytesOf(baseURL)));
}

// --- Store -------------------------------------------------------------------------

fs::path HalviskOfflineFS::roomDirectory(std::int64_t siteId) { return HalviskOfflineDir() / std::to_string(siteId); }

void HalviskOfflineFS::listRooms(const SessionPtr&, RoomListCallback callback) {
  if (!callback) return;
  fs::path store = HalviskOfflineDir();
  std::error_code ec;
  const bool present = fs::exists(store, ec);
  if (ec) {  // neither there nor missing: a symbolic link loop, no access
    callback(false, std::nullopt, fileError(ec, store));
    return;
  }
  if (!present) {
    callback(true, HalviskRooms{}, std::nullopt);
    return;
  }
  std::vector<fs::path> folders;
  // increment(ec) records errors instead of throwing, and the loop stops at the first one.
  for (fs::directory_iterator it(store, ec), end; !ec && it != end; it.increment(ec)) {
    if (isDirectory(it->path())) folders.push_back(it->path());
  }
  if (ec) {
    callback(false, std::nullopt, fileError(ec, store));
    return;
  }
  // Paths are sorted as strings, so the room folder "12" comes before "9".
  std::sort(folders.begin(), folders.end());
  HalviskRooms rooms;
  for (const auto& folder : folders) {
    auto info = readJSON(folder / kInfoFile);
    if (!info) {
      callback(false, std::nullopt, info.error());
      return;
    }
    rooms.push_back(std::make_shared<HalviskOfflineRoom>(*info));
  }
  callback(true, std::move(rooms), std::nullopt);
}

// Replaces the whole index in one atomic write. listChildren rereads it on every call.
void HalviskOfflineFS::storeRoomIndex(const Json& index, std::int64_t siteId) {
  fs::path room = createRoomDirectory(siteId);
  writeJSON(room / kIndexFile, index);
}

void HalviskOfflineFS::storeRoomInfo(const HalviskRoom& room) {
  auto siteId = room.siteId();
  if (!siteId) throw OfflineStoreException("The room has no site id");
  fs::path folder = createRoomDirectory(*siteId);
  // Only rooms that can serialise themselves get an info.json. Every room still gets settings and
  // rights.
  if (const auto* serializable = dynamic_cast<const HalviskSerializable*>(&room)) {
    auto json = serializable->serializeToJSON();
    if (!json) throw OfflineStoreException("Failed to serialize to JSON format");
    writeAtomically<OfflineStoreException>(folder / kInfoFile, *json);
  }
  Json settings = Json::object();
  // Setting ids become string keys because JSON object keys are strings. loadSettings turns them
  // back into integers.
  for (const auto& [id, value] : room.settings()) settings[std::to_string(id)] = value;
  writeJSON(folder / kSettingsFile, settings);
  writeJSON(folder / kRightsFile, room.rights());
}

// Reads the full index on each call and keeps the entries whose parentId equals folderId. Folders
// are returned first, then files, each group in index order.
HalviskItems HalviskOfflineFS::listChildren(std::optional<std::int64_t> folderId, std::int64_t siteId) {
  fs::path indexPath = roomDirectory(siteId) / kIndexFile;
  std::error_code ec;
  // A missing index means nothing is stored yet and gives an empty list. A failed existence check
  // throws instead.
  if (!fs::exists(indexPath, ec)) {
    if (ec) throw ReadFSIndexException(fileError(ec, indexPath).localizedDescription());
    return {};
  }
  auto index = readJSON(indexPath);
  if (!index) throw ReadFSIndexException(index.error().localizedDescription());
  HalviskItems folders, files;
  // A missing folder id, or an index that is not an array, lists nothing.
  if (!folderId || !index->is_array()) return {};
  for (const auto& entry : *index) {
    // This compares optionals, so entries without a numeric parentId never match the set folderId.
    if (model_keys::number(entry, "parentId") != folderId) continue;
    Json info = entry;
    // Each entry is copied, and itemId/itemName are repeated under the folder or file key names
    // while the original keys stay in place.
    switch (model_keys::integerValue(entry, "itemType")) {
      case kFolderItem:
        info["folderId"] = entry.value("itemId", Json());
        info["folderName"] = entry.value("itemName", Json());
        folders.push_back(std::make_shared<HalviskOfflineFolder>(siteId, info));
        break;
      case kFileItem:
        // For a file, folderId is set to the folder being listed, i.e. its parent, not the file's
        // own id.
        info["folderId"] = *folderId;
        info["fileId"] = entry.value("itemId", Json());
        info["fileName"] = entry.value("itemName", Json());
        files.push_back(std::make_shared<HalviskOfflineFile>(siteId, info));
        break;
      default:
        break;
    }
  }
  folders.insert(folders.end(), files.begin(), files.end());
  return folders;
}

fs::path HalviskOfflineFS::offlineFilesDirectoryForSiteId(std::int64_t siteId) {
  return roomDirectory(siteId) / kFilesFolder;
}

// Removing a room that is not stored does nothing. A failed check or removal throws
// RemoveOfflineAccessException.
void HalviskOfflineFS::removeOfflineAccess(std::int64_t siteId) {
  fs::path room = roomDirectory(siteId);
  std::error_code ec;
  if (!fs::exists(room, ec)) {
    if (ec) throw RemoveOfflineAccessException(fileError(ec, room).localizedDescription());
    return;
  }
  fs::remove_all(room, ec);
  if (ec) throw RemoveOfflineAccessException(fileError(ec, room).localizedDescription());
}

// Empties the store but keeps the store folder itself. Entries are collected before removal so
// deleting does not disturb the directory iteration.
void HalviskOfflineFS::clearCache() {
  fs::path store = HalviskOfflineDir();
  std::error_code ec;
  if (!fs::exists(store, ec)) {
    if (ec) throw ClearCacheException(fileError(ec, store).localizedDescription());
    return;
  }
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(store, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) throw ClearCacheException(fileError(ec, store).localizedDescription());
  for (const auto& entry : entries) {
    fs::remove_all(entry, ec);
    if (ec) throw ClearCacheException(fileError(ec, entry).localizedDescription());
  }
}

// A room counts as offline-available as soon as its folder exists, even if its info or index files
// are not written yet.
bool HalviskOfflineFS::isVantorelAvailableOffline(std::int64_t siteId) { return isDirectory(roomDirectory(siteId)); }

// --- Room --------------------------------------------------------------------------

namespace {

// Uses reason() rather than what(), so the description carries no exception-name prefix.
platform::Error exceptionError(std::string_view domain, long code, const OfflineStoreFailure& e) {
  return platform::Error::withDescription(domain, code, e.reason());
}

}  // namespace

HalviskOfflineRoom::HalviskOfflineRoom(const Json& data) : HalviskRoomRecord(data) {}

HalviskOfflineRoom::~HalviskOfflineRoom() {
  logLine("~<HalviskOfflineRoom " + (siteId() ? std::to_string(*siteId()) : std::string("(no site)")) + ">");
}

// Lists the children of the room's root folder, ignoring session and reload flag. Store exceptions
// reach the caller.
HalviskItems HalviskOfflineRoom::children(const SessionPtr&, bool, platform::OptionalError*) {
  auto id = siteId();
  return id ? HalviskOfflineFS::listChildren(rootFolderId(), *id) : HalviskItems{};
}

void HalviskOfflineRoom::loadChildren(const SessionPtr& session, ChildrenCallback callback) {
  if (!callback) return;
  HalviskItems items;
  // Thrown store failures are turned into EIO POSIX errors for the callback. Other exceptions
  // still propagate.
  try {
    items = children(session, false);
  } catch (const OfflineStoreFailure& e) {
    callback(std::nullopt, exceptionError(platform::kPOSIXErrorDomain, EIO, e));
    return;
  }
  callback(std::move(items), std::nullopt);
}

// Throws OfflineFSException when the room has no site id or its folder is missing. Read and parse
// failures come back as the result's error.
platform::Result<Json> HalviskOfflineRoom::readRoomFile(const char* fileName) const {
  auto id = siteId();
  if (!id || !HalviskOfflineFS::isVantorelAvailableOffline(*id))
    throw OfflineFSException("Vantorel is not available in offline mode");
  return readJSON(HalviskOfflineFS::roomDirectory(*id) / fileName);
}

// Completes before returning. On any failure rights_ keeps its previous value and the callback
// gets the error.
void HalviskOfflineRoom::loadRights(const SessionPtr&, CompletionCallback callback) {
  platform::OptionalError error;
  try {
    auto rights = readRoomFile(kRightsFile);
    if (rights) {
      std::lock_guard lock(mu_);
      rights_ = std::move(*rights);
    } else {
      error = rights.error();
    }
  } catch (const OfflineStoreFailure& e) {
    error = exceptionError(platform::kURLErrorDomain, platform::url_error::kUnknown, e);
  }
  if (callback) callback(std::move(error));
}

void HalviskOfflineRoom::loadSettings(const SessionPtr&, CompletionCallback callback) {
  platform::OptionalError error;
  try {
    auto stored = readRoomFile(kSettingsFile);
    if (stored) {
      RoomSettings settings;
      // A settings file that is not an object yields empty settings rather than an error. Each key
      // goes through platform::integerValue.
      if (stored->is_object()) {
        for (auto it = stored->begin(); it != stored->end(); ++it)
          settings[platform::integerValue(it.key())] = it.value();
      }
      std::lock_guard lock(mu_);
      settings_ = std::move(settings);
    } else {
      error = stored.error();
    }
  } catch (const OfflineStoreFailure& e) {
    error = exceptionError(platform::kURLErrorDomain, platform::url_error::kUnknown, e);
  }
  if (callback) callback(std::move(error));
}

HalviskFolderPtr HalviskOfflineRoom::cachedRootFolder() const {
  std::lock_guard lock(mu_);
  return rootFolder_;
}

// The root is the first folder among entries with parentId -1. If none is found, rootFolder_ keeps
// its previous value and that is what is returned, possibly null.
HalviskFolderPtr HalviskOfflineRoom::loadRootFolder(const SessionPtr&, bool, platform::OptionalError* error) {
  auto id = siteId();
  try {
    HalviskItems top = id ? HalviskOfflineFS::listChildren(kRootParent, *id) : HalviskItems{};
    for (const auto& item : top) {
      if (auto folder = std::dynamic_pointer_cast<HalviskFolder>(item)) {
        std::lock_guard lock(mu_);
        rootFolder_ = std::move(folder);
        break;
      }
    }
  } catch (const OfflineStoreFailure& e) {
    // Failures are reported only through error, and null is returned.
    if (error != nullptr) *error = exceptionError(platform::kCocoaErrorDomain, 4, e);
    return nullptr;
  }
  return cachedRootFolder();
}

Json HalviskOfflineRoom::rights() const {
  std::lock_guard lock(mu_);
  return rights_.value_or(Json::object());
}

RoomSettings HalviskOfflineRoom::settings() const {
  std::lock_guard lock(mu_);
  return settings_.value_or(RoomSettings{});
}

// The three steps run in order and stop at the first error. Each offline load calls back before
// returning, so capturing error by reference is sound.
void HalviskOfflineRoom::load(const SessionPtr& session, CompletionCallback callback) {
  platform::OptionalError error;
  loadRootFolder(session, true, &error);
  if (!error) loadSettings(session, [&](platform::OptionalError e) { error = std::move(e); });
  if (!error) loadRights(session, [&](platform::OptionalError e) { error = std::move(e); });
  if (callback) callback(std::move(error));
}

// Success never overwrites an error the caller already holds in *error.
void HalviskOfflineRoom::load(const SessionPtr& session, bool, platform::OptionalError* error) {
  load(session, [error](platform::OptionalError e) {
    if (error != nullptr && e) *error = std::move(e);
  });
}

void HalviskOfflineRoom::reset() {
  std::lock_guard lock(mu_);
  rights_.reset();
  settings_.reset();
  rootFolder_.reset();
}

// --- Folder ------------------------------------------------------------------------

HalviskOfflineFolder::HalviskOfflineFolder(std::optional<std::int64_t> siteId, const Json& data)
    : HalviskFolderRecord(siteId, data) {}

// Rereads the index and replaces the cache on every call, even when reload is not forced.
HalviskItems HalviskOfflineFolder::children(const SessionPtr&, bool, platform::OptionalError*) {
  HalviskItems items = siteId_ ? HalviskOfflineFS::listChildren(folderId(), *siteId_) : HalviskItems{};
  std::lock_guard lock(mu_);
  children_ = items;
  return items;
}

HalviskItems HalviskOfflineFolder::cachedChildren() const {
  std::lock_guard lock(mu_);
  return children_.value_or(HalviskItems{});
}

// Passing nullopt leaves the current cache untouched.
void HalviskOfflineFolder::replaceChildren(const std::optional<HalviskItems>& children) {
  if (!children) return;
  std::lock_guard lock(mu_);
  children_ = *children;
}

void HalviskOfflineFolder::reset() {
  std::lock_guard lock(mu_);
  children_.reset();
}

}  // namespace corvane::common
