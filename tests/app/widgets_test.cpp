// The Qt views offscreen: the room list in its four states, its rows,
// filtering and the brief selection of a double click; the main window and
// the delegate; the Qt alert.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>
#include <QToolBar>

#include "app_test_support.h"
#include "platform/ui/qt_alert.h"
#include "qt/app_delegate.h"
#include "qt/room_list_widget.h"

using namespace corvane::app;
using namespace corvane::app::testing;
using corvane::app::qt::AppDelegate;
using corvane::app::qt::RoomRow;
using corvane::app::qt::VantorelListWidget;
using corvane::common::LoginCallback;
using corvane::common::SessionPtr;
using corvane::testsupport::Json;
using corvane::testsupport::Reply;

namespace {

// Builds one room as the service's JSON describes it. Rows show siteName in the "name" label and
// slug in the "slug" label, and the owner flag decides the double click: room 2, the only one not
// owned in SetUp, is the one that raises kNotManagerMessage.
Json roomInfo(std::int64_t siteId, const std::string& name, bool owner, const std::string& slug) {
  return {{"siteID", siteId}, {"siteName", name}, {"siteOwner", owner}, {"slug", slug}};
}

// A widget without an opacity effect counts as fully opaque, so a test can expect 1.0 whether the
// widget removes its effect or sets it back to 1.
double opacityOf(QWidget* widget) {
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
  return effect != nullptr ? effect->opacity() : 1.0;
}

// Three rooms are on the service: 1 and 3 are owned, 2 is not. The session and login services
// never answer on their own. They keep their callbacks, so each test decides when the stored
// session or the web login arrives, and with what.
class RoomListWidgetTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    service.setMyInfoFull({{"email", "Ann@Example.TEST"}});
    service.addRoom(1, roomInfo(1, "Alpha Deal", true, "alpha"));
    service.addRoom(2, roomInfo(2, "Beta", false, "project-b"));
    service.addRoom(3, roomInfo(3, "Gamma", true, "gamma"));
    RoomListServices services;
    // Once this callback is set, the widget has asked for the stored session. Tests wait on that
    // before answering it.
    services.loadSession = [this](corvane::common::HalviskSession::SessionCallback callback) {
      pendingSession = std::move(callback);
    };
    // Returning true reports the login as started. The callback waits in pendingLogin until the
    // test ends the login.
    services.login = [this](LoginCallback callback) {
      pendingLogin = std::move(callback);
      return true;
    };
    // 700 x 600 is the size the main window opens with in the delegate tests below.
    widget = std::make_unique<VantorelListWidget>(VantorelListView::make(std::move(services)));
    widget->resize(700, 600);
  }
  // The widget is destroyed before the fixture's own teardown runs.
  void TearDown() override {
    widget.reset();
    AppFixture::TearDown();
  }

  // A missing name records a failure that carries the name, and null is still returned to the
  // caller.
  template <class T>
  T* child(const char* name) const {
    auto* found = widget->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  // True once no render is pending, so later checks see the latest state drawn rather than an
  // older one.
  bool drawn() { return pumpUntil([&] { return !widget->renderPending(); }); }
  const VantorelListState& state() const { return widget->view()->state(); }

  // Shows the widget and signs in with a session on the double.
  void showSignedIn() {
    // Coming on screen starts the session load. The wait ends once the rooms are listed, meaning
    // signed in and no longer loading, and drawn.
    widget->show();
    ASSERT_TRUE(pumpUntil([&] { return bool(pendingSession); }));
    auto session = signedInSession();
    pendingSession(session);
    ASSERT_TRUE(pumpUntil([&] { return state().isLoggedIn && !state().isLoading; }));
    ASSERT_TRUE(drawn());
  }

  // Rows are found by object name "room-<id>", so row("2") is room 2. It gives null when that room
  // has no row, for example when it is filtered out.
  RoomRow* row(const std::string& id) const { return widget->findChild<RoomRow*>(QString::fromStdString("room-" + id)); }

  // Ids come in the order the widget holds its rows, so comparisons check both which rows there
  // are and their order.
  std::vector<std::string> rowIds() const {
    std::vector<std::string> ids;
    for (auto* r : widget->rows()) ids.push_back(r->record().id);
    return ids;
  }

  // The list and toolbar while a fetch runs (dimmed, disabled, spinner) or not.
  void expectSignedInLook(bool loading) {
    // Labels any failure below with the state being checked.
    SCOPED_TRACE(loading ? "loading" : "idle");
    auto* list = child<QScrollArea>("roomList");
    EXPECT_EQ(list->isEnabled(), !loading);
    EXPECT_DOUBLE_EQ(opacityOf(list->viewport()), loading ? 0.5 : 1.0);
    EXPECT_EQ(child<QAction>("toolbarSpinnerItem")->isVisible(), loading);
    EXPECT_EQ(child<QLineEdit>("searchField")->isEnabled(), !loading);
    EXPECT_EQ(child<QAction>("reloadAction")->isEnabled(), !loading);
    EXPECT_EQ(child<QAction>("signOutAction")->isEnabled(), !loading);
  }

  // Empty until the widget asks for a session. Tests clear it to notice a later request.
  std::function<void(SessionPtr)> pendingSession;
  LoginCallback pendingLogin;
  std::unique_ptr<VantorelListWidget> widget;
};

