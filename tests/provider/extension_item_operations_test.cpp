// The extension object's item operations: which service operation a request
// becomes, unchanged contents, the login document, downloaded names and
// refused deletions.
#include <gtest/gtest.h>

#include <fstream>

#include "corvane/provider/provider_items.h"
#include "extension_fixture.h"

namespace corvane::provider::extension_testing {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh service double holding a folder named Contracts under the room root, with
// offer.txt inside it holding the content first draft.
class ItemOperationsTest : public ExtensionTest {
 protected:
  ItemOperationsTest() {
    folder = service.addFolder(kSite, root, "Contracts");
    file = service.addFile(kSite, folder, "offer.txt", "first draft");
  }

  fs::path contentsFile(const std::string& bytes) {
    // written_ is bumped before use, so names run contents-1, contents-2 and so on. Each call
    // makes a new file even for the same bytes.
    const fs::path path = home_ / ("contents-" + std::to_string(++written_));
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Whatever name is given, the template points at the fixture's file, so a different name reads
  // as a rename of offer.txt.
  std::shared_ptr<fp::ItemTemplate> fileTemplate(const std::string& name) const {
    auto item = std::make_shared<fp::ItemTemplate>();
    item->identifier = fileIdentifier(file, folder);
    item->parent = folderIdentifier(folder);
    item->name = name;
    item->type = fp::UTType::plainText();
    return item;
  }

  std::shared_ptr<ChangeResult> modify(const fp::ItemPtr& item, fp::ItemFields fields,
                                       std::optional<fs::path> contents = std::nullopt) {
    auto result = makeCompletion<fp::ItemPtr, fp::ItemFields, bool, std::optional<platform::Error>>();
    // Sends empty version and request arguments and waits on the main queue for the answer.
    extension->modifyItem(item, {}, fields, std::move(contents), {}, result->callback());
    EXPECT_TRUE(result->wait());
    return result;
  }

  std::size_t uploadSessions() const {
    // Upload sessions are requested per folder, so this counts how many uploads the extension
    // started for the fixture's file.
    return service.requests("POST", "/sites/7/folders/" + std::to_string(folder) + "/upload-session/request").size();
  }

  std::int64_t folder = 0;
  std::int64_t file = 0;

 private:
  int written_ = 0;
};

// Asked for a new name and new contents together, the extension answers only kFilename and asks
// for no fetch. It starts no upload, and the service keeps the first draft.
TEST_F(ItemOperationsTest, ANewNameWithNewContentsOnlyRenames) {
  startSignedIn();
  auto result = modify(fileTemplate("offer-final.txt"), fp::field::kFilename | fp::field::kContents,
                       contentsFile("second draft"));
  ASSERT_FALSE(result->get<3>().has_value()) << result->get<3>()->debugDescription();
  ASSERT_TRUE(result->get<0>());
  EXPECT_EQ(result->get<0>()->filename(), "offer-final.txt");
  EXPECT_EQ(result->get<1>(), fp::field::kFilename);
  EXPECT_FALSE(result->get<2>());
  EXPECT_EQ(service.file(kSite, file)->value("fileName", ""), "offer-final.txt");
  EXPECT_EQ(service.fileContent(kSite, file), "first draft");
  EXPECT_EQ(uploadSessions(), 0u);
}

TEST_F(ItemOperationsTest, SavingTheSameBytesAgainUploadsNothingUntilTheMemoryFades) {
  LogLines log;
  auto& ext = startSignedIn();
  const auto bytes = contentsFile("second draft");

  auto first = modify(fileTemplate("offer.txt"), fp::field::kContents, bytes);
  ASSERT_FALSE(first->get<3>().has_value()) << first->get<3>()->debugDescription();
  EXPECT_EQ(first->get<1>(), fp::field::kContents);
  EXPECT_TRUE(first->get<2>()) << "an upload asks the system to fetch the new contents";
  EXPECT_EQ(uploadSessions(), 1u);

  // This is another contents file with the same bytes, yet it is answered as unchanged. So the
  // remembered key does not depend on the contents file's path. The answer is the fixture's item,
  // with no fetch and no new session.
  auto second = modify(fileTemplate("offer.txt"), fp::field::kContents, contentsFile("second draft"));
  ASSERT_FALSE(second->get<3>().has_value()) << second->get<3>()->debugDescription();
  ASSERT_TRUE(second->get<0>());
  EXPECT_EQ(second->get<0>()->itemIdentifier(), fileIdentifier(file, folder));
  EXPECT_EQ(second->get<1>(), fp::field::kContents);
  EXPECT_FALSE(second->get<2>());
  EXPECT_EQ(uploadSessions(), 1u);
  auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "File contents unmodified for offer.txt"), lines.end());

