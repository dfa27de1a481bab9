/*
 * Implements an in-memory room, folder and file service that answers recorded HTTP requests for
 * the test double. handle checks the bearer token, splits the path and hands site requests to
 * routeSite, which dispatches on segment count, method and segment names to the read and write
 * handlers. Rooms, folders, files, action records, bulk replies, export grants, viewer tokens and
 * upload sessions live in maps that persist across requests. Folder, file, action and bulk ids all
 * come from the one nextId_ counter. Upload sessions are opened, fed chunk by chunk, and filed
 * only when a status poll finds enough bytes.
 */
#include "room_tree.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <random>

#include <boost/beast/core/detail/base64.hpp>

#include "corvane/testsupport/test_hub.h"
#include "http_wire.h"

namespace corvane::testsupport {
namespace {

// Fixed timestamp reported as both creation and modification date by folderJson and fileJson, so
// listings stay the same from run to run.
constexpr const char* kTimestamp = "2024-05-01T10:00:00.000";

// Empty segments from leading, doubled or trailing slashes are dropped, e.g. "/sites/7//files/"
// gives {"sites","7","files"}. Each segment is decoded only after splitting, so an encoded slash
// stays inside its segment.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    std::size_t slash = path.find('/');
    out.push_back(wire::percentDecode(path.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
  }
  return out;
}

// The whole text must be a base-10 number: "12a" and empty text give nothing, while "-1" gives -1,
// which the folder listing relies on. strtoll accepts leading spaces and a sign and clamps
// out-of-range values instead of refusing them.
std::optional<std::int64_t> toId(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0') return std::nullopt;
  return v;
}

// Ids in JSON bodies may come as integers or as numeric strings; any other type, including null
// for a missing key, gives nothing.
std::optional<std::int64_t> toId(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_string()) return toId(value.get<std::string>());
  return std::nullopt;
}

Reply notFound() { return Reply::serviceError(404, 40400, "Not found"); }
Reply badRequest(std::string message) { return Reply::serviceError(400, 40000, std::move(message)); }

// Produces 32 random uppercase hex digits with hyphens before digits 8, 12, 16 and 20, i.e. groups
// of 8-4-4-4-12. The generator is seeded once and shared by every call.
std::string newGuid() {
  static std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) s += '-';
    s += hex[rng() & 15];
  }
  return s;
}

// encoded_size gives the buffer size, and the string is then trimmed to the count encode reports.
// viewer uses this to re-encode a decoded token and compare.
std::string base64(std::string_view bytes) {
  std::string out(boost::beast::detail::base64::encoded_size(bytes.size()), '\0');
  out.resize(boost::beast::detail::base64::encode(out.data(), bytes.data(), bytes.size()));
  return out;
}

// The parts of a multipart/form-data body: name -> (filename, content).
struct FormPart {
  // Empty when the part's headers carry no filename parameter.
  std::string filename;
  std::string content;
};

// The body must begin exactly with "--boundary". Each part is CRLF, header lines, a blank line,
// then content up to the CRLF before the next delimiter. A delimiter followed by "--" ends parsing
// with success. Any other deviation yields nothing. A later part with the same name replaces an
// earlier one.
std::optional<std::map<std::string, FormPart>> parseMultipart(const std::string& body, const std::string& boundary) {
  std::map<std::string, FormPart> parts;
  const std::string delimiter = "--" + boundary;
  std::size_t pos = body.find(delimiter);
  if (pos != 0) return std::nullopt;
  for (;;) {
    pos += delimiter.size();
    // Closing delimiter: whatever follows it is ignored.
    if (body.compare(pos, 2, "--") == 0) return parts;
    if (body.compare(pos, 2, "\r\n") != 0) return std::nullopt;
    pos += 2;
    std::size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string::npos) return std::nullopt;
    std::string head = body.substr(pos, headEnd - pos);
    // The CRLF before the next delimiter belongs to the delimiter, not the content, e.g.
    // "\r\n\r\nabc\r\n--B" gives content "abc".
    std::size_t next = body.find("\r\n" + delimiter, headEnd + 4);
    if (next == std::string::npos) return std::nullopt;
    FormPart part;
    part.content = body.substr(headEnd + 4, next - headEnd - 4);
    // Searches for `; key="` and returns the text up to the next quote, with no escape handling.
    // The leading "; " keeps "name" from matching inside `; filename="`. The offset 4 covers "; "
    // and `="`.
    auto quoted = [&head](const std::string& key) -> std::optional<std::string> {
      std::size_t at = head.find("; " + key + "=\"");
      if (at == std::string::npos) return std::nullopt;
      at += key.size() + 4;
      std::size_t close = head.find('"', at);
      if (close == std::string::npos) return std::nullopt;
      return head.substr(at, close - at);
    };
    auto name = quoted("name");
    // The header block must start with the Content-Disposition line, matched with exact case.
    if (!name || head.rfind("Content-Disposition: form-data", 0) != 0) return std::nullopt;
    part.filename = quoted("filename").value_or("");
    parts[*name] = std::move(part);
    // Leaves pos on the delimiter itself, so the loop's first step skips over it.
    pos = next + 2;
  }
}

}  // namespace

