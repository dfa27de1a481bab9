// The room list's operations against the service double and the in-process
// File Provider host: signing in, listing, mounting, ejecting, reloading and
// signing out, with the alerts they show.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <thread>

#include "app_test_support.h"
#include "corvane/app/room_list.h"
#include "corvane/common/online_room_model.h"
#include "platform/foundation/system_log.h"

using namespace corvane::app;
using namespace corvane::app::testing;
using corvane::common::LoginCallback;
using corvane::common::SessionPtr;
using corvane::testsupport::Json;
using corvane::testsupport::Reply;

namespace {

// Builds one room record as the service double returns it, with the slug "slug-<id>". In the first
// test below, "siteOwner" shows up as the row's last field.
Json roomInfo(std::int64_t siteId, const std::string& name, bool owner) {
  return {{"siteID", siteId}, {"siteName", name}, {"siteOwner", owner}, {"slug", "slug-" + std::to_string(siteId)}};
}

// Collects the ids in row order, so that tests can compare the order of the rows.
std::vector<std::string> idsOf(const std::vector<VantorelListData>& rooms) {
  std::vector<std::string> ids;
  for (const auto& r : rooms) ids.push_back(r.id);
  return ids;
}

class RoomListOperationsTest : public AppFixture {
 protected:
  // A login the test answers: records each request and replies with `loginReply`.
  struct ScriptedLogin {
    // Counts how many times the view asked for the web login. A stored token should keep this at
    // 0.
    int calls = 0;
    // If this is left empty, the callback is never called and the login stays pending.
    std::function<void(LoginCallback)> reply;
  };

  // The framework's session loading and a login the test answers.
  std::shared_ptr<VantorelListView> makeView() {
    RoomListServices services = RoomListServices::standard();
    // Replaces only the login of the standard services. The lambda counts the request, hands the
    // callback to the scripted reply, and always returns true.
    services.login = [this](LoginCallback callback) {
      ++login.calls;
      if (login.reply) login.reply(std::move(callback));
      return true;
    };
    auto view = VantorelListView::make(std::move(services));
    // Counts every state change and flags any change made off the main thread. Several tests
    // require changedOffMain to stay false.
    view->setChangeHandler([this] {
      ++changes;
      if (!platform::dispatch::isMainThread()) changedOffMain = true;
    });
    return view;
  }

  // Signs in with the stored token and waits until the rooms are listed.
  std::shared_ptr<VantorelListView> signedInView() {
    // With a stored token the session loads without the web login, so login.calls stays 0.
    storeToken();
    auto view = makeView();
    view->loadSessionAndRooms();
    EXPECT_TRUE(pumpUntil([&] { return view->state().isLoggedIn && !view->state().isLoading; }));
    return view;
  }

  // Waits for the next listing to finish after `action` started one.
  void waitForListing(const std::shared_ptr<VantorelListView>& view) {
    // Only waits while isLoading is set, so the caller must already have started a listing.
    // Otherwise this returns at once.
    EXPECT_TRUE(pumpUntil([&] { return !view->state().isLoading; }));
  }