// The signed-out life of the window: the pill before showing, the spinner while the session loads,
// the pill again when there is none or the login is cancelled, and the spinner once more after a
// click.
TEST_F(RoomListWidgetTest, SignedOutTheWindowShowsTheLoginPillThenTheSpinnerWhileLoading) {
  ASSERT_TRUE(drawn());
  auto* login = child<QPushButton>("loginButton");
  EXPECT_EQ(login->text(), "Login to Halvisk");
  EXPECT_TRUE(login->isFlat());

  widget->show();  // coming on screen loads the stored session
  ASSERT_TRUE(pumpUntil([&] { return bool(pendingSession); }));
  ASSERT_TRUE(drawn());
  EXPECT_TRUE(child<QWidget>("loadingSpinner")->isVisible());
  EXPECT_FALSE(login->isVisible());
  EXPECT_FALSE(child<QToolBar>("roomListToolbar")->isVisible());
  // The spinner keeps a fixed 16 x 16 size.
  EXPECT_EQ(child<QWidget>("loadingSpinner")->size(), QSize(16, 16));

  // No stored session: the web login opens and the pill shows behind it.
  pendingSession(nullptr);
  ASSERT_TRUE(pumpUntil([&] { return bool(pendingLogin); }));
  ASSERT_TRUE(drawn());
  EXPECT_TRUE(login->isVisible());
  EXPECT_FALSE(child<QWidget>("loadingSpinner")->isVisible());

  // Cancelling keeps the pill; clicking it starts over.
  pendingLogin(true, nullptr, std::nullopt);
  // The first argument true is the cancelled login. The pill must stay in place afterwards.
  ASSERT_TRUE(drawn());
  EXPECT_TRUE(login->isVisible());
  // Cleared so that the wait below succeeds only on a new session request started by the click.
  pendingSession = nullptr;
  QTest::mouseClick(login, Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return bool(pendingSession); }));
  ASSERT_TRUE(drawn());
  EXPECT_TRUE(child<QWidget>("loadingSpinner")->isVisible());
}

