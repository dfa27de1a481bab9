// The service's endpoints: one method of the REST client each.
#include <map>
#include <mutex>
#include <utility>

#include "corvane/common/halvisk_api.h"
#include "corvane/common/log_sink.h"
#include "platform/foundation/misc.h"
#include "platform/foundation/value.h"
#include "rest_support.h"

namespace corvane::common {

using rest::component;

namespace {

bool boolValue(const Json& entry, const char* key) {
  auto it = entry.find(key);
  // A missing key counts as false, as does whatever platform::boolValue rejects.
  return it != entry.end() && platform::boolValue(*it);
}

Json idArray(const std::vector<Json>& ids, const std::function<Json(const Json&)>& entry) {
  Json out = Json::array();
  // Entries keep the order of ids; an empty vector gives an empty array.
  for (const auto& id : ids) out.push_back(entry(id));
  return out;
}

// Hands on the reply's `key` as the result.
APICallback pick(const char* key, APICallback callback) {
  // Failure drops the reply entirely. On success, a reply that is not an object or lacks key still
  // reports ok with a null result.
  return [key, callback = std::move(callback)](bool ok, Json result, OptionalError error) {
    if (!ok) {
      callback(false, nullptr, std::move(error));
      return;
    }
    Json value = result.is_object() && result.contains(key) ? result[key] : Json();
    callback(true, std::move(value), std::nullopt);
  };
}

}  // namespace

// --- Reads -------------------------------------------------------------------

void HalviskAPI::listRooms(APICallback callback) { getJSON(url("/my-sites", {}), std::move(callback)); }

void HalviskAPI::getRoomInfo(const Json& siteId, APICallback callback) {
  // Each read here is a single GET whose parsed reply goes straight to the callback. Ids pass
  // through component before going into the path.
  getJSON(url("/sites/%@", {component(siteId)}), std::move(callback));
}

void HalviskAPI::getLocalizationInfo(const Json& siteId, APICallback callback) {
  getJSON(url("/sites/%@/localization", {component(siteId)}), std::move(callback));
}

void HalviskAPI::getRightTypes(const Json& siteId, APICallback callback) {
  getJSON(url("/sites/%@/righttypes", {component(siteId)}), std::move(callback));
}

void HalviskAPI::pollActionIds(const std::vector<Json>& actionIds, APICallback callback) {
  std::string joined;
  for (const auto& id : actionIds) {
    if (!joined.empty()) joined += ',';
    // Ids are joined with commas and no trailing separator. An empty vector sends "ids=" with
    // nothing after it.
    joined += component(id);
  }
  getJSON(url("/actions/status?ids=%@", {joined}), std::move(callback));
}

// One page's answer, parsed.
struct HalviskAPI::ListingAnswer {
  Json items;                    // the page's "items"; null after an error
  // Stays 0 for error answers and for short pages, which are never compared with the page before.
  std::size_t fingerprint = 0;   // of a full page's items
  OptionalError error;
};

// One listing in progress. Its pages are requested one after another, each
// once the answer before it is in: as soon as that answer's item count shows
// a full page, so that the next page travels while this one is parsed.
// Answers are parsed by operations of the client's queue as they come (a
// full page's apart from its reply, whose thread goes on with the next
// request) and handed on in page order, one at a time, by whichever
// operation holds `delivering`.
struct HalviskAPI::Listing {
  std::string pageFormat;  // "%@" for the page number, the rest filled in
  PageCallback onPage;
  APICallback done;
  std::function<void()> lastAnswer;  // taken (run once) by the first short answer; guarded by mu

