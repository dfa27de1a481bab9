/*
 * Tests the HTTP handlers that serve files from disk: shareFile for one fixed file,
 * shareFilesFromDirectory for any file below a root with a list of default names, and
 * directoryBrowser, which serves files and lists folders as HTML. Each test builds a handler,
 * calls it through get with a request whose ":path" parameter is the routed path, and checks
 * status, headers and body. The fixture's tree has symbolic links that lead out of the root, so
 * the tests can show that escaping paths and links get 404. It also checks sortEntryNames and
 * resolveInsideRoot.
 */
#include "httpserver/FileSharing.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace httpserver;
namespace fs = std::filesystem;
using testsupport::bodyText;

namespace {

// A root directory with a few files, a subdirectory and a secret beside it.
class FileSharingTest : public ::testing::Test {
protected:
  // base holds both the shared root and secret.txt beside it, so a path that climbs one level out
  // of root reaches a real file; a 404 there shows the path was refused, not that the file is
  // missing.
  fs::path base;
  fs::path root;

  void SetUp() override {
    char pattern[] = "/tmp/corvane-share-XXXXXX";
    base = ::mkdtemp(pattern);
    root = base / "root";
    fs::create_directories(root / "sub" / "empty");
    write(root / "page.html", "<p>page</p>");
    write(root / "index.html", "index");
    write(root / "sub" / "b.txt", "bee");
    write(base / "secret.txt", "secret");
    // escape.txt and up lead out of the root, to the secret file and to base, while inside.txt
    // points to a file under root, so the tests can tell an escaping link from one that stays
    // inside.
    fs::create_symlink(base / "secret.txt", root / "escape.txt");
    fs::create_symlink(base, root / "up");
    fs::create_symlink(root / "sub" / "b.txt", root / "inside.txt");
  }
  void TearDown() override { fs::remove_all(base); }

  static void write(const fs::path& path, const std::string& content) { std::ofstream(path) << content; }

  // A nullopt param leaves ":path" out of the request entirely. The request path is the prefix
  // directoryBrowser puts on its links, as the listing test shows with "/files/sub".
  static HttpResponse get(const RouteHandler& handler, std::optional<std::string> param,
                          const std::string& path = "/files/x") {
    HttpRequest request;
    request.path = path;
    if (param) request.params[":path"] = *param;
    return handler(request);
  }
};

} // namespace

TEST(EntryNames, SortedByLowerCaseKeepingListedOrderAmongEquals) {
  // The order ignores case and keeps the listed order among equals: "A" stays before "a" and
  // "Readme" before "README". "." and ".." come first because they sort before letters.
  std::vector<std::string> names{"b", "A", "a", "Readme", "README", ".", ".."};
  sortEntryNames(names);
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "A", "a", "b", "Readme", "README"}));
}

TEST_F(FileSharingTest, ShareFileServesWithoutContentType) {
  const auto response = get(shareFile((root / "page.html").string()), std::nullopt);
  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(response.headerFields().count("Content-Type"), 0u);
  EXPECT_EQ(bodyText(response), "<p>page</p>");
  EXPECT_EQ(get(shareFile((root / "missing").string()), std::nullopt).status(), 404);
}

TEST_F(FileSharingTest, ShareFilesFromDirectory) {
  // Default names are tried in order: "missing.html" does not exist, so an empty path falls
  // through to "index.html".
  const auto handler = shareFilesFromDirectory(root.string(), {"missing.html", "index.html"});
  const auto page = get(handler, "page.html");
  EXPECT_EQ(page.status(), 200);
  // A file named in the path gets a Content-Type matching its extension, while the default file
  // here and shareFile send none. Content-Length 11 is the byte count of "<p>page</p>".
  EXPECT_EQ(page.headerFields().at("Content-Type"), "text/html");
  EXPECT_EQ(page.headerFields().at("Content-Length"), "11");
  EXPECT_EQ(bodyText(page), "<p>page</p>");

  const auto nested = get(handler, "sub/b.txt");
  EXPECT_EQ(nested.headerFields().at("Content-Type"), "text/plain");
  EXPECT_EQ(bodyText(nested), "bee");

  const auto byDefault = get(handler, "");
  EXPECT_EQ(byDefault.status(), 200);
  EXPECT_EQ(byDefault.headerFields().count("Content-Type"), 0u);
  EXPECT_EQ(bodyText(byDefault), "index");

  EXPECT_EQ(get(handler, std::nullopt).status(), 404) << "no route parameter";
  EXPECT_EQ(get(handler, "missing.txt").status(), 404);
  // With no default names, an empty path points at the root folder itself, which this handler does
  // not serve.
  EXPECT_EQ(get(shareFilesFromDirectory(root.string()), "").status(), 404) << "a directory is not a file";
  EXPECT_EQ(get(handler, "inside.txt").status(), 200) << "a link that stays inside";
}

TEST_F(FileSharingTest, DirectoryBrowserListsServesAndFails) {
  const auto handler = directoryBrowser(root.string());
  const auto listing = get(handler, "sub", "/files/sub");
  EXPECT_EQ(listing.status(), 200);
  EXPECT_EQ(listing.headerFields().at("Content-Type"), "text/html");
  // Entries appear in sortEntryNames order, with "." and "..", each linked as the request path
  // plus "/" plus its name; the empty subfolder is listed like any other entry.
  EXPECT_EQ(bodyText(listing),
            "<!DOCTYPE html><html><body><table><tr><td><a href=\"/files/sub/.\">.</a></td></tr>"
            "<tr><td><a href=\"/files/sub/..\">..</a></td></tr><tr><td><a href=\"/files/sub/b.txt\">b.txt</a></td></tr>"
            "<tr><td><a href=\"/files/sub/empty\">empty</a></td></tr></table></body></html>");

  const auto file = get(handler, "sub/b.txt");
  EXPECT_EQ(file.status(), 200);
  EXPECT_EQ(file.headerFields().count("Content-Type"), 0u);
  EXPECT_EQ(bodyText(file), "bee");

  EXPECT_EQ(get(handler, std::nullopt).status(), 404);
  EXPECT_EQ(get(handler, "nothing-here").status(), 404);
  // A path that goes on below a regular file is answered like a missing entry.
  EXPECT_EQ(get(handler, "sub/b.txt/below").status(), 404) << "a file in the middle of the path";
  EXPECT_EQ(get(handler, "").status(), 200) << "the root itself";
}

TEST_F(FileSharingTest, HandlersNeverLeaveTheirRoot) {
  // Paths that end inside the root, such as "sub/.." or "./../root/page.html", are refused too.
  // The last value is built with an explicit length of 14 so its embedded NUL stays in the string;
  // a lookup that stopped at the NUL would reach page.html.
  const std::vector<std::string> outside = {
      "..", "../secret.txt", "sub/../../secret.txt", "sub/..", "./../root/page.html", "escape.txt", "up",
      "up/secret.txt", std::string("page.html\0.txt", 14),
  };
  for (const auto& handler : {shareFilesFromDirectory(root.string(), {"index.html"}), directoryBrowser(root.string())}) {
    for (const auto& value : outside) EXPECT_EQ(get(handler, value).status(), 404) << value;
  }
  EXPECT_FALSE(resolveInsideRoot(root.string(), "../root"));
  // The doubled slash is collapsed and the canonical path is returned. With "/" as the root, every
  // absolute path is inside it.
  EXPECT_EQ(resolveInsideRoot(root.string(), "sub//b.txt"), fs::canonical(root / "sub" / "b.txt").string());
  EXPECT_EQ(resolveInsideRoot("/", "etc"), "/etc") << "everything is below the file system root";
}
