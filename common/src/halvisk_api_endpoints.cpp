// The service's endpoints: one method of the REST client each.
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
  return it != entry.end() && platform::boolValue(*it);
}

Json idArray(const std::vector<Json>& ids, const std::function<Json(const Json&)>& entry) {
  Json out = Json::array();
  for (const auto& id : ids) out.push_back(entry(id));
  return out;
}

// Hands on the reply's `key` as the result.
APICallback pick(const char* key, APICallback callback) {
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
    joined += component(id);
  }
  getJSON(url("/actions/status?ids=%@", {joined}), std::move(callback));
}

struct HalviskAPI::Listing {
  std::string pageFormat;  // "%@" for the page number, the rest filled in
  APICallback callback;
  Json items = Json::array();
  Json previousPage;
  int pageNo = 0;
};

void HalviskAPI::listFolders(const Json& siteId, const Json& folderId, APICallback callback) {
  listAll("/sites/%@/folders?parentId=%@&pageNo=%@&pageSize=512", siteId, folderId, std::move(callback));
}

void HalviskAPI::listFiles(const Json& siteId, const Json& folderId, APICallback callback) {
  listAll("/sites/%@/folders/%@/files?pageNo=%@&pageSize=512", siteId, folderId, std::move(callback));
}

void HalviskAPI::listAll(const std::string& pageFormat, const Json& siteId, const Json& folderId,
                         APICallback callback) {
  auto listing = std::make_shared<Listing>();
  // Leave the page number's "%@" for each page.
  listing->pageFormat = url(pageFormat, {component(siteId), component(folderId), "%@"});
  listing->callback = std::move(callback);
  fetchPage(std::move(listing));
}

void HalviskAPI::fetchPage(std::shared_ptr<Listing> listing) {
  std::string pageURL = rest::fill("", listing->pageFormat, {std::to_string(listing->pageNo)});
  getJSON(pageURL, [self = shared_from_this(), listing](bool ok, Json result, OptionalError error) {
    if (!ok) {
      listing->callback(false, nullptr, std::move(error));
      return;
    }
    Json page = result.is_object() && result.contains("items") && result["items"].is_array() ? result["items"]
                                                                                             : Json::array();
    for (const auto& item : page) listing->items.push_back(item);
    if (page.size() < static_cast<std::size_t>(kPageSize)) {
      listing->callback(true, std::move(listing->items), std::nullopt);
      return;
    }
    // A full page: there may be more. A service that repeats a page, or never
    // ends, must not keep the listing going forever.
    if (page == listing->previousPage) {
      listing->callback(false, nullptr,
                        platform::Error::withDescription(platform::kURLErrorDomain, platform::url_error::kBadServerResponse,
                                                         "The service repeated a page of the listing."));
      return;
    }
    if (listing->pageNo + 1 >= self->maxListingPages_) {
      listing->callback(false, nullptr,
                        platform::Error::withDescription(
                            platform::kURLErrorDomain, platform::url_error::kBadServerResponse,
                            "The listing did not end after " + std::to_string(listing->pageNo + 1) + " pages."));
      return;
    }
    listing->previousPage = std::move(page);
    listing->pageNo += 1;
    self->fetchPage(listing);
  });
}

void HalviskAPI::loadIndex(const Json& siteId, APICallback callback) {
  getJSON(url("/sites/%@/indexfolder", {component(siteId)}), std::move(callback));
}

void HalviskAPI::loadRootFolder(const Json& siteId, APICallback callback) {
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
  auto fetch = [self = shared_from_this(), siteId, callback](const Json& id) {
    self->getJSON(self->url("/sites/%@/folders/%@/struct-with-rights", {component(siteId), component(id)}),
                  callback);
  };
  if (platform::integerValue(folderId) >= 1) {
    fetch(folderId);
    return;
  }
  loadRootFolder(siteId, [fetch, callback](bool ok, Json root, OptionalError error) {
    if (!ok) {
      callback(false, nullptr, std::move(error));
      return;
    }
    fetch(root.is_object() ? root.value("folderId", Json()) : Json());
  });
}

void HalviskAPI::getFileInfo(const Json& siteId, const Json& fileId, APICallback callback) {
  getJSON(url("/sites/%@/files/%@", {component(siteId), component(fileId)}),
          [callback = std::move(callback)](bool ok, Json result, OptionalError error) {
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
    callback(true, ids.is_array() && !ids.empty() ? ids[0] : Json(), std::nullopt);
  });
}

void HalviskAPI::deleteFile(const Json& siteId, const Json&, const Json& fileId, APICallback callback) {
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
  sendJSON(body, url("/sites/%@/items", {component(siteId)}), "PUT", pick("bulkCopyId", std::move(callback)));
}

namespace {
Json bulkBody(int type, const Json& sourceSiteId, const Json& files, const Json& folders, const Json& destination) {
  return {{"bulkOperationType", type},   {"sourceSiteId", sourceSiteId},
          {"destinationFolderId", destination}, {"folders", folders},
          {"files", files},              {"excludeFolderIds", Json::array()},
          {"excludeFileIds", Json::array()},    {"categoryRights", Json::array()}};
}
}  // namespace

void HalviskAPI::moveItemsAccrossSites(const Json& sourceSiteId, const Json& targetSiteId, const Json& files,
                                       const Json& folders, const Json& destination, APICallback callback) {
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
  getRightsConfig(siteId, [self = shared_from_this(), name, siteId, folderId, noRights,
                           callback = std::move(callback)](bool ok, Json config, OptionalError error) {
    if (!ok) {
      callback(false, nullptr, std::move(error));
      return;
    }
    Json rights = nullptr;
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
                     callback(true, ids.is_array() && !ids.empty() ? ids[0] : Json(), std::nullopt);
                   });
  });
}

void HalviskAPI::getViewerDataForFile(const Json& siteId, const Json& fileId, const Json& versionNo,
                                      APICallback callback) {
  auto self = shared_from_this();
  getJSON(url("/sites/%@/files/%@/view-token", {component(siteId), component(fileId)}),
          [self, siteId, fileId, versionNo, callback](bool ok, Json reply, OptionalError error) {
    if (!ok) {
      callback(false, nullptr, std::move(error));
      return;
    }
    std::string viewToken = rest::valueText(reply.is_object() ? reply.value("token", Json()) : Json());
    std::string clientToken = platform::makeUUID();
    platform::net::Request request(
        self->url("/sites/%@/files/%@/view-token/viewer?clientToken=%@",
                  {component(siteId), component(fileId), component(clientToken)}),
        "POST");
    // One line of Base64: a header value never carries a line break.
    request.headers = {{"Authorization", "viewtoken " + platform::base64Encode(viewToken)}};
    request.setBody("{}");
    auto original = request;
    auto session = platform::net::Session::make(nullptr, self->apiQueue_);
    session->dataTask(std::move(request), [self, siteId, fileId, versionNo, clientToken, callback, original](
                                              std::string body, std::optional<platform::net::Response> response,
                                              OptionalError error) {
      if (error) {
        callback(false, nullptr, std::move(error));
        return;
      }
      if (response->statusCode != 200) {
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
    session->finishTasksAndInvalidate();
  });
}

}  // namespace corvane::common