// Creates the room's root folder and the room record, then returns the root folder id. Caller keys
// in `info` override the default info fields. Adding a siteId that already exists replaces its
// room record.
std::int64_t RoomTree::addRoom(std::int64_t siteId, const Json& info) {
  Folder root;
  root.id = nextId_++;
  root.siteId = siteId;
  root.name = "Room " + std::to_string(siteId);
  folders_[root.id] = root;
  Room room;
  room.rootId = root.id;
  room.info = {{"siteID", siteId}, {"siteName", root.name}, {"rootFolderId", root.id}, {"siteOwner", true},
               {"slug", "room-" + std::to_string(siteId)}};
  // The is_object test is part of the loop condition, so a null or array `info` adds nothing.
  for (auto it = info.begin(); info.is_object() && it != info.end(); ++it) room.info[it.key()] = it.value();
  // Three fixed right sets keyed "1", "2" and "3", returned as they stand by the righttypes route
  // until setRightTypes replaces them.
  room.rightTypes = {
      {"1", {{"available", true}, {"view", true}, {"save", true}, {"modify", true}, {"print", true}, {"canSeeItem", true}}},
      {"2", {{"available", true}, {"view", false}, {"save", false}, {"modify", false}, {"print", false}, {"canSeeItem", false}}},
      {"3", {{"available", true}, {"view", true}, {"save", false}, {"modify", false}, {"print", false}, {"canSeeItem", true}}}};
  Json settings = Json::array();
  // Nine setting items, all true, served by the my-info route.
  for (int id : {14, 15, 16, 17, 18, 19, 20, 21, 30}) settings.push_back({{"settingId", id}, {"value", true}});
  room.myInfo = {{"userId", 1}, {"siteId", siteId}, {"settingItems", settings}};
  rooms_[siteId] = std::move(room);
  return root.id;
}

// Returns 0 and adds nothing when the parent is missing or belongs to another site. Otherwise the
// new id goes at the end of the parent's subfolder list.
std::int64_t RoomTree::addFolder(std::int64_t siteId, std::int64_t parentId, std::string name) {
  Folder* parent = findFolder(siteId, parentId);
  if (!parent) return 0;
  Folder f;
  f.id = nextId_++;
  f.parentId = parentId;
  f.siteId = siteId;
  f.name = std::move(name);
  parent->folders.push_back(f.id);
  folders_[f.id] = std::move(f);
  // f has been moved from, so the new id is read back from the counter.
  return nextId_ - 1;
}

// A null content pointer becomes an empty string. bytes is taken from the content, and callers
// that report another size overwrite it afterwards.
std::int64_t RoomTree::addFile(std::int64_t siteId, std::int64_t folderId, std::string name,
                               std::shared_ptr<const std::string> content) {
  Folder* parent = findFolder(siteId, folderId);
  if (!parent) return 0;
  File f;
  f.id = nextId_++;
  f.folderId = folderId;
  f.siteId = siteId;
  f.name = std::move(name);
  f.content = content ? std::move(content) : std::make_shared<const std::string>();
  f.bytes = f.content->size();
  parent->files.push_back(f.id);
  files_[f.id] = std::move(f);
  return nextId_ - 1;
}

// Case-insensitive name match among the folder's direct files, with tolower folding single bytes.
// The first match in list order wins.
RoomTree::File* RoomTree::fileNamed(std::int64_t siteId, std::int64_t folderId, const std::string& name) {
  auto folded = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  Folder* folder = findFolder(siteId, folderId);
  if (!folder) return nullptr;
  for (auto id : folder->files) {
    File* f = findFile(siteId, id);
    if (f && folded(f->name) == folded(name)) return f;
  }
  return nullptr;
}

// The site check makes an id from another room look missing, even though ids are unique across
// rooms.
RoomTree::Folder* RoomTree::findFolder(std::int64_t siteId, std::int64_t id) {
  auto it = folders_.find(id);
  return it != folders_.end() && it->second.siteId == siteId ? &it->second : nullptr;
}

RoomTree::File* RoomTree::findFile(std::int64_t siteId, std::int64_t id) {
  auto it = files_.find(id);
  return it != files_.end() && it->second.siteId == siteId ? &it->second : nullptr;
}

// effectiveRight is always 1. The counts cover direct children only.
Json RoomTree::folderJson(const Folder& f) const {
  return {{"folderId", f.id},
          {"parentId", f.parentId},
          {"folderName", f.name},
          {"siteId", f.siteId},
          {"effectiveRight", 1},
          {"numberOfDirectSubFolders", f.folders.size()},
          {"numberOfDirectSubFiles", f.files.size()},
          {"dateCreated", kTimestamp},
          {"dateModified", kTimestamp}};
}

Json RoomTree::fileJson(const File& f) const {
  return {{"fileId", f.id},
          {"folderId", f.folderId},
          {"fileName", f.name},
          {"siteId", f.siteId},
          {"bytes", f.bytes},
          {"versionNo", f.versionNo},
          {"effectiveRight", 1},
          {"dateCreated", kTimestamp},
          {"dateModified", kTimestamp}};
}

std::optional<Json> RoomTree::room(std::int64_t siteId) const {
  auto it = rooms_.find(siteId);
  if (it == rooms_.end()) return std::nullopt;
  return it->second.info;
}

std::optional<Json> RoomTree::folder(std::int64_t siteId, std::int64_t folderId) const {
  auto it = folders_.find(folderId);
  if (it == folders_.end() || it->second.siteId != siteId) return std::nullopt;
  return folderJson(it->second);
}

std::optional<Json> RoomTree::file(std::int64_t siteId, std::int64_t fileId) const {
  auto it = files_.find(fileId);
  if (it == files_.end() || it->second.siteId != siteId) return std::nullopt;
  return fileJson(it->second);
}

