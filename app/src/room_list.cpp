/*
 * Keeps the room list's state and runs its operations: signing in, listing rooms, tracking which
 * rooms are mounted as file provider domains, and opening, ejecting and signing out.
 * VantorelListView holds a state struct and calls its change handler after every change it wants
 * drawn. Callbacks from the session, the listing and the domain manager hop to the main queue
 * holding only a weak pointer, so answers for a destroyed view are dropped. A load runs
 * fetchDomainsAndRooms, then fetchRooms, then applyRooms. Once a domain read has succeeded, a
 * registry watch starts, and each registry change runs refreshMountState.
 */
#include "corvane/app/room_list.h"

#include <cstdint>
#include <cstdio>
#include <thread>
#include <limits>
#include <utility>

#include "app_text.h"
#include "corvane/common/online_room_model.h"
#include "corvane/common/provider_identifiers.h"
#include "corvane/common/token_cache.h"
#include "platform/dispatch.h"
#include "platform/ui.h"
#include "platform/ui/alert.h"

namespace corvane::app {

namespace fp = platform::fileprovider;
using common::SessionPtr;

// --- Row record ------------------------------------------------------------------

std::size_t VantorelListDataHash::operator()(const VantorelListData& data) const {
  std::size_t seed = 0;
  // Each field's hash is folded into the seed together with shifted copies of the seed so far, in
  // the order below; reordering the feeds changes every hash value.
  auto feed = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  feed(std::hash<std::string>{}(data.id));
  feed(std::hash<std::string>{}(data.name));
  feed(std::hash<std::string>{}(data.slug));
  feed(std::hash<bool>{}(data.isMounted));
  feed(std::hash<bool>{}(data.isVTM));
  return seed;
}

namespace {

// `text` as an unsigned 64-bit decimal number: digits after an optional "+",
// or "-" followed by zeros only (which is 0).
std::optional<std::uint64_t> unsignedDecimal(std::string_view text) {
  bool negative = false;
  // At most one sign is taken; "+" or "-" alone leaves empty text, which the next line rejects.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Rejects a digit that would push value * 10 + digit past the maximum. For example,
    // "18446744073709551615" passes because 1844674407370955161 is not above (max - 5) / 10.
    // "18446744073709551616" fails at its last digit, because 1844674407370955161 is above (max -
    // 6) / 10.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // "-0" and "-000" give 0; "-5" is rejected.
  if (negative && value != 0) return std::nullopt;
  return value;
}

}  // namespace

// An id that does not parse (empty, letters, a negative number) gives an empty identifier. Ids up
// to the signed 64-bit maximum go through domainForSiteID.
std::string domainIdentifierForRoom(const VantorelListData& record) {
  auto value = unsignedDecimal(record.id);
  if (!value) return {};
  constexpr auto kSignedMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (*value <= kSignedMax) return common::HVProviderHelper::domainForSiteID(static_cast<std::int64_t>(*value));
  // Beyond the signed range the number keeps its unsigned text after the
  // framework's prefix.
  std::string zero = common::HVProviderHelper::domainForSiteID(0);
  // The prefix is the identifier for 0 minus its last character, which assumes that character is
  // the id's digit. For example, 9223372036854775808 becomes that prefix followed by
  // "9223372036854775808".
  zero.pop_back();
  return zero + std::to_string(*value);
}

// An empty search returns a copy of every room. Otherwise a room is kept when the case-folded
// search text occurs in its case-folded name or slug, and the rooms keep their order.
std::vector<VantorelListData> filteredRooms(const std::vector<VantorelListData>& rooms, const std::string& searchText) {
  if (searchText.empty()) return rooms;
  const auto needle = text::foldCase(searchText);
  std::vector<VantorelListData> out;
  for (const auto& room : rooms) {
    if (text::contains(text::foldCase(room.name), needle) || text::contains(text::foldCase(room.slug), needle)) {
      out.push_back(room);
    }
  }
  return out;
}

std::string signedInEmail(const SessionPtr& session) {
  // Returns an empty string when there is no session, when the info is not a JSON object, or when
  // its "email" is missing or not a string.
  if (!session) return {};
  auto info = session->info();
  if (!info || !info->is_object()) return {};
  auto it = info->find("email");
  if (it == info->end() || !it->is_string()) return {};
  return text::lowercased(it->get<std::string>());
}

const platform::Logger& appLog() {
  // Allocated once and never deleted, so the returned reference stays valid even during static
  // destruction.
  static const auto* log = new platform::Logger("com.corvane.drive", "app");
  return *log;
}

void showErrorAlert(const std::string& text) {
  platform::ui::runModalAlert({"Error", text, platform::ui::AlertStyle::critical, {"Ok"}});
}

namespace {

// The error alert, shown from the main queue.
void postErrorAlert(std::string text) {
  // The text is moved into the closure, so callers on worker threads never show the alert
  // themselves.
  platform::dispatch::mainQueue()->async([text = std::move(text)] { showErrorAlert(text); });
}

// Runs `work` now when called on the main thread, else from the main queue.
void onMainThread(std::function<void()> work) {
  // On the main thread the work runs before this returns, so a state change made there is drawn in
  // the same pass.
  if (platform::dispatch::isMainThread()) {
    work();
  } else {
    platform::dispatch::mainQueue()->async(std::move(work));
  }
}

// The display name is the room's name; the identifier is empty when the id does not parse.
fp::Domain domainOf(const VantorelListData& record) { return {domainIdentifierForRoom(record), record.name}; }

}  // namespace

RoomListServices RoomListServices::standard() {
  return {[](common::HalviskSession::SessionCallback callback) { common::HalviskSession::loadSession(std::move(callback)); },
          [](common::LoginCallback callback) { return common::HalviskLogin(std::move(callback)); }};
}

// --- The list's state and operations -------------------------------------------

std::shared_ptr<VantorelListView> VantorelListView::make(RoomListServices services) {
  // The observer is added only after the shared_ptr owns the view, because weak_from_this is still
  // empty inside the constructor.
  std::shared_ptr<VantorelListView> view(new VantorelListView(std::move(services)));
  view->observeDomainChanges();
  return view;
}

VantorelListView::VantorelListView(RoomListServices services) : services_(std::move(services)) {}

VantorelListView::~VantorelListView() {
  if (domainsObserver_) platform::NotificationCenter::defaultCenter().removeObserver(domainsObserver_);
  // The watch's destructor stops and joins its thread, so no registry callback starts once the
  // members below begin to go.
  registryWatch_.reset();  // its thread ends before the rest goes
}

void VantorelListView::watchDomainRegistry() {
  std::weak_ptr<VantorelListView> weak = weak_from_this();
  // The callback runs on the watch's thread and only posts to the main queue; the view may be gone
  // by the time the post runs.
  registryWatch_ = DomainRegistryWatch::start(fp::host::domainRegistryFile(), [weak] {
    platform::dispatch::mainQueue()->async([weak] {
      if (auto self = weak.lock()) self->domainRegistryChanged();
    });
  });
}

void VantorelListView::domainRegistryChanged() {
  // Signed out, the rows are not shown; the next sign-in lists them anew.
  if (!state_.isLoggedIn) return;
  if (state_.isLoading) {
    // The listing under way may have read the domains before the change.
    registryChangedWhileLoading_ = true;
    return;
  }
  refreshMountState();
}

// Clears the loading flag and notifies. A registry change seen during the load is then applied
// with a fresh read of the mounted domains.
void VantorelListView::loadingEnded() {
  state_.isLoading = false;
  changed();
  if (registryChangedWhileLoading_) {
    registryChangedWhileLoading_ = false;
    refreshMountState();
  }
}

void VantorelListView::refreshMountState() {
  // Each refresh is numbered. If refreshes 3 and 4 are in flight, the answer to 3 is dropped in
  // applyMountState whenever it arrives, because the counter already reads 4.
  const unsigned long refresh = ++mountRefreshes_;
  std::weak_ptr<VantorelListView> weak = weak_from_this();
  fp::Manager::getDomains([weak, refresh](Domains domains, platform::OptionalError error) {
    if (error) {
      // A failed read only logs: every room keeps its isMounted and no alert is shown.
      appLog().warning("the mounted rooms could not be read: " + error->localizedDescription());
      return;
    }
    platform::dispatch::mainQueue()->async([weak, refresh, domains = std::move(domains)] {
      if (auto self = weak.lock()) self->applyMountState(refresh, domains);
    });
  });
}

void VantorelListView::applyMountState(unsigned long refresh, const Domains& domains) {
  if (refresh != mountRefreshes_) return;  // a later refresh answers
  std::unordered_set<std::string> mounted;
  for (const auto& domain : domains) mounted.insert(domain.identifier);
  bool differs = false;
  // Only isMounted is recomputed. The handler runs only if some room flipped, so a registry write
  // that leaves these rooms' mounts as they were causes no redraw.
  for (auto& room : state_.rooms) {
    const bool isMounted = mounted.contains(domainIdentifierForRoom(room));
    if (room.isMounted == isMounted) continue;
    room.isMounted = isMounted;
    differs = true;
  }
  if (differs) changed();
}

void VantorelListView::observeDomainChanges() {
  std::weak_ptr<VantorelListView> weak = weak_from_this();
  // Delivered on the main queue, whichever task thread posted it.
  domainsObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
      kDomainsChangedNotification,
      [weak](const platform::Notification&) {
        // Every notification reloads fully. When nobody is signed in, fetchRooms then ends the
        // load without listing.
        if (auto self = weak.lock()) self->reloadRooms();
      },
      platform::dispatch::mainQueue());
}

