// The extension object's start-up, room state, enumerator choice and item
// lookup against the service double and the loopback hub.
#include <gtest/gtest.h>

#include "corvane/provider/enumerators.h"
#include "corvane/provider/provider_items.h"
#include "extension_fixture.h"

namespace corvane::provider::extension_testing {
namespace {

// Compares the enumerator's runtime type with the expected type exactly, so a subclass of the
// expected enumerator does not match. A null enumerator returns false instead of being
// dereferenced.
bool isEnumeratorOf(const std::shared_ptr<fp::Enumerator>& enumerator, const std::type_info& type) {
  if (!enumerator) return false;
  // Binding the pointee to a reference makes typeid report the object's dynamic type. Applying
  // typeid to the shared_ptr would only name the pointer type.
  const fp::Enumerator& object = *enumerator;
  return typeid(object) == type;
}

TEST_F(ExtensionTest, WithoutATokenEveryContainerShowsOnlyTheLoginItem) {
  auto& ext = start();
  EXPECT_EQ(ext.vantorelState(), kVantorelStateMustLogin);
  EXPECT_EQ(ext.siteId(), kSite);
  EXPECT_EQ(ext.session(), nullptr);
  EXPECT_EQ(ext.liveChanges(), nullptr);
  EXPECT_TRUE(service.requests().empty()) << "nothing asked of the service";

  // Without signIn, every container gets the login enumerator, including a file, the login item
  // itself and an identifier that parses as nothing. Its single item names the requested container
  // as its parent, so the login action shows up wherever the system looks.
  for (const std::string& container :
       std::vector<std::string>{fp::kRootContainerItemIdentifier, folderIdentifier(3), fileIdentifier(4, 3),
                                std::string(kLoginActionItemIdentifier), std::string("garbage")}) {
    std::optional<platform::Error> error;
    auto enumerator = ext.enumerator(container, {}, &error);
    ASSERT_TRUE(isEnumeratorOf(enumerator, typeid(HVLoginEnumerator))) << container;
    auto listed = listItems(enumerator)->items();
    ASSERT_EQ(listed.size(), 1u) << container;
    EXPECT_EQ(listed[0]->itemIdentifier(), kLoginActionItemIdentifier);
    EXPECT_EQ(listed[0]->filename(), "Login to Halvisk.halviskaction");
    EXPECT_EQ(listed[0]->parentItemIdentifier(), container);
  }
  // Even while login is needed, the working set and trash keep their own enumerator types. These
  // calls pass a null error pointer, which the extension must tolerate.
  EXPECT_TRUE(isEnumeratorOf(ext.enumerator(fp::kWorkingSetContainerItemIdentifier, {}, nullptr),
                             typeid(HVWorkingSetEnumerator)));
  EXPECT_TRUE(
      isEnumeratorOf(ext.enumerator(fp::kTrashContainerItemIdentifier, {}, nullptr), typeid(HVTrashEnumerator)));

  // In the must-login state, lookups of the root, the trash, a folder and the login item all
  // resolve to the same root item, "Root Folder", with no error. The room is never fetched for
  // this.
  for (const std::string& identifier :
       std::vector<std::string>{fp::kRootContainerItemIdentifier, fp::kTrashContainerItemIdentifier,
                                folderIdentifier(3), std::string(kLoginActionItemIdentifier)}) {
    auto found = lookUp(identifier);
    EXPECT_FALSE(found->get<1>().has_value()) << identifier;
    auto item = found->get<0>();
    ASSERT_TRUE(item) << identifier;
    EXPECT_EQ(item->filename(), "Root Folder");
    EXPECT_EQ(item->itemIdentifier(), fp::kRootContainerItemIdentifier);
  }
}

// Each case pairs one scripted reply for the room fetch with the state the extension should reach.
// PrintTo makes gtest print the case name instead of the struct's raw bytes.
struct FetchFailure {
  const char* name;
  Reply reply;
  int state;
  friend void PrintTo(const FetchFailure& failure, std::ostream* out) { *out << failure.name; }
};

class ExtensionStartUpFailure : public ExtensionTest, public ::testing::WithParamInterface<FetchFailure> {};

// The reply is scripted before start(), so the room fetch made during start-up receives it. The
// hub must see no request, because live changes are only set up once a room loads.
TEST_P(ExtensionStartUpFailure, AFailedRoomFetchSetsTheState) {
  service.script("GET", "/sites/7", GetParam().reply);
  signIn();
  auto& ext = start();
  EXPECT_EQ(ext.vantorelState(), GetParam().state);
  EXPECT_EQ(ext.liveChanges(), nullptr);
  EXPECT_EQ(hub.requests().size(), 0u);
}

// A 401 and service code 15001 lead to the must-login state, while a 500 or a dropped connection
// lead to the error state. The lambda turns each case name into the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Replies, ExtensionStartUpFailure,
    ::testing::Values(
        FetchFailure{"Unauthorized", Reply::serviceError(401, 0, "Token expired"), kVantorelStateMustLogin},
        FetchFailure{"ServiceCode15001", Reply::serviceError(400, 15001, "Invalid token"), kVantorelStateMustLogin},
        FetchFailure{"ServerError", Reply::serviceError(500, 0, "Down"), kVantorelStateError},
        FetchFailure{"Dropped", Reply::dropped(), kVantorelStateError}),
    [](const ::testing::TestParamInfo<FetchFailure>& info) { return info.param.name; });

// Here the room record loads but its rights request fails. The state becomes error, no hub
// connection is made, yet the room is kept, so folder lookup and enumeration still work through
// it.
TEST_F(ExtensionTest, ARoomThatFailsToLoadIsAnErrorWithoutLiveChangesButStillServesItsFolders) {
  const auto folder = service.addFolder(kSite, root, "Contracts");
  service.script("GET", "/sites/7/righttypes", Reply::serviceError(500, 0, "Rights are down"));
  signIn();
  auto& ext = start();
  EXPECT_EQ(ext.vantorelState(), kVantorelStateError);
  EXPECT_EQ(ext.liveChanges(), nullptr);
  ASSERT_NE(ext.room(), nullptr);
  EXPECT_EQ(hub.requests().size(), 0u);

  auto found = lookUp(folderIdentifier(folder));
  // On failure, the error's debug description is streamed into the assertion message so the cause
  // appears in the test output.
  ASSERT_TRUE(found->get<0>()) << (found->get<1>() ? found->get<1>()->debugDescription() : "");
  EXPECT_EQ(found->get<0>()->filename(), "Contracts");
  auto enumerator = ext.enumerator(folderIdentifier(root), {}, nullptr);
  EXPECT_TRUE(isEnumeratorOf(enumerator, typeid(HVProviderEnumerator)));
}

TEST_F(ExtensionTest, ALoadedRoomIsReadyAndListensToItsHubWithTheToken) {
  auto& ext = startSignedIn();
  ASSERT_NE(ext.liveChanges(), nullptr);
  ASSERT_NE(ext.room(), nullptr);
  EXPECT_EQ(ext.room()->siteId(), kSite);
  // The hub connection is asynchronous, so the test pumps until a handshake completes before
  // inspecting the upgrade request. That request carries the site id as a query value and the
  // access token in a cookie.
  ASSERT_TRUE(pumpUntil([&] { return hub.handshakesCompleted() >= 1; }));
  auto upgrades = hub.requests("GET");
  ASSERT_FALSE(upgrades.empty());
  EXPECT_EQ(upgrades[0].queryValue("siteId"), "7");
  EXPECT_EQ(upgrades[0].header("Cookie"), "x-vantorel-hubbearer=" + service.accessToken());
  EXPECT_TRUE(ext.temporaryDirURL().has_value());
}

TEST_F(ExtensionTest, AnInvalidHubAddressIsAnError) {
  // Only the hub URL is replaced by an unparsable string; the service base URL is kept. The room
  // still loads, but the bad hub address leaves the error state with no live changes.
  platform::Bundle::overrideMainForTesting(
      {{"HalviskBaseAPIURL", service.baseURL()}, {"HalviskHubURL", "no hub here"}});
  signIn();
  auto& ext = start();
  EXPECT_EQ(ext.vantorelState(), kVantorelStateError);
  EXPECT_EQ(ext.liveChanges(), nullptr);
  EXPECT_NE(ext.room(), nullptr);
}

// Once signed in, only the root and folders get the service-backed enumerator, and the login
// identifier still gets the login enumerator. Files, garbage and an identifier of unknown kind get
// null.
TEST_F(ExtensionTest, OnlyFoldersAndTheRootAreEnumeratedFromTheService) {
  auto& ext = startSignedIn();
  EXPECT_TRUE(
      isEnumeratorOf(ext.enumerator(fp::kRootContainerItemIdentifier, {}, nullptr), typeid(HVProviderEnumerator)));
  EXPECT_TRUE(isEnumeratorOf(ext.enumerator(folderIdentifier(root), {}, nullptr), typeid(HVProviderEnumerator)));
  EXPECT_TRUE(
      isEnumeratorOf(ext.enumerator(std::string(kLoginActionItemIdentifier), {}, nullptr), typeid(HVLoginEnumerator)));
  for (const std::string& container :
       std::vector<std::string>{fileIdentifier(4, root), std::string("garbage"), std::string("unknown-7-1-0")}) {
    std::optional<platform::Error> error;
    // Given an error pointer, the call fills in the Cocoa-domain error 3328 with the "not a
    // folder" message. With a null pointer, it just returns null.
    EXPECT_EQ(ext.enumerator(container, {}, &error), nullptr) << container;
    ASSERT_TRUE(error.has_value()) << container;
    EXPECT_TRUE(error->is(platform::kCocoaErrorDomain, 3328)) << container;
    EXPECT_EQ(error->localizedDescription(), "Object is not a folder");
    EXPECT_EQ(ext.enumerator(container, {}, nullptr), nullptr) << "no error wanted";
  }
}

// The root item has no parent, and the trash is named "Trash Bin". A top-level folder's parent is
// the root container identifier, not folderIdentifier(root). A file's parent is the folder passed
// to fileIdentifier.
TEST_F(ExtensionTest, LookupOfTheRootTrashFoldersAndFiles) {
  const auto folder = service.addFolder(kSite, root, "Contracts");
  const auto file = service.addFile(kSite, folder, "offer.pdf", "%PDF");
  startSignedIn();

  auto rootItem = lookUp(fp::kRootContainerItemIdentifier)->get<0>();
  ASSERT_TRUE(rootItem);
  EXPECT_EQ(rootItem->itemIdentifier(), fp::kRootContainerItemIdentifier);
  EXPECT_EQ(rootItem->parentItemIdentifier(), std::nullopt);
  EXPECT_EQ(lookUp(fp::kTrashContainerItemIdentifier)->get<0>()->filename(), "Trash Bin");

  auto folderItem = lookUp(folderIdentifier(folder))->get<0>();
  ASSERT_TRUE(folderItem);
  EXPECT_EQ(folderItem->filename(), "Contracts");
  EXPECT_EQ(folderItem->parentItemIdentifier(), fp::kRootContainerItemIdentifier);
  auto fileItem = lookUp(fileIdentifier(file, folder))->get<0>();
  ASSERT_TRUE(fileItem);
  EXPECT_EQ(fileItem->filename(), "offer.pdf");
  EXPECT_EQ(fileItem->parentItemIdentifier(), folderIdentifier(folder));
}

// After sign-in, the login identifier no longer resolves. Each unknown identifier yields a
// no-such-item error that carries the identifier under the non-existent-item key, and the
// completion runs exactly once.
TEST_F(ExtensionTest, UnknownIdentifiersAreNonExistentItemsOutsideTheLoginState) {
  startSignedIn();
  for (const std::string& identifier :
       std::vector<std::string>{std::string(kLoginActionItemIdentifier), std::string("garbage"), folderIdentifier(9999),
                                fileIdentifier(9999, root)}) {
    auto found = lookUp(identifier);
    EXPECT_EQ(found->get<0>(), nullptr) << identifier;
    ASSERT_TRUE(found->get<1>().has_value()) << identifier;
    EXPECT_TRUE(found->get<1>()->is(platform::kFileProviderErrorDomain, fp::error_code::kNoSuchItem)) << identifier;
    EXPECT_EQ(found->get<1>()->userInfo().value(std::string(fp::kErrorNonExistentItemIdentifierKey), ""), identifier);
    EXPECT_EQ(found->calls(), 1);
  }
}

// A 503 at start-up leaves the extension with no room. Each later root lookup fetches the room
// again: a 401 offers the login folder without an error and keeps the room null, and a 500 reports
// the server as unreachable.
TEST_F(ExtensionTest, TheRootBeforeTheRoomIsKnownFetchesItOrOffersTheLogin) {
  service.script("GET", "/sites/7", Reply::serviceError(503, 0, "Maintenance"));
  signIn();
  auto& ext = start();
  ASSERT_EQ(ext.vantorelState(), kVantorelStateError);
  ASSERT_EQ(ext.room(), nullptr);

  // The token has expired meanwhile: the login folder, not an error.
  service.script("GET", "/sites/7", Reply::serviceError(401, 0, "Expired"));
  auto login = lookUp(fp::kRootContainerItemIdentifier);
  EXPECT_FALSE(login->get<1>().has_value());
  ASSERT_TRUE(login->get<0>());
  EXPECT_EQ(login->get<0>()->filename(), "Login Folder");
  EXPECT_EQ(login->get<0>()->itemIdentifier(), fp::kRootContainerItemIdentifier);
  EXPECT_EQ(ext.room(), nullptr);

  // Any other failure: the server is unreachable.
  service.script("GET", "/sites/7", Reply::serviceError(500, 0, "Down"));
  auto failed = lookUp(fp::kRootContainerItemIdentifier);
  ASSERT_TRUE(failed->get<1>().has_value());
  EXPECT_TRUE(failed->get<1>()->is(platform::kFileProviderErrorDomain, fp::error_code::kServerUnreachable));

  // The service is back: the room is fetched, loaded and kept.
  auto rootItem = lookUp(fp::kRootContainerItemIdentifier);
  ASSERT_TRUE(rootItem->get<0>());
  EXPECT_EQ(rootItem->get<0>()->filename(), "Room 7");
  EXPECT_NE(ext.room(), nullptr);
}

// The trash mapping is checked without signing in. Only the root reports a trash container, and
// any folder gets nullopt.
TEST_F(ExtensionTest, OnlyTheRootHasATrash) {
  auto& ext = start();
  EXPECT_EQ(ext.trashContainerItemIdentifier(fp::kRootContainerItemIdentifier), fp::kTrashContainerItemIdentifier);
  EXPECT_EQ(ext.trashContainerItemIdentifier(folderIdentifier(3)), std::nullopt);
}

}  // namespace
}  // namespace corvane::provider::extension_testing
