// The service double's in-memory room tree and its endpoint handlers. Not
// thread-safe: the double calls it with its own mutex held.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/testsupport/service_double.h"

namespace corvane::testsupport {

class RoomTree {
 public:
  explicit RoomTree(std::string accessToken) : token_(std::move(accessToken)) {}

  const std::string& accessToken() const { return token_; }

  // Answers a request to the API (`request.apiPath` set).
  Reply handle(const RecordedRequest& request);

  std::int64_t addRoom(std::int64_t siteId, const Json& info);
  std::int64_t addFolder(std::int64_t siteId, std::int64_t parentId, std::string name);
  std::int64_t addFile(std::int64_t siteId, std::int64_t folderId, std::string name,
                       std::shared_ptr<const std::string> content);
  std::optional<Json> room(std::int64_t siteId) const;
  std::optional<Json> folder(std::int64_t siteId, std::int64_t folderId) const;
  std::optional<Json> file(std::int64_t siteId, std::int64_t fileId) const;
  std::shared_ptr<const std::string> content(std::int64_t siteId, std::int64_t fileId) const;
  bool removeFile(std::int64_t siteId, std::int64_t fileId);
  // What another user does: removes a folder with all it holds, uploads a
  // new version of a file, moves or renames a file.
  bool removeFolder(std::int64_t siteId, std::int64_t folderId);
  bool addVersion(std::int64_t siteId, std::int64_t fileId, std::shared_ptr<const std::string> content);
  bool moveFile(std::int64_t siteId, std::int64_t fileId, std::int64_t folderId);
  bool renameFile(std::int64_t siteId, std::int64_t fileId, std::string name);
  std::vector<Json> subfolders(std::int64_t siteId, std::int64_t folderId) const;
  std::vector<Json> files(std::int64_t siteId, std::int64_t folderId) const;
  void setRightTypes(std::int64_t siteId, Json rightTypes);
  void setMyInfo(std::int64_t siteId, Json info);
  void setMyInfoFull(Json info) { myInfoFull_ = std::move(info); }
  void setActionRecords(const std::string& actionId, std::vector<Json> records);
  void setBulkReplies(std::int64_t bulkId, std::vector<Json> replies);
  std::optional<UploadSessionState> uploadSession(const std::string& guid) const;
  void setKeepUploadedBytes(bool keep) { keepUploadedBytes_ = keep; }
  const UploadCounts& uploadCounts() const { return uploadCounts_; }
  void resetUploadCounts() { uploadCounts_ = {uploadCounts_.inFlight, uploadCounts_.inFlight, 0}; }
  // The uploads completed since the last call.
  std::vector<CompletedUpload> takeCompletedUploads() { return std::exchange(completedUploads_, {}); }
  // The hub calls the service makes for the changes made through the API
  // since the last call (what it tells the room's clients).
  std::vector<Json> takeAnnouncements() { return std::exchange(announcements_, {}); }

 private:
  struct Room {
    Json info;
    std::int64_t rootId = 0;
    Json rightTypes;
    Json myInfo;
  };
  struct Folder {
    std::int64_t id = 0, parentId = 0, siteId = 0;
    std::string name;
    std::vector<std::int64_t> folders, files;
  };
  struct File {
    std::int64_t id = 0, folderId = 0, siteId = 0;
    std::string name;
    std::shared_ptr<const std::string> content;
    // The size the service reports; the content's, unless an upload's bytes
    // were only counted (benchmarks), when the content is left empty.
    std::uint64_t bytes = 0;
    int versionNo = 1;
    // The contents of its earlier versions, version 1 first.
    std::vector<std::shared_ptr<const std::string>> earlier;
  };
  struct Upload {
    UploadSessionState state;
    std::map<std::uint64_t, std::string> chunks;  // by first byte; assembled once complete
  };
  struct ExportGrant {
    std::int64_t siteId;
    std::string clientToken;
  };

  using Segments = std::vector<std::string>;
  Reply routeSite(const RecordedRequest& r, std::int64_t siteId, const Segments& s);
  // One page of a listing of `count` items; only that page's items are built.
  Reply listing(const RecordedRequest& r, std::size_t count, const std::function<Json(std::size_t)>& item);
  Reply folderWrite(std::int64_t siteId, std::int64_t folderId, const Json& body);
  Reply fileRename(std::int64_t siteId, const Json& body);
  Reply itemsWrite(std::int64_t siteId, const Json& body);
  Reply bulk(std::int64_t siteId);
  Reply bulkStatus(std::int64_t bulkId);
  Reply actionStatus(const RecordedRequest& r);
  Reply exportToken(std::int64_t siteId, const Json& body);
  Reply exportBinary(const RecordedRequest& r, std::int64_t siteId, std::int64_t fileId);
  Reply viewer(const RecordedRequest& r, std::int64_t fileId);
  Reply uploadSessionRequest(std::int64_t siteId, std::int64_t folderId, const Json& body);
  Reply uploadChunk(const RecordedRequest& r, const std::string& guid);
  Reply uploadStatus(std::int64_t siteId, std::int64_t folderId, const std::string& guid);
  Json structure(std::int64_t folderId) const;

  Json folderJson(const Folder& f) const;
  Json fileJson(const File& f) const;
  Folder* findFolder(std::int64_t siteId, std::int64_t id);
  File* findFile(std::int64_t siteId, std::int64_t id);
  // The file of the folder named `name`, letter case not counted.
  File* fileNamed(std::int64_t siteId, std::int64_t folderId, const std::string& name);
  void removeFolderTree(std::int64_t id);
  void detachFile(std::int64_t id);
  std::string newAction(std::int64_t resultId);

  std::string token_;
  bool keepUploadedBytes_ = true;
  std::int64_t nextId_ = 1000;
  std::map<std::int64_t, Room> rooms_;
  std::map<std::int64_t, Folder> folders_;
  std::map<std::int64_t, File> files_;
  std::map<std::string, std::deque<Json>> actions_;
  std::map<std::int64_t, std::deque<Json>> bulks_;
  std::map<std::string, Upload> uploads_;
  UploadCounts uploadCounts_;
  std::vector<CompletedUpload> completedUploads_;
  std::vector<Json> announcements_;
  // The hub calls telling of a changed file / of changed folders.
  void announceFile(std::int64_t siteId, std::int64_t folderId, std::int64_t fileId, int type);
  void announceFolders(std::int64_t folderId, const std::vector<std::int64_t>& targets, int type);
  std::map<std::string, ExportGrant> exportGrants_;
  std::map<std::string, std::string> viewTokens_;  // viewer token -> view token
  Json myInfoFull_ = {{"userId", 1}, {"email", "user@example.com"}, {"firstName", "Test"}, {"lastName", "User"}};
};

}  // namespace corvane::testsupport
