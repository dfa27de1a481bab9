/*
 * Runs a bearer-token web login. HalviskLogin fills the login URL template from bundle settings,
 * shows HalviskBearerLoginDialog modally on the main queue, and turns the returned token into a
 * refreshed session. The login page calls the script bridge's loginComplete, which posts the
 * parsed JSON as kBearerTokenAvailableNotification; the dialog observes it, passes the token to
 * its callback, caches the access token and reposts it as HalviskAccessTokenNotification. finish()
 * takes the callback out before calling it, so each login reports at most once.
 */
#include "corvane/common/web_login.h"

#include "corvane/common/halvisk_api.h"
#include "corvane/common/halvisk_session.h"
#include "corvane/common/log_sink.h"
#include "corvane/common/token_cache.h"
#include "platform/dispatch.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/misc.h"
#include "platform/foundation/url.h"

namespace corvane::common {
namespace {

// The search resumes after the inserted text, so a replacement that contains `from` is never
// rescanned; an item "{{state}}" becomes "1".
void replaceAll(std::string& text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The token of a dictionary that holds a text "access_token".
std::optional<std::string> accessTokenOf(const nlohmann::json& token) {
  if (!token.is_object()) return std::nullopt;
  auto it = token.find("access_token");
  if (it == token.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The decoded value of the first query item called `name`.
std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto end = query.find('&');
    std::string_view item = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    const auto equals = item.find('=');
    std::string key(item.substr(0, equals));
    std::string value(equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1));
    // A form-encoded query writes spaces as "+".
    for (auto* text : {&key, &value})
      for (auto& c : *text)
        if (c == '+') c = ' ';
    if (platform::percentDecode(key) != name) continue;
    return platform::percentDecode(value);
  }
  return std::nullopt;
}

platform::Error missingKey(const std::string& key) {
  return platform::Error::withDescription(platform::kURLErrorDomain, platform::url_error::kBadURL,
                                          key + " is missing");
}

}  // namespace

// Lists the login URL, then its redirect_uri only when that parses with a host, then the base API
// URL when it is not empty.
std::vector<std::string> trustedLoginPages(const std::string& loginURL, const std::string& baseAPIURL) {
  std::vector<std::string> pages{loginURL};
  auto login = platform::URLComponents::parse(loginURL);
  if (login && login->query) {
    if (auto redirect = queryValue(*login->query, "redirect_uri")) {
      auto target = platform::URLComponents::parse(*redirect);
      if (target && !target->host.empty()) pages.push_back(*redirect);
    }
  }
  if (!baseAPIURL.empty()) pages.push_back(baseAPIURL);
  return pages;
}

// --- Token receiver ------------------------------------------------------------

void PelloxTokenReceiver::loginComplete(const std::string& text) const {
  // Text that is not JSON is logged and dropped; nothing is posted, so the dialog keeps waiting
  // for a token.
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    logLine(std::string("The login page passed text that is not JSON: ") + e.what());
    return;
  }
  platform::NotificationCenter::defaultCenter().post(kBearerTokenAvailableNotification, std::move(parsed));
}

platform::ui::WebLoginWindow::ScriptBridge PelloxTokenReceiver::scriptBridge() const {
  // The handler captures a copy of the receiver, so the bridge does not refer back to this object.
  return {"external", "loginComplete", [receiver = *this](const std::string& text) { receiver.loginComplete(text); }};
}

// --- Dialog --------------------------------------------------------------------

std::shared_ptr<HalviskBearerLoginDialog> HalviskBearerLoginDialog::dialogWithURL(const std::string& url) {
  // awakeFromNib has to run after the shared_ptr owns the dialog, because weak_from_this is empty
  // before that and the handlers would never reach it.
  auto window = platform::ui::makeWebLoginWindow();
  if (!window) return nullptr;
  std::shared_ptr<HalviskBearerLoginDialog> dialog(new HalviskBearerLoginDialog(std::move(window), url));
  dialog->awakeFromNib();
  return dialog;
}

HalviskBearerLoginDialog::HalviskBearerLoginDialog(std::unique_ptr<platform::ui::WebLoginWindow> window,
                                                   std::string url)
    : loginWebView_(std::move(window)), webLoginURL_(std::move(url)) {}

HalviskBearerLoginDialog::~HalviskBearerLoginDialog() {
  platform::NotificationCenter::defaultCenter().removeObserver(observer_);
}

