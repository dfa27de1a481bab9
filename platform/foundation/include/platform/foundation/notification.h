// The default in-process notification centre: named notifications with user
// information, delivered synchronously on the posting thread (or, for an
// observer registered with a queue, asynchronously on that queue).
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/dispatch.h"

namespace platform {

struct Notification {
  std::string name;
  std::any object;  // the posting object, if the poster names one
  nlohmann::json userInfo = nlohmann::json::object();
};

class NotificationCenter {
 public:
  using Handler = std::function<void(const Notification&)>;
  // Keeps an observer registered; pass it to removeObserver. Opaque.
  using ObserverToken = std::shared_ptr<void>;

  static NotificationCenter& defaultCenter();

  NotificationCenter() = default;
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // Observes notifications with `name` (every notification when empty). A
  // null queue delivers on the posting thread.
  ObserverToken addObserver(std::string name, Handler handler, dispatch::QueuePtr queue = nullptr);

  // After this returns the handler is not called for posts that start later.
  // Safe from any thread, including from inside the handler itself.
  void removeObserver(const ObserverToken& token);

  void post(const Notification& notification);
  void post(std::string name, nlohmann::json userInfo = nlohmann::json::object(), std::any object = {});

 private:
  struct Observer;
  std::mutex mu_;
  std::vector<std::shared_ptr<Observer>> observers_;  // guarded by mu_
};

}  // namespace platform