void VantorelListView::setChangeHandler(std::function<void()> handler) { changeHandler_ = std::move(handler); }

void VantorelListView::changed() {
  if (changeHandler_) changeHandler_();
}

void VantorelListView::setSearchText(std::string text) {
  // Setting the same text again calls no handler, so echoing the field's own text back does not
  // redraw.
  if (state_.searchText == text) return;
  state_.searchText = std::move(text);
  changed();
}

std::vector<VantorelListData> VantorelListView::filteredRooms() const {
  return app::filteredRooms(state_.rooms, state_.searchText);
}

std::string VantorelListView::signedInEmail() const { return app::signedInEmail(state_.session); }

bool VantorelListView::isSelected(const VantorelListData& record) const {
  // Selection compares ids, so every room with the selected id counts as selected.
  return state_.selectedRoom && *state_.selectedRoom == record.id;
}

void VantorelListView::loadSessionAndRooms() {
  state_.isLoading = true;
  changed();
  // With a stored session the rooms load directly. Without one, the login flow runs after the
  // loading flag has been cleared and drawn.
  services_.loadSession([weak = weak_from_this()](SessionPtr session) {
    onMainThread([weak, session = std::move(session)] {
      auto self = weak.lock();
      if (!self) return;
      self->state_.isLoading = false;
      if (session) {
        self->sessionObtained(session);
        return;
      }
      self->changed();
      self->services_.login([weak](bool cancelled, SessionPtr loggedIn, platform::OptionalError) {
        onMainThread([weak, cancelled, loggedIn = std::move(loggedIn)] {
          auto self = weak.lock();
          if (!self) return;
          // Cancelling marks the user signed out. A login that neither cancels nor yields a
          // session changes nothing more, and its error is not shown.
          if (cancelled) {
            self->state_.isLoggedIn = false;
            self->changed();
          } else if (loggedIn) {
            self->sessionObtained(loggedIn);
          }
        });
      });
    });
  });
}

