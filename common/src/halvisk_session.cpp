/*
 * Keeps the service's base address, read once from the main bundle into a lock-guarded global.
 * Builds sessions that pair an API client with an offline flag and the signed-in user's record.
 * loadSession takes the bearer token cached for the bundle's base address, makes a client and
 * refreshes it. refresh asks for the user's info and stores that record before handing the session
 * on. Every session callback runs asynchronously on the main queue, with nullptr standing for no
 * session.
 */
#include "corvane/common/halvisk_session.h"

#include "corvane/common/token_cache.h"
#include "platform/dispatch.h"
#include "platform/foundation/bundle.h"

namespace corvane::common {
namespace {

std::mutex gBaseURLMu;
std::string gBaseAPIURL;  // guarded by gBaseURLMu

std::optional<std::string> bundleBaseURL() { return platform::Bundle::main().string(kBaseAPIURLKey); }

}  // namespace

std::string HalviskBaseAPIURL() {
  std::lock_guard lock(gBaseURLMu);
  return gBaseAPIURL;
}

void CorvaneLib::initLib() {
  // A missing bundle entry leaves the base address empty.
  std::string value = bundleBaseURL().value_or("");
  std::lock_guard lock(gBaseURLMu);
  gBaseAPIURL = std::move(value);
}

void CorvaneLib::initLibOnce() {
  // Both the constructor and loadSession call this; only the first call reads the bundle.
  static std::once_flag once;
  std::call_once(once, [] { initLib(); });
}

HalviskSession::HalviskSession(std::shared_ptr<HalviskAPI> client, bool offline)
    : client_(std::move(client)), offline_(offline) {
  CorvaneLib::initLibOnce();
}

SessionPtr HalviskSession::initWithClient(std::shared_ptr<HalviskAPI> client) {
  return std::make_shared<HalviskSession>(std::move(client), false);
}

SessionPtr HalviskSession::initOffline() { return std::make_shared<HalviskSession>(nullptr, true); }

void HalviskSession::loadSession(SessionCallback callback) {
  CorvaneLib::initLibOnce();
  auto main = platform::dispatch::mainQueue();
  std::optional<std::string> baseURL = bundleBaseURL();
  std::optional<std::string> token;
  if (baseURL) token = HalviskBearerTokenCache::defaultCache().bearerTokenForHost(*baseURL);
  // When the bundle has no base address or no token is cached for it, the callback still runs
  // later on the main queue, with nullptr.
  if (!token) {
    main->async([callback = std::move(callback)] {
      if (callback) callback(nullptr);
    });
    return;
  }
  main->async([baseURL = *baseURL, token = *token, callback = std::move(callback)]() mutable {
    initWithClient(HalviskAPI::make(baseURL, token))->refresh(std::move(callback));
  });
}

void HalviskSession::loadOfflineSession(SessionCallback callback) {
  platform::dispatch::mainQueue()->async([callback = std::move(callback)] {
    if (callback) callback(initOffline());
  });
}

void HalviskSession::refresh(SessionCallback callback) {
  auto self = shared_from_this();
  auto api = client();
  // Results go to the main queue and carry self only on success. Capturing self keeps the session
  // alive until the answer arrives.
  auto deliver = [self, callback = std::move(callback)](bool ok) {
    platform::dispatch::mainQueue()->async([self, ok, callback] {
      if (callback) callback(ok ? self : nullptr);
    });
  };
  if (!api) {
    deliver(false);
    return;
  }
  api->getMyInfo([self, deliver = std::move(deliver)](bool ok, Json result, OptionalError) {
    {
      // Only a reply is the user's record: a failed request hands on raw
      // data or a description of the response, never a record.
      std::lock_guard lock(self->mu_);
      self->sessionInfo_ = ok && result.is_object() ? std::move(result) : Json::object();
    }
    // sessionInfo_ is written before delivery, so info() already shows the new record when the
    // callback runs.
    deliver(ok);
  });
}

std::shared_ptr<HalviskAPI> HalviskSession::client() const {
  std::lock_guard lock(mu_);
  return client_;
}

bool HalviskSession::isOffline() const {
  std::lock_guard lock(mu_);
  return offline_;
}

void HalviskSession::setIsOffline(bool offline) {
  std::lock_guard lock(mu_);
  offline_ = offline;
}

std::optional<nlohmann::json> HalviskSession::info() const {
  std::lock_guard lock(mu_);
  return sessionInfo_;
}

void HalviskSession::accessToken(const platform::Notification& notification) {
  auto token = notification.userInfo.find("access_token");
  if (token == notification.userInfo.end() || !token->is_string()) return;
  // The client is built outside the lock. A notification without a string access_token changes
  // nothing.
  auto client = HalviskAPI::make(bundleBaseURL().value_or(""), token->get<std::string>());
  std::lock_guard lock(mu_);
  client_ = std::move(client);
}

}  // namespace corvane::common