TEST_F(RoomListWidgetTest, WhileAFetchRunsTheListIsDimmedAndTheToolbarDisabled) {
  // The room listing is never answered, so the fetch stays in flight and the loading look can be
  // checked.
  service.script("GET", "/my-sites", Reply::unanswered());
  widget->show();
  ASSERT_TRUE(pumpUntil([&] { return bool(pendingSession); }));
  pendingSession(signedInSession());
  // Waits until exactly one listing request has actually gone out before judging the look.
  ASSERT_TRUE(pumpUntil([&] { return service.requests("GET", "/my-sites").size() == 1; }));
  ASSERT_TRUE(drawn());
  ASSERT_TRUE(state().isLoggedIn && state().isLoading);

  EXPECT_TRUE(child<QScrollArea>("roomList")->isVisible());
  expectSignedInLook(true);
  EXPECT_TRUE(child<QLabel>("emailLabel")->isVisible());
  // The label shows the address from SetUp in lower case.
  EXPECT_EQ(child<QLabel>("emailLabel")->text(), "ann@example.test");
  EXPECT_FALSE(child<QPushButton>("loginButton")->isVisible());

  // The next listing ends the loading state.
  service.clearScripts();
  // With the scripts cleared, this second listing is answered normally. Its answer ends the
  // loading state even though the first request still hangs.
  widget->view()->reloadRooms();
  ASSERT_TRUE(pumpUntil([&] { return !state().isLoading; }));
  ASSERT_TRUE(drawn());
  expectSignedInLook(false);
  service.stop();  // ends the unanswered request
}

TEST_F(RoomListWidgetTest, SignedInTheToolbarCarriesItsTextsAndTheRowsTheirState) {
  // The domain "production-3" marks room 3 as mounted. Rooms 1 and 2 have no domain, so they show
  // only the open button.
  addDomainNow({"production-3", "Gamma"});
  showSignedIn();
  EXPECT_EQ(child<QLineEdit>("searchField")->placeholderText(), "Search Rooms");
  EXPECT_GE(child<QLineEdit>("searchField")->minimumWidth(), 150);
  EXPECT_EQ(child<QAction>("reloadAction")->text(), "Reload Rooms");
  EXPECT_EQ(child<QAction>("reloadAction")->toolTip(), "Reload room list");
  EXPECT_EQ(child<QAction>("signOutAction")->text(), "Sign Out");
  EXPECT_EQ(child<QAction>("signOutAction")->toolTip(), "Sign Out");
  EXPECT_FALSE(child<QAction>("toolbarSpinnerItem")->isVisible());

  EXPECT_EQ(rowIds(), (std::vector<std::string>{"1", "2", "3"}));
  for (const char* id : {"1", "2"}) {
    auto* r = row(id);
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(r->findChild<qt::MountDot*>("mountDot")->isMounted());
    EXPECT_EQ(r->findChild<QPushButton*>("openButton")->text(), "Open in Finder");
    EXPECT_EQ(r->findChild<QPushButton*>("ejectButton"), nullptr);
  }
  auto* mounted = row("3");
  ASSERT_NE(mounted, nullptr);
  EXPECT_TRUE(mounted->findChild<qt::MountDot*>("mountDot")->isMounted());
  ASSERT_NE(mounted->findChild<QPushButton*>("ejectButton"), nullptr);
  EXPECT_EQ(mounted->findChild<QPushButton*>("ejectButton")->text(), "Eject");
  EXPECT_EQ(mounted->findChild<QLabel*>("name")->text(), "Gamma");
  EXPECT_EQ(mounted->findChild<QLabel*>("slug")->text(), "gamma");
  EXPECT_EQ(mounted->findChild<QLabel*>("name")->font().pixelSize(), 16);
}

TEST_F(RoomListWidgetTest, TypingInTheSearchFieldFiltersTheRows) {
  showSignedIn();
  auto* search = child<QLineEdit>("searchField");
  // Matching ignores case and also covers the slug: "PROJECT" finds only "project-b". "a" is in
  // all three names, and the keys typed next append, giving "azzz", which matches nothing.
  QTest::keyClicks(search, "PROJECT");
  ASSERT_TRUE(drawn());
  EXPECT_EQ(state().searchText, "PROJECT");
  EXPECT_EQ(rowIds(), std::vector<std::string>{"2"});
  search->clear();
  QTest::keyClicks(search, "a");
  ASSERT_TRUE(drawn());
  EXPECT_EQ(rowIds(), (std::vector<std::string>{"1", "2", "3"}));
  QTest::keyClicks(search, "zzz");
  ASSERT_TRUE(drawn());
  EXPECT_TRUE(rowIds().empty());
  // An empty result still keeps the toolbar, so the search can be changed.
  EXPECT_TRUE(child<QToolBar>("roomListToolbar")->isVisible());
}