// isLoading is set again before the fetch, so the loading page shows from sign-in until the rooms
// arrive.
void VantorelListView::sessionObtained(SessionPtr session) {
  state_.isLoggedIn = true;
  state_.session = std::move(session);
  state_.isLoading = true;
  changed();
  fetchDomainsAndRooms();
}

void VantorelListView::reloadRooms() {
  state_.isLoading = true;
  changed();
  fetchDomainsAndRooms();
}

void VantorelListView::fetchDomainsAndRooms() {
  std::weak_ptr<VantorelListView> weak = weak_from_this();
  // The manager may answer on any thread; both the domains and the error are carried to the main
  // queue for fetchRooms.
  fp::Manager::getDomains([weak](Domains domains, platform::OptionalError error) {
    platform::dispatch::mainQueue()->async([weak, domains = std::move(domains), error = std::move(error)] {
      if (auto self = weak.lock()) self->fetchRooms(domains, error);
    });
  });
}

void VantorelListView::fetchRooms(const Domains& domains, const platform::OptionalError& error) {
  // A failed domain read ends loading and shows the error; the previous rooms stay listed.
  if (error) {
    loadingEnded();
    postErrorAlert(error->localizedDescription());
    return;
  }
  // The registry's folder exists now: from here on the rows follow it.
  if (!registryWatch_) watchDomainRegistry();
  if (!state_.session) {
    // A domain change seen before anyone signed in: nothing to list.
    loadingEnded();
    return;
  }
  // The mounted set is taken now and used when the listing returns. Changes in between are caught
  // by registryChangedWhileLoading_.
  std::unordered_set<std::string> mounted;
  mounted.reserve(domains.size());
  for (const auto& domain : domains) mounted.insert(domain.identifier);
  std::weak_ptr<VantorelListView> weak = weak_from_this();
  common::HalviskOnlineFS::listRooms(
      state_.session, [weak, mounted = std::move(mounted)](bool success, std::optional<common::HalviskRooms> list,
                                                           platform::OptionalError listError) mutable {
        platform::dispatch::mainQueue()->async([weak, success, list = std::move(list), listError = std::move(listError),
                                                mounted = std::move(mounted)] {
          if (auto self = weak.lock()) self->applyRooms(success, list, listError, mounted);
        });
      });
}