void HalviskBearerLoginDialog::awakeFromNib() {
  // The handlers hold only a weak pointer, so neither the notification center nor the window keeps
  // the dialog alive; once it is gone, a close request is simply allowed.
  std::weak_ptr<HalviskBearerLoginDialog> weak = weak_from_this();
  observer_ = platform::NotificationCenter::defaultCenter().addObserver(
      kBearerTokenAvailableNotification, [weak](const platform::Notification& notification) {
        if (auto self = weak.lock()) self->bearerTokenAvailable(notification);
      });
  // The window's web profile is fresh and off the record: no cookies of an
  // earlier login survive into this one. Only the main frame of a page of
  // the login origins reaches the receiver.
  loginWebView_->setScriptBridge(tokenReceiver_.scriptBridge(), trustedLoginPages(webLoginURL_, HalviskBaseAPIURL()));
  loginWebView_->setTitle(kLoginWindowTitle);
  loginWebView_->setClosePressedHandler([weak] {
    if (auto self = weak.lock()) self->closePressed();
  });
  loginWebView_->setShouldCloseHandler([weak] {
    auto self = weak.lock();
    return self ? self->windowShouldClose() : true;
  });
}

// The callback is installed before the page loads, so a token arriving during load is not ignored
// by bearerTokenAvailable.
void HalviskBearerLoginDialog::runModalWithCallback(TokenCallback callback) {
  tokenReceived_ = false;
  tokenCallback_ = std::move(callback);
  loginWebView_->load(webLoginURL_);
  loginWebView_->runModal();
}

// Moving the callback out and clearing it before the call makes any later finish() a no-op, so a
// close after a token, or a second close, reports nothing more.
void HalviskBearerLoginDialog::finish(bool cancelled, const nlohmann::json& token) {
  TokenCallback callback = std::move(tokenCallback_);
  tokenCallback_ = nullptr;
  if (callback) callback(cancelled, token);
}

// The callback gets the whole userInfo even when it has no access_token; only a string
// access_token is cached, under HalviskBaseAPIURL, and only after the callback has run.
void HalviskBearerLoginDialog::bearerTokenAvailable(const platform::Notification& notification) {
  // Only a login that is running takes a token.
  if (!tokenCallback_) return;
  const nlohmann::json token = notification.userInfo;
  tokenReceived_ = true;
  finish(false, token);
  if (auto accessToken = accessTokenOf(token)) {
    HalviskBearerTokenCache::defaultCache().storeBearerToken(*accessToken, HalviskBaseAPIURL());
  }
  platform::NotificationCenter::defaultCenter().post(HalviskAccessTokenNotification, token);
  loginWebView_->close();
}

void HalviskBearerLoginDialog::closePressed() {
  finish(true, nlohmann::json());
  loginWebView_->close();
}

// Stopping the modal session first, then finish(), which after a received token finds no callback
// and stays silent.
bool HalviskBearerLoginDialog::windowShouldClose() {
  loginWebView_->stopModal();
  // Closed without a token (by the window's own close button, for example):
  // the caller hears of it as a cancel.
  finish(true, nlohmann::json());
  return true;
}

// --- Entry point -----------------------------------------------------------------

bool HalviskLogin(LoginCallback callback) {
  // Missing settings or a missing window are reported synchronously and return false; true means
  // the dialog was queued and the callback comes later.
  CorvaneLib::initLibOnce();
  const auto& bundle = platform::Bundle::main();
  auto loginTemplate = bundle.string(kLoginURLKey);
  if (!loginTemplate) {
    if (callback) callback(false, nullptr, missingKey(kLoginURLKey));
    return false;
  }
  auto baseURL = bundle.string(kBaseAPIURLKey);
  if (!baseURL) {
    if (callback) callback(false, nullptr, missingKey(kBaseAPIURLKey));
    return false;
  }
  std::string url = *loginTemplate;
  // Each login gets a fresh UUID as its nonce, while the state is always "1".
  replaceAll(url, "{{nonce}}", platform::makeUUID());
  replaceAll(url, "{{state}}", "1");

  auto dialog = HalviskBearerLoginDialog::dialogWithURL(url);
  if (!dialog) {
    if (callback)
      callback(false, nullptr,
               platform::Error::withDescription(platform::kCocoaErrorDomain, 3328,
                                                "The web login window is not available"));
    return false;
  }
  platform::dispatch::mainQueue()->async([dialog, baseURL = *baseURL, callback = std::move(callback)] {
    dialog->runModalWithCallback([baseURL, callback](bool cancelled, const nlohmann::json& token) {
      if (!callback) return;
      // A cancel reports true with no session and no error.
      if (cancelled) {
        callback(true, nullptr, std::nullopt);
        return;
      }
      auto accessToken = accessTokenOf(token);
      if (!accessToken) {
        // No token: a failed login, reported once the window has closed.
        platform::dispatch::mainQueue()->async([callback] { callback(false, nullptr, std::nullopt); });
        return;
      }
      // The session is built from the bundle's base URL and the page's access token, and the
      // caller hears only after refresh completes, with whatever session refresh passes back.
      auto session = HalviskSession::initWithClient(HalviskAPI::make(baseURL, *accessToken));
      session->refresh([callback](SessionPtr refreshed) { callback(false, std::move(refreshed), std::nullopt); });
    });
  });
  return true;
}

}  // namespace corvane::common
