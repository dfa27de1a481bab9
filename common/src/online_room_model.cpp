/*
 * Implements online rooms, folders and files on the HalviskAPI client a session holds. Each
 * operation has a callback form and a blocking form that waits on a PendingAnswer. A room keeps
 * its children, rights, settings and root folder in a shared State that request completions
 * capture, so answers arriving after the room is destroyed still write to a live object. Folder
 * listings request sub-folders, then files. A reloaded folder passes the cached children of
 * unchanged sub-folders to their fresh copies. Failed loads leave caches as they were and report
 * through callbacks or OptionalError out-parameters.
 */
#include "corvane/common/online_room_model.h"

#include <map>
#include <tuple>

#include "corvane/common/halvisk_api.h"
#include "corvane/common/halvisk_session.h"
#include "corvane/common/log_sink.h"
#include "pending_answer.h"
#include "platform/dispatch.h"

namespace corvane::common {


namespace {

using platform::Error;
using platform::OptionalError;

// Unset ids are sent to the service as JSON null.
Json idJson(const std::optional<std::int64_t>& id) { return id ? Json(*id) : Json(); }

Error noClientError() {
  return Error::withDescription(platform::kURLErrorDomain, platform::url_error::kUserAuthenticationRequired,
                                "The session has no connection to the service");
}

// The error of a failed answer (a failure always carries one; this is the
// fallback should it not).
Error failure(OptionalError error) {
  if (error) return std::move(*error);
  return Error::withDescription(platform::kURLErrorDomain, platform::url_error::kUnknown, "The request failed");
}

// Writes only when there is a slot and an error, so a success never clears an error the caller
// already holds.
void store(OptionalError* out, OptionalError error) {
  if (out != nullptr && error) *out = std::move(error);
}

// A null session has no client, which callers treat as noClientError.
std::shared_ptr<HalviskAPI> clientOf(const SessionPtr& session) { return session ? session->client() : nullptr; }

// The folder's cached children, when it holds a list.
std::optional<HalviskItems> cachedList(const HalviskItem& item) {
  // Online folders tell an empty cached list apart from none. Other folders report only a
  // non-empty list, so an empty one counts as uncached.
  if (const auto* online = dynamic_cast<const HalviskOnlineFolder*>(&item)) {
    if (!online->hasCachedChildren()) return std::nullopt;
    return online->cachedChildren();
  }
  if (const auto* folder = dynamic_cast<const HalviskFolder*>(&item)) {
    auto children = folder->cachedChildren();
    if (!children.empty()) return children;
  }
  return std::nullopt;
}

// Sub-folders (all pages), then files (all pages) of one container.
void loadContainerChildren(const SessionPtr& session, std::optional<std::int64_t> siteId,
                           std::optional<std::int64_t> containerId, ChildrenCallback callback) {
  // The lambdas capture api, keeping the client alive until both requests answer.
  auto api = clientOf(session);
  if (!api) {
    if (callback) callback(std::nullopt, noClientError());
    return;
  }
  Json site = idJson(siteId), container = idJson(containerId);
  // The files request starts only after folders succeed. A failure at either stage ends the load
  // with no items.
  api->listFolders(site, container, [api, site, container, siteId, callback = std::move(callback)](
                                        bool ok, Json folders, OptionalError error) mutable {
    if (!ok) {
      if (callback) callback(std::nullopt, failure(std::move(error)));
      return;
    }
    // items is shared, so the files completion appends after the folders already collected.
    auto items = std::make_shared<HalviskItems>();
    // Answers that are not arrays add nothing instead of failing the load.
    if (folders.is_array()) {
      for (const auto& info : folders) items->push_back(std::make_shared<HalviskOnlineFolder>(siteId, info));
    }
    api->listFiles(site, container, [items, siteId, callback = std::move(callback)](bool ok, Json files,
                                                                                     OptionalError error) {
      if (!ok) {
        if (callback) callback(std::nullopt, failure(std::move(error)));
        return;
      }
      if (files.is_array()) {
        for (const auto& info : files) items->push_back(std::make_shared<HalviskOnlineFile>(siteId, info));
      }
      if (callback) callback(std::move(*items), std::nullopt);
    });
  });
}

struct ChildrenAnswer {
  std::optional<HalviskItems> children;
  OptionalError error;
};

// Starts a children load and waits (no time limit) for its callback.
template <class Start>
ChildrenAnswer awaitChildren(Start&& start) {
  // The completion only hands its arguments to pending. The caller's result is whatever wait
  // returns, whether the load answered synchronously or later.
  auto pending = detail::PendingAnswer<ChildrenAnswer>::make();
  start([pending](std::optional<HalviskItems> children, OptionalError error) {
    pending->deliver({std::move(children), std::move(error)});
  });
  return pending->wait();
}

OptionalError awaitCompletion(const std::function<void(CompletionCallback)>& start) {
  auto pending = detail::PendingAnswer<OptionalError>::make();
  start([pending](OptionalError error) { pending->deliver(std::move(error)); });
  return pending->wait();
}

}  // namespace

// --- Room source -------------------------------------------------------------

const std::string& HalviskOnlineFS::noRoomsMessage() {
  // Built once and kept for the process lifetime, so the returned reference stays valid.
  static const std::string message =
      "The content you are attempting to reach does not exist or you do not have access.\n"
      "If you think you should have access, please contact your room administrator or the service's support.";
  return message;
}

void HalviskOnlineFS::getRoom(const SessionPtr& session, std::int64_t siteId, RoomCallback callback) {
  auto api = clientOf(session);
  if (!api) {
    if (callback) callback(false, nullptr, noClientError());
    return;
  }
  // With no callback the answer is dropped, but the request still runs.
  api->getRoomInfo(siteId, [callback = std::move(callback)](bool ok, Json result, OptionalError error) {
    if (!callback) return;
    if (!ok) {
      callback(false, nullptr, failure(std::move(error)));
      return;
    }
    callback(true, std::make_shared<HalviskOnlineRoom>(result), std::nullopt);
  });
}

// Waits on the client's clock, or the system clock without a client, for at most kGetRoomTimeout.
HalviskRoomPtr HalviskOnlineFS::getRoom(const SessionPtr& session, std::int64_t siteId, OptionalError* error) {
  using Answer = std::tuple<bool, HalviskRoomPtr, OptionalError>;
  auto api = clientOf(session);
  WaitClockPtr clock = api ? api->clock() : WaitClock::system();
  auto pending = detail::PendingAnswer<Answer>::make();
  getRoom(session, siteId, [pending](bool ok, HalviskRoomPtr room, OptionalError e) {
    pending->deliver({ok, std::move(room), std::move(e)});
  });
  // An empty result means time ran out, which is reported as kTimedOut with a null room.
  auto answer = pending->waitFor(*clock, std::chrono::duration_cast<std::chrono::milliseconds>(kGetRoomTimeout));
  if (!answer) {
    store(error, Error::withDescription(platform::kURLErrorDomain, platform::url_error::kTimedOut,
                                        "Operation timed out"));
    return nullptr;
  }
  auto& [ok, room, e] = *answer;
  if (!ok) {
    store(error, failure(std::move(e)));
    return nullptr;
  }
  return room;
}

void HalviskOnlineFS::listRooms(const SessionPtr& session, RoomListCallback callback) {
  auto api = clientOf(session);
  if (!api) {
    if (callback) callback(false, std::nullopt, noClientError());
    return;
  }
  api->listRooms([callback = std::move(callback)](bool ok, Json result, OptionalError error) {
    if (!callback) return;
    if (!ok) {
      callback(false, std::nullopt, failure(std::move(error)));
      return;
    }
    // An answer that is not an array is reported as a parse failure.
    if (!result.is_array()) {
      callback(false, std::nullopt,
               Error::withDescription(platform::kURLErrorDomain, platform::url_error::kCannotParseResponse,
                                      "The service's room list is not a list"));
      return;
    }
    // An empty room list is reported as a failure carrying noRoomsMessage, not as an empty
    // success.
    if (result.empty()) {
      callback(false, std::nullopt, Error::withDescription(platform::kPOSIXErrorDomain, 13, noRoomsMessage()));
      return;
    }
    HalviskRooms rooms;
    rooms.reserve(result.size());
    for (const auto& info : result) rooms.push_back(std::make_shared<HalviskOnlineRoom>(info));
    callback(true, std::move(rooms), std::nullopt);
  });
}

std::shared_ptr<HalviskOnlineFolder> HalviskOnlineFS::folderWithInfo(const Json& info, std::int64_t siteId) {
  return std::make_shared<HalviskOnlineFolder>(siteId, info);
}

std::shared_ptr<HalviskOnlineFile> HalviskOnlineFS::fileWithInfo(const Json& info, std::int64_t siteId) {
  return std::make_shared<HalviskOnlineFile>(siteId, info);
}

// --- Room --------------------------------------------------------------------

// What a room loads and caches. Completions hold the state, never the room,
// so a room may go away while its requests are still out.
struct HalviskOnlineRoom::State : std::enable_shared_from_this<HalviskOnlineRoom::State> {
  // siteId and rootId are fixed at construction. Only the cached fields below change, and they
  // need mu.
  State(std::optional<std::int64_t> site, std::optional<std::int64_t> root) : siteId(site), rootId(root) {}