void VantorelListView::applyRooms(bool success, const std::optional<common::HalviskRooms>& list,
                                  const platform::OptionalError& error,
                                  const std::unordered_set<std::string>& mounted) {
  // A failed listing, or a success with no list, keeps the previous rooms. Loading ends in every
  // case.
  if (!success) {
    if (error) postErrorAlert(error->localizedDescription());
  } else if (list) {
    std::vector<VantorelListData> rooms;
    rooms.reserve(list->size());
    for (const auto& room : *list) {
      // Null entries are skipped. A room without a site id keeps an empty id, and therefore an
      // empty domain identifier.
      if (!room) continue;
      VantorelListData record;
      if (auto siteId = room->siteId()) record.id = std::to_string(*siteId);
      record.name = room->name().value_or("");
      record.slug = room->slug().value_or("");
      record.isMounted = mounted.contains(domainIdentifierForRoom(record));
      record.isVTM = room->isVTM();
      rooms.push_back(std::move(record));
    }
    state_.rooms = std::move(rooms);
  }
  loadingEnded();
}

std::string folderNotOpenedMessage(const std::string& roomName, const std::string& folder,
                                   const std::string& problem) {
  // For example: "Lab" is mounted at "/home/u/Lab", but that folder could not be opened (busy).
  // Open it in your file manager.
  return "\"" + roomName + "\" is mounted at \"" + folder + "\", but that folder could not be opened (" + problem +
         "). Open it in your file manager.";
}

void revealDomainRoot(const fp::Domain& domain, std::function<void()> revealed) {
  // With no manager for the domain, or no user-visible URL, nothing is shown and `revealed` is not
  // called.
  auto manager = fp::Manager::forDomain(domain);
  if (!manager) return;
  manager->getUserVisibleURL(
      fp::kRootContainerItemIdentifier,
      [manager, revealed = std::move(revealed)](std::optional<std::filesystem::path> url, platform::OptionalError) {
        if (!url) return;
        auto reveal = [name = manager->domain().displayName, folder = url->string(), revealed] {
          // Access to the folder needs no scope here: the user owns it. When
          // the folder cannot be opened, the user is told where the room is.
          platform::ui::workspace()->revealInFileManager(folder, [name, folder](const std::string& problem) {
            postErrorAlert(folderNotOpenedMessage(name, folder, problem));
          });
          // `revealed` runs once the reveal has been requested, whether or not the folder could be
          // opened.
          if (revealed) revealed();
        };
        const auto& identifier = manager->domain().identifier;
        // When no provider runs there is nothing to wait for; the reveal then happens at once.
        if (!providerRuns(identifier) || isMountPoint(*url)) {
          reveal();
          return;
        }
        // The provider just started mounts the room in a moment: the folder
        // is shown once it holds the room (or the provider has ended).
        std::thread([folder = *url, identifier, reveal] {
          waitForMount(folder, identifier, kMountPatience);
          reveal();
        }).detach();
      });
}