  // Confirmed once, the key is forgotten after a while: the next save uploads.
  ASSERT_TRUE(pumpUntil([&] { return !ext.remembersUploadedContent(fileIdentifier(file, folder)); }));
  // pumpUntil has waited out the 200 ms memory set in start(), so the first contents file now
  // uploads again and makes the second session.
  auto third = modify(fileTemplate("offer.txt"), fp::field::kContents, bytes);
  ASSERT_FALSE(third->get<3>().has_value());
  EXPECT_TRUE(third->get<2>());
  EXPECT_EQ(uploadSessions(), 2u);
}

TEST_F(ItemOperationsTest, AFailedUploadDoesNotMakeTheSameBytesLookUnchanged) {
  auto& ext = startSignedIn();
  service.script("POST", "/sites/7/folders/" + std::to_string(folder) + "/upload-session/request",
                 Reply::serviceError(500, 0, "Storage full"));
  auto failed = modify(fileTemplate("offer.txt"), fp::field::kContents, contentsFile("second draft"));
  ASSERT_TRUE(failed->get<3>().has_value());
  // If the failed bytes were remembered, the retry below would be answered as unchanged and never
  // reach the service.
  EXPECT_FALSE(ext.remembersUploadedContent(fileIdentifier(file, folder)));

  auto retried = modify(fileTemplate("offer.txt"), fp::field::kContents, contentsFile("second draft"));
  ASSERT_FALSE(retried->get<3>().has_value()) << retried->get<3>()->debugDescription();
  EXPECT_TRUE(retried->get<2>());
  // One session comes from the failed attempt and one from the retry.
  EXPECT_EQ(uploadSessions(), 2u);
}

TEST_F(ItemOperationsTest, LinksAndAliasesCannotBeCreated) {
  auto& ext = startSignedIn();
  // Both link types are refused before createItem returns. The completion has already been called
  // once, with Cocoa code 3328 and no item.
  for (const auto& type : {fp::UTType::symbolicLink(), fp::UTType::aliasFile()}) {
    auto item = fileTemplate("link");
    item->type = type;
    auto result = makeCompletion<fp::ItemPtr, fp::ItemFields, bool, std::optional<platform::Error>>();
    ext.createItem(item, 0, contentsFile("target"), {}, result->callback());
    ASSERT_EQ(result->calls(), 1) << "answered at once";
    ASSERT_TRUE(result->get<3>().has_value());
    EXPECT_TRUE(result->get<3>()->is(platform::kCocoaErrorDomain, 3328));
    EXPECT_EQ(result->get<0>(), nullptr);
  }
  EXPECT_EQ(uploadSessions(), 0u);
}

TEST_F(ItemOperationsTest, CreatingAFolderMakesItOnTheService) {
  auto& ext = startSignedIn();
  auto item = std::make_shared<fp::ItemTemplate>();
  item->identifier = "new-folder";
  item->parent = folderIdentifier(folder);
  item->name = "Annexes";
  item->type = fp::UTType::folder();
  auto result = makeCompletion<fp::ItemPtr, fp::ItemFields, bool, std::optional<platform::Error>>();
  // new-folder is only the system's identifier. The answer carries the identifier built from the
  // folder id the service gave, with an empty field set.
  ext.createItem(item, fp::field::kFilename, std::nullopt, {}, result->callback());
  ASSERT_TRUE(result->wait());
  ASSERT_FALSE(result->get<3>().has_value()) << result->get<3>()->debugDescription();
  ASSERT_TRUE(result->get<0>());
  EXPECT_EQ(result->get<0>()->filename(), "Annexes");
  EXPECT_EQ(result->get<1>(), 0u);
  auto children = service.subfolders(kSite, folder);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(result->get<0>()->itemIdentifier(), folderIdentifier(children[0]["folderId"].get<std::int64_t>()));
}