// A single click neither selects nor alerts. A double click on the room not owned alerts at once,
// yet the row is still marked selected and dimmed, then unmarked within five seconds.
TEST_F(RoomListWidgetTest, ADoubleClickHighlightsTheRowForAMomentWhateverTheAlertDoes) {
  showSignedIn();
  QTest::mouseClick(row("2"), Qt::LeftButton);
  ASSERT_TRUE(drawn());
  EXPECT_FALSE(row("2")->isSelected());
  EXPECT_TRUE(alerts->shown().empty());

  QTest::mouseDClick(row("2"), Qt::LeftButton);
  // Checked before drawing: the alert is raised during the double click itself.
  EXPECT_EQ(alerts->errorTexts(), std::vector<std::string>{kNotManagerMessage});
  ASSERT_TRUE(drawn());
  ASSERT_NE(row("2"), nullptr);
  EXPECT_TRUE(row("2")->isSelected());
  EXPECT_DOUBLE_EQ(opacityOf(row("2")->findChild<QLabel*>("icon")), 0.5);
  EXPECT_FALSE(row("1")->isSelected());
  ASSERT_TRUE(pumpUntil([&] { return !state().selectedRoom && !widget->renderPending(); }, 5s));
  EXPECT_FALSE(row("2")->isSelected());
  EXPECT_DOUBLE_EQ(opacityOf(row("2")->findChild<QLabel*>("icon")), 1.0);
}

// rooms[0] is room 1. Open mounts it and makes an eject button appear, and eject unmounts it and
// removes its domain again.
TEST_F(RoomListWidgetTest, OpenAndEjectButtonsMountAndEjectTheRoom) {
  showSignedIn();
  QTest::mouseClick(row("1")->findChild<QPushButton*>("openButton"), Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return state().rooms[0].isMounted && !state().isLoading; }));
  ASSERT_TRUE(drawn());
  auto* eject = row("1")->findChild<QPushButton*>("ejectButton");
  ASSERT_NE(eject, nullptr);
  QTest::mouseClick(eject, Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return !state().rooms[0].isMounted && !state().isLoading; }));
  ASSERT_TRUE(drawn());
  EXPECT_EQ(row("1")->findChild<QPushButton*>("ejectButton"), nullptr);
  EXPECT_TRUE(currentDomains().empty());
}

