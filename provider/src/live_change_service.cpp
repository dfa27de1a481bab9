/*
 * Connects to the change hub for one site and reposts its folder and file messages as
 * notifications on the default center. make checks the address and builds a connection that sends
 * the access token as a cookie, reconnects on the configured intervals and routes the hub client's
 * log lines through print, which masks the token. start and stop run in order on a private serial
 * control queue. When the connection fails to open or closes, the service posts a closed state,
 * stops, and schedules a new start on the main queue after restartDelay. The connection state is
 * posted separately as an "open" flag.
 */
#include "corvane/provider/live_change_service.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "hubclient/connection.h"
#include "hubclient/hub_connection_builder.h"
#include "hubclient/hub_error.h"
#include "hubclient/json_coding.h"
#include "hubclient/logging.h"
#include "platform/dispatch.h"

namespace corvane::provider {


// Only raw values 0 and 1 map to a case; anything else gives nullopt.
std::optional<LiveChangeError> liveChangeErrorFromRawValue(int rawValue) {
  switch (rawValue) {
    case 0:
      return LiveChangeError::invalidHubURL;
    case 1:
      return LiveChangeError::notConnected;
    default:
      return std::nullopt;
  }
}

// The code is the enum's value. Every case other than invalidHubURL gets the not-open text.
platform::Error toError(LiveChangeError error) {
  const char* text =
      error == LiveChangeError::invalidHubURL ? "The hub address is not a valid URL" : "The hub connection is not open";
  return platform::Error::withDescription(kLiveChangeErrorDomain, static_cast<long>(error), text);
}

void from_json(const nlohmann::json& json, LiveChangeFileNotification& record) {
  hubclient::decodeKey(json, "FileId", record.FileId);
  hubclient::decodeKey(json, "SiteId", record.SiteId);
  hubclient::decodeKey(json, "CategoryId", record.CategoryId);
  hubclient::decodeKey(json, "FolderId", record.FolderId);
  hubclient::decodeKey(json, "NotificationType", record.NotificationType);
}

void from_json(const nlohmann::json& json, LiveChangeFolderNotification& record) {
  hubclient::decodeKey(json, "FolderId", record.FolderId);
  hubclient::decodeKey(json, "Reload", record.Reload);
  hubclient::decodeKey(json, "NumberOfDirectSubFiles", record.NumberOfDirectSubFiles);
  hubclient::decodeKey(json, "NumberOfDirectSubFolders", record.NumberOfDirectSubFolders);
  hubclient::decodeKey(json, "NumberOfSubFiles", record.NumberOfSubFiles);
  hubclient::decodeKey(json, "NumberOfSubfolders", record.NumberOfSubfolders);
  hubclient::decodeKey(json, "FolderName", record.FolderName);
  hubclient::decodeKey(json, "EffectiveRight", record.EffectiveRight);
  hubclient::decodeKey(json, "FolderOrder", record.FolderOrder);
  hubclient::decodeKey(json, "DisplayString", record.DisplayString);
  hubclient::decodeKey(json, "NotificationType", record.NotificationType);
  hubclient::decodeKey(json, "TargetFolderIds", record.TargetFolderIds);
}

// The record's own folder comes first, then each target folder not yet listed. FolderId 7 with
// targets {7, 9, 9, 4} gives {7, 9, 4}.
std::vector<std::int64_t> changedFolderIds(const LiveChangeFolderNotification& record) {
  std::vector<std::int64_t> ids{record.FolderId};
  for (std::int64_t id : record.TargetFolderIds) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

namespace {

void postChange(nlohmann::json userInfo) {
  platform::NotificationCenter::defaultCenter().post(std::string(kLiveChangeServiceItemChangedNotification),
                                                     std::move(userInfo));
}

void folderRecordsArrived(const std::vector<LiveChangeFolderNotification>& records) {
  // Each record becomes its own notification, so a message carrying three records posts three
  // times.
  for (const auto& record : records) postChange({{"type", "folders"}, {"folderIds", changedFolderIds(record)}});
}

void postConnection(bool open) {
  platform::NotificationCenter::defaultCenter().post(std::string(kLiveChangeServiceConnectionNotification),
                                                     {{"open", open}});
}

void fileRecordsArrived(const std::vector<LiveChangeFileNotification>& records) {
  for (const auto& record : records) {
    // Only the file and folder ids are forwarded; the site, category and notification type are
    // not.
    postChange({{"type", "files"}, {"fileId", record.FileId}, {"folderId", record.FolderId}});
  }
}

// Every occurrence of `secret` in `text` blanked out.
std::string redacted(std::string text, const std::string& secret) {
  // An empty secret returns the text unchanged; otherwise find would match at every position.
  if (secret.empty()) return text;
  // The search resumes after the three-character mask, so the replacement text itself is never
  // searched again.
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

}  // namespace

LiveChangeService::LiveChangeService(std::string accessToken, Options options)
    : accessToken_(std::move(accessToken)),
      options_(std::move(options)),
      controlQueue_(platform::dispatch::makeSerialQueue("CorvaneProvider.LiveChangeService.control")) {}

LiveChangeService::~LiveChangeService() {
  // Leave no connection running behind a service that is gone, and no start
  // or stop of it still queued: the stop waits for them, and for a start in
  // progress, here (on the control queue, which never waits for the caller).
  if (connection_) controlQueue_->sync([this] { connection_->stop(); });
}

platform::Result<std::shared_ptr<LiveChangeService>> LiveChangeService::make(const std::string& url,
                                                                             std::int64_t siteId,
                                                                             const std::string& accessToken) {
  return make(url, siteId, accessToken, Options{});
}

platform::Result<std::shared_ptr<LiveChangeService>> LiveChangeService::make(const std::string& url,
                                                                             std::int64_t siteId,
                                                                             const std::string& accessToken,
                                                                             Options options) {
  const std::string address = url + "?siteId=" + std::to_string(siteId);
  const auto components = platform::URLComponents::parse(address);
  if (!components || components->host.empty()) return toError(LiveChangeError::invalidHubURL);

  std::shared_ptr<LiveChangeService> service(new LiveChangeService(accessToken, std::move(options)));
  // The hub client's own lines pass through the same printer, so they too
  // never show the token.
  std::weak_ptr<const LiveChangeService> printer = service;
  auto logger = std::make_shared<hubclient::PrintLogger>([printer](std::string_view line) {
    if (auto self = printer.lock()) self->print(std::string(line));
  });
  const std::string cookie = "x-vantorel-hubbearer=" + accessToken;
  service->connection_ =
      hubclient::HubConnectionBuilder(address)
          .withLogging(hubclient::LogLevel::error, logger)
          .withHttpConnectionOptions([&cookie](hubclient::HttpConnectionOptions& httpOptions) {
            // Negotiation is skipped and the token travels only in the Cookie header.
            httpOptions.skipNegotiation = true;
            httpOptions.headers["Cookie"] = cookie;
          })
          .withAutoReconnect(std::make_shared<hubclient::DefaultReconnectPolicy>(std::vector<std::chrono::nanoseconds>(
              service->options_.retryIntervals.begin(), service->options_.retryIntervals.end())))
          .build();
  // The service itself receives the connection's open, close and reconnect callbacks below.
  service->connection_->setDelegate(service);
  service->connection_->on<std::vector<LiveChangeFolderNotification>>("onFolderChangeNotification",
                                                                      folderRecordsArrived);
  service->connection_->on<std::vector<LiveChangeFileNotification>>("onFileChangeNotification", fileRecordsArrived);
  return service;
}

// The connection's stop waits for a start in progress to end, which against
// a server that never answers takes until the connect times out; so starts
// and stops run in order on the service's own queue, never on the caller's
// (the main queue, where the connection also calls back).
void LiveChangeService::start() {
  // The connection is captured by shared_ptr, so a queued start or stop keeps it alive even if the
  // service is destroyed first.
  controlQueue_->async([connection = connection_] { connection->start(); });
}

void LiveChangeService::stop() {
  controlQueue_->async([connection = connection_] { connection->stop(); });
}

void LiveChangeService::connectionDidOpen(const hubclient::HubConnectionPtr&) { postConnection(true); }

void LiveChangeService::connectionDidFailToOpen(const platform::Error& error) {
  print(hubclient::describeError(error) + "\n");
  postConnection(false);
  // A failed open is not retried by the auto-reconnect policy, so the service restarts it itself.
  restartLater();
}

void LiveChangeService::connectionDidClose(const platform::OptionalError& error) {
  if (error) print(hubclient::describeError(*error) + "\n");
  postConnection(false);
  restartLater();
}

// During automatic reconnects only the state is posted; the connection's own policy does the
// retrying.
void LiveChangeService::connectionWillReconnect(const platform::Error&) { postConnection(false); }

void LiveChangeService::connectionDidReconnect() { postConnection(true); }

// The stop is queued on the control queue at once. The later start goes through start(), so it
// runs behind that stop, and it is skipped if the service has been destroyed by then.
void LiveChangeService::restartLater() {
  stop();
  platform::dispatch::mainQueue()->asyncAfter(options_.restartDelay, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->start();
  });
}

void LiveChangeService::print(const std::string& text) const {
  const std::string line = redacted(text, accessToken_);
  // A configured printLine receives every masked line; otherwise each line goes to stdout and is
  // flushed straight away.
  if (options_.printLine) {
    options_.printLine(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace corvane::provider