TEST_F(ItemOperationsTest, ANewFileIsUploadedAndAMovedOneReportsItsNewParent) {
  auto& ext = startSignedIn();
  auto created = makeCompletion<fp::ItemPtr, fp::ItemFields, bool, std::optional<platform::Error>>();
  auto item = std::make_shared<fp::ItemTemplate>();
  item->identifier = "new-file";
  item->parent = folderIdentifier(folder);
  item->name = "minutes.txt";
  item->type = fp::UTType::plainText();
  // A new file answers no remaining fields and no fetch, and Docs then holds it next to offer.txt.
  ext.createItem(item, fp::field::kFilename | fp::field::kContents, contentsFile("minutes"), {}, created->callback());
  ASSERT_TRUE(created->wait());
  ASSERT_FALSE(created->get<3>().has_value()) << created->get<3>()->debugDescription();
  ASSERT_TRUE(created->get<0>());
  EXPECT_EQ(created->get<0>()->filename(), "minutes.txt");
  EXPECT_EQ(created->get<1>(), 0u);
  EXPECT_FALSE(created->get<2>());
  EXPECT_EQ(service.files(kSite, folder).size(), 2u);

  auto moved = fileTemplate("offer.txt");
  // The move is asked through the parent field alone. The answer names the root as parent, and the
  // service's folderId becomes the room's root id.
  moved->parent = fp::kRootContainerItemIdentifier;
  auto result = modify(moved, fp::field::kParentItemIdentifier);
  ASSERT_FALSE(result->get<3>().has_value()) << result->get<3>()->debugDescription();
  ASSERT_TRUE(result->get<0>());
  EXPECT_EQ(result->get<1>(), fp::field::kParentItemIdentifier);
  EXPECT_EQ(result->get<0>()->parentItemIdentifier(), fp::kRootContainerItemIdentifier);
  EXPECT_EQ(service.file(kSite, file)->value("folderId", 0), root);
}

TEST_F(ItemOperationsTest, FetchingTheLoginItemDeliversTheLoginDocumentASecondLater) {
  // Without signIn the extension starts in the must-login state, yet it still has a temporary
  // directory for the login document.
  auto& ext = start();
  ASSERT_EQ(ext.vantorelState(), kVantorelStateMustLogin);
  ASSERT_TRUE(ext.temporaryDirURL());
  auto result = makeCompletion<std::optional<fs::path>, fp::ItemPtr, std::optional<platform::Error>>();
  ext.fetchContents(kLoginActionItemIdentifier, std::nullopt, {}, result->callback());
  // Running every block already queued on the main queue still leaves the completion uncalled.
  platform::dispatch::drainMainQueue();
  EXPECT_EQ(result->calls(), 0) << "delivered only after a second";

  // The working set already knows: the login item goes, the placeholder root comes.
  auto changes = takeWorkingSetChanges();
  // Before the document arrives, the working set already lists the login item as deleted and the
  // root item named Root Folder.
  EXPECT_EQ(changes->deleted(), std::vector<fp::ItemIdentifier>{kLoginActionItemIdentifier});
  ASSERT_EQ(changes->items().size(), 1u);
  EXPECT_EQ(changes->items()[0]->itemIdentifier(), fp::kRootContainerItemIdentifier);
  EXPECT_EQ(changes->items()[0]->filename(), "Root Folder");

  ASSERT_TRUE(result->wait());
  ASSERT_FALSE(result->get<2>().has_value());
  const auto path = result->get<0>();
  ASSERT_TRUE(path);
  // The document sits in the extension's temporary directory under a UUID name. It holds a
  // property list naming the login action and room 7's domain.
  EXPECT_EQ(path->parent_path(), *ext.temporaryDirURL());
  EXPECT_TRUE(platform::isUUID(path->filename().string())) << *path;
  auto document = platform::parsePropertyList(platform::readRegularFile(*path).value_or(""));
  ASSERT_TRUE(document.ok());
  EXPECT_EQ(document.value(), (Json{{"action", "login"}, {"domain", "production-7"}}));

  auto item = result->get<1>();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->itemIdentifier(), kLoginActionItemIdentifier);
  EXPECT_EQ(item->filename(), "Login to Halvisk.halviskaction");
  EXPECT_EQ(item->parentItemIdentifier(), fp::kRootContainerItemIdentifier);
  EXPECT_EQ(item->documentSize(), fs::file_size(*path));
}

// One parameter row: how the file is stored, how the service names the download, and what the item
// is called afterwards. PrintTo labels the row in gtest output.
struct DownloadedName {
  const char* stored;      // the file's name in the room
  const char* downloaded;  // the name the service sends with the content
  const char* presented;   // the item's name after the download
  friend void PrintTo(const DownloadedName& name, std::ostream* out) {
    *out << name.stored << " downloaded as " << name.downloaded;
  }
};