// Holds the File Provider host's registry lock, so a domain list waits for
// the test to let go.
class HeldDomainRegistry {
 public:
  // The lock file sits in the host's state folder and is created with mode 0600 if missing.
  // LOCK_EX waits for, then blocks, any other exclusive flock on it.
  HeldDomainRegistry() {
    fd_ = ::open((fp::host::stateDirectory() / "domains.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
  }
  ~HeldDomainRegistry() { release(); }
  // Closing the descriptor drops the lock. Setting it to -1 makes a second call, such as the
  // destructor after an explicit release, do nothing.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Sign-out passes through a spinner, because its domain list is held back by the lock, and ends on
// the pill, with the toolbar hidden and the domains removed.
TEST_F(RoomListWidgetTest, SigningOutShowsTheSpinnerThenThePill) {
  addDomainNow({"production-1", "Alpha Deal"});
  showSignedIn();
  // The next alert is answered with button index 1, so the sign-out confirmation goes ahead.
  alerts->answerNext(1);
  // The domain list of the sign-out waits until the spinner has been seen.
  HeldDomainRegistry held;
  child<QAction>("signOutAction")->trigger();
  ASSERT_TRUE(drawn());
  // While the lock is held the view is already signed out but still loading, so the spinner, and
  // not the pill, must be visible.
  ASSERT_TRUE(state().isLoading);
  EXPECT_FALSE(state().isLoggedIn);
  EXPECT_TRUE(child<QWidget>("loadingSpinner")->isVisible());
  EXPECT_FALSE(child<QPushButton>("loginButton")->isVisible());
  // Freeing the lock lets the sign-out's domain list run and finish.
  held.release();
  ASSERT_TRUE(pumpUntil([&] { return !state().isLoading && !widget->renderPending(); }));
  EXPECT_TRUE(child<QPushButton>("loginButton")->isVisible());
  EXPECT_FALSE(child<QToolBar>("roomListToolbar")->isVisible());
  EXPECT_TRUE(pumpUntil([&] { return currentDomains().empty(); }));
}

// A long room name is elided (the whole name is its tool tip), so the row's
// buttons stay inside the smallest main window.
TEST_F(RoomListWidgetTest, ALongNameIsElidedAndTheButtonsStayInTheWindow) {
  const std::string longName = "WOODWARD MAWSON HOLDINGS MERGER WORKSTREAM 2";  // 44 characters
  ASSERT_EQ(longName.size(), 44u);
  // The slug is long too, so both labels press on the row's width.
  service.addRoom(9, roomInfo(9, longName, true, "andromeda-due-diligence-q3-2026-full-slug"));
  addDomainNow({"production-9", longName});
  // 600 x 500 is the smallest main window (see the minimum size checked in the delegate test).
  widget->resize(600, 500);
  showSignedIn();
  auto* r = row("9");
  ASSERT_NE(r, nullptr);
  auto* name = r->findChild<qt::ElidedLabel*>("name");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->text().toStdString(), longName);
  EXPECT_EQ(name->toolTip().toStdString(), longName);
  const auto viewport = child<QScrollArea>("roomList")->viewport();
  // Laid out: the rows span the list (or more, when they cannot shrink).
  ASSERT_TRUE(pumpUntil([&] { return r->width() >= viewport->width(); }));
  // The viewport's rectangle in the widget's own coordinates. Every button must fall inside it.
  const QRect visible(viewport->mapTo(widget.get(), QPoint(0, 0)), viewport->size());
  EXPECT_TRUE(widget->rect().contains(visible));
  // The row never asks for more than the list has, whatever the font: the
  // name gives way, not the buttons.
  EXPECT_LE(r->minimumSizeHint().width(), viewport->width());
  // Room 1 has no domain in this test, so it has only an open button. Room 9 has both.
  for (auto* id : {"1", "9"}) {
    for (const char* button : {"openButton", "ejectButton"}) {
      auto* b = row(id)->findChild<QPushButton*>(button);
      if (b == nullptr) continue;  // only mounted rooms can be ejected
      const QRect area(b->mapTo(widget.get(), QPoint(0, 0)), b->size());
      EXPECT_TRUE(visible.contains(area)) << id << " " << button;
    }
  }
  ASSERT_NE(row("9")->findChild<QPushButton*>("ejectButton"), nullptr);
  const auto shown = name->shownText().toStdString();
  EXPECT_LT(shown.size(), longName.size());
  // The ellipsis U+2026 takes three bytes in UTF-8, hence the last three bytes of the shown text.
  EXPECT_EQ(shown.substr(shown.size() - 3), "\u2026");
}

// The pills are capsules: on a 24 px high pill a 15 px radius is more than
// half the height, so the ends are round, not square.
TEST(PillButtonTest, IsARoundedGreyPillWithCentredWhiteText) {
  // The height is the font height plus 10. For a 14 px font height that is 24, and the radius is
  // min(15, 12) = 12.
  qt::PillButton pill("Open in Finder");
  pill.resize(pill.sizeHint());
  const int h = pill.height();
  EXPECT_EQ(h, QFontMetrics(pill.font()).height() + 10);
  EXPECT_EQ(pill.font().pixelSize(), 12);
  EXPECT_DOUBLE_EQ(pill.cornerRadius(), std::min(15.0, h / 2.0));
  // A transparent image keeps every pixel the pill does not paint at alpha 0, so cut corners can
  // be told apart.
  QImage image(pill.size(), QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  pill.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);  // the pill alone, no window background
  // Grey here means opaque, with channels within 8 of each other and red between 100 and 200.
  auto isGrey = [&](int x, int y) {
    const QColor c = image.pixelColor(x, y);
    return c.alpha() == 255 && std::abs(c.red() - c.green()) < 8 && std::abs(c.green() - c.blue()) < 8 &&
           c.red() > 100 && c.red() < 200;
  };
  // The corners are cut away, the middle of each edge is filled.
  for (QPoint corner : {QPoint(0, 0), QPoint(pill.width() - 1, 0), QPoint(0, h - 1), QPoint(pill.width() - 1, h - 1),
                        QPoint(1, 1), QPoint(2, 2)}) {
    EXPECT_EQ(image.pixelColor(corner).alpha(), 0) << corner.x() << "," << corner.y();
  }
  EXPECT_TRUE(isGrey(pill.width() / 2, 0));
  EXPECT_TRUE(isGrey(pill.width() / 2, h - 1));
  EXPECT_TRUE(isGrey(1, h / 2));
  EXPECT_TRUE(isGrey(5, h / 2));
  // White text somewhere in the middle.
  bool white = false;
  // The scan keeps 10 px from the sides and 5 px from the top and bottom, away from the edges.
  // Lightness above 240 counts as white.
  for (int x = 10; x < pill.width() - 10 && !white; ++x) {
    for (int y = 5; y < h - 5 && !white; ++y) white = image.pixelColor(x, y).lightness() > 240;
  }
  EXPECT_TRUE(white);
}

// The content keeps its frame (at most 1024 x 1024) and sits in the middle
// of a wider or taller window.
TEST_F(RoomListWidgetTest, TheContentIsCentredInALargeWindow) {
  auto* content = child<QWidget>("content");
  // At 1400 x 1200 the 1024 x 1024 frame sits at ((1400-1024)/2, (1200-1024)/2) = (188, 88). At
  // 1300 x 500 only the width is capped, giving x = 138 and the full height of 500.
  const std::vector<std::pair<QSize, QRect>> cases = {
      {{700, 600}, {0, 0, 700, 600}},
      {{1400, 1200}, {188, 88, 1024, 1024}},
      {{1300, 500}, {138, 0, 1024, 500}},
  };
  for (const auto& [size, frame] : cases) {
    widget->resize(size);
    widget->show();
    ASSERT_TRUE(drawn());
    EXPECT_EQ(content->geometry(), frame) << size.width() << "x" << size.height();
  }
}

// --- Main window and delegate ----------------------------------------------------

class AppDelegateTest : public AppFixture {
 protected:
  // The session load answers at once with no session, and the login accepts without ever calling
  // back. The window thus settles signed out without any test steps.
  static RoomListServices quietServices() {
    RoomListServices services;
    services.loadSession = [](corvane::common::HalviskSession::SessionCallback callback) { callback(nullptr); };
    services.login = [](LoginCallback) { return true; };
    return services;
  }
  // Declared before the delegate so it exists when the delegate's ActionHandler starts storing
  // login callbacks into it. Each stored callback is one login begun by an action URL.
  std::vector<LoginCallback> logins;
  AppDelegate delegate{quietServices(), ActionHandler([this](LoginCallback cb) {
                         logins.push_back(std::move(cb));
                         return true;
                       })};
};

TEST_F(AppDelegateTest, LaunchingShowsOneCentredWindowAndAnUntitledRequestOnlyRaisesIt) {
  delegate.applicationDidFinishLaunching();
  auto* window = delegate.mainWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->windowTitle(), "Corvane Drive");
  EXPECT_EQ(window->size(), QSize(700, 600));
  EXPECT_EQ(window->minimumSize(), QSize(600, 500));
  // Without a primary screen the centring is not checked. A 2 px Manhattan tolerance allows for
  // rounding of odd sizes.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QPoint offset = window->frameGeometry().center() - screen->availableGeometry().center();
    EXPECT_LE(offset.manhattanLength(), 2);
  }
  EXPECT_TRUE(delegate.applicationOpenUntitledFile());
  EXPECT_EQ(delegate.mainWindow(), window);
  delegate.handleLaunchArguments({});
  EXPECT_EQ(delegate.mainWindow(), window);
  // The window is not deleted on close, which is why the next test can still reach it after
  // closing.
  EXPECT_FALSE(window->testAttribute(Qt::WA_DeleteOnClose));
}