// Hands out the shared content pointer, so the caller shares the stored bytes.
std::shared_ptr<const std::string> RoomTree::content(std::int64_t siteId, std::int64_t fileId) const {
  auto it = files_.find(fileId);
  if (it == files_.end() || it->second.siteId != siteId) return nullptr;
  return it->second.content;
}

// An unknown or foreign folder gives an empty list, the same as an empty folder.
std::vector<Json> RoomTree::subfolders(std::int64_t siteId, std::int64_t folderId) const {
  std::vector<Json> out;
  auto it = folders_.find(folderId);
  if (it == folders_.end() || it->second.siteId != siteId) return out;
  for (auto id : it->second.folders) out.push_back(folderJson(folders_.at(id)));
  return out;
}

std::vector<Json> RoomTree::files(std::int64_t siteId, std::int64_t folderId) const {
  std::vector<Json> out;
  auto it = folders_.find(folderId);
  if (it == folders_.end() || it->second.siteId != siteId) return out;
  for (auto id : it->second.files) out.push_back(fileJson(files_.at(id)));
  return out;
}

// operator[] creates a room entry for an unknown siteId, and handle will then route requests to
// it.
void RoomTree::setRightTypes(std::int64_t siteId, Json rightTypes) { rooms_[siteId].rightTypes = std::move(rightTypes); }
void RoomTree::setMyInfo(std::int64_t siteId, Json info) { rooms_[siteId].myInfo = std::move(info); }

// actionStatus serves this queue one record per poll and keeps repeating the last record.
void RoomTree::setActionRecords(const std::string& actionId, std::vector<Json> records) {
  actions_[actionId] = std::deque<Json>(records.begin(), records.end());
}

// Scripted replies for bulkStatus, served the same way. They can be set before bulk draws that id.
void RoomTree::setBulkReplies(std::int64_t bulkId, std::vector<Json> replies) {
  bulks_[bulkId] = std::deque<Json>(replies.begin(), replies.end());
}

std::optional<UploadSessionState> RoomTree::uploadSession(const std::string& guid) const {
  auto it = uploads_.find(guid);
  if (it == uploads_.end()) return std::nullopt;
  return it->second.state;
}

// Action ids come from the shared counter, so they never equal a folder or file id. The record is
// the only one in its queue, so every poll of the action returns it.
std::string RoomTree::newAction(std::int64_t resultId) {
  std::string id = std::to_string(nextId_++);
  actions_[id] = {Json{{"actionId", std::stoll(id)}, {"status", 99}, {"resultId", resultId}}};
  return id;
}

// Works on a copy because removing a child erases that child from this folder's own list, which
// would break iteration over the stored vector. Files are erased outright, with no detach, since
// their folder goes too. No site check is done here, so callers check first.
void RoomTree::removeFolderTree(std::int64_t id) {
  auto it = folders_.find(id);
  if (it == folders_.end()) return;
  Folder f = it->second;
  for (auto child : f.folders) removeFolderTree(child);
  for (auto file : f.files) files_.erase(file);
  if (auto parent = folders_.find(f.parentId); parent != folders_.end())
    std::erase(parent->second.folders, id);
  folders_.erase(id);
}

// Detaching first is required because detachFile reads the file's folderId from files_.
bool RoomTree::removeFile(std::int64_t siteId, std::int64_t fileId) {
  if (!findFile(siteId, fileId)) return false;
  detachFile(fileId);
  files_.erase(fileId);
  return true;
}

// The root folder of a room cannot be removed.
bool RoomTree::removeFolder(std::int64_t siteId, std::int64_t folderId) {
  const Folder* f = findFolder(siteId, folderId);
  auto room = rooms_.find(siteId);
  if (!f || room == rooms_.end() || room->second.rootId == folderId) return false;
  removeFolderTree(folderId);
  return true;
}

// The replaced content is appended to earlier, so earlier grows by one per version, oldest first.
// exportBinary relies on that order.
bool RoomTree::addVersion(std::int64_t siteId, std::int64_t fileId, std::shared_ptr<const std::string> content) {
  File* f = findFile(siteId, fileId);
  if (!f) return false;
  f->earlier.push_back(f->content);
  f->content = content ? std::move(content) : std::make_shared<const std::string>();
  f->bytes = f->content->size();
  f->versionNo += 1;
  return true;
}

// detachFile runs before folderId changes because it uses the old folder. Moving a file into its
// own folder puts it at the end of that folder's list.
bool RoomTree::moveFile(std::int64_t siteId, std::int64_t fileId, std::int64_t folderId) {
  File* f = findFile(siteId, fileId);
  Folder* target = findFolder(siteId, folderId);
  if (!f || !target) return false;
  detachFile(fileId);
  f->folderId = folderId;
  target->files.push_back(fileId);
  return true;
}

bool RoomTree::renameFile(std::int64_t siteId, std::int64_t fileId, std::string name) {
  File* f = findFile(siteId, fileId);
  if (!f) return false;
  f->name = std::move(name);
  return true;
}

// Only unlinks the id from its folder's list. The file record stays in files_.
void RoomTree::detachFile(std::int64_t id) {
  auto it = files_.find(id);
  if (it == files_.end()) return;
  if (auto parent = folders_.find(it->second.folderId); parent != folders_.end())
    std::erase(parent->second.files, id);
}

// --- Routing ---------------------------------------------------------------

