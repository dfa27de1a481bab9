// The live-change service: one hub connection per mounted room that turns the
// hub's change calls into in-process notifications.
//
// The hub calls "onFolderChangeNotification" with an array of folder records
// and "onFileChangeNotification" with an array of file records. Each record
// becomes one "LiveChangeServiceItemChangedNotification" on the default
// notification centre, posted on the connection's callback queue (the main
// queue), with the user information
//   {"type": "folders", "folderIds": [the record's folder, then its targets]}
//   {"type": "files", "fileId": ..., "folderId": ...}
//
// Whenever the connection opens, closes or begins to reconnect it also posts
// "LiveChangeServiceConnectionNotification" with {"open": true|false}: while
// it is open, changes made elsewhere are heard as they happen.
//
// The connection skips negotiation, sends the bearer token as the cookie
// "x-vantorel-hubbearer", reconnects by itself after 0, 2, 10 and 30 s and is
// in addition stopped and started again five seconds after every failed start
// or close. Only errors are logged, printed to standard output, and the token
// never appears in a printed line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hubclient/hub_connection.h"
#include "platform/dispatch.h"
#include "platform/foundation.h"

namespace corvane::provider {

inline constexpr std::string_view kLiveChangeServiceItemChangedNotification =
    "LiveChangeServiceItemChangedNotification";

inline constexpr std::string_view kLiveChangeServiceConnectionNotification = "LiveChangeServiceConnectionNotification";

class LiveChangeNotifications {
 public:
  // "LiveChangeServiceItemChangedNotification".
  static std::string LiveChangeServiceItemChangedNotification() {
    return std::string(kLiveChangeServiceItemChangedNotification);
  }
  // "LiveChangeServiceConnectionNotification".
  static std::string LiveChangeServiceConnectionNotification() {
    return std::string(kLiveChangeServiceConnectionNotification);
  }
};

// Errors of the service; as platform errors of the domain below with the raw
// value as code. Only `invalidHubURL` is produced.
enum class LiveChangeError : int { invalidHubURL = 0, notConnected = 1 };
inline constexpr std::string_view kLiveChangeErrorDomain = "CorvaneProvider.LiveChangeError";
// The case of a raw value; nothing for any value but 0 and 1.
std::optional<LiveChangeError> liveChangeErrorFromRawValue(int rawValue);
platform::Error toError(LiveChangeError error);

// One changed file, as the hub sends it; every key is required.
struct LiveChangeFileNotification {
  std::int64_t FileId = 0;
  std::int64_t SiteId = 0;
  std::int64_t CategoryId = 0;
  std::int64_t FolderId = 0;
  std::int64_t NotificationType = 0;
};
void from_json(const nlohmann::json& json, LiveChangeFileNotification& record);

// One changed folder, as the hub sends it; every key is required.
struct LiveChangeFolderNotification {
  std::int64_t FolderId = 0;
  std::int64_t Reload = 0;
  std::int64_t NumberOfDirectSubFiles = 0;
  std::int64_t NumberOfDirectSubFolders = 0;
  std::int64_t NumberOfSubFiles = 0;
  std::int64_t NumberOfSubfolders = 0;
  std::string FolderName;
  std::int64_t EffectiveRight = 0;
  std::int64_t FolderOrder = 0;
  std::string DisplayString;
  std::int64_t NotificationType = 0;
  std::vector<std::int64_t> TargetFolderIds;
};
void from_json(const nlohmann::json& json, LiveChangeFolderNotification& record);

// The folder ids one folder record names: its own, then each target not
// named yet, in order.
std::vector<std::int64_t> changedFolderIds(const LiveChangeFolderNotification& record);

class LiveChangeService : public hubclient::HubConnectionDelegate,
                          public std::enable_shared_from_this<LiveChangeService> {
 public:
  struct Options {
    // How long after a failed start or a close the connection starts again.
    std::chrono::milliseconds restartDelay{std::chrono::seconds(5)};
    // The hub client's own reconnection attempts, one interval per attempt.
    std::vector<std::chrono::milliseconds> retryIntervals{std::chrono::seconds(0), std::chrono::seconds(2),
                                                          std::chrono::seconds(10), std::chrono::seconds(30)};
    // Receives each printed line (newline included); standard output when empty.
    std::function<void(std::string_view line)> printLine;
  };

  // The service for the hub at `url` ("<url>?siteId=<siteId>"), not yet
  // started. Fails with `LiveChangeError::invalidHubURL` when that address is
  // no absolute URL.
  static platform::Result<std::shared_ptr<LiveChangeService>> make(const std::string& url, std::int64_t siteId,
                                                                   const std::string& accessToken);
  static platform::Result<std::shared_ptr<LiveChangeService>> make(const std::string& url, std::int64_t siteId,
                                                                   const std::string& accessToken, Options options);
  // Stops the connection and waits for that stop (and for any start or
  // stop still queued) to be done.
  ~LiveChangeService() override;

  // Both return at once; the connection starts or stops on the service's
  // own queue, in the order asked.
  void start();
  void stop();

  const hubclient::HubConnectionPtr& connection() const { return connection_; }

  void connectionDidOpen(const hubclient::HubConnectionPtr& hubConnection) override;
  void connectionDidFailToOpen(const platform::Error& error) override;
  void connectionDidClose(const platform::OptionalError& error) override;
  void connectionWillReconnect(const platform::Error& error) override;
  void connectionDidReconnect() override;

 private:
  LiveChangeService(std::string accessToken, Options options);
  void print(const std::string& text) const;
  void restartLater();

  const std::string accessToken_;  // only to keep it out of printed lines
  const Options options_;
  // Runs the connection's start and stop, one after the other, off the main queue.
  const platform::dispatch::QueuePtr controlQueue_;
  hubclient::HubConnectionPtr connection_;  // set once by make()
};

}  // namespace corvane::provider
