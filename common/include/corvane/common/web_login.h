// Signing in through the service's own web login page, shown in a modal
// window whose page hands the token to a script object "external".
//
// Everything here runs on the main thread: the dialog, its modal run, the
// page's script call, the token store and the caller's callback (the session
// refresh delivers on the main queue). The framework only uses the toolkit-free
// window interface of platform/ui; the application installs the Qt one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/common/room_model.h"
#include "platform/foundation/error.h"
#include "platform/foundation/notification.h"
#include "platform/ui.h"

namespace corvane::common {

// Information-dictionary key of the login page's URL template; "{{nonce}}"
// becomes a new UUID and "{{state}}" becomes 1.
inline constexpr const char* kLoginURLKey = "OstrelLoginURL";
// Posted by the token receiver with the page's token dictionary.
inline constexpr const char* kBearerTokenAvailableNotification = "kBearerTokenAvailableNotification";
// The sign-in window's title.
inline constexpr const char* kLoginWindowTitle = "Sign In";
// Posted once a login delivered its token dictionary.
inline constexpr const char* HalviskAccessTokenNotification = "com.corvane.Halvisk.AccessTokenNotification";

// (cancelled, session or nothing, error or nothing).
using LoginCallback = std::function<void(bool cancelled, SessionPtr session, platform::OptionalError error)>;

// Starts the web login; false (after the callback got the error) when the
// configuration is incomplete or no window can be made. Otherwise the modal
// run starts from the main queue and true is returned at once.
bool HalviskLogin(LoginCallback callback);

// The pages that may hand the token to the window, each standing for its
// origin: the login page itself, the address its "redirect_uri" query
// parameter sends the browser back to (where the identity provider delivers
// the token), and the service's base API URL. Nothing else.
std::vector<std::string> trustedLoginPages(const std::string& loginURL, const std::string& baseAPIURL);

// The object behind the page's "external": loginComplete(text) parses the text
// as JSON and posts kBearerTokenAvailableNotification with the parsed value;
// text that is not JSON is logged and dropped.
class PelloxTokenReceiver {
 public:
  void loginComplete(const std::string& text) const;
  // window.external.loginComplete(text), for the window's script bridge.
  platform::ui::WebLoginWindow::ScriptBridge scriptBridge() const;
};

class HalviskBearerLoginDialog : public std::enable_shared_from_this<HalviskBearerLoginDialog> {
 public:
  using TokenCallback = std::function<void(bool cancelled, const nlohmann::json& token)>;

  // A dialog for the login page at `url`; null when no window can be made.
  static std::shared_ptr<HalviskBearerLoginDialog> dialogWithURL(const std::string& url);
  ~HalviskBearerLoginDialog();
  HalviskBearerLoginDialog(const HalviskBearerLoginDialog&) = delete;
  HalviskBearerLoginDialog& operator=(const HalviskBearerLoginDialog&) = delete;

  // Loads the page and runs the window modally; returns when the run ends.
  // `callback` runs at most once: with the token, or cancelled when the
  // window closes without one.
  void runModalWithCallback(TokenCallback callback);

  // The page delivered its token dictionary.
  void bearerTokenAvailable(const platform::Notification& notification);
  // The dialog's close control: a cancel, then the window closes.
  void closePressed();
  // Every close: ends the modal run (and reports a cancel when no token came).
  bool windowShouldClose();
  bool canBecomeKeyWindow() const { return true; }

  bool tokenReceived() const { return tokenReceived_; }
  const std::string& webLoginURL() const { return webLoginURL_; }

 private:
  HalviskBearerLoginDialog(std::unique_ptr<platform::ui::WebLoginWindow> window, std::string url);
  void awakeFromNib();
  // Hands the outcome to the caller's block, once.
  void finish(bool cancelled, const nlohmann::json& token);

  std::unique_ptr<platform::ui::WebLoginWindow> loginWebView_;
  PelloxTokenReceiver tokenReceiver_;
  TokenCallback tokenCallback_;
  bool tokenReceived_ = false;
  std::string webLoginURL_;
  platform::NotificationCenter::ObserverToken observer_;
};

}  // namespace corvane::common