  const std::optional<std::int64_t> siteId;
  const std::optional<std::int64_t> rootId;

  mutable std::mutex mu;
  std::optional<HalviskItems> children;  // guarded by mu
  std::optional<Json> rights;            // guarded by mu
  std::optional<RoomSettings> settings;  // guarded by mu
  HalviskFolderPtr rootFolder;           // guarded by mu

  // Rights are stored only on success. A failure leaves the previous rights in place.
  void loadRights(const SessionPtr& session, CompletionCallback callback) {
    auto api = clientOf(session);
    if (!api) {
      if (callback) callback(noClientError());
      return;
    }
    api->getRightTypes(idJson(siteId), [self = shared_from_this(), callback = std::move(callback)](
                                           bool ok, Json result, OptionalError error) {
      if (ok) {
        std::lock_guard lock(self->mu);
        self->rights = std::move(result);
      }
      if (callback) callback(ok ? OptionalError() : failure(std::move(error)));
    });
  }

  void loadSettings(const SessionPtr& session, CompletionCallback callback) {
    auto api = clientOf(session);
    if (!api) {
      if (callback) callback(noClientError());
      return;
    }
    api->getMyInfoWithSite(idJson(siteId), [self = shared_from_this(), callback = std::move(callback)](
                                               bool ok, Json result, OptionalError error) {
      if (ok) {
        RoomSettings map;
        // Settings come from the settingItems array of the user-info answer. Items without a
        // numeric settingId are skipped, so [{settingId:5,value:true},{value:1}] gives {5: true}.
        auto items = result.is_object() ? result.find("settingItems") : result.end();
        if (items != result.end() && items->is_array()) {
          for (const auto& item : *items) {
            auto id = model_keys::number(item, "settingId");
            if (!id) continue;
            map[*id] = item.value("value", Json());
          }
        }
        std::lock_guard lock(self->mu);
        self->settings = std::move(map);
      }
      if (callback) callback(ok ? OptionalError() : failure(std::move(error)));
    });
  }