Reply RoomTree::handle(const RecordedRequest& r) {
  // Segments are percent-decoded, so route names and ids are compared in decoded form.
  Segments s = split(r.apiPath);
  // Requests that carry their own credentials.
  bool exportRequest = s.size() == 6 && s[0] == "sites" && s[2] == "files" && s[4] == "binary" && s[5] == "export";
  bool viewerRequest = s.size() == 6 && s[0] == "sites" && s[2] == "files" && s[4] == "view-token" && s[5] == "viewer";
  // A missing Authorization header also fails this comparison and gets 401.
  if (!exportRequest && !viewerRequest && r.header("Authorization") != "Bearer " + token_)
    return Reply::serviceError(401, 15001, "Authentication required");

  if (s.size() == 1 && r.method == "GET" && s[0] == "my-sites") {
    Json rooms = Json::array();
    for (const auto& [id, room] : rooms_) rooms.push_back(room.info);
    return Reply::json(200, rooms);
  }
  if (s.size() == 1 && r.method == "GET" && s[0] == "my-info-full") return Reply::json(200, myInfoFull_);
  if (s.size() == 2 && r.method == "GET" && s[0] == "actions" && s[1] == "status") return actionStatus(r);
  if (s.size() >= 2 && s[0] == "sites") {
    auto siteId = toId(s[1]);
    // A non-numeric or unknown site id gets the room-specific 404 before any site route runs.
    if (!siteId || !rooms_.count(*siteId)) return Reply::serviceError(404, 20001, "Room not found");
    return routeSite(r, *siteId, s);
  }
  return notFound();
}

Reply RoomTree::routeSite(const RecordedRequest& r, std::int64_t siteId, const Segments& s) {
  // handle has already confirmed the room exists, so operator[] never creates one here.
  Room& room = rooms_[siteId];
  const std::string& m = r.method;
  // Third segment, or empty for the two-segment room route.
  const std::string part = s.size() > 2 ? s[2] : "";
  if (s.size() == 2 && m == "GET") return Reply::json(200, room.info);
  if (s.size() == 3 && m == "GET") {
    if (part == "localization") return Reply::json(200, {{"language", "en"}, {"siteId", siteId}});
    if (part == "righttypes") return Reply::json(200, room.rightTypes);
    if (part == "indexfolder") return Reply::json(200, {{"items", Json::array()}});
    if (part == "categories") return Reply::json(200, Json::array());
    if (part == "my-info") return Reply::json(200, room.myInfo);
    if (part == "users") return Reply::json(200, Json::array({myInfoFull_}));
    if (part == "folders") {
      // parentId is required. -1 lists only the room's root folder, as a single item.
      auto parentId = toId(r.queryValue("parentId").value_or(""));
      if (!parentId) return badRequest("parentId is required");
      if (*parentId == -1) return listing(r, 1, [&](std::size_t) { return folderJson(folders_.at(room.rootId)); });
      const Folder* parent = findFolder(siteId, *parentId);
      if (!parent) return Reply::serviceError(404, 23002, "Folder not found or deleted");
      return listing(r, parent->folders.size(), [&](std::size_t i) { return folderJson(folders_.at(parent->folders[i])); });
    }
  }
  if (s.size() == 3 && m == "POST" && part == "token-exportbinary") return exportToken(siteId, r.json());
  if (s.size() == 3 && m == "PUT" && part == "items") return itemsWrite(siteId, r.json());
  if (s.size() == 4 && m == "POST" && part == "items" && s[3] == "bulk") return bulk(siteId);
  if (s.size() == 4 && m == "GET" && part == "bulkuploads") {
    auto id = toId(s[3]);
    // A non-numeric bulk id gets the generic 404.
    return id ? bulkStatus(*id) : notFound();
  }
  // Chunk uploads are looked up by session guid alone, with no site check.
  if (s.size() == 4 && m == "POST" && part == "upload-session") return uploadChunk(r, s[3]);
  if (s.size() >= 4 && part == "folders") {
    auto folderId = toId(s[3]);
    if (!folderId) return badRequest("Bad folder id");
    if (s.size() == 4 && m == "GET") {
      auto f = folder(siteId, *folderId);
      return f ? Reply::json(200, *f) : Reply::serviceError(404, 23002, "Folder not found or deleted");
    }
    if (s.size() == 4 && m == "PUT") return folderWrite(siteId, *folderId, r.json());
    if (s.size() == 5 && s[4] == "files" && m == "GET") {
      const Folder* parent = findFolder(siteId, *folderId);
      if (!parent) return Reply::serviceError(404, 23002, "Folder not found or deleted");
      return listing(r, parent->files.size(), [&](std::size_t i) { return fileJson(files_.at(parent->files[i])); });
    }
    if (s.size() == 5 && s[4] == "files" && m == "PUT") return fileRename(siteId, r.json());
    if (s.size() == 5 && s[4] == "struct-with-rights" && m == "GET") {
      if (!findFolder(siteId, *folderId)) return Reply::serviceError(404, 23002, "Folder not found or deleted");
      return Reply::json(200, structure(*folderId));
    }
    if (s.size() == 6 && s[4] == "upload-session" && s[5] == "request" && m == "POST")
      return uploadSessionRequest(siteId, *folderId, r.json());
    // Unlike chunk uploads, status polls must name the session's own site and folder.
    if (s.size() == 6 && s[4] == "upload-session" && m == "GET") return uploadStatus(siteId, *folderId, s[5]);
  }
  if (s.size() >= 4 && part == "files") {
    auto fileId = toId(s[3]);
    // Every file route, including the export and viewer routes that skip the bearer check, needs
    // the file to exist in this room.
    File* f = fileId ? findFile(siteId, *fileId) : nullptr;
    if (!f) return Reply::serviceError(404, 22001, "File not found");
    if (s.size() == 4 && m == "GET") return Reply::json(200, fileJson(*f));
    // The file id inside the token is what viewer checks later.
    if (s.size() == 5 && s[4] == "view-token" && m == "GET")
      return Reply::json(200, {{"token", "view-" + std::to_string(f->id) + "-" + newGuid()}});
    if (s.size() == 6 && s[4] == "view-token" && s[5] == "viewer" && m == "POST") return viewer(r, f->id);
    if (s.size() == 5 && s[4] == "binary-access" && m == "GET") {
      auto viewerToken = r.queryValue("viewToken").value_or("");
      // Only tokens issued by viewer pass. versionNo and clientToken are echoed back as the
      // strings given.
      if (!viewTokens_.count(viewerToken)) return Reply::serviceError(403, 15002, "Invalid viewer token");
      return Reply::json(200, {{"fileId", f->id}, {"versionNo", r.queryValue("versionNo").value_or("")},
                               {"clientToken", r.queryValue("clientToken").value_or("")}, {"bytes", f->bytes}});
    }
    if (s.size() == 6 && s[4] == "binary" && s[5] == "export" && m == "GET") return exportBinary(r, siteId, f->id);
  }
  return notFound();
}

