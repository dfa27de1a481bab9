// The inode numbers the kernel is given: paths follow renames of folders,
// removed names lose their path but keep their inode while the kernel holds
// it, and the items shown are found again for invalidation.
#include <gtest/gtest.h>

#include "inodes.h"

namespace fusetest {
namespace {

using platform::fileprovider::fuse::detail::Inodes;

TEST(InodesTest, PathsFollowTheFoldersAndRenames) {
  Inodes inodes;
  auto docs = inodes.learn(Inodes::kRoot, "Documents", "docs");
  auto report = inodes.learn(docs, "report.txt", "report");
  EXPECT_EQ(inodes.learn(docs, "report.txt"), report) << "one name, one inode";
  EXPECT_EQ(inodes.path(Inodes::kRoot), "/");
  EXPECT_EQ(inodes.path(report), "/Documents/report.txt");
  EXPECT_EQ(inodes.path(docs, "new.txt"), "/Documents/new.txt");

  auto archive = inodes.learn(Inodes::kRoot, "Archive", "archive");
  inodes.renamed(Inodes::kRoot, "Documents", archive, "Papers");
  EXPECT_EQ(inodes.path(report), "/Archive/Papers/report.txt");
  EXPECT_EQ(inodes.at(Inodes::kRoot, "Documents"), std::nullopt);
  EXPECT_EQ(inodes.whereIs("report"), std::make_pair(docs, std::string("report.txt")));
  EXPECT_EQ(inodes.inodeOf("docs"), docs);
}

TEST(InodesTest, ARenameOverANameDetachesItsInode) {
  Inodes inodes;
  auto draft = inodes.learn(Inodes::kRoot, "draft.txt", "draft");
  auto final = inodes.learn(Inodes::kRoot, "final.txt", "final");
  inodes.renamed(Inodes::kRoot, "draft.txt", Inodes::kRoot, "final.txt");
  EXPECT_EQ(inodes.path(draft), "/final.txt");
  EXPECT_EQ(inodes.path(final), std::nullopt);
  EXPECT_EQ(inodes.whereIs("final"), std::nullopt) << "a detached name cannot be invalidated";
  EXPECT_EQ(inodes.at(Inodes::kRoot, "final.txt"), draft);
  // An open of the replaced inode (looked up just before the rename)
  // reaches the file that took its name; a removed one reaches nothing.
  bool replaced = false;
  EXPECT_EQ(inodes.openPath(final, &replaced), "/final.txt");
  EXPECT_TRUE(replaced) << "its open reaches another file";
  EXPECT_EQ(inodes.openPath(draft, &replaced), "/final.txt");
  EXPECT_FALSE(replaced);
  auto scratch = inodes.learn(Inodes::kRoot, "scratch", "scratch");
  inodes.removed(Inodes::kRoot, "scratch");
  EXPECT_EQ(inodes.openPath(scratch), std::nullopt);
}

// A request tells whether a rename ran while it did (it may have met
// another file than its inode stood for).
TEST(InodesTest, RenamesUnderWayAreSeenByRequestsTheyOverlap) {
  Inodes inodes;
  auto before = inodes.moment();
  EXPECT_FALSE(inodes.renamedSince(before));
  inodes.renameStarts();
  EXPECT_TRUE(inodes.renamedSince(before)) << "one started since";
  auto during = inodes.moment();
  EXPECT_TRUE(inodes.renamedSince(during)) << "one under way";
  inodes.renameEnds();
  EXPECT_TRUE(inodes.renamedSince(during));
  auto after = inodes.moment();
  EXPECT_FALSE(inodes.renamedSince(after));
}

TEST(InodesTest, RemovedAndForgottenInodes) {
  Inodes inodes;
  auto file = inodes.learn(Inodes::kRoot, "open.txt", "open");
  inodes.learn(Inodes::kRoot, "open.txt");  // two references
  inodes.removed(Inodes::kRoot, "open.txt");
  EXPECT_EQ(inodes.path(file), std::nullopt) << "an open file that was removed has no path";
  auto again = inodes.learn(Inodes::kRoot, "open.txt", "open-2");
  EXPECT_NE(again, file) << "a new file of the name is a new inode";

  inodes.forget(file, 1);
  EXPECT_EQ(inodes.inodeOf("open-2"), again);
  inodes.forget(again, 1);
  EXPECT_EQ(inodes.at(Inodes::kRoot, "open.txt"), std::nullopt);
  EXPECT_EQ(inodes.inodeOf("open-2"), std::nullopt);
  EXPECT_NE(inodes.learn(Inodes::kRoot, "open.txt"), again) << "numbers are not given twice";
}

}  // namespace
}  // namespace fusetest