  // The three parts of a full load, requested together.
  void loadAll(const SessionPtr& session, CompletionCallback callback) {
    // Shared by the three completions. Whichever finishes last fires the callback.
    struct Progress {
      std::mutex mu;
      int remaining = 3;           // guarded by mu
      OptionalError error;         // guarded by mu
      CompletionCallback callback;  // guarded by mu
    };
    auto progress = std::make_shared<Progress>();
    progress->callback = std::move(callback);
    // Each part calls this exactly once. An error overwrites any earlier one, so the callback gets
    // the last error reported.
    auto partDone = [progress](OptionalError error) {
      CompletionCallback done;
      OptionalError result;
      {
        std::lock_guard lock(progress->mu);
        if (error) progress->error = std::move(error);
        // remaining goes 3→2→1→0, and only the call reaching 0 moves the callback out.
        if (--progress->remaining > 0) return;
        done = std::move(progress->callback);
        result = progress->error;
      }
      // The callback runs outside the lock, so it may start further loads on this state.
      if (done) done(std::move(result));
    };
    // Without a client, loadRights and loadSettings each report noClientError, and the check below
    // supplies the third part, so the callback still fires once.
    loadRights(session, partDone);
    loadSettings(session, partDone);
    auto api = clientOf(session);
    if (!api) {
      partDone(noClientError());
      return;
    }
    api->getFolderInfo(idJson(siteId), idJson(rootId),
                       [self = shared_from_this(), partDone](bool ok, Json result, OptionalError error) {
                         if (!ok) {
                           partDone(failure(std::move(error)));
                           return;
                         }
                         auto folder = std::make_shared<HalviskOnlineFolder>(self->siteId, result);
                         {
                           std::lock_guard lock(self->mu);
                           // The fresh root folder inherits the cached listing of the root it
                           // replaces, so a refresh keeps children already loaded.
                           if (self->rootFolder) {
                             if (auto cached = cachedList(*self->rootFolder)) folder->replaceChildren(cached);
                           }
                           self->rootFolder = folder;
                         }
                         partDone(std::nullopt);
                       });
  }
};

// The state takes its ids from the room data's siteID and root folder id.
HalviskOnlineRoom::HalviskOnlineRoom(const Json& data)
    : HalviskRoomRecord(data),
      state_(std::make_shared<State>(model_keys::number(data, "siteID"), model_keys::rootFolderId(data))) {}

HalviskOnlineRoom::~HalviskOnlineRoom() = default;

std::optional<std::string> HalviskOnlineRoom::serializeToJSON() const {
  try {
    // dump throws on strings that are not valid UTF-8, which is reported as nullopt.
    return roomInfo_.dump(2);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

void HalviskOnlineRoom::reset() {
  std::lock_guard lock(state_->mu);
  state_->children.reset();
  state_->rights.reset();
  state_->settings.reset();
  state_->rootFolder.reset();
}

void HalviskOnlineRoom::loadChildren(const SessionPtr& session, ChildrenCallback callback) {
  loadContainerChildren(session, siteId(), rootFolderId(), std::move(callback));
}

// Returns the cached children unless forceReload is set. Otherwise it blocks, without a time
// limit, on a fresh listing of the root container.
HalviskItems HalviskOnlineRoom::children(const SessionPtr& session, bool forceReload, OptionalError* error) {
  if (!forceReload) {
    std::lock_guard lock(state_->mu);
    if (state_->children) return *state_->children;
  }
  auto answer = awaitChildren([&](ChildrenCallback done) { loadChildren(session, std::move(done)); });
  if (!answer.children) {
    // A failed listing leaves the cache as it was.
    store(error, failure(std::move(answer.error)));
    return {};
  }
  std::lock_guard lock(state_->mu);
  state_->children = std::move(answer.children);
  return *state_->children;
}

void HalviskOnlineRoom::loadRights(const SessionPtr& session, CompletionCallback callback) {
  state_->loadRights(session, std::move(callback));
}

void HalviskOnlineRoom::loadSettings(const SessionPtr& session, CompletionCallback callback) {
  state_->loadSettings(session, std::move(callback));
}

HalviskFolderPtr HalviskOnlineRoom::cachedRootFolder() const {
  std::lock_guard lock(state_->mu);
  return state_->rootFolder;
}

// Blocks without a time limit. On failure it logs, stores the error and returns the previously
// cached root, which may be null.
HalviskFolderPtr HalviskOnlineRoom::loadRootFolder(const SessionPtr& session, bool forceReload,
                                                   OptionalError* error) {
  if (!forceReload) {
    if (auto cached = cachedRootFolder()) return cached;
  }
  using Answer = std::tuple<bool, Json, OptionalError>;
  auto pending = detail::PendingAnswer<Answer>::make();
  if (auto api = clientOf(session)) {
    api->getFolderInfo(idJson(state_->siteId), idJson(state_->rootId),
                       [pending](bool ok, Json result, OptionalError e) {
                         pending->deliver({ok, std::move(result), std::move(e)});
                       });
  } else {
    // Delivering at once lets the wait below return immediately without a client.
    pending->deliver({false, Json(), noClientError()});
  }
  auto [ok, result, e] = pending->wait();
  if (!ok) {
    Error failed = failure(std::move(e));
    logLine("Load drive root folder failed: " + failed.debugDescription());
    store(error, std::move(failed));
    return cachedRootFolder();
  }
  auto folder = std::make_shared<HalviskOnlineFolder>(state_->siteId, result);
  std::lock_guard lock(state_->mu);
  state_->rootFolder = folder;
  return folder;
}

Json HalviskOnlineRoom::rights() const {
  std::lock_guard lock(state_->mu);
  return state_->rights.value_or(Json::object());
}

// use runs while mu is held, so it must not call this room's locking methods or it will deadlock.
void HalviskOnlineRoom::withRightEntry(const std::string& rightId,
                                       const std::function<void(const Json&)>& use) const {
  std::lock_guard lock(state_->mu);
  if (!state_->rights || !state_->rights->is_object()) return;
  if (auto it = state_->rights->find(rightId); it != state_->rights->end()) use(*it);
}

RoomSettings HalviskOnlineRoom::settings() const {
  std::lock_guard lock(state_->mu);
  return state_->settings.value_or(RoomSettings{});
}

// kNone lets use always receive a reference, even before settings are loaded.
void HalviskOnlineRoom::withSettings(const std::function<void(const RoomSettings&)>& use) const {
  static const RoomSettings kNone;
  std::lock_guard lock(state_->mu);
  use(state_->settings ? *state_->settings : kNone);
}

// Children are not part of a full load, so they do not count here.
bool HalviskOnlineRoom::isLoaded() const {
  std::lock_guard lock(state_->mu);
  return state_->rights && state_->settings && state_->rootFolder;
}

void HalviskOnlineRoom::load(const SessionPtr& session, CompletionCallback callback) {
  state_->loadAll(session, std::move(callback));
}

// loadAll starts on the global queue while this thread waits. The State is captured by value, so
// it outlives this call.
void HalviskOnlineRoom::load(const SessionPtr& session, bool forceReload, OptionalError* error) {
  if (!forceReload && isLoaded()) return;
  store(error, awaitCompletion([&](CompletionCallback done) {
          platform::dispatch::globalQueue()->async(
              [state = state_, session, done = std::move(done)]() mutable { state->loadAll(session, std::move(done)); });
        }));
}

// Loads rights, then settings, one after the other. A failure in either replaces both with empty
// values, so later calls without forceReload see them as loaded and skip the request.
std::optional<RightsAndSettings> HalviskOnlineRoom::rightsAndSettings(const SessionPtr& session, bool forceReload,
                                                                      OptionalError* error) {
  auto current = [this] {
    std::lock_guard lock(state_->mu);
    return RightsAndSettings{state_->rights.value_or(Json::object()), state_->settings.value_or(RoomSettings{})};
  };
  if (!forceReload) {
    std::lock_guard lock(state_->mu);
    if (state_->rights && state_->settings) return RightsAndSettings{*state_->rights, *state_->settings};
  }
  auto state = state_;
  auto clear = [state] {
    std::lock_guard lock(state->mu);
    state->rights = Json::object();
    state->settings = RoomSettings{};
  };
  store(error, awaitCompletion([&](CompletionCallback done) {
          state->loadRights(session, [state, session, clear, done = std::move(done)](OptionalError failed) {
            if (failed) {
              clear();
              done(std::move(failed));
              return;
            }
            state->loadSettings(session, [clear, done](OptionalError failed) {
              if (failed) clear();
              done(std::move(failed));
            });
          });
        }));
  // Returns whatever is cached after the attempt, which is empty values after a failure.
  return current();
}

// --- Folder ------------------------------------------------------------------

HalviskOnlineFolder::HalviskOnlineFolder(std::optional<std::int64_t> siteId, const Json& data)
    : HalviskFolderRecord(siteId, data) {}
HalviskOnlineFolder::HalviskOnlineFolder(std::optional<std::int64_t> siteId, Json&& data)
    : HalviskFolderRecord(siteId, std::move(data)) {}

HalviskOnlineFolder::~HalviskOnlineFolder() = default;

void HalviskOnlineFolder::replaceChildren(const std::optional<HalviskItems>& children) {
  if (!children) return;
  std::lock_guard lock(mu_);
  children_ = *children;
}

HalviskItems HalviskOnlineFolder::cachedChildren() const {
  std::lock_guard lock(mu_);
  return children_.value_or(HalviskItems{});
}

// Tells a folder never listed apart from one listed as empty.
bool HalviskOnlineFolder::hasCachedChildren() const {
  std::lock_guard lock(mu_);
  return children_.has_value();
}

void HalviskOnlineFolder::reset() {
  std::lock_guard lock(mu_);
  children_.reset();
}

void HalviskOnlineFolder::loadChildren(const SessionPtr& session, ChildrenCallback callback) {
  loadContainerChildren(session, siteId_, folderId(), std::move(callback));
}

// The old list is copied under the lock, and the network wait below runs unlocked.
HalviskItems HalviskOnlineFolder::children(const SessionPtr& session, bool forceReload, OptionalError* error) {
  HalviskItems old;
  {
    std::lock_guard lock(mu_);
    if (!forceReload && children_) return *children_;
    if (children_) old = *children_;
  }
  auto answer = awaitChildren([&](ChildrenCallback done) { loadChildren(session, std::move(done)); });
  if (!answer.children) {
    // A failed listing leaves the cache as it was.
    store(error, failure(std::move(answer.error)));
    return {};
  }
  HalviskItems& loaded = *answer.children;
  // With nothing cached before, there is no listing to carry over.
  if (!old.empty()) {
    // Fresh sub-folders keep the cached contents of those they replace.
    std::map<std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>, const HalviskFolder*> previous;
    for (const auto& child : old) {
      if (const auto* folder = dynamic_cast<const HalviskFolder*>(child.get()))
        previous.emplace(std::make_pair(folder->siteId(), folder->folderId()), folder);
    }
    for (const auto& child : loaded) {
      auto* folder = dynamic_cast<HalviskFolder*>(child.get());
      if (folder == nullptr) continue;
      auto it = previous.find({folder->siteId(), folder->folderId()});
      // Carries over only when site id, folder id and isEqual all match, so a changed sub-folder
      // is relisted from scratch.
      if (it == previous.end() || !folder->isEqual(*it->second)) continue;
      if (auto cached = cachedList(*it->second)) folder->replaceChildren(cached);
    }
  }
  // A concurrent reload may have stored a list meanwhile, and this one replaces it.
  std::lock_guard lock(mu_);
  children_ = std::move(loaded);
  return *children_;
}

}  // namespace corvane::common