class DownloadNames : public ItemOperationsTest, public ::testing::WithParamInterface<DownloadedName> {};

TEST_P(DownloadNames, TheDownloadedExtensionIsAddedWhenTheNameLacksIt) {
  // The file is added and its export reply scripted before start(), so the download gets the row's
  // Content-Disposition name.
  const auto id = service.addFile(kSite, folder, GetParam().stored, "%PDF-1.7 body");
  Reply reply = Reply::text(200, "%PDF-1.7 body");
  reply.headers = {{"Content-Type", "application/octet-stream"},
                   {"Content-Disposition", std::string("attachment; filename=\"") + GetParam().downloaded + "\""}};
  service.script("GET", "/sites/7/files/" + std::to_string(id) + "/binary/export", reply);
  auto& ext = startSignedIn();

  auto result = makeCompletion<std::optional<fs::path>, fp::ItemPtr, std::optional<platform::Error>>();
  ext.fetchContents(fileIdentifier(id, folder), std::nullopt, {}, result->callback());
  ASSERT_TRUE(result->wait());
  ASSERT_FALSE(result->get<2>().has_value()) << result->get<2>()->debugDescription();
  const auto path = result->get<0>();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->parent_path(), *ext.temporaryDirURL());
  const std::string name = path->filename().string();
  // The fetched file is named halvisk-, a 36-character UUID, a dash, then the name the service
  // sent. The offsets 8 and 8 + 36 slice out exactly those parts.
  ASSERT_EQ(name.rfind("halvisk-", 0), 0u) << name;
  EXPECT_TRUE(platform::isUUID(name.substr(8, 36))) << name;
  EXPECT_EQ(name.substr(8 + 36), std::string("-") + GetParam().downloaded);
  EXPECT_EQ(platform::readRegularFile(*path), "%PDF-1.7 body");
  ASSERT_TRUE(result->get<1>());
  EXPECT_EQ(result->get<1>()->filename(), GetParam().presented);
}

// report gains a lower-cased .pdf. notes.TXT keeps its own extension, since the sent one differs
// only in case. data stays without one. scan.jpeg gets .png appended, because its extension
// differs.
INSTANTIATE_TEST_SUITE_P(Names, DownloadNames,
                         ::testing::Values(DownloadedName{"report", "report.PDF", "report.pdf"},
                                           DownloadedName{"notes.TXT", "notes.txt", "notes.TXT"},
                                           DownloadedName{"data", "data", "data"},
                                           DownloadedName{"scan.jpeg", "scan.png", "scan.jpeg.png"}));

TEST_F(ItemOperationsTest, ADeletionTheServiceRefusesForAnExistingItemIsRejected) {
  auto& ext = startSignedIn();
  // The refusal answers the items endpoint. The error is deletion-rejected, with the item's file
  // name in its user info, and the file stays on the service.
  service.script("PUT", "/sites/7/items", Reply::serviceError(403, 0, "Locked"));
  auto refused = makeCompletion<std::optional<platform::Error>>();
  ext.deleteItem(fileIdentifier(file, folder), {}, {}, refused->callback());
  ASSERT_TRUE(refused->wait());
  ASSERT_TRUE(refused->get<0>().has_value());
  EXPECT_TRUE(refused->get<0>()->is(platform::kFileProviderErrorDomain, fp::error_code::kDeletionRejected));
  EXPECT_EQ(refused->get<0>()->userInfo()[std::string(fp::kErrorItemKey)]["filename"], "offer.txt");
  EXPECT_TRUE(service.file(kSite, file).has_value());

  auto deleted = makeCompletion<std::optional<platform::Error>>();
  // The retry is no longer answered by the scripted refusal and succeeds.
  ext.deleteItem(fileIdentifier(file, folder), {}, {}, deleted->callback());
  ASSERT_TRUE(deleted->wait());
  EXPECT_FALSE(deleted->get<0>().has_value()) << deleted->get<0>()->debugDescription();
}

