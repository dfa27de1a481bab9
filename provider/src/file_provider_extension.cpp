// Start-up, room state, enumerator choice and item lookup of the extension
// object.
#include "corvane/provider/file_provider_extension.h"

#include <utility>

#include "corvane/common/halvisk_api.h"
#include "corvane/common/halvisk_api_error.h"
#include "corvane/common/log_sink.h"
#include "corvane/common/online_room_model.h"
#include "corvane/common/provider_identifiers.h"
#include "corvane/common/token_cache.h"
#include "corvane/provider/enumerators.h"
#include "corvane/provider/provider_items.h"
#include "extension_state.h"

namespace corvane::provider {

namespace fp = platform::fileprovider;
using common::HVProviderHelper;

// Sets up the extension's shared State at construction and answers the system's enumerator and
// item requests from it. Start-up finds the domain's manager, reads the site id from the domain
// identifier, takes a bearer token for the configured API host, fetches and loads the room, and
// then starts live changes, leaving vantorelState as must-login, error or ready. The extension
// object keeps that State behind a shared_ptr, so asynchronous callbacks can hold it strongly or
// weakly beyond one call. enumerator and itemForIdentifier first look at the special containers
// and the login state, and only then parse the identifier and load through the session. actionURL
// joins a verb and the percent-encoded domain identifier under the halviskaction scheme.
std::string actionURL(std::string_view verb, std::string_view domainIdentifier) {
  return "halviskaction://" + std::string(verb) + "/" + platform::percentEncode(domainIdentifier);
}

FileProviderExtension::FileProviderExtension(fp::Domain domain) : FileProviderExtension(std::move(domain), Options{}) {}

// State is made and started before the constructor returns, so the room fetch and load below
// happen on the constructing thread.
FileProviderExtension::FileProviderExtension(fp::Domain domain, Options options)
    : state_(std::make_shared<State>(std::move(domain), std::move(options))) {
  state_->startUp();
}

// invalidate calls the same end, so an extension that was invalidated and then destroyed runs end
// on its State twice.
FileProviderExtension::~FileProviderExtension() { state_->end(); }

const fp::Domain& FileProviderExtension::theDomain() const { return state_->theDomain; }
int FileProviderExtension::vantorelState() const { return state_->vantorelState; }
std::int64_t FileProviderExtension::siteId() const { return state_->siteId; }
common::SessionPtr FileProviderExtension::session() const { return state_->session; }
// The room comes through State's accessor rather than a field, because lookUpRootWithoutRoom can
// replace it with setRoom after start-up.
common::HalviskRoomPtr FileProviderExtension::room() const { return state_->room(); }
std::shared_ptr<LiveChangeService> FileProviderExtension::liveChanges() const { return state_->liveChanges; }
std::optional<std::filesystem::path> FileProviderExtension::temporaryDirURL() const { return state_->temporaryDirURL; }

void FileProviderExtension::invalidate() { state_->end(); }

void FileProviderExtension::State::startUp() {
  // The manager first: live changes may arrive as soon as the service runs.
  localManager = fp::Manager::forDomain(theDomain);
  // With no manager, or when the directory query fails, temporaryDirURL stays empty and callers
  // get nullopt.
  if (localManager) {
    auto directory = localManager->temporaryDirectoryURL();
    if (directory.ok()) temporaryDirURL = directory.value();
  }
  siteId = HVProviderHelper::parseSiteIDFromDomain(theDomain.identifier);
  const auto& bundle = platform::Bundle::main();
  // A missing bundle key becomes an empty string. An empty base URL skips the token cache
  // entirely, so the state ends as must-login.
  const std::string baseURL = bundle.string(common::kBaseAPIURLKey).value_or("");
  const std::string hubURL = bundle.string(kHubURLKey).value_or("");
  const auto token =
      baseURL.empty() ? std::nullopt : common::HalviskBearerTokenCache::defaultCache().bearerTokenForHost(baseURL);

  if (!token) {
    vantorelState = kVantorelStateMustLogin;
  } else {
    session = common::HalviskSession::initWithClient(common::HalviskAPI::make(baseURL, *token, options.clock));
    platform::OptionalError error;
    auto fetched = common::HalviskOnlineFS::getRoom(session, siteId, &error);
    // The fetch result is stored even when it is null or failed, so room() reports exactly what
    // this fetch produced. The root look-up can still fill it in later.
    setRoom(fetched);
    if (error || !fetched) {
      // Only an authentication failure asks the user to log in. Any other error, or a fetch that
      // returns no room without an error, marks the extension as being in error.
      vantorelState = error && common::isAuthenticationError(*error) ? kVantorelStateMustLogin : kVantorelStateError;
      common::logLine("Could not fetch room " + std::to_string(siteId) + ": " +
                      (error ? error->debugDescription() : std::string("no room")));
    } else {
      fetched->load(session, true, &error);
      if (error) {
        vantorelState = kVantorelStateError;
        common::logLine("Could not load room " + std::to_string(siteId) + ": " + error->debugDescription());
      } else {
        vantorelState = kVantorelStateReady;
        // Live changes start only once the room is loaded, and attachLiveChanges can still move
        // the state from ready to error.
        attachLiveChanges(hubURL, *token);
      }
    }
  }
}

void FileProviderExtension::State::attachLiveChanges(const std::string& hubURL, const std::string& token) {
  // room() is non-null here because this runs only after a successful fetch. The room's own site
  // id is preferred, and the id parsed from the domain is the fallback.
  auto made = LiveChangeService::make(hubURL, room()->siteId().value_or(siteId), token, options.liveChanges);
  if (!made.ok()) {
    vantorelState = kVantorelStateError;
    common::logLine("Could not create the live-change service: " + made.error().debugDescription());
    return;
  }
  liveChanges = made.value();
  liveChanges->start();
  // The observer holds State only weakly, so the notification center does not keep it alive. A
  // change that arrives after State is gone is dropped.
  liveChangeObserver = platform::NotificationCenter::defaultCenter().addObserver(
      LiveChangeNotifications::LiveChangeServiceItemChangedNotification(),
      [weak = weak_from_this()](const platform::Notification& notification) {
        auto self = weak.lock();
        if (!self) return;
        self->remoteItemChanged(notification);
      });
}

// Both out-parameters are filled even when an error is returned. With no session the error is
// not-authenticated; with a session but no room it is server-unreachable.
platform::OptionalError FileProviderExtension::State::serviceReadiness(common::SessionPtr& sessionOut,
                                                                       common::HalviskRoomPtr& roomOut) const {
  sessionOut = session;
  roomOut = room();
  if (!sessionOut)
    return platform::Error(std::string(platform::kFileProviderErrorDomain), fp::error_code::kNotAuthenticated);
  if (!roomOut)
    return platform::Error(std::string(platform::kFileProviderErrorDomain), fp::error_code::kServerUnreachable);
  return std::nullopt;
}

// next runs exactly once whether or not a manager exists, and any error from signalling the
// working set is ignored.
void FileProviderExtension::State::signalWorkingSet(std::function<void()> next) const {
  if (!localManager) {
    if (next) next();
    return;
  }
  localManager->signalEnumerator(fp::kWorkingSetContainerItemIdentifier,
                                 [next = std::move(next)](const platform::OptionalError&) {
                                   if (next) next();
                                 });
}

// ---------------------------------------------------------------------------
// Enumerators

std::shared_ptr<fp::Enumerator> FileProviderExtension::enumerator(const fp::ItemIdentifier& container,
                                                                  const fp::Request&,
                                                                  std::optional<platform::Error>* error) {
  // The order matters: the working set and trash are served even while login is required. Every
  // other container, root included, then gets the login enumerator until the state leaves
  // must-login.
  if (container == fp::kWorkingSetContainerItemIdentifier) return HVWorkingSetEnumerator::defaultEnumerator();
  if (container == fp::kTrashContainerItemIdentifier) return std::make_shared<HVTrashEnumerator>();
  if (container == kLoginActionItemIdentifier || state_->vantorelState == kVantorelStateMustLogin) {
    return std::make_shared<HVLoginEnumerator>(container);
  }
  if (container == fp::kRootContainerItemIdentifier) {
    return std::make_shared<HVProviderEnumerator>(container, state_->room(), state_->session);
  }
  platform::OptionalError parseError;
  const auto info = HVProviderHelper::parseItemIdentifier(container, &parseError);
  // A container that cannot be parsed, or that parses to anything but a folder, yields null, and
  // the error is set only if the caller passed a slot for it.
  if (parseError || info.kind != common::kHVItemKindFolder) {
    if (error) {
      *error = platform::Error::withDescription(platform::kCocoaErrorDomain, 3328, "Object is not a folder");
    }
    return nullptr;
  }
  return std::make_shared<HVProviderEnumerator>(container, state_->room(), state_->session);
}

std::optional<fp::ItemIdentifier> FileProviderExtension::trashContainerItemIdentifier(
    const fp::ItemIdentifier& parent) {
  // Only the root has a trash container; every other parent gets none.
  if (parent == fp::kRootContainerItemIdentifier) return fp::kTrashContainerItemIdentifier;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Item lookup

std::shared_ptr<fp::Progress> FileProviderExtension::itemForIdentifier(const fp::ItemIdentifier& identifier,
                                                                       const fp::Request&,
                                                                       fp::ItemCompletion completion) {
  // The progress is returned as soon as the request is dispatched. On the immediate paths the
  // completion has already run before this returns.
  auto progress = fp::Progress::make();
  // While login is required, every identifier, trash and root included, resolves to an empty root
  // item rather than an error.
  if (state_->vantorelState == kVantorelStateMustLogin) {
    completion(std::make_shared<HVEmptyRootFileItem>(), std::nullopt);
    return progress;
  }
  if (identifier == fp::kTrashContainerItemIdentifier) {
    completion(std::make_shared<TrashProviderItem>(), std::nullopt);
    return progress;
  }
  if (identifier == fp::kRootContainerItemIdentifier) {
    auto room = state_->room();
    // A cached root folder answers at once. Without one, the room is fetched again asynchronously.
    auto rootFolder = room ? room->cachedRootFolder() : nullptr;
    if (rootFolder) {
      completion(std::make_shared<HVFolderProviderItem>(*room, *rootFolder, std::nullopt), std::nullopt);
    } else {
      state_->lookUpRootWithoutRoom(std::move(completion));
    }
    return progress;
  }

  platform::OptionalError parseError;
  const auto info = HVProviderHelper::parseItemIdentifier(identifier, &parseError);
  // Only folder and file identifiers go on to a load; other kinds are reported as non-existent
  // without any network call.
  if (parseError || (info.kind != common::kHVItemKindFolder && info.kind != common::kHVItemKindFile)) {
    completion(nullptr, fp::errorForNonExistentItem(identifier));
    return progress;
  }
  // Every failure, including a missing session or room, is logged and then reported to the caller
  // as a non-existent item, so the underlying error never reaches the completion.
  auto reply = [identifier, completion = std::move(completion)](fp::ItemPtr item, platform::OptionalError error) {
    if (error || !item) {
      // A look-up of an item removed meanwhile fails for every request that
      // names it: one line with the item, then counts.
      common::logFailure("look-up: " + (error ? error->domain() + " " + std::to_string(error->code()) : "none"),
                         "Could not look up " + identifier + ": " +
                             (error ? error->debugDescription() : std::string("no item")));
      completion(nullptr, fp::errorForNonExistentItem(identifier));
      return;
    }
    completion(std::move(item), std::nullopt);
  };
  common::SessionPtr session;
  common::HalviskRoomPtr room;
  if (auto unready = state_->serviceReadiness(session, room)) {
    reply(nullptr, unready);
  } else if (info.kind == common::kHVItemKindFolder) {
    HVFolderProviderItem::loadWithSessionItemId(session, room, identifier, std::move(reply));
  } else {
    HVFileProviderItem::loadWithSessionItemId(session, room, identifier, std::move(reply));
  }
  return progress;
}

// Looks up the root when no cached root folder is at hand. Without a session it fails at once.
// Otherwise it fetches the room asynchronously, keeping State alive through shared_from_this until
// the callback runs.
void FileProviderExtension::State::lookUpRootWithoutRoom(fp::ItemCompletion completion) {
  const auto serverUnreachable = [] {
    return platform::Error(std::string(platform::kFileProviderErrorDomain), fp::error_code::kServerUnreachable);
  };
  if (!session) {
    completion(nullptr, serverUnreachable());
    return;
  }
  common::HalviskOnlineFS::getRoom(
      session, siteId,
      [self = shared_from_this(), completion = std::move(completion), serverUnreachable](
          bool success, common::HalviskRoomPtr fetched, platform::OptionalError error) {
        if (success && fetched) {
          // The load writes into the callback's own error variable, so an authentication failure
          // during the load also leads to the login folder below.
          fetched->load(self->session, true, &error);
          if (!error) {
            // The room is stored only after it loaded without error; a failed load leaves the
            // previous room in place.
            self->setRoom(fetched);
            auto rootFolder = fetched->cachedRootFolder();
            if (rootFolder) {
              completion(std::make_shared<HVFolderProviderItem>(*fetched, *rootFolder, std::nullopt), std::nullopt);
              return;
            }
          }
        }
        if (error && common::isAuthenticationError(*error)) {
          // An authentication failure is answered with a successful login-action folder item, not
          // an error, so the system shows a way to log in.
          completion(std::make_shared<HVLoginActionFolderItem>(std::nullopt), std::nullopt);
          return;
        }
        // Every other outcome ends here as server-unreachable. That includes a room that loaded
        // but has no cached root folder.
        completion(nullptr, serverUnreachable());
      });
}

}  // namespace corvane::provider
