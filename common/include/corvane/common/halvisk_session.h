// The signed-in user's session: the REST client made with the base URL and
// the bearer token, plus the user's own record from the service.
//
// Loading and refreshing always call back on the main queue (a pumped queue in
// tests, the Qt event loop in the application).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane/common/halvisk_api.h"
#include "corvane/common/room_model.h"
#include "platform/foundation/notification.h"

namespace corvane::common {

// Information-dictionary keys of the framework's configuration.
inline constexpr const char* kBaseAPIURLKey = "HalviskBaseAPIURL";

// The framework's copy of the configured base URL: empty until
// `CorvaneLib::initLib` ran, and when the key is absent.
std::string HalviskBaseAPIURL();

class CorvaneLib {
 public:
  // Copies "HalviskBaseAPIURL" of the main bundle into the framework's
  // global (empty when the key is absent).
  static void initLib();
  // Runs `initLib` once per process; every use of the session class calls it.
  static void initLibOnce();
};

class HalviskSession : public std::enable_shared_from_this<HalviskSession> {
 public:
  using SessionCallback = std::function<void(SessionPtr session)>;

  // An online session around `client`, with no user record yet.
  static SessionPtr initWithClient(std::shared_ptr<HalviskAPI> client);
  // An offline session (no client).
  static SessionPtr initOffline();

  // Looks up the stored token for the bundle's base URL on the calling thread.
  // No token: callback (nothing) on the main queue, without a request. Else
  // makes the client and session on the main queue and refreshes; the
  // callback gets the session when "my-info-full" succeeded.
  static void loadSession(SessionCallback callback);
  static void loadOfflineSession(SessionCallback callback);

  // Asks for the user's record; `info` becomes the reply (an empty
  // dictionary after a failure or a reply that is not one). Then, on the main
  // queue: callback (this session on success, else nothing).
  void refresh(SessionCallback callback);

  std::shared_ptr<HalviskAPI> client() const;
  bool isOffline() const;
  void setIsOffline(bool offline);
  // The user's record; nothing before the first refresh.
  std::optional<nlohmann::json> info() const;

  // A notification whose user information holds a text "access_token": the
  // client becomes a new one for the bundle's base URL and that token.
  void accessToken(const platform::Notification& notification);

  HalviskSession(std::shared_ptr<HalviskAPI> client, bool offline);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<HalviskAPI> client_;        // guarded by mu_
  bool offline_;                              // guarded by mu_
  std::optional<nlohmann::json> sessionInfo_;  // guarded by mu_
};

}  // namespace corvane::common
