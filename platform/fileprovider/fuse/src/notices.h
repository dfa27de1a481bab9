// Telling the user that work went somewhere other than where they put it (a
// conflict copy beside the file, a folder made again after someone removed
// it, the recovery folder): a log line always, and a desktop notification
// through the session's notification service (org.freedesktop.Notifications)
// when a session bus is there. This stands in for the per-item error and
// conflict display the platform gives elsewhere.
#pragma once

#include <memory>
#include <string>

#include "platform/dispatch.h"
#include "platform/foundation.h"

namespace platform::fileprovider::fuse::detail {

class Notices {
 public:
  // `appName` is what the notification service shows as the sender.
  Notices(const Logger& logger, std::string appName);
  ~Notices();
  Notices(const Notices&) = delete;
  Notices& operator=(const Notices&) = delete;

  // Logs `summary: body` at once and hands a notification to the session's
  // notification service on a queue of its own: the caller never waits for
  // the bus (a bus that does not answer within two seconds is given up).
  void tell(Logger::Level level, const std::string& summary, const std::string& body);
  // Waits until every notification told so far went out (or was given up).
  void flush();

 private:
  struct Bus;
  const Logger& logger_;
  const std::string appName_;
  const dispatch::QueuePtr queue_;
  std::shared_ptr<Bus> bus_;  // only touched on queue_
};

}  // namespace platform::fileprovider::fuse::detail