// pageNo defaults to 0 and pageSize to 512. An unparsable pageNo becomes -1 and an unparsable
// pageSize becomes 0, and both are refused. Items come from [pageNo*pageSize, count). For example,
// count 5 with pageSize 2 gives item 4 alone on page 2 and no items on page 3, with totalCount 5
// each time.
Reply RoomTree::listing(const RecordedRequest& r, std::size_t count, const std::function<Json(std::size_t)>& item) {
  auto pageNo = toId(r.queryValue("pageNo").value_or("0")).value_or(-1);
  auto pageSize = toId(r.queryValue("pageSize").value_or("512")).value_or(0);
  if (pageNo < 0 || pageSize < 1) return badRequest("Bad paging");
  Json items = Json::array();
  auto first = static_cast<std::size_t>(pageNo * pageSize);
  for (std::size_t i = first; i < count && i < first + static_cast<std::size_t>(pageSize); ++i)
    items.push_back(item(i));
  return Reply::json(200, {{"items", items}, {"pageNo", pageNo}, {"totalCount", count}});
}

// Nests folders recursively under subFolders, with no files. at() throws for an unknown id, so the
// route checks the folder first.
Json RoomTree::structure(std::int64_t folderId) const {
  const Folder& f = folders_.at(folderId);
  Json out = folderJson(f);
  out["subFolders"] = Json::array();
  for (auto child : f.folders) out["subFolders"].push_back(structure(child));
  return out;
}

