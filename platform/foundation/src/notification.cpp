/*
 * Delivers named notifications to registered handlers, either directly on the posting thread or
 * through `async` on an observer's dispatch queue. `addObserver` stores a shared `Observer` under
 * `mu_` and hands that same object back as the token. `removeObserver` first sets the observer's
 * `removed` flag and then erases it from the list. `post` copies the matching observers under the
 * lock and calls their handlers after releasing it. Queued work checks `removed` again, so a
 * removal between `post` and the queued run suppresses that delivery.
 */
#include <atomic>

#include "platform/foundation/notification.h"

namespace platform {

struct NotificationCenter::Observer {
  std::string name;
  Handler handler;
  dispatch::QueuePtr queue;
  // Set before the observer leaves `observers_`, so a `post` that already holds it in its snapshot
  // skips it.
  std::atomic<bool> removed{false};
};

NotificationCenter& NotificationCenter::defaultCenter() {
  static auto* center = new NotificationCenter();  // outlives every static observer
  return *center;
}

NotificationCenter::ObserverToken NotificationCenter::addObserver(std::string name, Handler handler,
                                                                  dispatch::QueuePtr queue) {
  auto observer = std::make_shared<Observer>();
  observer->name = std::move(name);
  observer->handler = std::move(handler);
  observer->queue = std::move(queue);
  std::lock_guard lock(mu_);
  observers_.push_back(observer);
  return observer;
}

void NotificationCenter::removeObserver(const ObserverToken& token) {
  if (!token) return;
  auto* target = static_cast<Observer*>(token.get());
  target->removed.store(true);
  std::lock_guard lock(mu_);
  std::erase_if(observers_, [target](const auto& o) { return o.get() == target; });
}

void NotificationCenter::post(const Notification& notification) {
  std::vector<std::shared_ptr<Observer>> matching;
  {
    std::lock_guard lock(mu_);
    for (const auto& o : observers_) {
      // An observer with an empty name matches every notification.
      if (o->name.empty() || o->name == notification.name) matching.push_back(o);
    }
  }
  for (const auto& o : matching) {
    if (o->removed.load()) continue;
    if (o->queue) {
      // The block captures `o` by shared pointer, which keeps the observer alive until the block
      // runs even if it is removed meanwhile.
      o->queue->async([o, notification] {
        if (!o->removed.load()) o->handler(notification);
      });
    } else {
      // Runs outside `mu_`, so a handler may add or remove observers without deadlocking on the
      // non-recursive mutex.
      o->handler(notification);
    }
  }
}

void NotificationCenter::post(std::string name, nlohmann::json userInfo, std::any object) {
  post(Notification{std::move(name), std::move(object), std::move(userInfo)});
}

}  // namespace platform
