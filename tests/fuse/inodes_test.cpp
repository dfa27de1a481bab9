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
  EXPECT_EQ(inodes.openPath(final), "/final.txt");
  EXPECT_EQ(inodes.openPath(draft), "/final.txt");
  auto scratch = inodes.learn(Inodes::kRoot, "scratch", "scratch");
  inodes.removed(Inodes::kRoot, "scratch");
  EXPECT_EQ(inodes.openPath(scratch), std::nullopt);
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
