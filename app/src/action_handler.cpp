/*
 * Turns action URLs and login documents into File Provider work. Eject URLs queue ejectDomain on a
 * global queue. Login URLs and login documents go through the login function, and only a login
 * that is neither cancelled nor failed queues remountDomainAndReveal. Both tasks look the domain
 * up by identifier in the manager's list: an eject removes it, while a remount removes it, adds a
 * fresh domain and reveals its root. Success posts DomainsChangedNotification; a failure ends
 * quietly or as a line on standard output.
 */
#include "corvane/app/action_handler.h"

#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

#include "corvane/app/room_list.h"
#include "platform/dispatch.h"
#include "platform/fileprovider.h"
#include "platform/foundation.h"

namespace corvane::app {
namespace {

namespace fp = platform::fileprovider;

// Flushes at once so the line is not held in a buffer when output goes to a pipe or a file.
void printLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The local path of a file URL, or the text itself when it is no URL.
std::optional<std::string> localPathOf(const std::string& url) {
  if (!urlSchemeOf(url)) return url;
  auto components = platform::URLComponents::parse(url);
  if (!components || components->scheme != "file") return std::nullopt;
  if (!components->host.empty() && components->host != "localhost") return std::nullopt;
  return platform::percentDecode(components->path);
}

platform::Result<nlohmann::json> readPropertyListDictionary(const std::string& url) {
  auto path = localPathOf(url);
  // Each failure becomes a Cocoa-domain error with a readable description, which
  // handleActionDocument prints.
  if (!path) {
    return platform::Error::withDescription(platform::kCocoaErrorDomain, 262,
                                            "The file couldn\u2019t be opened because the specified URL type isn\u2019t "
                                            "supported.");
  }
  auto bytes = platform::readRegularFile(*path);
  if (!bytes) {
    auto name = std::filesystem::path(*path).filename().string();
    return platform::Error::withDescription(platform::kCocoaErrorDomain, 260,
                                            "The file \u201c" + name +
                                                "\u201d couldn\u2019t be opened because there is no such file.");
  }
  auto plist = platform::parsePropertyList(*bytes);
  if (!plist) return plist.error();
  // A property list that parses but has another top level, such as an array, is refused, since the
  // caller looks keys up in it.
  if (!plist.value().is_object()) {
    return platform::Error::withDescription(
        platform::kCocoaErrorDomain, 3840,
        "The data couldn\u2019t be read because it isn\u2019t in the correct format.");
  }
  return std::move(plist.value());
}

// A missing key and a value that is not a text both give nothing.
std::optional<std::string> textFor(const nlohmann::json& dictionary, const char* key) {
  auto it = dictionary.find(key);
  if (it == dictionary.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The first domain with `identifier`, from a domain-list reply.
std::optional<fp::Domain> findDomain(const std::vector<fp::Domain>& domains, const std::string& identifier) {
  for (const auto& domain : domains) {
    if (domain.identifier == identifier) return domain;
  }
  return std::nullopt;
}

void postDomainsChanged() { platform::NotificationCenter::defaultCenter().post(kDomainsChangedNotification); }

void startTask(std::function<void()> task) {
  platform::dispatch::globalQueue(platform::dispatch::QoS::defaultClass)->async(std::move(task));
}

}  // namespace

std::optional<std::string_view> urlSchemeOf(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  auto scheme = url.substr(0, colon);
  auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!isAlpha(scheme.front())) return std::nullopt;
  for (char c : scheme) {
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return scheme;
}

// An empty function is replaced by the framework's web login, so login_ can always be called.
ActionHandler::ActionHandler(Login login)
    : login_(login ? std::move(login)
                   : Login([](common::LoginCallback callback) { return common::HalviskLogin(std::move(callback)); })) {}

void ActionHandler::handleActionURLs(const std::vector<std::string>& urls) const {
  for (const auto& url : urls) {
    auto scheme = urlSchemeOf(url);
    // The scheme is compared exactly as written, so the same scheme in other letter case is read
    // as a document.
    if (!scheme || *scheme != kActionURLScheme) {
      handleActionDocument(url);
      continue;
    }
    auto components = platform::URLComponents::parse(url);
    if (!components || components->host.empty()) continue;
    // The identifier is the decoded path without its first character; a
    // second slash and what follows stay part of it.
    auto path = platform::percentDecode(components->path);
    if (!path) continue;
    std::string identifier = path->empty() ? std::string() : path->substr(1);
    // Any other host is skipped without a message. An eject is queued at once; a login starts on
    // the calling thread, and only its completion queues work.
    if (components->host == "eject") {
      startTask([identifier] { ejectDomain(identifier); });
    } else if (components->host == "login") {
      loginAndRemount(std::move(identifier));
    }
  }
}

void ActionHandler::handleActionDocument(const std::string& url) const {
  auto document = readPropertyListDictionary(url);
  if (!document) {
    printLine(document.error().localizedDescription());
    return;
  }
  auto action = textFor(document.value(), "action");
  auto domain = textFor(document.value(), "domain");
  // The action must be exactly "login" and the domain a text; any other document is ignored
  // without a message.
  if (action == "login" && domain) loginAndRemount(std::move(*domain));
}

void ActionHandler::loginAndRemount(std::string identifier) const {
  // Both the session the login hands back and the login function's return value go unused.
  login_([identifier = std::move(identifier)](bool cancelled, common::SessionPtr, platform::OptionalError error) {
    if (cancelled || error) return;
    startTask([identifier] { remountDomainAndReveal(identifier); });
  });
}

void ActionHandler::remountDomainAndReveal(std::string identifier) {
  fp::Manager::getDomains([identifier = std::move(identifier)](std::vector<fp::Domain> domains,
                                                               platform::OptionalError error) {
    if (error) return;
    auto target = findDomain(domains, identifier);
    if (!target) return;
    // The old domain is removed before the fresh one is added, so the identifier is registered
    // anew. Any failing step ends the task without a message.
    fp::Manager::removeDomain(*target, [target = *target](platform::OptionalError removeError) {
      if (removeError) return;
      // The fresh domain carries only the old one's identifier and display name.
      fp::Domain fresh{target.identifier, target.displayName};
      fp::Manager::addDomain(fresh, [fresh](platform::OptionalError addError) {
        if (addError) return;
        // postDomainsChanged is the reveal's completion, so the notification comes after the
        // reveal has started.
        revealDomainRoot(fresh, postDomainsChanged);
      });
    });
  });
}

void ActionHandler::ejectDomain(std::string identifier) {
  fp::Manager::getDomains([identifier = std::move(identifier)](std::vector<fp::Domain> domains,
                                                               platform::OptionalError error) {
    if (error) {
      printLine("Error handling eject: " + error->localizedDescription());
      return;
    }
    auto target = findDomain(domains, identifier);
    // An identifier that matches no domain ends without a message or a notification.
    if (!target) return;
    fp::Manager::removeDomain(*target, [](platform::OptionalError removeError) {
      if (removeError) {
        printLine("Error handling eject: " + removeError->localizedDescription());
        return;
      }
      // Posted from the manager's reply thread, and only after the removal succeeded.
      postDomainsChanged();
    });
  });
}

}  // namespace corvane::app
