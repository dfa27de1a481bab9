// The client of the room service's REST interface.
//
// Every request carries the bearer token; JSON requests count HTTP 200 and 201
// as success, turn other answers into the service's error record and post
// kHalviskUnauthorizedNotification (on the main queue) for a 401. Every
// callback runs once, on the client's operation queue (at most 64 at a time).
// Values that go into a URL (ids, tokens) are percent-encoded as URL
// components; ids may be given as numbers or as text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/common/halvisk_api_error.h"
#include "corvane/common/wait_clock.h"
#include "platform/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/net/http.h"

namespace corvane::common {

using Json = nlohmann::json;
using OptionalError = std::optional<platform::Error>;

// (success, result, error). The result is the parsed JSON answer or what an
// endpoint picks from it; for a success answer whose body is not JSON it is
// the raw body as JSON binary; after a transport error it describes the
// response when one arrived ({"statusCode", "url"}), else null.
using APICallback = std::function<void(bool success, Json result, OptionalError error)>;

// Download progress: (finished, suggested file name, data chunk, total size,
// error) -> go on. Only the answer to a chunk call counts; false cancels.
using DownloadProgressCallback =
    std::function<bool(bool finished, const std::optional<std::string>& fileName,
                       std::optional<std::string_view> chunk, std::uint64_t totalSize, const OptionalError& error)>;

class HalviskUploadAPI;

class HalviskAPI : public std::enable_shared_from_this<HalviskAPI> {
 public:
  static constexpr int kMaxConcurrentOperations = 64;
  static constexpr int kPageSize = 512;
  static constexpr int kDefaultMaxListingPages = 16384;

  // `baseURL` without a trailing slash. `clock` drives the polling waits.
  static std::shared_ptr<HalviskAPI> make(std::string baseURL, std::string accessToken,
                                          WaitClockPtr clock = WaitClock::system());

  const std::string& baseURL() const { return baseURL_; }
  const std::string& accessToken() const { return accessToken_; }
  bool isAuthenticated() const { return false; }
  const platform::dispatch::OperationQueuePtr& apiQueue() const { return apiQueue_; }
  const WaitClockPtr& clock() const { return clock_; }
  // A new upload client with this client's base URL, token and clock.
  std::shared_ptr<HalviskUploadAPI> uploadAPI() const;

  // "Halvisk/<short version> (Macintosh; Intel Mac OS X <major_minor_patch>)".
  static std::string userAgent();

  // --- Request primitives ---------------------------------------------------
  void getJSON(const std::string& url, APICallback callback);
  // A request with `object` as compact JSON body. An object that cannot be
  // serialised fails at once, on the calling thread, and nothing is sent.
  void sendJSON(const Json& object, const std::string& url, const std::string& method, APICallback callback);

  // --- Reads ----------------------------------------------------------------
  void listRooms(APICallback callback);
  void getRoomInfo(const Json& siteId, APICallback callback);
  void getLocalizationInfo(const Json& siteId, APICallback callback);
  void getRightTypes(const Json& siteId, APICallback callback);
  void pollActionIds(const std::vector<Json>& actionIds, APICallback callback);
  // All pages, one after another: (true, array of folder dictionaries).
  void listFolders(const Json& siteId, const Json& folderId, APICallback callback);
  void listFiles(const Json& siteId, const Json& folderId, APICallback callback);
  // The same listings, page by page: `onPage` gets each page's "items" (an
  // array, possibly empty; it may move them away) in page order, one page at
  // a time, while the next page is already being fetched, and whether it is
  // the last page (the listing then succeeds); then `done` runs once:
  // (true, null, nil) after the last page, or (false, null, error), after
  // which the pages handed over so far are to be dropped. The requests and
  // what they answer are those of listFolders and listFiles.
  // `lastAnswer`, when given, runs once as soon as an answer's item count
  // shows it is the last page, before it is parsed (the listing may still
  // fail after it).
  using PageCallback = std::function<void(Json& items, bool last)>;
  void listFoldersByPage(const Json& siteId, const Json& folderId, PageCallback onPage, APICallback done,
                         std::function<void()> lastAnswer = {});
  void listFilesByPage(const Json& siteId, const Json& folderId, PageCallback onPage, APICallback done,
                       std::function<void()> lastAnswer = {});
  void loadIndex(const Json& siteId, APICallback callback);
  void loadRootFolder(const Json& siteId, APICallback callback);
  void loadFolderStruct(const Json& siteId, const Json& folderId, APICallback callback);
  void getFileInfo(const Json& siteId, const Json& fileId, APICallback callback);
  void getFolderInfo(const Json& siteId, const Json& folderId, APICallback callback);
  // (true, {"0"|"1"|"2": right type id}).
  void getRightsConfig(const Json& siteId, APICallback callback);
  void getCategories(const Json& siteId, APICallback callback);
  void getMyInfoWithSite(const Json& siteId, APICallback callback);
  void getMyInfo(APICallback callback);
  void getSiteUsers(const Json& siteId, APICallback callback);