void VantorelListView::openRoom(const VantorelListData& record) {
  // Rooms that are not VTM are refused with an alert and never added as domains.
  if (!record.isVTM) {
    showErrorAlert(kNotManagerMessage);
    return;
  }
  auto domain = domainOf(record);
  std::weak_ptr<VantorelListView> weak = weak_from_this();
  fp::Manager::addDomain(domain, [weak, domain](platform::OptionalError error) {
    if (error) {
      postErrorAlert(error->localizedDescription());
      return;
    }
    // After the domain is added, the root is revealed and the rooms are reloaded so the new mount
    // shows.
    revealDomainRoot(domain);
    platform::dispatch::mainQueue()->async([weak] {
      if (auto self = weak.lock()) self->reloadRooms();
    });
  });
}

void VantorelListView::activateRoom(const VantorelListData& record) {
  state_.selectedRoom = record.id;
  changed();
  std::weak_ptr<VantorelListView> weak = weak_from_this();
  // Any earlier timer clears the selection too. Two activations made half the highlight time apart
  // end the second highlight early.
  platform::dispatch::mainQueue()->asyncAfter(kSelectionHighlight, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->state_.selectedRoom.reset();
    self->changed();
  });
  openRoom(record);
}

void VantorelListView::ejectRoom(const VantorelListData& record) {
  std::weak_ptr<VantorelListView> weak = weak_from_this();
  fp::Manager::removeDomain(domainOf(record), [weak](platform::OptionalError error) {
    // A room that is gone already (unmounted elsewhere, its provider ended)
    // is ejected: the list only catches up.
    if (error && !error->is(platform::kFileProviderErrorDomain, fp::error_code::kNoSuchItem)) {
      postErrorAlert(error->localizedDescription());
      return;
    }
    // A successful eject, or one of a room already gone, reloads the list.
    platform::dispatch::mainQueue()->async([weak] {
      if (auto self = weak.lock()) self->reloadRooms();
    });
  });
}

void VantorelListView::logout() {
  auto self = shared_from_this();  // the list may lose its window during the alert
  const int answer = platform::ui::runModalAlert(
      {kLogoutQuestion, kLogoutInformation, platform::ui::AlertStyle::warning, {"No", "Logout"}});
  // The buttons are "No" then "Logout"; any answer but 1 leaves everything as it was.
  if (answer != 1) return;
  // Tokens are cleared and the sign-out is announced before the domains are read.
  common::HalviskBearerTokenCache::defaultCache().clearAll();
  platform::NotificationCenter::defaultCenter().post(kHalviskLogoutNotification);
  state_.isLoading = true;
  std::weak_ptr<VantorelListView> weak = self;
  fp::Manager::getDomains([weak](Domains domains, platform::OptionalError error) {
    platform::dispatch::mainQueue()->async([weak, domains = std::move(domains), error = std::move(error)] {
      if (auto self = weak.lock()) {
        self->removeAllDomains(domains, error);
      } else {
        // The window went away; the sign-out still ejects every room.
        VantorelListView::removeDomainsOrReport(domains, error);
      }
    });
  });
  // The signed-out state is drawn at once. isLoading stays set until removeAllDomains runs
  // loadingEnded.
  state_.isLoggedIn = false;
  changed();
}

void VantorelListView::removeAllDomains(const Domains& domains, const platform::OptionalError& error) {
  loadingEnded();
  removeDomainsOrReport(domains, error);
}

void VantorelListView::removeDomainsOrReport(const Domains& domains, const platform::OptionalError& error) {
  if (error) {
    // A failed read removes nothing and shows one alert.
    postErrorAlert(kRetrievingDomainsFailedPrefix + error->localizedDescription());
    return;
  }
  for (const auto& domain : domains) {
    // Every removal starts without waiting for the others. Their failures are printed to stdout,
    // not shown to the user.
    fp::Manager::removeDomain(domain, [](platform::OptionalError removeError) {
      if (removeError) std::printf("%s\n", removeError->localizedDescription().c_str());
      std::fflush(stdout);
    });
  }
}

}  // namespace corvane::app
