// The room list: its row record, its state and the operations behind its
// buttons, free of any toolkit. The Qt view (room_list_widget.h) renders the
// state and calls the operations; tests drive them without a window.
//
// Threading: the state lives on the main thread. Replies of the File Provider
// manager (global queues) and of the room listing (the REST client's queue)
// hop to the main queue before they touch it, in the order of their steps.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "corvane/app/provider_supervisor.h"
#include "corvane/app/room_providers.h"
#include "corvane/common/halvisk_session.h"
#include "corvane/common/room_model.h"
#include "corvane/common/web_login.h"
#include "platform/fileprovider.h"
#include "platform/foundation/logger.h"
#include "platform/foundation/notification.h"

namespace corvane::app {

// Posted (object nil, no user info) after an eject or a remount that an
// action URL or a login document asked for; the room list reloads.
inline constexpr const char* kDomainsChangedNotification = "DomainsChangedNotification";
// Posted when the user signs out; nothing observes it.
inline constexpr const char* kHalviskLogoutNotification = "HalviskLogoutNotification";

inline constexpr const char* kNotManagerMessage = "You have to be a Vantorel Manager (VTM) in order to open this room";
inline constexpr const char* kLogoutQuestion = "Are you sure you want to log out?";
inline constexpr const char* kLogoutInformation =
    "Save your work before logging out. All mounted Vantorels will be ejected.";
inline constexpr const char* kRetrievingDomainsFailedPrefix = "Error retrieving domains: ";

// One row of the list.
struct VantorelListData {
  std::string id;  // the room's site id as decimal text
  std::string name;
  std::string slug;
  bool isMounted = false;
  bool isVTM = false;

  friend bool operator==(const VantorelListData&, const VantorelListData&) = default;
};

// Hashes the five fields in order: id, name, slug, isMounted, isVTM.
struct VantorelListDataHash {
  std::size_t operator()(const VantorelListData& data) const;
};

// The room's domain identifier: `id` read as an unsigned 64-bit decimal
// number (optional "+"; "-" only before nothing but zeros), else the empty
// identifier.
std::string domainIdentifierForRoom(const VantorelListData& record);

// The rooms whose name, or else slug, contains `searchText` ignoring letter
// case, in their order; every room when the text is empty.
std::vector<VantorelListData> filteredRooms(const std::vector<VantorelListData>& rooms, const std::string& searchText);

// The session's "email" in lower case; empty without a session, an info
// dictionary or a text under "email".
std::string signedInEmail(const common::SessionPtr& session);

// The application's log ("com.corvane.drive", category "app"): standard
// error and the system log.
const platform::Logger& appLog();

// The alert "Error" with `text` and one "Ok" button (critical style). Call on
// the main thread.
void showErrorAlert(const std::string& text);

// The view state.
struct VantorelListState {
  std::optional<std::string> selectedRoom;
  bool isLoading = false;
  std::vector<VantorelListData> rooms;
  common::SessionPtr session;
  bool isLoggedIn = false;
  std::string searchText;
};

// What the operations call outside the File Provider manager; tests answer
// the web login themselves.
struct RoomListServices {
  std::function<void(common::HalviskSession::SessionCallback)> loadSession;
  std::function<bool(common::LoginCallback)> login;

  // The framework's session loading and web login.
  static RoomListServices standard();
};

// The state of one room list and its operations. Made, used and released on
// the main thread; replies that arrive after it is gone are dropped.
class VantorelListView : public std::enable_shared_from_this<VantorelListView> {
 public:
  static std::shared_ptr<VantorelListView> make(RoomListServices services = RoomListServices::standard());
  ~VantorelListView();
  VantorelListView(const VantorelListView&) = delete;
  VantorelListView& operator=(const VantorelListView&) = delete;

  const VantorelListState& state() const { return state_; }
  // Called on the main thread after every change of the state.
  void setChangeHandler(std::function<void()> handler);

  // Bound to the search field.
  void setSearchText(std::string text);
  std::vector<VantorelListData> filteredRooms() const;
  std::string signedInEmail() const;
  bool isSelected(const VantorelListData& record) const;

  // The operations behind the view.
  void loadSessionAndRooms();
  void reloadRooms();
  void openRoom(const VantorelListData& record);
  void activateRoom(const VantorelListData& record);
  void ejectRoom(const VantorelListData& record);
  void logout();

  // Asks the manager which domains exist and updates the rows' mount state
  // only: no spinner, no listing. Runs on its own after every change of the
  // domain registry (a room ejected or unmounted elsewhere, a provider that
  // ended) once the rooms were listed.
  void refreshMountState();

  // How long a double-clicked row stays highlighted.
  static constexpr std::chrono::milliseconds kSelectionHighlight{200};

 private:
  using Domains = std::vector<platform::fileprovider::Domain>;
  explicit VantorelListView(RoomListServices services);
  void observeDomainChanges();
  void sessionObtained(common::SessionPtr session);
  // Asks the manager for the domains and hands the reply to fetchRooms.
  void fetchDomainsAndRooms();
  void fetchRooms(const Domains& domains, const platform::OptionalError& error);
  void applyRooms(bool success, const std::optional<common::HalviskRooms>& list, const platform::OptionalError& error,
                  const std::unordered_set<std::string>& mounted);
  void applyMountState(unsigned long refresh, const Domains& domains);
  void watchDomainRegistry();
  void domainRegistryChanged();
  // Ends the loading; a registry change seen during it is applied now.
  void loadingEnded();
  void removeAllDomains(const Domains& domains, const platform::OptionalError& error);
  // The part of removeAllDomains that does not touch the state.
  static void removeDomainsOrReport(const Domains& domains, const platform::OptionalError& error);
  void changed();

  RoomListServices services_;
  VantorelListState state_;
  std::function<void()> changeHandler_;
  platform::NotificationCenter::ObserverToken domainsObserver_;
  std::unique_ptr<DomainRegistryWatch> registryWatch_;
  unsigned long mountRefreshes_ = 0;  // the last refresh asked for; older replies are dropped
  bool registryChangedWhileLoading_ = false;
};

// The error alert's text when the mounted folder of `roomName` could not be
// opened: where the room is mounted, and why.
std::string folderNotOpenedMessage(const std::string& roomName, const std::string& folder, const std::string& problem);

// How long a reveal waits for the provider just started to mount the room.
inline constexpr std::chrono::seconds kMountPatience{30};

// Reveals the root of `domain` in the file manager when its manager gives a
// user-visible URL; `revealed` (optional) runs after the reveal is started,
// from the manager's reply thread or a thread of its own. While a provider
// this application started for the domain runs and the room is not mounted
// yet, the reveal waits for the mount (at most kMountPatience, or until that
// provider ends). A reply without a URL ends quietly; a folder the file
// manager cannot open gives an error alert that says where the room is
// mounted.
void revealDomainRoot(const platform::fileprovider::Domain& domain, std::function<void()> revealed = {});

}  // namespace corvane::app