  // --- Writes ---------------------------------------------------------------
  void deleteFile(const Json& siteId, const Json& folderId, const Json& fileId, APICallback callback);
  void deleteFolder(const Json& siteId, const Json& folderId, APICallback callback);
  void renameFolder(const Json& siteId, const Json& folderId, const std::string& name, APICallback callback);
  void renameFile(const Json& siteId, const Json& folderId, const Json& fileId, const std::string& name,
                  APICallback callback);
  void moveItemsWithinSite(const Json& siteId, const std::vector<Json>& files, const std::vector<Json>& folders,
                           const Json& destination, APICallback callback);
  void pasteItemsWithinSite(const Json& siteId, const std::vector<Json>& files, const std::vector<Json>& folders,
                            const Json& destination, APICallback callback);
  void moveItemsAccrossSites(const Json& sourceSiteId, const Json& targetSiteId, const Json& files,
                             const Json& folders, const Json& destination, APICallback callback);
  void copyItemsAccrossSites(const Json& sourceSiteId, const Json& targetSiteId, const Json& files,
                             const Json& folders, const Json& destination, APICallback callback);
  // (true, first action id). `noRights` true adds one category-rights entry
  // with the room's no-access right type.
  void createFolder(const std::string& name, const Json& siteId, const Json& folderId, APICallback callback,
                    std::optional<bool> noRights = std::nullopt);
  void getViewerDataForFile(const Json& siteId, const Json& fileId, const Json& versionNo, APICallback callback);

  // --- Polling waits (block the calling thread; nothing = finished well) ----
  OptionalError waitForCompletion(const Json& actionId, WaitClock::TimePoint deadline, std::string* resultId);
  OptionalError waitForCompletions(const Json& actionId, WaitClock::TimePoint deadline, std::string* resultId);
  OptionalError waitForFolder(const Json& folderId, const Json& siteId, WaitClock::TimePoint deadline);
  // `stats` gets each reply and answers whether to keep polling.
  OptionalError waitForBulkOperation(const Json& bulkId, const Json& siteId, WaitClock::TimePoint date,
                                     const std::function<bool(const Json&)>& stats);

  // --- Download --------------------------------------------------------------
  // Fetches a one-time export token, then streams the file's bytes to
  // `progress` on a serial queue of the download's own.
  void getFileDownloadStream(const Json& siteId, const Json& fileId, const Json& versionNo,
                             DownloadProgressCallback progress);

  // A listing that has not ended after this many pages fails (tests lower it).
  void setMaxListingPages(int pages) { maxListingPages_ = pages; }

 private:
  struct Listing;
  HalviskAPI(std::string baseURL, std::string accessToken, WaitClockPtr clock);

  // baseURL + `format` with each "%@" replaced by the next value, encoded.
  std::string url(std::string_view format, std::initializer_list<std::string> values) const;
  platform::net::Request jsonRequest(const std::string& url, const std::string& method, bool withBody) const;
  void perform(platform::net::Request request, APICallback callback);
  // The answer as it came: body, response, transport error.
  using RawCallback = std::function<void(std::string body, std::optional<platform::net::Response> response,
                                         OptionalError error)>;
  void performRaw(platform::net::Request request, RawCallback callback);
  void listAll(const std::string& pageFormat, const Json& siteId, const Json& folderId, PageCallback onPage,
               APICallback done, std::function<void()> lastAnswer);
  struct ListingAnswer;
  void fetchPage(const std::shared_ptr<Listing>& listing, int pageNo);
  // Parses one page's body and hands its items on in page order.
  void parsePage(const std::shared_ptr<Listing>& listing, int pageNo, std::string_view body);
  // Asks for page `pageNo` + 1 unless it was asked for, or the listing ended
  // or reached its page limit; `bodyHash` (page `pageNo`'s body, when asked
  // for before parsing it) holds the request back when that body repeats.
  void requestPageAfter(const std::shared_ptr<Listing>& listing, int pageNo,
                        std::optional<std::size_t> bodyHash = std::nullopt);
  void pageArrived(const std::shared_ptr<Listing>& listing, int pageNo, ListingAnswer answer);
  // Hands one page to the listing's callbacks; false when the listing ended.
  bool handOn(const std::shared_ptr<Listing>& listing, int pageNo, ListingAnswer answer);
  void sendChecked(const Json& body, const std::string& url, const char* idsKey, APICallback callback);

  const std::string baseURL_;
  const std::string accessToken_;
  const WaitClockPtr clock_;
  const platform::dispatch::OperationQueuePtr apiQueue_;
  // Connections kept open between the client's reads (the pages of a
  // listing). Writes never share one: a kept-alive connection that turns out
  // dead is retried by the transport, which must not send a write twice.
  const platform::net::ConnectionPoolPtr readConnections_;
  std::atomic<int> maxListingPages_{kDefaultMaxListingPages};
};

}  // namespace corvane::common