TEST_F(AppDelegateTest, ReopeningAfterCloseBuildsAFreshWindowAndURLsShowNone) {
  delegate.applicationDidFinishLaunching();
  auto* first = delegate.mainWindow();
  // Kept to prove that a reopened window gets a new view rather than the old one with its search
  // text.
  auto firstView = first->roomList()->view();
  firstView->setSearchText("left over");
  ASSERT_TRUE(first->close());
  EXPECT_FALSE(first->isVisible());
  EXPECT_EQ(delegate.mainWindow(), first);  // kept after closing

  // Action URLs while the window is closed leave it closed.
  addDomainNow({"production-1", "One"});
  // A login URL starts one login through the handler and leaves the closed window hidden.
  delegate.handleLaunchArguments({"halviskaction://login/production-1"});
  EXPECT_EQ(logins.size(), 1u);
  EXPECT_EQ(delegate.mainWindow(), first);
  EXPECT_FALSE(first->isVisible());

  // Launch arguments without files count as a plain reopening. They bring up a fresh window with
  // empty search, no selection and no rooms.
  delegate.handleLaunchArguments({});
  auto* second = delegate.mainWindow();
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->isVisible());
  const auto& fresh = second->roomList()->view()->state();
  EXPECT_NE(second->roomList()->view(), firstView);
  EXPECT_TRUE(fresh.searchText.empty());
  EXPECT_FALSE(fresh.selectedRoom);
  EXPECT_TRUE(fresh.rooms.empty());
}