// `ids` is comma-separated, e.g. "5,7" looks up "5" then "7". Unknown ids are skipped without any
// entry. Each known id yields the head of its queue, which is popped only while more than one
// record remains. A duplicate id advances its queue twice in one call.
Reply RoomTree::actionStatus(const RecordedRequest& r) {
  Json out = Json::array();
  std::string ids = r.queryValue("ids").value_or("");
  std::size_t pos = 0;
  // The <= bound lets an empty id after a trailing comma, or an empty `ids`, be looked up once.
  while (pos <= ids.size()) {
    std::size_t comma = ids.find(',', pos);
    std::string id = ids.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    auto it = actions_.find(id);
    if (it != actions_.end() && !it->second.empty()) {
      out.push_back(it->second.front());
      if (it->second.size() > 1) it->second.pop_front();
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return Reply::json(200, out);
}

// Recorded change calls. Callers pass 1 on additions, 2 on renames and folder moves, and 3 on
// removals and on the old place of a moved file.
void RoomTree::announceFile(std::int64_t siteId, std::int64_t folderId, std::int64_t fileId, int type) {
  announcements_.push_back(fileChangeCall(siteId, folderId, fileId, type));
}

void RoomTree::announceFolders(std::int64_t folderId, const std::vector<std::int64_t>& targets, int type) {
  announcements_.push_back(folderChangeCall(folderId, targets, type));
}

// Only the first parameter object is used. A missing target folder for rename or delete is a 200
// reply listing the id under itemsFailed, not an error status.
Reply RoomTree::folderWrite(std::int64_t siteId, std::int64_t folderId, const Json& body) {
  std::string action = body.value("action", "");
  const Json params = body.value("parameters", Json::array());
  if (!params.is_array() || params.empty() || !params[0].is_object()) return badRequest("parameters missing");
  const Json& p = params[0];
  Json failed = Json::array();
  if (action == "add") {
    Folder* parent = findFolder(siteId, folderId);
    if (!parent) return Reply::serviceError(404, 23002, "Folder not found or deleted");
    std::string name = p.value("name", "");
    // Duplicate names are checked with exact case among direct subfolders only.
    for (auto child : parent->folders)
      if (folders_.at(child).name == name) return Reply::serviceError(400, 23005, "Folder already exists");
    // The parent was just found, so addFolder cannot return 0 here. The action's resultId is the
    // new folder.
    auto id = addFolder(siteId, folderId, name);
    announceFolders(folderId, {folderId}, 1);
    return Reply::json(200, {{"actionIds", {std::stoll(newAction(id))}}, {"itemsFailed", failed}});
  }
  auto id = toId(p.value("id", Json()));
  Folder* f = id ? findFolder(siteId, *id) : nullptr;
  if (!f) {
    failed.push_back({{"id", p.value("id", Json())}, {"message", "Folder not found or deleted"}});
    return Reply::json(200, {{"actionIds", Json::array()}, {"itemsFailed", failed}});
  }
  if (action == "delete") {
    // Announced before removal, while the folder's parentId can still be read.
    announceFolders(f->parentId, {f->parentId, *id}, 3);
    removeFolderTree(*id);
    return Reply::json(200, {{"actionIds", {std::stoll(newAction(*id))}}, {"itemsFailed", failed}});
  }
  if (action == "rename") {
    // A missing name keeps the current one.
    f->name = p.value("name", f->name);
    announceFolders(f->parentId, {f->parentId}, 2);
    return Reply::json(200, {{"actionIds", {std::stoll(newAction(*id))}}, {"itemsFailed", failed}});
  }
  return badRequest("Unknown action");
}

// Only the rename action and the first parameter are used. An unknown file is reported under
// itemsFailed with status 200.
Reply RoomTree::fileRename(std::int64_t siteId, const Json& body) {
  const Json params = body.value("parameters", Json::array());
  if (body.value("action", "") != "rename" || !params.is_array() || params.empty()) return badRequest("Bad rename");
  auto id = toId(params[0].value("id", Json()));
  File* f = id ? findFile(siteId, *id) : nullptr;
  if (!f) {
    return Reply::json(200, {{"actionIds", Json::array()},
                             {"itemsFailed", {{{"id", params[0].value("id", Json())}, {"message", "File not found"}}}}});
  }
  f->name = params[0].value("name", f->name);
  announceFile(siteId, f->folderId, f->id, 2);
  return Reply::json(200, {{"actionIds", {std::stoll(newAction(*id))}}, {"itemsFailed", Json::array()}});
}

// Items come from the "files" and "folders" arrays of `parameter` and are handled in order. Each
// bad item goes to itemsFailed while the rest proceed.
Reply RoomTree::itemsWrite(std::int64_t siteId, const Json& body) {
  std::string action = body.value("action", "");
  const Json p = body.value("parameter", Json::object());
  Json failed = Json::array(), fileActions = Json::array(), folderActions = Json::array();
  auto each = [&p](const char* key, auto&& fn) {
    if (p.contains(key) && p[key].is_array())
      for (const auto& item : p[key]) fn(item);
  };
  if (action == "remove") {
    each("files", [&](const Json& item) {
      auto id = toId(item.value("itemId", Json()));
      if (!id || !findFile(siteId, *id)) {
        failed.push_back({{"itemId", item.value("itemId", Json())}, {"message", "File not found"}});
        return;
      }
      // The announcement reads the folder id before detachFile unlinks the file.
      announceFile(siteId, files_.at(*id).folderId, *id, 3);
      detachFile(*id);
      files_.erase(*id);
      fileActions.push_back(std::stoll(newAction(*id)));
    });
    return Reply::json(200, {{"fileActionsIds", fileActions}, {"itemsFailed", failed}});
  }
  if (action == "move" || action == "copy") {
    bool copy = action == "copy";
    each("files", [&](const Json& item) {
      auto id = toId(item.value("itemId", Json()));
      auto target = toId(item.value("newParentId", Json()));
      if (!id || !target || !findFile(siteId, *id) || !findFolder(siteId, *target)) {
        failed.push_back({{"itemId", item.value("itemId", Json())}, {"message", "Item cannot be moved"}});
        return;
      }
      // The copy shares the original's content pointer but gets version 1 and no history. It gets
      // no announcement and no action id.
      if (copy) {
        const File& f = files_.at(*id);
        auto copyId = addFile(siteId, *target, f.name, f.content);
        // bytes is copied because a counted-only upload stores empty content but reports its
        // declared size.
        files_.at(copyId).bytes = f.bytes;
        return;
      }
      // A move announces the removal from the old folder, then the addition to the new one.
      announceFile(siteId, files_.at(*id).folderId, *id, 3);
      detachFile(*id);
      files_.at(*id).folderId = *target;
      folders_.at(*target).files.push_back(*id);
      announceFile(siteId, *target, *id, 1);
      fileActions.push_back(std::stoll(newAction(*id)));
    });
    each("folders", [&](const Json& item) {
      auto id = toId(item.value("itemId", Json()));
      auto target = toId(item.value("newParentId", Json()));
      // A folder cannot be moved into itself.
      if (!id || !target || !findFolder(siteId, *id) || !findFolder(siteId, *target) || *id == *target) {
        failed.push_back({{"itemId", item.value("itemId", Json())}, {"message", "Item cannot be moved"}});
        return;
      }
      if (copy) {
        // Creates an empty folder with the same name. Its contents are not copied.
        addFolder(siteId, *target, folders_.at(*id).name);
        return;
      }
      Folder& f = folders_.at(*id);
      announceFolders(f.parentId, {f.parentId, *target}, 2);
      std::erase(folders_.at(f.parentId).folders, *id);
      f.parentId = *target;
      folders_.at(*target).folders.push_back(*id);
      folderActions.push_back(std::stoll(newAction(*id)));
    });
    // The bulk id is drawn from the counter without creating a bulks_ entry. Unless setBulkReplies
    // scripted that id, bulkStatus answers 404 for it.
    if (copy) return Reply::json(200, {{"bulkCopyId", nextId_++}, {"itemsFailed", failed}});
    return Reply::json(200, {{"fileActionsIds", fileActions}, {"folderActionIds", folderActions}, {"itemsFailed", failed}});
  }
  return badRequest("Unknown action");
}

// The site is ignored. A queue already scripted under the next id is kept. Otherwise the queue
// holds one record with status 5, repeated on every poll.
Reply RoomTree::bulk(std::int64_t) {
  std::int64_t id = nextId_++;
  if (!bulks_.count(id)) bulks_[id] = {Json{{"bulkId", id}, {"status", 5}}};
  return Reply::json(200, {{"bulkId", id}});
}

// Same replay rule as action status: the last record repeats forever.
Reply RoomTree::bulkStatus(std::int64_t bulkId) {
  auto it = bulks_.find(bulkId);
  if (it == bulks_.end() || it->second.empty()) return Reply::serviceError(404, 40401, "Bulk operation not found");
  Json reply = it->second.front();
  if (it->second.size() > 1) it->second.pop_front();
  return Reply::json(200, reply);
}

// The grant is tied to both the room and the caller's client token, and exportBinary checks both.
Reply RoomTree::exportToken(std::int64_t siteId, const Json& body) {
  if (!body.is_object() || !body.contains("clientToken") || !body["clientToken"].is_string())
    return badRequest("clientToken is required");
  std::string token = "export-" + newGuid();
  exportGrants_[token] = {siteId, body["clientToken"].get<std::string>()};
  return Reply::json(200, {{"token", token}});
}

// The token must exist, belong to this room and match the clientToken query value. It is consumed
// on the first valid use, so a second export needs a new token.
Reply RoomTree::exportBinary(const RecordedRequest& r, std::int64_t siteId, std::int64_t fileId) {
  auto it = exportGrants_.find(r.queryValue("exportToken").value_or(""));
  if (it == exportGrants_.end() || it->second.siteId != siteId ||
      it->second.clientToken != r.queryValue("clientToken").value_or(""))
    return Reply::serviceError(401, 15001, "Invalid export token");
  exportGrants_.erase(it);  // one use only
  const File& f = files_.at(fileId);
  Reply reply;
  reply.sharedBody = f.content;
  // An earlier version, when one is asked for.
  auto versionNo = toId(r.queryValue("versionNo").value_or(""));
  // Version k with 1 <= k < versionNo selects earlier[k-1]. For example, versionNo 2 on a file at
  // version 3 with two earlier entries gives earlier[1]. Any other or unparsable value gives the
  // current content.
  if (versionNo && *versionNo >= 1 && *versionNo < f.versionNo &&
      static_cast<std::size_t>(*versionNo) <= f.earlier.size()) {
    reply.sharedBody = f.earlier[static_cast<std::size_t>(*versionNo - 1)];
  }
  // Quotes and backslashes are escaped and CR/LF dropped, so the name cannot end the quoted string
  // or the header line.
  std::string quoted;
  for (char c : f.name) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (c != '\r' && c != '\n') quoted += c;
  }
  reply.headers = {{"Content-Type", "application/octet-stream"},
                   {"Content-Disposition", "attachment; filename=\"" + quoted + "\""}};
  return reply;
}

// Expects "viewtoken " followed by the base64 of a view token issued for this file. The viewer
// token issued in return is mapped back to that view token.
Reply RoomTree::viewer(const RecordedRequest& r, std::int64_t fileId) {
  std::string auth = r.header("Authorization").value_or("");
  const std::string prefix = "viewtoken ";
  if (auth.rfind(prefix, 0) != 0) return Reply::serviceError(401, 15001, "Viewer token required");
  std::string encoded = auth.substr(prefix.size());
  std::string viewToken(boost::beast::detail::base64::decoded_size(encoded.size()), '\0');
  auto written = boost::beast::detail::base64::decode(viewToken.data(), encoded.data(), encoded.size()).first;
  // decode reports how many bytes it wrote, and the buffer sized by decoded_size is trimmed to
  // that count.
  viewToken.resize(written);
  // Only the one-line encoding of a token this double handed out passes.
  if (viewToken.rfind("view-" + std::to_string(fileId) + "-", 0) != 0 ||
      base64(viewToken) != encoded)
    return Reply::serviceError(401, 15001, "Invalid viewer token");
  std::string token = "viewer-" + newGuid();
  viewTokens_[token] = viewToken;
  return Reply::json(200, {{"token", token}});
}

// FileSize must be a non-negative integer. ChunkSize must be an integer but is not used after this
// check.
Reply RoomTree::uploadSessionRequest(std::int64_t siteId, std::int64_t folderId, const Json& body) {
  if (!findFolder(siteId, folderId)) return Reply::serviceError(404, 23002, "Folder not found or deleted");
  if (!body.is_object() || !body.contains("Filename") || !body["Filename"].is_string() ||
      !body.contains("FileSize") || !body["FileSize"].is_number_integer() || body["FileSize"].get<std::int64_t>() < 0 ||
      !body.contains("ChunkSize") || !body["ChunkSize"].is_number_integer())
    return badRequest("Invalid upload session request");
  // A new version of a file that is gone (removed by another user) is refused.
  if (body.contains("FileID")) {
    auto replacedId = toId(body["FileID"]);
    if (replacedId && *replacedId > 0 && !findFile(siteId, *replacedId))
      return Reply::serviceError(404, 22001, "File not found");
  }
  Upload upload;
  upload.state.siteId = siteId;
  upload.state.folderId = folderId;
  upload.state.request = body;
  // Safe as unsigned because negative sizes were refused above.
  upload.state.fileSize = body["FileSize"].get<std::uint64_t>();
  std::string guid = newGuid();
  uploads_[guid] = std::move(upload);
  // inFlight drops again only when uploadStatus completes the session. peak records the most
  // sessions open at once.
  uploadCounts_.inFlight += 1;
  uploadCounts_.peak = std::max(uploadCounts_.peak, uploadCounts_.inFlight);
  return Reply::json(200, {{"sessionGuid", guid}});
}

// Content-Range is inclusive and must agree with the multipart fields. For example, "bytes
// 0-99/250" needs 100 data bytes, ChunkSize "100", TotalSize "250" and a declared FileSize of 250.
// A zero-size upload can never pass this, since last must be below total.
Reply RoomTree::uploadChunk(const RecordedRequest& r, const std::string& guid) {
  auto it = uploads_.find(guid);
  if (it == uploads_.end()) return Reply::serviceError(404, 24001, "Upload session not found");
  Upload& upload = it->second;
  std::string type = r.header("Content-Type").value_or("");
  const std::string marker = "multipart/form-data; boundary=";
  // The boundary is everything after the marker, so a quoted boundary or extra parameters will not
  // parse.
  if (type.rfind(marker, 0) != 0) return badRequest("multipart body expected");
  auto parts = parseMultipart(r.body, type.substr(marker.size()));
  if (!parts || !parts->count("file") || !parts->count("ChunkNo") || !parts->count("TotalSize") ||
      !parts->count("ChunkSize"))
    return badRequest("Malformed multipart body");
  std::string& data = (*parts)["file"].content;
  // "bytes first-last/total"
  std::string range = r.header("Content-Range").value_or("");
  unsigned long long first = 0, last = 0, total = 0;
  if (std::sscanf(range.c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) != 3 || total != upload.state.fileSize ||
      last < first || last - first + 1 != data.size() || last >= total ||
      std::to_string(data.size()) != (*parts)["ChunkSize"].content ||
      std::to_string(total) != (*parts)["TotalSize"].content)
    return badRequest("Content-Range does not match the chunk");
  std::string chunkNo = (*parts)["ChunkNo"].content;
  // Counts every accepted chunk, including chunks sent again.
  upload.state.chunksReceived += 1;
  // In counting mode, a chunk sent again is added a second time.
  if (!keepUploadedBytes_) {
    upload.state.bytesReceived += data.size();
    return Reply::json(200, {{"chunkNo", chunkNo}});
  }
  // Chunks are keyed by their first offset.
  auto& slot = upload.chunks[first];
  upload.state.bytesReceived += data.size() - slot.size();  // a chunk sent again replaces itself
  slot = std::move(data);
  return Reply::json(200, {{"chunkNo", chunkNo}});
}

// Completion happens here on a status poll, not when the last chunk arrives. A zero-size upload
// completes on its first poll. Later polls just report the state.
Reply RoomTree::uploadStatus(std::int64_t siteId, std::int64_t folderId, const std::string& guid) {
  auto it = uploads_.find(guid);
  if (it == uploads_.end() || it->second.state.siteId != siteId || it->second.state.folderId != folderId)
    return Reply::serviceError(404, 24001, "Upload session not found");
  Upload& upload = it->second;
  if (!upload.state.completed && upload.state.bytesReceived >= upload.state.fileSize) {
    upload.state.completed = true;
    const Json& request = upload.state.request;
    // With a FileID, the name match is skipped. A FileID whose file is gone by now falls through
    // to creating a new file.
    auto replacedId = request.contains("FileID") ? toId(request["FileID"]) : std::nullopt;
    File* f = replacedId ? findFile(siteId, *replacedId) : nullptr;
    if (!replacedId) {
      // A new file of the name of one already in the folder (letter case
      // does not count) is filed as that file's next version, under the
      // new file's name, as the service does.
      f = fileNamed(siteId, folderId, request["Filename"].get<std::string>());
    }
    std::shared_ptr<const std::string> content;
    if (keepUploadedBytes_) {
      std::string bytes;
      bytes.reserve(upload.state.fileSize);
      for (auto& [offset, chunk] : upload.chunks) {
        // Chunks are joined in iteration order, and assembly stops at the first chunk whose offset
        // is not where the bytes so far end. Overlapping chunks, e.g. at offsets 0 and 50 after a
        // 100-byte chunk, stop it as well.
        if (offset != bytes.size()) break;  // a gap: not complete after all
        bytes += chunk;
      }
      if (bytes.size() != upload.state.fileSize) {
        // The session is reopened so a later poll can retry once the missing chunks arrive. The
        // counters are untouched.
        upload.state.completed = false;
        return Reply::json(200, {{"completed", false}, {"sessionGuid", guid}});
      }
      upload.chunks.clear();
      content = std::make_shared<const std::string>(std::move(bytes));
    } else {
      // Only counted: the file holds no bytes but reports the uploaded size.
      content = std::make_shared<const std::string>();
    }
    // A replacement keeps the file's id and folder but takes the uploaded name and the new
    // content.
    if (f) {
      f->earlier.push_back(f->content);
      f->content = content;
      f->name = request["Filename"].get<std::string>();
      f->versionNo += 1;
    } else {
      f = findFile(siteId, addFile(siteId, folderId, request["Filename"].get<std::string>(), content));
    }
    // Kept bytes report their real size. Counted uploads report the declared FileSize.
    if (f) f->bytes = keepUploadedBytes_ ? content->size() : upload.state.fileSize;
    uploadCounts_.inFlight -= 1;
    uploadCounts_.completed += 1;
    if (f) completedUploads_.push_back({siteId, folderId, f->id});
    if (f) announceFile(siteId, folderId, f->id, 1);
  }
  return Reply::json(200, {{"completed", upload.state.completed}, {"sessionGuid", guid}});
}

}  // namespace corvane::testsupport