  ScriptedLogin login;
  int changes = 0;
  // Atomic because the change handler may be called from a thread other than the test's.
  std::atomic<bool> changedOffMain{false};
};

TEST_F(RoomListOperationsTest, AStoredSessionListsTheRoomsInTheServiceOrderWithTheirMountState) {
  service.addRoom(30, roomInfo(30, "Zeta", true));
  service.addRoom(10, roomInfo(10, "Alpha", false));
  service.addRoom(20, roomInfo(20, "Mid", true));
  // The reply lists the rooms as 30, 10, 20, which is neither insertion order nor id order. The
  // rows must keep exactly this order.
  service.script("GET", "/my-sites", Reply::json(200, Json::array({roomInfo(30, "Zeta", true), roomInfo(10, "Alpha", false),
                                                                     roomInfo(20, "Mid", true)})), -1);
  // Registers the domain "production-20" before sign-in, so only row 20 starts mounted.
  addDomainNow({"production-20", "Mid"});

  auto view = signedInView();
  const auto& state = view->state();
  EXPECT_TRUE(state.session);
  EXPECT_EQ(login.calls, 0);
  ASSERT_EQ(state.rooms.size(), 3u);
  EXPECT_EQ(state.rooms[0], (VantorelListData{"30", "Zeta", "slug-30", false, true}));
  EXPECT_EQ(state.rooms[1], (VantorelListData{"10", "Alpha", "slug-10", false, false}));
  EXPECT_EQ(state.rooms[2], (VantorelListData{"20", "Mid", "slug-20", true, true}));
  EXPECT_TRUE(alerts->shown().empty());
  EXPECT_FALSE(changedOffMain);

  // A reload with the same reply gives the same rows; the dots follow the domains.
  addDomainNow({"production-30", "Zeta"});
  view->reloadRooms();
  // reloadRooms sets isLoading synchronously, before any reply is pumped.
  EXPECT_TRUE(view->state().isLoading);
  waitForListing(view);
  EXPECT_EQ(idsOf(view->state().rooms), (std::vector<std::string>{"30", "10", "20"}));
  EXPECT_TRUE(view->state().rooms[0].isMounted);
  EXPECT_FALSE(view->state().rooms[1].isMounted);
  EXPECT_TRUE(view->state().rooms[2].isMounted);
}

TEST_F(RoomListOperationsTest, WithoutAStoredSessionTheWebLoginDecides) {
  service.addRoom(5, roomInfo(5, "Five", true));
  struct Case {
    const char* what;
    bool cancelled;
    SessionPtr session;
    platform::OptionalError error;
    bool loggedIn;
    std::size_t rooms;
  };
  const std::vector<Case> cases = {
      {"cancelled", true, nullptr, std::nullopt, false, 0},
      {"no session, not cancelled", false, nullptr,
       platform::Error::withDescription(platform::kURLErrorDomain, -1000, "OstrelLoginURL is missing"), false, 0},
      {"signed in", false, signedInSession(), std::nullopt, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Resets the call count and the reply, so each case starts from a fresh login.
    login = {};
    login.reply = [&](LoginCallback cb) {
      // The web login answers later, from the main queue.
      platform::dispatch::mainQueue()->async([&c, cb = std::move(cb)] { cb(c.cancelled, c.session, c.error); });
    };
    auto view = makeView();
    view->loadSessionAndRooms();
    EXPECT_TRUE(view->state().isLoading);
    ASSERT_TRUE(pumpUntil([&] { return login.calls == 1; }));
    // Once the login is requested, loading is already off while the login window is up.
    EXPECT_FALSE(view->state().isLoading);  // the pill shows behind the login window
    ASSERT_TRUE(pumpUntil([&] { return view->state().isLoggedIn == c.loggedIn && !view->state().isLoading; }));
    // Lets any late main-queue work land before the rows are counted.
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(view->state().rooms.size(), c.rooms);
    EXPECT_EQ(view->state().isLoggedIn, c.loggedIn);
    EXPECT_TRUE(alerts->shown().empty());
  }
}

TEST_F(RoomListOperationsTest, ListingFailuresKeepTheRowsAndAlertOnlyWithAnError) {
  service.addRoom(1, roomInfo(1, "One", true));
  auto view = signedInView();
  ASSERT_EQ(view->state().rooms.size(), 1u);

  service.script("GET", "/my-sites", Reply::serviceError(500, 10, "Service down"));
  view->reloadRooms();
  waitForListing(view);
  // A 500 reply gives one critical alert with a single "Ok" button. The old row stays and the user
  // stays signed in.
  ASSERT_TRUE(pumpUntil([&] { return alerts->errorTexts().size() == 1; }));
  EXPECT_EQ(alerts->shown()[0].buttonTitles, std::vector<std::string>{"Ok"});
  EXPECT_EQ(alerts->shown()[0].style, platform::ui::AlertStyle::critical);
  EXPECT_EQ(view->state().rooms.size(), 1u);
  EXPECT_TRUE(view->state().isLoggedIn);

  // No rooms at all: the listing's own failure, and the old rows stay.
  service.script("GET", "/my-sites", Reply::json(200, Json::array()));
  view->reloadRooms();
  waitForListing(view);
  ASSERT_TRUE(pumpUntil([&] { return alerts->errorTexts().size() == 2; }));
  EXPECT_EQ(alerts->errorTexts()[1], corvane::common::HalviskOnlineFS::noRoomsMessage());
  EXPECT_EQ(view->state().rooms.size(), 1u);
}

TEST_F(RoomListOperationsTest, AFailedDomainListAlertsEndsTheLoadingAndKeepsTheRows) {
  service.addRoom(1, roomInfo(1, "One", true));
  service.addRoom(2, roomInfo(2, "Two", false));
  auto view = signedInView();
  const auto rooms = view->state().rooms;
  ASSERT_EQ(rooms.size(), 2u);
  const auto listings = service.requests("GET", "/my-sites").size();

  breakDomainRegistry(home.path());
  view->reloadRooms();
  EXPECT_TRUE(view->state().isLoading);
  waitForListing(view);
  ASSERT_TRUE(pumpUntil([&] { return alerts->errorTexts().size() == 1; }));
  EXPECT_FALSE(alerts->errorTexts()[0].empty());
  // rfind(prefix, 0) is npos here, so the alert text does not begin with the domain-retrieval
  // prefix.
  EXPECT_EQ(alerts->errorTexts()[0].rfind(kRetrievingDomainsFailedPrefix, 0), std::string::npos);
  EXPECT_EQ(view->state().rooms, rooms);
  EXPECT_TRUE(view->state().isLoggedIn);
  // The domains are read before the rooms are listed, so a failed read means no listing request is
  // sent.
  EXPECT_EQ(service.requests("GET", "/my-sites").size(), listings) << "no listing without the domains";
}

TEST_F(RoomListOperationsTest, AFailedAddShowsItsErrorAndChangesNothing) {
  service.addRoom(4, roomInfo(4, "Four", true));
  auto view = signedInView();
  const auto rooms = view->state().rooms;
  const auto listings = service.requests("GET", "/my-sites").size();

  breakDomainRegistry(home.path());
  view->openRoom(rooms[0]);
  ASSERT_TRUE(pumpUntil([&] { return alerts->errorTexts().size() == 1; }));
  EXPECT_FALSE(alerts->errorTexts()[0].empty());
  // The error comes from the registry, not from the owner check, since room 4 is owned.
  EXPECT_NE(alerts->errorTexts()[0], kNotManagerMessage);
  platform::dispatch::drainMainQueue();
  EXPECT_FALSE(view->state().isLoading);
  EXPECT_EQ(view->state().rooms, rooms);
  EXPECT_TRUE(workspace->revealed().empty());
  EXPECT_EQ(service.requests("GET", "/my-sites").size(), listings);
}

TEST_F(RoomListOperationsTest, OpeningAManagedRoomMountsRevealsAndRefreshes) {
  service.addRoom(4, roomInfo(4, "Four", true));
  auto view = signedInView();
  ASSERT_EQ(view->state().rooms.size(), 1u);
  ASSERT_FALSE(view->state().rooms[0].isMounted);

  view->openRoom(view->state().rooms[0]);
  ASSERT_TRUE(pumpUntil([&] { return !view->state().rooms.empty() && view->state().rooms[0].isMounted; }));
  // The domain id is "production-" plus the room id, and its display name is the room name.
  EXPECT_EQ(currentDomains(), (std::vector<fp::Domain>{{"production-4", "Four"}}));
  ASSERT_TRUE(pumpUntil([&] { return workspace->revealed().size() == 1; }));
  EXPECT_EQ(workspace->revealed()[0], mountPointOf("Four").string());
  waitForListing(view);

  // Opening a mounted room again adds the same domain again.
  view->openRoom(view->state().rooms[0]);
  ASSERT_TRUE(pumpUntil([&] { return workspace->revealed().size() == 2; }));
  waitForListing(view);
  // Opening a mounted room again reveals the folder a second time but leaves a single domain.
  EXPECT_EQ(currentDomains().size(), 1u);
  EXPECT_TRUE(alerts->shown().empty());
}

TEST_F(RoomListOperationsTest, ARoomTheUserDoesNotManageIsRefused) {
  service.addRoom(6, roomInfo(6, "Six", false));
  auto view = signedInView();
  ASSERT_EQ(view->state().rooms.size(), 1u);
  view->openRoom(view->state().rooms[0]);
  // The owner check fails synchronously: the alert is there right after openRoom returns, with no
  // pumping, and no domain is added.
  ASSERT_EQ(alerts->errorTexts(), std::vector<std::string>{kNotManagerMessage});
  platform::dispatch::drainMainQueue();
  EXPECT_TRUE(currentDomains().empty());
  EXPECT_FALSE(view->state().isLoading);
}

// What an alert told the user stays in the log (warning level), whichever
// operation showed it.
TEST_F(RoomListOperationsTest, EveryAlertIsLoggedWithItsText) {
  // Sends the system log to a file in the test home, so the alert lines can be read back.
  const auto log = home.path() / "app.log";
  platform::systemlog::setDestination({false, log});
  service.addRoom(6, roomInfo(6, "Six", false));
  service.addRoom(4, roomInfo(4, "Four", true));
  auto view = signedInView();
  view->openRoom(view->state().rooms[0]);  // not managed
  breakDomainRegistry(home.path());
  view->openRoom(view->state().rooms[1]);  // the registry cannot be written
  ASSERT_TRUE(pumpUntil([&] { return alerts->errorTexts().size() == 2; }));
  std::ifstream in(log);
  const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const auto& text : alerts->errorTexts()) {
    // The expected line: warning level, the subsystem "com.corvane.ui", the category "alert", the
    // alert title "Error", then the text.
    EXPECT_NE(logged.find("warning: com.corvane.ui[alert] alert \"Error\": " + text + "\n"), std::string::npos)
        << text << "\n" << logged;
  }
  // Points the log away from app.log again after the check.
  platform::systemlog::setDestination({false, home.path() / "unused.log"});
}

// "Open in Finder" shows the folder once the provider it started has mounted
// the room, not the empty folder (or none) before; a provider that ends
// without a mount lets the reveal go on.
TEST_F(RoomListOperationsTest, OpenInFinderWaitsForTheMountOfTheProviderItStarted) {
  // Notes, at each reveal, whether the room's provider still ran.
  struct ProviderAtReveal : RecordingWorkspace {
    // Records whether the room's provider is still running at the moment of each reveal, then
    // reveals as usual.
    bool revealInFileManager(const std::string& path, platform::ui::OpenFailed failed) override {
      ranAtReveal.push_back(providerRuns("production-4"));
      return RecordingWorkspace::revealInFileManager(path, std::move(failed));
    }
    std::vector<bool> ranAtReveal;  // written before `revealed()` shows the reveal
  };
  auto recording = std::make_shared<ProviderAtReveal>();
  platform::ui::setWorkspace(recording);
  const auto gate = home.path() / "gate";
  // A FIFO: the script's read blocks until the test writes to it, which holds the provider running
  // until then.
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const auto provider = home.path() / "slow-provider";
  // The script only waits on the gate, then exits without mounting.
  std::ofstream(provider) << "#!/bin/sh\nread line < '" << gate.string() << "'\n";
  std::filesystem::permissions(provider, std::filesystem::perms::owner_all);
  service.addRoom(4, roomInfo(4, "Four", true));
  auto view = signedInView();
  fp::host::setProviderLauncher(providerLauncher(provider));
  view->openRoom(view->state().rooms[0]);
  // The row may turn mounted from the registry watch before the provider is
  // started: wait for both.
  const bool listed = pumpUntil([&] {
    return view->state().rooms[0].isMounted && !view->state().isLoading && providerRuns("production-4");
  });
  // Opening the FIFO for writing and sending a line ends the script's read, so the provider exits.
  std::ofstream(gate) << "go\n";  // the provider ends without a mount
  const bool revealed = pumpUntil([&] { return recording->revealed().size() == 1; });
  // The launcher is reset before the ASSERTs, so a failed ASSERT cannot leave the slow provider
  // installed.
  fp::host::setProviderLauncher({});
  ASSERT_TRUE(listed);
  ASSERT_TRUE(revealed);
  EXPECT_EQ(recording->revealed()[0], mountPointOf("Four").string());
  // {false} means the single reveal came only after the provider had ended.
  EXPECT_EQ(recording->ranAtReveal, std::vector<bool>{false}) << "revealed before the room was mounted";
}

// "Open in Finder" whose folder the file manager cannot open says where the
// room is mounted, so the user can go there.
TEST_F(RoomListOperationsTest, AFolderThatCannotBeOpenedIsNamedInAnAlert) {
  service.addRoom(4, roomInfo(4, "Four", true));
  auto view = signedInView();
  const std::string problem = "xdg-open ended with status 3 (no program to open it was found)";
  workspace->failRevealsWith(problem);
  view->openRoom(view->state().rooms[0]);
  ASSERT_TRUE(pumpUntil([&] { return alerts->errorTexts().size() == 1; }));
  const auto text = alerts->errorTexts()[0];
  // The text is built from the room name, the quoted mount point and the file manager's reason.
  EXPECT_EQ(text, folderNotOpenedMessage("Four", mountPointOf("Four").string(), problem));
  EXPECT_NE(text.find("\"" + mountPointOf("Four").string() + "\""), std::string::npos) << text;
  EXPECT_NE(text.find(problem), std::string::npos) << text;
  // The room is mounted all the same.
  ASSERT_TRUE(pumpUntil([&] { return view->state().rooms[0].isMounted && !view->state().isLoading; }));
}

TEST_F(RoomListOperationsTest, DoubleClickSelectsTheRowBrieflyAndOpensIt) {
  service.addRoom(6, roomInfo(6, "Six", false));
  auto view = signedInView();
  ASSERT_EQ(view->state().rooms.size(), 1u);
  const auto record = view->state().rooms[0];
  std::optional<std::string> selectedDuringAlert;
  // The alert is shown while the row is still highlighted.
  struct Peek : platform::ui::AlertPresenter {
    std::function<void()> seen;
    // Runs the probe while the modal alert is up, then answers with button 0.
    int runModal(const platform::ui::Alert&) override {
      seen();
      return 0;
    }
  };
  auto peek = std::make_shared<Peek>();
  peek->seen = [&] { selectedDuringAlert = view->state().selectedRoom; };
  platform::ui::setAlertPresenter(peek);
  // Room 6 is not owned, so the not-manager alert opens synchronously while the row "6" is still
  // selected.
  view->activateRoom(record);
  EXPECT_EQ(selectedDuringAlert, "6");
  EXPECT_TRUE(view->isSelected(record));
  // The selection clears by itself, within the five seconds allowed here.
  ASSERT_TRUE(pumpUntil([&] { return !view->state().selectedRoom.has_value(); }, 5s));
  EXPECT_FALSE(view->isSelected(record));
}

TEST_F(RoomListOperationsTest, EjectRemovesTheDomainOfAnyMountedRoom) {
  service.addRoom(8, roomInfo(8, "Eight", false));
  addDomainNow({"production-8", "Eight"});
  auto view = signedInView();
  ASSERT_TRUE(view->state().rooms[0].isMounted);
  // Room 8 is not owned, yet ejecting it still removes its domain: the owner check applies only to
  // opening.
  view->ejectRoom(view->state().rooms[0]);
  ASSERT_TRUE(pumpUntil([&] { return !view->state().rooms[0].isMounted && !view->state().isLoading; }));
  EXPECT_TRUE(currentDomains().empty());

  // A domain list that cannot be read still alerts with its reason.
  breakDomainRegistry(home.path());
  view->ejectRoom(view->state().rooms[0]);
  ASSERT_TRUE(pumpUntil([&] { return alerts->errorTexts().size() == 1; }));
  EXPECT_FALSE(alerts->errorTexts()[0].empty());
}

// A row still shown as mounted whose room went meanwhile (unmounted from
// outside, its provider ended): its eject completes without a word.
TEST_F(RoomListOperationsTest, EjectingARoomThatIsGoneAlreadyCompletesQuietly) {
  service.addRoom(8, roomInfo(8, "Eight", true));
  addDomainNow({"production-8", "Eight"});
  auto view = signedInView();
  const auto shown = view->state().rooms[0];
  ASSERT_TRUE(shown.isMounted);
  // Ends the registration the way the provider would, so the row still shows as mounted while its
  // domain is gone.
  const auto generation = fp::host::registrationGeneration("production-8");
  ASSERT_TRUE(generation);
  ASSERT_TRUE(fp::host::endRegistration("production-8", *generation));
  const auto listings = service.requests("GET", "/my-sites").size();
  view->ejectRoom(shown);
  // The eject is done once a new listing has run and loading has ended. No alert is shown.
  ASSERT_TRUE(pumpUntil([&] {
    return service.requests("GET", "/my-sites").size() > listings && !view->state().isLoading;
  }));
  EXPECT_FALSE(view->state().rooms[0].isMounted);
  EXPECT_TRUE(alerts->shown().empty());
}

// The rows follow the domain registry as other processes change it: a
// provider ends its room's registration when the room is unmounted from
// outside or cannot be mounted, another program adds one. No listing runs.
TEST_F(RoomListOperationsTest, RowsFollowTheRegistryWithoutAReload) {
  service.addRoom(5, roomInfo(5, "Five", true));
  service.addRoom(6, roomInfo(6, "Six", true));
  addDomainNow({"production-5", "Five"});
  auto view = signedInView();
  ASSERT_TRUE(view->state().rooms[0].isMounted);
  ASSERT_FALSE(view->state().rooms[1].isMounted);
  const auto listings = service.requests("GET", "/my-sites").size();
  const auto mounted = [&] { return std::vector<bool>{view->state().rooms[0].isMounted, view->state().rooms[1].isMounted}; };

  // The provider's own end of its registration, from a thread of its own.
  std::thread provider([] { fp::host::endRegistration("production-5", *fp::host::registrationGeneration("production-5")); });
  provider.join();
  ASSERT_TRUE(pumpUntil([&] { return mounted() == std::vector<bool>{false, false}; }));

  // Another program mounts one.
  addDomainNow({"production-6", "Six"});
  ASSERT_TRUE(pumpUntil([&] { return mounted() == std::vector<bool>{false, true}; }));

  // Both changes arrived through the registry watch, without any listing request.
  EXPECT_EQ(service.requests("GET", "/my-sites").size(), listings);
  EXPECT_FALSE(view->state().isLoading);
  EXPECT_TRUE(alerts->shown().empty());
  EXPECT_FALSE(changedOffMain);
}

// The whole road with a real process: a provider that is killed again and
// again is started again a few times, then given up: the room shows as not
// mounted and an alert names it and its log.
TEST_F(RoomListOperationsTest, AProviderKilledAgainAndAgainIsGivenUpWithAnAlert) {
  const auto runs = home.path() / "runs";
  const auto provider = home.path() / "killed-provider";
  // Each run appends "run" to the file, then kills its own shell with SIGKILL.
  std::ofstream(provider) << "#!/bin/sh\necho run >> '" << runs.string() << "'\nkill -KILL $$\n";
  std::filesystem::permissions(provider, std::filesystem::perms::owner_all);
  service.addRoom(9, roomInfo(9, "Nine", true));
  // No launcher is set yet, so this domain is registered but nothing serves it.
  addDomainNow({"production-9", "Nine"});  // no launcher yet: nothing serves it
  auto view = signedInView();
  ASSERT_TRUE(view->state().rooms[0].isMounted);

  RestartLimits limits;
  limits.pause = 10ms;
  // With two restarts the provider runs three times: the first start plus two restarts. The short
  // pause keeps the test fast.
  limits.restarts = 2;
  fp::host::setProviderLauncher(providerLauncher(provider, limits));
  fp::host::launchProviders();
  const bool followed = pumpUntil([&] { return !view->state().rooms[0].isMounted && !alerts->errorTexts().empty(); });
  // The launcher is reset before the ASSERTs, so it is cleared even when an ASSERT fails.
  fp::host::setProviderLauncher({});
  ASSERT_TRUE(followed);
  EXPECT_TRUE(currentDomains().empty());
  EXPECT_EQ(alerts->errorTexts(),
            std::vector<std::string>{providerStoppedMessage("Nine", platform::systemlog::whereLogged("corvane-provider"))});
  std::ifstream in(runs);
  const std::string started((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(started, "run\nrun\nrun\n") << "started once and again twice";
  EXPECT_FALSE(providerRuns("production-9"));
}

TEST_F(RoomListOperationsTest, DomainChangesPostedFromATaskThreadReloadOnTheMainThread) {
  service.addRoom(2, roomInfo(2, "Two", true));
  auto view = signedInView();
  ASSERT_FALSE(view->state().rooms[0].isMounted);
  addDomainNow({"production-2", "Two"});
  // The notification is posted from a thread of its own. The reload it causes must still run on
  // the main thread.
  std::thread poster([] { platform::NotificationCenter::defaultCenter().post(kDomainsChangedNotification); });
  poster.join();
  ASSERT_TRUE(pumpUntil([&] { return view->state().rooms[0].isMounted && !view->state().isLoading; }));
  EXPECT_FALSE(changedOffMain);
}

TEST_F(RoomListOperationsTest, ADomainChangeBeforeAnySessionOnlyEndsTheLoading) {
  auto view = makeView();
  platform::NotificationCenter::defaultCenter().post(kDomainsChangedNotification);
  // With no session, the notification only turns loading on and off, hence at least two changes
  // and no request to the service.
  ASSERT_TRUE(pumpUntil([&] { return changes >= 2 && !view->state().isLoading; }));
  EXPECT_TRUE(view->state().rooms.empty());
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(RoomListOperationsTest, AnsweringNoToTheLogoutQuestionKeepsEverything) {
  service.addRoom(3, roomInfo(3, "Three", true));
  addDomainNow({"production-3", "Three"});
  auto view = signedInView();
  // Button 0 is "No", so nothing is cleared: the token and the domain both stay.
  alerts->answerNext(0);
  view->logout();
  ASSERT_EQ(alerts->shown().size(), 1u);
  const auto question = alerts->shown()[0];
  EXPECT_EQ(question.messageText, kLogoutQuestion);
  EXPECT_EQ(question.informativeText, kLogoutInformation);
  EXPECT_EQ(question.buttonTitles, (std::vector<std::string>{"No", "Logout"}));
  EXPECT_TRUE(view->state().isLoggedIn);
  EXPECT_FALSE(view->state().isLoading);
  EXPECT_EQ(corvane::common::HalviskBearerTokenCache::defaultCache().bearerTokenForHost(service.baseURL()),
            service.accessToken());
  EXPECT_EQ(currentDomains().size(), 1u);
}

TEST_F(RoomListOperationsTest, LogoutClearsTheTokenFirstThenEjectsEveryRoom) {
  service.addRoom(3, roomInfo(3, "Three", true));
  service.addRoom(4, roomInfo(4, "Four", true));
  addDomainNow({"production-3", "Three"});
  addDomainNow({"production-4", "Four"});
  auto view = signedInView();
  const auto rooms = view->state().rooms;
  bool logoutPosted = false;
  // When the logout notification fires, the token must already be gone while both domains are
  // still registered. This pins the order of the two steps.
  auto observer = platform::NotificationCenter::defaultCenter().addObserver(
      kHalviskLogoutNotification, [&](const platform::Notification&) {
        logoutPosted = true;
        // The token is gone before any domain is removed.
        EXPECT_FALSE(corvane::common::HalviskBearerTokenCache::defaultCache().bearerTokenForHost(service.baseURL()));
        EXPECT_EQ(currentDomains().size(), 2u);
      });
  alerts->answerNext(1);
  view->logout();
  platform::NotificationCenter::defaultCenter().removeObserver(observer);
  EXPECT_TRUE(logoutPosted);
  EXPECT_FALSE(view->state().isLoggedIn);
  // Right after logout the view is signed out and loading while the domains are removed. The
  // session object and the rows are kept.
  EXPECT_TRUE(view->state().isLoading);
  ASSERT_TRUE(pumpUntil([&] { return !view->state().isLoading; }));
  ASSERT_TRUE(pumpUntil([&] { return currentDomains().empty(); }));
  EXPECT_TRUE(view->state().session);
  EXPECT_EQ(view->state().rooms, rooms);
  EXPECT_EQ(alerts->shown().size(), 1u);
}

TEST_F(RoomListOperationsTest, ASignOutWhoseDomainListFailsSaysSoAndStillSignsOut) {
  service.addRoom(3, roomInfo(3, "Three", true));
  addDomainNow({"production-3", "Three"});
  auto view = signedInView();
  breakDomainRegistry(home.path());
  alerts->answerNext(1);
  view->logout();
  EXPECT_FALSE(view->state().isLoggedIn);
  ASSERT_TRUE(pumpUntil([&] { return !view->state().isLoading; }));
  ASSERT_TRUE(pumpUntil([&] { return alerts->errorTexts().size() == 1; }));
  const auto text = alerts->errorTexts()[0];
  EXPECT_EQ(text.rfind(kRetrievingDomainsFailedPrefix, 0), 0u) << text;
  // The alert carries the prefix followed by a reason, and the token is cleared all the same.
  EXPECT_GT(text.size(), std::string(kRetrievingDomainsFailedPrefix).size()) << text;
  EXPECT_FALSE(corvane::common::HalviskBearerTokenCache::defaultCache().bearerTokenForHost(service.baseURL()));
  // The domains stay where they were.
  fp::host::setStateDirectory(home.path() / "state");
  EXPECT_EQ(currentDomains().size(), 1u);
}

TEST_F(RoomListOperationsTest, EveryStateChangeHappensOnTheMainThread) {
  service.addRoom(1, roomInfo(1, "One", true));
  auto view = signedInView();
  view->openRoom(view->state().rooms[0]);
  ASSERT_TRUE(pumpUntil([&] { return view->state().rooms[0].isMounted && !view->state().isLoading; }));
  view->ejectRoom(view->state().rooms[0]);
  ASSERT_TRUE(pumpUntil([&] { return !view->state().rooms[0].isMounted && !view->state().isLoading; }));
  // Opening and then ejecting makes more than four changes, and none of them happens off the main
  // thread.
  EXPECT_GT(changes, 4);
  EXPECT_FALSE(changedOffMain);
}

}  // namespace