// Unlike HalviskHelp().showHelp(), which opens kHelpPageURL, the delegate's showHelp leaves the
// workspace untouched.
TEST_F(AppDelegateTest, TheDelegatesOwnHelpActionDoesNothing) {
  delegate.showHelp();
  EXPECT_TRUE(workspace->opened().empty());
}

// --- The Qt alert ----------------------------------------------------------------

TEST(QtAlertTest, AnswersTheIndexOfThePressedButton) {
  QString text, informative, windowTitle;
  QStringList titles;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  // runModal blocks, so a timer polling every 10 ms finds the active modal box, records what it
  // shows, and presses "Logout".
  QTimer presser;
  presser.setInterval(10);
  QObject::connect(&presser, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    text = box->text();
    informative = box->informativeText();
    windowTitle = box->windowTitle();
    icon = box->icon();
    for (auto* button : box->buttons()) titles << button->text();
    for (auto* button : box->buttons()) {
      if (button->text() == "Logout") button->click();
    }
  });
  presser.start();
  platform::ui::qt::QtAlertPresenter presenter;
  // The answer is the index in the given button list: "Logout" is second, so 1.
  const int answer = presenter.runModal(
      {kLogoutQuestion, kLogoutInformation, platform::ui::AlertStyle::critical, {"No", "Logout"}});
  presser.stop();
  EXPECT_EQ(answer, 1);
  EXPECT_EQ(text.toStdString(), kLogoutQuestion);
  EXPECT_EQ(informative.toStdString(), kLogoutInformation);
  EXPECT_EQ(icon, QMessageBox::Critical);
  EXPECT_TRUE(titles.contains("No") && titles.contains("Logout"));
  // Window managers show the application's name, never "Untitled".
  EXPECT_FALSE(windowTitle.isEmpty());
  EXPECT_EQ(windowTitle, QGuiApplication::applicationDisplayName());
}

}  // namespace