TEST_F(ItemOperationsTest, DeletingWhatIsNoItemOfTheRoomCountsAsDone) {
  LogLines log;
  auto& ext = startSignedIn();
  // Neither string names an item of the room. Each deletion is answered before deleteItem returns,
  // without error and without any PUT, and each leaves one log line.
  for (const std::string& identifier : std::vector<std::string>{"garbage", "unknown-7-1-0"}) {
    auto result = makeCompletion<std::optional<platform::Error>>();
    ext.deleteItem(identifier, {}, {}, result->callback());
    ASSERT_EQ(result->calls(), 1) << identifier;
    EXPECT_FALSE(result->get<0>().has_value()) << identifier;
  }
  EXPECT_TRUE(service.requests("PUT", "/sites").empty());
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST_F(ItemOperationsTest, DateChangesAreKeptLocallyAndOtherFieldsAreUnsupported) {
  startSignedIn();
  auto item = fileTemplate("offer.txt");
  // Only the last-used date is asked for. It is kept locally and the very template given is handed
  // back.
  item->lastUsed = std::chrono::system_clock::now() - std::chrono::hours(1);
  auto lastUsed = modify(item, fp::field::kLastUsedDate);
  ASSERT_FALSE(lastUsed->get<3>().has_value());
  EXPECT_EQ(lastUsed->get<0>(), item);
  EXPECT_EQ(lastUsed->get<1>(), fp::field::kLastUsedDate);

  // Whole seconds, 400 days back, so the date read back from the service can compare equal.
  const auto modified = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) -
                        std::chrono::hours(24 * 400);
  item->modified = modified;
  auto dated = modify(item, fp::field::kContentModificationDate | fp::field::kLastUsedDate);
  ASSERT_FALSE(dated->get<3>().has_value()) << dated->get<3>()->debugDescription();
  ASSERT_TRUE(dated->get<0>());
  // With the content date the item is reloaded from the service. Only that field is answered back;
  // the last-used date asked alongside is not.
  EXPECT_NE(dated->get<0>(), item) << "reloaded from the service";
  EXPECT_EQ(dated->get<1>(), fp::field::kContentModificationDate);
  EXPECT_EQ(dated->get<0>()->contentModificationDate(), modified);

  LogLines log;
  // LogLines is created only now, so its single line belongs to this request, where 0x10 prints as
  // 16.
  auto other = modify(item, 0x10);
  ASSERT_TRUE(other->get<3>().has_value());
  EXPECT_TRUE(other->get<3>()->is(platform::kCocoaErrorDomain, 3328));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Modify item request for 16"});
}

TEST_F(ItemOperationsTest, OperationsThatNeedTheServiceFailWithoutASignedInSession) {
  auto& ext = start();
  ASSERT_EQ(ext.session(), nullptr);
  auto deleted = makeCompletion<std::optional<platform::Error>>();
  ext.deleteItem(fileIdentifier(file, folder), {}, {}, deleted->callback());
  auto fetched = makeCompletion<std::optional<fs::path>, fp::ItemPtr, std::optional<platform::Error>>();
  ext.fetchContents(fileIdentifier(file, folder), std::nullopt, {}, fetched->callback());
  // modify waits by itself; the delete and fetch are waited for afterwards. All three must fail as
  // not authenticated, with no request reaching the service.
  auto renamed = modify(fileTemplate("other.txt"), fp::field::kFilename);
  ASSERT_TRUE(deleted->wait() && fetched->wait());
  for (const auto& error : {deleted->get<0>(), fetched->get<2>(), renamed->get<3>()}) {
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->is(platform::kFileProviderErrorDomain, fp::error_code::kNotAuthenticated));
  }
  EXPECT_TRUE(service.requests().empty());
}

// The digests of the three bytes abc come back as lowercase hex. Once the file is removed, SHA1
// fails with Cocoa code 4 and the path under NSFilePath.
TEST(FileDigests, HexDigestsOfAFileAndAnErrorForAMissingOne) {
  const auto path = fs::temp_directory_path() / ("corvane-digest-" + platform::makeUUID());
  std::ofstream(path, std::ios::binary) << "abc";
  EXPECT_EQ(FileProviderExtension::MD5HashOfFileAtPath(path).value(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(FileProviderExtension::SHA1HashOfFileAtPath(path).value(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  fs::remove(path);
  auto missing = FileProviderExtension::SHA1HashOfFileAtPath(path);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(platform::kCocoaErrorDomain, 4));
  EXPECT_EQ(missing.error().userInfo().value("NSFilePath", ""), path.string());
}

}  // namespace
}  // namespace corvane::provider::extension_testing
