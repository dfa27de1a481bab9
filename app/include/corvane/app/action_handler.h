// The requests the File Provider extension sends the application: action
// URLs ("halviskaction://eject/<domain>", "halviskaction://login/<domain>")
// and login documents (a property list with "action" = "login" and
// "domain"). Ejects and remounts run as tasks on a global queue and post
// "DomainsChangedNotification" when they succeed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/web_login.h"

namespace corvane::app {

inline constexpr const char* kActionURLScheme = "halviskaction";

// The scheme of `text` exactly as written (a letter, then letters, digits,
// "+", "-" or ".", up to the first ":"), or nothing when it is no URL.
std::optional<std::string_view> urlSchemeOf(std::string_view text);

class ActionHandler {
 public:
  using Login = std::function<bool(common::LoginCallback)>;

  // `login` signs the user in again (the framework's web login by default).
  explicit ActionHandler(Login login = {});

  // Takes each URL in order: action URLs start their work, anything else is
  // read as a login document (a file URL or a plain path). Main thread.
  void handleActionURLs(const std::vector<std::string>& urls) const;
  // Reads the login document at `url` (a file URL or a path). Main thread.
  void handleActionDocument(const std::string& url) const;

  // The tasks, started on a global queue.
  static void ejectDomain(std::string identifier);
  static void remountDomainAndReveal(std::string identifier);

 private:
  // Signs in; a completed login remounts the domain.
  void loginAndRemount(std::string identifier) const;

  Login login_;
};

}  // namespace corvane::app