  std::mutex mu;
  // Keeps each page number requested at most once. When both the count path and handOn call
  // requestPageAfter for page 3, the first sets this to 4 and the second sees 4 > 3 and returns.
  int requested = 0;             // the highest page number requested; guarded by mu
  // Starts at 0; page 0 always overwrites it, because the repeat check is skipped for that page.
  std::size_t lastFullBody = 0;  // hash of the last body that looked full; guarded by mu
  // Starts at 0, matching the first fetchPage in listAll, so delivery waits for page 0 whatever
  // arrives first.
  int next = 0;                  // the page to hand on next; guarded by mu
  std::map<int, ListingAnswer> arrived;  // parsed pages not yet handed on; guarded by mu
  bool delivering = false;       // guarded by mu
  // Once set, later answers are dropped and no further page is requested.
  bool ended = false;            // guarded by mu
  // The fingerprint of the last full page handed on; only the delivering
  // thread touches it.
  std::optional<std::size_t> previousPage;
};

namespace {

// A hash of a body's length, head and tail: equal for a repeated body, and
// almost never for two pages of a listing (a false match only holds a request
// back until the page is parsed).
std::size_t sampleHash(std::string_view body) {
  constexpr std::size_t kSample = 4096;
  // Only the first and last 4096 bytes are hashed, mixed with the length, so the cost stays flat
  // for large bodies. A body of at most 4096 bytes is hashed whole, once.
  std::hash<std::string_view> hash;
  std::size_t h = hash(body.substr(0, kSample)) ^ (body.size() * 0x9E3779B97F4A7C15ull);
  if (body.size() > kSample) h = h * 31 + hash(body.substr(body.size() - kSample));
  return h;
}

void moveItems(Json& page, Json& into) {
  // Items are moved out, so the page handed to onPage is left with moved-from elements.
  for (auto& item : page) into.push_back(std::move(item));
}

}  // namespace

void HalviskAPI::listFolders(const Json& siteId, const Json& folderId, APICallback callback) {
  // Shared by both lambdas: onPage appends each page in delivery order, which pageArrived keeps
  // strictly by page number.
  auto items = std::make_shared<Json>(Json::array());
  listFoldersByPage(
      siteId, folderId, [items](Json& page, bool) { moveItems(page, *items); },
      [items, callback = std::move(callback)](bool ok, Json, OptionalError error) {
        // The listing's own done result is always null, so the collected items replace it. On
        // error, items already gathered are dropped.
        ok ? callback(true, std::move(*items), std::nullopt) : callback(false, nullptr, std::move(error));
      });
}

void HalviskAPI::listFiles(const Json& siteId, const Json& folderId, APICallback callback) {
  auto items = std::make_shared<Json>(Json::array());
  // Same collection as listFolders, over the files endpoint.
  listFilesByPage(
      siteId, folderId, [items](Json& page, bool) { moveItems(page, *items); },
      [items, callback = std::move(callback)](bool ok, Json, OptionalError error) {
        ok ? callback(true, std::move(*items), std::nullopt) : callback(false, nullptr, std::move(error));
      });
}

void HalviskAPI::listFoldersByPage(const Json& siteId, const Json& folderId, PageCallback onPage, APICallback done,
                                   std::function<void()> lastAnswer) {
  // Three placeholders: site and folder are filled by listAll, and the page number by fetchPage
  // for each page.
  listAll("/sites/%@/folders?parentId=%@&pageNo=%@&pageSize=512", siteId, folderId, std::move(onPage),
          std::move(done), std::move(lastAnswer));
}

void HalviskAPI::listFilesByPage(const Json& siteId, const Json& folderId, PageCallback onPage, APICallback done,
                                 std::function<void()> lastAnswer) {
  listAll("/sites/%@/folders/%@/files?pageNo=%@&pageSize=512", siteId, folderId, std::move(onPage), std::move(done),
          std::move(lastAnswer));
}

void HalviskAPI::listAll(const std::string& pageFormat, const Json& siteId, const Json& folderId,
                         PageCallback onPage, APICallback done, std::function<void()> lastAnswer) {
  auto listing = std::make_shared<Listing>();
  // Leave the page number's "%@" for each page.
  listing->pageFormat = url(pageFormat, {component(siteId), component(folderId), "%@"});
  listing->onPage = std::move(onPage);
  listing->done = std::move(done);
  listing->lastAnswer = std::move(lastAnswer);
  // The Listing lives on in the callbacks of its requests; nothing else holds it after this
  // returns.
  fetchPage(listing, 0);
}

void HalviskAPI::fetchPage(const std::shared_ptr<Listing>& listing, int pageNo) {
  // The stored format already holds the full URL, so the base is empty and only the page number is
  // filled in.
  auto request = jsonRequest(rest::fill("", listing->pageFormat, {std::to_string(pageNo)}), "GET", false);
  auto original = request;
  performRaw(std::move(request), [self = shared_from_this(), listing, pageNo, original = std::move(original)](
                                     std::string body, std::optional<platform::net::Response> response,
                                     OptionalError error) {
    if (auto failure = rest::failureOf(original, body, response, error)) {
      // A failed transfer becomes an error answer for this page number. It is then handed on in
      // order, and handOn ends the listing with done(false).
      self->pageArrived(listing, pageNo, {nullptr, 0, std::move(failure)});
      return;
    }
    // A full page: the next one is wanted, so ask for it before parsing this
    // (unless it repeats the page before, which ends the listing).
    auto count = rest::countPageItems(body);
    if (count && *count >= static_cast<std::size_t>(kPageSize)) {
      // The body's sample hash lets requestPageAfter hold back the next request when this body
      // repeats the last full one.
      self->requestPageAfter(listing, pageNo, sampleHash(body));
      // This page is parsed by another operation of the queue: the thread
      // that ran the transfer goes straight on to the next one.
      self->apiQueue_->async(
          [self, listing, pageNo, body = std::move(body)] { self->parsePage(listing, pageNo, body); });
      return;
    }
    if (count) {
      std::function<void()> lastAnswer;
      {
        std::lock_guard lock(listing->mu);
        // Taken under mu so that only the first short answer gets it; it is then run outside the
        // lock, before this last page is parsed.
        lastAnswer = std::exchange(listing->lastAnswer, nullptr);
      }
      if (lastAnswer) lastAnswer();
    }
    // A page that is not full is parsed on the thread that received it.
    self->parsePage(listing, pageNo, body);
  });
}

void HalviskAPI::parsePage(const std::shared_ptr<Listing>& listing, int pageNo, std::string_view body) {
  platform::Error parseError;
  auto parsed = rest::parseJSON(body, &parseError);
  if (!parsed) {
    pageArrived(listing, pageNo, {nullptr, 0, std::move(parseError)});
    return;
  }
  auto items = parsed->is_object() ? parsed->find("items") : parsed->end();
  // A reply that is not an object, or has no "items" array, becomes an empty page. handOn treats
  // it as short and ends the listing successfully.
  Json page = items != parsed->end() && items->is_array() ? std::move(*items) : Json::array();
  // Pages are handed on (and may be taken apart) before the next one is
  // compared with them: a full page keeps only its fingerprint.
  std::size_t fingerprint = page.size() >= static_cast<std::size_t>(kPageSize) ? std::hash<Json>{}(page) : 0;
  pageArrived(listing, pageNo, {std::move(page), fingerprint, std::nullopt});
}

void HalviskAPI::requestPageAfter(const std::shared_ptr<Listing>& listing, int pageNo,
                                  std::optional<std::size_t> bodyHash) {
  {
    std::lock_guard lock(listing->mu);
    // Returns without requesting when the listing has ended, the next page is already requested,
    // or it would reach maxListingPages_. With maxListingPages_ at 3, a full page 2 asks for
    // nothing, and handOn then reports the limit.
    if (listing->ended || listing->requested > pageNo || pageNo + 1 >= maxListingPages_) return;
    if (bodyHash) {
      // A body equal to the last full one is not followed at once. After parsing, handOn either
      // reports the repeat by fingerprint or calls back without a hash to request the page.
      if (*bodyHash == listing->lastFullBody && pageNo > 0) return;
      listing->lastFullBody = *bodyHash;
    }
    // Recorded under mu before fetchPage runs outside it, so a concurrent caller for the same page
    // sees it as requested.
    listing->requested = pageNo + 1;
  }
  fetchPage(listing, pageNo + 1);
}

void HalviskAPI::pageArrived(const std::shared_ptr<Listing>& listing, int pageNo, ListingAnswer answer) {
  std::unique_lock lock(listing->mu);
  if (listing->ended) return;  // asked for ahead, but the listing ended before it
  listing->arrived[pageNo] = std::move(answer);
  // Another thread is delivering; its loop finds this page in arrived when it reaches this number.
  if (listing->delivering) return;  // the delivering thread hands it on in turn
  listing->delivering = true;
  // Pages go out strictly from next and the loop stops at the first gap. If pages 1 and 2 arrive
  // before 0, both wait in arrived, and page 0's arrival delivers 0, 1 and 2 in turn.
  for (auto it = listing->arrived.find(listing->next); !listing->ended && it != listing->arrived.end();
       it = listing->arrived.find(listing->next)) {
    ListingAnswer page = std::move(it->second);
    listing->arrived.erase(it);
    int number = listing->next++;
    // mu is released while handing on, because handOn runs caller code and requestPageAfter, which
    // takes mu. The delivering flag still keeps other threads from delivering meanwhile.
    lock.unlock();
    bool more = handOn(listing, number, std::move(page));
    lock.lock();
    if (!more) listing->ended = true;
  }
  // Pages that arrived after the end are discarded.
  if (listing->ended) listing->arrived.clear();
  listing->delivering = false;
}

bool HalviskAPI::handOn(const std::shared_ptr<Listing>& listing, int pageNo, ListingAnswer answer) {
  if (answer.error) {
    // An error answer never reaches onPage; done reports it and nothing more is delivered.
    listing->done(false, nullptr, std::move(answer.error));
    return false;
  }
  Json& page = answer.items;
  // Any page below kPageSize, including an empty one, is the last: onPage sees it flagged as last,
  // then done reports success with a null result.
  if (page.size() < static_cast<std::size_t>(kPageSize)) {
    listing->onPage(page, true);
    listing->done(true, nullptr, std::nullopt);
    return false;
  }
  // A full page: there may be more. A service that repeats a page, or never
  // ends, must not keep the listing going forever.
  if (listing->previousPage == answer.fingerprint) {
    listing->done(false, nullptr,
                  platform::Error::withDescription(platform::kURLErrorDomain, platform::url_error::kBadServerResponse,
                                                   "The service repeated a page of the listing."));
    return false;
  }
  if (pageNo + 1 >= maxListingPages_) {
    listing->done(false, nullptr,
                  platform::Error::withDescription(
                      platform::kURLErrorDomain, platform::url_error::kBadServerResponse,
                      "The listing did not end after " + std::to_string(pageNo + 1) + " pages."));
    return false;
  }
  // onPage may take the items apart, which is why the fingerprint was computed during parsing.
  listing->onPage(page, false);
  listing->previousPage = answer.fingerprint;
  // With no hash given, only the end, duplicate-request and limit checks apply.
  requestPageAfter(listing, pageNo);  // when its count did not show it full
  return true;
}

void HalviskAPI::loadIndex(const Json& siteId, APICallback callback) {
  getJSON(url("/sites/%@/indexfolder", {component(siteId)}), std::move(callback));
}

void HalviskAPI::loadRootFolder(const Json& siteId, APICallback callback) {
  // Folders are listed with -1 as the parent id, and the first entry is taken as the root. An
  // empty or non-array result is reported as a 404 in kHalviskAPIErrorDomain.
  listFolders(siteId, -1, [callback = std::move(callback)](bool ok, Json result, OptionalError error) {
    if (!ok) {
      callback(false, nullptr, std::move(error));
      return;
    }
    if (!result.is_array() || result.empty()) {
      callback(false, nullptr,
               platform::Error::withDescription(kHalviskAPIErrorDomain, 404, "The room has no top-level folder."));
      return;
    }
    callback(true, result[0], std::nullopt);
  });
}

void HalviskAPI::loadFolderStruct(const Json& siteId, const Json& folderId, APICallback callback) {
  // The callback is copied rather than moved because both paths below may call fetch.
  auto fetch = [self = shared_from_this(), siteId, callback](const Json& id) {
    self->getJSON(self->url("/sites/%@/folders/%@/struct-with-rights", {component(siteId), component(id)}),
                  callback);
  };
  // Any id that platform::integerValue reads as below 1 is resolved to the root folder first,
  // costing a full folder listing before the struct request.
  if (platform::integerValue(folderId) >= 1) {
    fetch(folderId);
    return;
  }
  loadRootFolder(siteId, [fetch, callback](bool ok, Json root, OptionalError error) {
    if (!ok) {
      callback(false, nullptr, std::move(error));
      return;
    }
    // A root entry without "folderId" sends a null id through component.
    fetch(root.is_object() ? root.value("folderId", Json()) : Json());
  });
}

void HalviskAPI::getFileInfo(const Json& siteId, const Json& fileId, APICallback callback) {
  getJSON(url("/sites/%@/files/%@", {component(siteId), component(fileId)}),
          [callback = std::move(callback)](bool ok, Json result, OptionalError error) {
            // A 404 is replaced by a fixed "File not found" error carrying -1 under
            // kHalviskAPICodeKey. Every other outcome passes through unchanged.
            if (!ok && error && error->code() == 404) {
              callback(false, nullptr,
                       platform::Error(std::string(kHalviskAPIErrorDomain), 404,
                                       {{std::string(platform::kLocalizedDescriptionKey), "File not found"},
                                        {std::string(kHalviskAPICodeKey), -1}}));
              return;
            }
            callback(ok, std::move(result), std::move(error));
          });
}

void HalviskAPI::getFolderInfo(const Json& siteId, const Json& folderId, APICallback callback) {
  getJSON(url("/sites/%@/folders/%@", {component(siteId), component(folderId)}), std::move(callback));
}

void HalviskAPI::getRightsConfig(const Json& siteId, APICallback callback) {
  getRightTypes(siteId, [callback = std::move(callback)](bool ok, Json reply, OptionalError error) {
    if (!ok) {
      callback(false, nullptr, std::move(error));
      return;
    }
    Json config = Json::object();
    if (reply.is_object()) {
      // Maps levels "0", "1" and "2" to right-type keys. A later entry of the same level
      // overwrites an earlier one, and unavailable or unmatched entries are skipped. For example,
      // {"read": {available, view, canSeeItem all true}} yields config["1"] = "read".
      for (auto it = reply.begin(); it != reply.end(); ++it) {
        const Json& entry = it.value();
        if (!entry.is_object() || !boolValue(entry, "available")) continue;
        bool view = boolValue(entry, "view"), save = boolValue(entry, "save"), modify = boolValue(entry, "modify"),
             print = boolValue(entry, "print");
        if (view && save && modify && print) {
          config["2"] = it.key();
        } else if (!view && !save && !modify && !print) {
          config["0"] = it.key();
        } else if (entry.contains("view") && !save && !modify && !print && boolValue(entry, "canSeeItem")) {
          config["1"] = it.key();
        }
      }
    }
    callback(true, std::move(config), std::nullopt);
  });
}

void HalviskAPI::getCategories(const Json& siteId, APICallback callback) {
  getJSON(url("/sites/%@/categories", {component(siteId)}), std::move(callback));
}

void HalviskAPI::getMyInfoWithSite(const Json& siteId, APICallback callback) {
  getJSON(url("/sites/%@/my-info", {component(siteId)}), std::move(callback));
}

void HalviskAPI::getMyInfo(APICallback callback) { getJSON(url("/my-info-full", {}), std::move(callback)); }

void HalviskAPI::getSiteUsers(const Json& siteId, APICallback callback) {
  getJSON(url("/sites/%@/users", {component(siteId)}), std::move(callback));
}

// --- Writes ------------------------------------------------------------------

void HalviskAPI::sendChecked(const Json& body, const std::string& target, const char* idsKey, APICallback callback) {
  // Always sent as PUT. On failure the reply is passed on with the error, unlike most writes here,
  // which pass null.
  sendJSON(body, target, "PUT", [idsKey, callback = std::move(callback)](bool ok, Json result, OptionalError error) {
    if (!ok) {
      callback(false, std::move(result), std::move(error));
      return;
    }
    if (result.is_object() && result.contains("itemsFailed") && result["itemsFailed"].is_array() &&
        !result["itemsFailed"].empty()) {
      const Json& first = result["itemsFailed"][0];
      Json message = first.is_object() ? first.value("message", Json()) : Json();
      callback(false, nullptr,
               platform::Error::withDescription(kHalviskAPIErrorDomain, -10, rest::valueText(message)));
      return;
    }
    Json ids = result.is_object() ? result.value(idsKey, Json()) : Json();
    // The result is the first id under idsKey, or null when that array is missing or empty.
    callback(true, ids.is_array() && !ids.empty() ? ids[0] : Json(), std::nullopt);
  });
}

void HalviskAPI::deleteFile(const Json& siteId, const Json&, const Json& fileId, APICallback callback) {
  // Removes a single file by item id through the site-wide items endpoint, so the folder id is not
  // used.
  Json body = {{"action", "remove"},
               {"parameter", {{"files", Json::array({{{"itemId", fileId}, {"tags", Json::array()}}})}}}};
  sendChecked(body, url("/sites/%@/items", {component(siteId)}), "fileActionsIds", std::move(callback));
}

void HalviskAPI::deleteFolder(const Json& siteId, const Json& folderId, APICallback callback) {
  Json body = {{"action", "delete"}, {"parameters", Json::array({{{"id", folderId}}})}};
  sendChecked(body, url("/sites/%@/folders/%@", {component(siteId), component(folderId)}), "actionIds",
              std::move(callback));
}

void HalviskAPI::renameFolder(const Json& siteId, const Json& folderId, const std::string& name,
                              APICallback callback) {
  Json body = {{"action", "rename"},
               {"parameters", Json::array({{{"id", folderId}, {"name", name}, {"subfolders", Json::array()}}})}};
  sendChecked(body, url("/sites/%@/folders/%@", {component(siteId), component(folderId)}), "actionIds",
              std::move(callback));
}

void HalviskAPI::renameFile(const Json& siteId, const Json& folderId, const Json& fileId, const std::string& name,
                            APICallback callback) {
  Json body = {{"action", "rename"}, {"parameters", Json::array({{{"id", fileId}, {"name", name}}})}};
  sendChecked(body, url("/sites/%@/folders/%@/files", {component(siteId), component(folderId)}), "actionIds",
              std::move(callback));
}

void HalviskAPI::moveItemsWithinSite(const Json& siteId, const std::vector<Json>& files,
                                     const std::vector<Json>& folders, const Json& destination,
                                     APICallback callback) {
  // The lambda holds destination by reference; it is only used by idArray before this method
  // returns.
  auto entry = [&destination](const Json& id) {
    return Json{{"beforeItemId", nullptr}, {"itemId", id}, {"newParentId", destination}};
  };
  Json body = {{"action", "move"},
               {"parameter",
                {{"files", idArray(files, entry)}, {"folders", idArray(folders, entry)}, {"includeSubFolders", true}}}};
  sendJSON(body, url("/sites/%@/items", {component(siteId)}), "PUT",
           [callback = std::move(callback)](bool ok, Json result, OptionalError error) {
             if (!ok) {
               callback(false, nullptr, std::move(error));
               return;
             }
             // The reply is passed on as it came; on failure it is dropped.
             callback(true, std::move(result), std::nullopt);
           });
}

void HalviskAPI::pasteItemsWithinSite(const Json& siteId, const std::vector<Json>& files,
                                      const std::vector<Json>& folders, const Json& destination,
                                      APICallback callback) {
  auto entry = [&destination](const Json& id) {
    return Json{{"itemId", id}, {"newParentId", destination}, {"beforeItemId", nullptr}, {"categoryRights", Json::array()}};
  };
  Json body = {{"action", "copy"},
               {"parameter",
                {{"folders", idArray(folders, entry)},
                 {"files", idArray(files, entry)},
                 {"includeSubFolders", true},
                 {"excludeFolderIds", Json::array()},
                 {"excludeFileIds", Json::array()}}}};
  logLine(body.dump(2));
  // The caller receives only the reply's bulkCopyId, or null if it is absent.
  sendJSON(body, url("/sites/%@/items", {component(siteId)}), "PUT", pick("bulkCopyId", std::move(callback)));
}

namespace {
Json bulkBody(int type, const Json& sourceSiteId, const Json& files, const Json& folders, const Json& destination) {
  // The move and copy callers differ only in the type they pass: 2 for move, 1 for copy.
  return {{"bulkOperationType", type},   {"sourceSiteId", sourceSiteId},
          {"destinationFolderId", destination}, {"folders", folders},
          {"files", files},              {"excludeFolderIds", Json::array()},
          {"excludeFileIds", Json::array()},    {"categoryRights", Json::array()}};
}
}  // namespace

void HalviskAPI::moveItemsAccrossSites(const Json& sourceSiteId, const Json& targetSiteId, const Json& files,
                                       const Json& folders, const Json& destination, APICallback callback) {
  // Posted to the target site's bulk endpoint while naming the source site in the body. The caller
  // receives the reply's bulkId.
  sendJSON(bulkBody(2, sourceSiteId, files, folders, destination),
           url("/sites/%@/items/bulk", {component(targetSiteId)}), "POST", pick("bulkId", std::move(callback)));
}

void HalviskAPI::copyItemsAccrossSites(const Json& sourceSiteId, const Json& targetSiteId, const Json& files,
                                       const Json& folders, const Json& destination, APICallback callback) {
  sendJSON(bulkBody(1, sourceSiteId, files, folders, destination),
           url("/sites/%@/items/bulk", {component(targetSiteId)}), "POST", pick("bulkId", std::move(callback)));
}

void HalviskAPI::createFolder(const std::string& name, const Json& siteId, const Json& folderId, APICallback callback,
                              std::optional<bool> noRights) {
  // The rights configuration is loaded first; if that fails, no folder request is sent.
  getRightsConfig(siteId, [self = shared_from_this(), name, siteId, folderId, noRights,
                           callback = std::move(callback)](bool ok, Json config, OptionalError error) {
    if (!ok) {
      callback(false, nullptr, std::move(error));
      return;
    }
    Json rights = nullptr;
    // With noRights set, the folder gets one category entry using the level-"0" right type for
    // category -1. Otherwise categoryRights is sent as null. A missing "0" sends null right ids.
    if (noRights.value_or(false)) {
      Json level0 = config.value("0", Json());
      rights = Json::array(
          {{{"categoryId", -1}, {"rightTypeId", level0}, {"givenRight", level0}, {"hasChanged", true}}});
    }
    Json body = {{"action", "add"},
                 {"parameters", Json::array({{{"name", name},
                                              {"parentId", folderId},
                                              {"subFolders", Json::array()},
                                              {"categoryRights", rights},
                                              {"beforeFolderId", 0}}})}};
    self->sendJSON(body, self->url("/sites/%@/folders/%@", {component(siteId), component(folderId)}), "PUT",
                   [callback](bool ok, Json result, OptionalError error) {
                     if (!ok) {
                       callback(false, nullptr, std::move(error));
                       return;
                     }
                     Json ids = result.is_object() ? result.value("actionIds", Json()) : Json();
                     // The result is the first action id, as in sendChecked, but a non-empty
                     // itemsFailed is not checked here.
                     callback(true, ids.is_array() && !ids.empty() ? ids[0] : Json(), std::nullopt);
                   });
  });
}

void HalviskAPI::getViewerDataForFile(const Json& siteId, const Json& fileId, const Json& versionNo,
                                      APICallback callback) {
  auto self = shared_from_this();
  // Three requests in turn: a view token, a viewer registration posted with that token, then
  // binary access using the token the registration returns.
  getJSON(url("/sites/%@/files/%@/view-token", {component(siteId), component(fileId)}),
          [self, siteId, fileId, versionNo, callback](bool ok, Json reply, OptionalError error) {
    if (!ok) {
      callback(false, nullptr, std::move(error));
      return;
    }
    std::string viewToken = rest::valueText(reply.is_object() ? reply.value("token", Json()) : Json());
    std::string clientToken = platform::makeUUID();
    // A fresh UUID goes to both the viewer and the binary-access requests, tying them together.
    platform::net::Request request(
        self->url("/sites/%@/files/%@/view-token/viewer?clientToken=%@",
                  {component(siteId), component(fileId), component(clientToken)}),
        "POST");
    // One line of Base64: a header value never carries a line break.
    request.headers = {{"Authorization", "viewtoken " + platform::base64Encode(viewToken)}};
    request.setBody("{}");
    auto original = request;
    // This session is made without the read pool, since the request is a POST.
    auto session = platform::net::Session::make(nullptr, self->apiQueue_);
    session->dataTask(std::move(request), [self, siteId, fileId, versionNo, clientToken, callback, original](
                                              std::string body, std::optional<platform::net::Response> response,
                                              OptionalError error) {
      // A transport error is handed on as it came.
      if (error) {
        callback(false, nullptr, std::move(error));
        return;
      }
      if (response->statusCode != 200) {
        // A 401 is reported through rest::postUnauthorized with the request as sent, before the
        // error is built from the body.
        if (response->statusCode == 401) rest::postUnauthorized(original);
        callback(false, nullptr, extractError(body, *response));
        return;
      }
      platform::Error parseError;
      auto parsed = rest::parseJSON(body, &parseError);
      if (!parsed) {
        callback(false, nullptr, parseError);
        return;
      }
      // A reply without "token" sends a null view token into the binary-access URL.
      Json token = parsed->is_object() ? parsed->value("token", Json()) : Json();
      self->getJSON(self->url("/sites/%@/files/%@/binary-access?viewToken=%@&versionNo=%@&clientToken=%@",
                              {component(siteId), component(fileId), component(token), component(versionNo),
                               component(clientToken)}),
                    [callback](bool ok, Json result, OptionalError error) {
                      if (!ok) {
                        callback(false, nullptr, std::move(error));
                        return;
                      }
                      callback(true, std::move(result), std::nullopt);
                    });
    })->resume();
    // Invalidated only after the task has been started, so that task still runs to its end.
    session->finishTasksAndInvalidate();
  });
}

}  // namespace corvane::common
