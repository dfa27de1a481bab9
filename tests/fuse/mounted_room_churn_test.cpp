// Names churned in a mounted room (folders made and removed, files made,
// renamed and removed, folders removed under a program that works in them),
// and the waits between the mount and the kernel: every request is
// answered, the mount lets go when it stops while a program holds a folder,
// and the service ends up holding what the mount shows.
#include "kernel_notes.h"
#include "corvane/provider/item_trackers.h"
#include "mounted_room_fixture.h"

namespace mounted {
namespace {

namespace detail = platform::fileprovider::fuse::detail;

// Fails the test whenever the host breaks the rule between itself and the
// kernel (host_impl.h), whatever the build's assertions.
class MountedRoomChurnTest : public MountedRoomTest {
 protected:
  void SetUp() override {
    detail::setKernelRuleHook([](const std::string& what) { ADD_FAILURE() << "kernel rule broken: " << what; });
    MountedRoomTest::SetUp();
  }
  void TearDown() override {
    MountedRoomTest::TearDown();
    detail::setKernelRuleHook({});
  }

  // Everything below a folder of the service, as treeOf() shows a folder
  // of the mount.
  std::map<std::string, std::string> serviceTree(std::int64_t folder, const std::string& prefix = "") {
    std::map<std::string, std::string> out;
    for (const auto& [name, contents] : remoteFiles(folder)) out[prefix + name] = contents;
    for (const auto& sub : service.subfolders(kSite, folder)) {
      const auto path = prefix + sub["folderName"].get<std::string>() + "/";
      out[path] = "";
      out.merge(serviceTree(sub["folderId"].get<std::int64_t>(), path));
    }
    return out;
  }
};

// Whether a thread of this process waits in the kernel for a folder to drop
// a name from (a notice to the kernel held up by a request under way).
// Empty when the kernel's stacks cannot be read here.
std::optional<bool> noticeWaitsInKernel() {
  std::error_code ec;
  bool readable = false;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "stack");
    std::string stack((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    readable = readable || !stack.empty();
    if (stack.find("fuse_reverse_inval_entry") != std::string::npos) return true;
  }
  if (!readable) return std::nullopt;
  return false;
}

bool isRemoval(const RecordedRequest& r) {
  if (r.method == "GET") return false;
  const auto action = r.json().value("action", "");
  return action == "delete" || action == "remove";
}

// A program's rmdir holds the folder it removes from in the kernel until the
// mount answers it; the service's answer to the removal is held (and the
// mount would wait for it for minutes). Meanwhile the mount learns that a
// name of that same folder went on the service and must tell the kernel,
// which waits for the rmdir. A provider stopping then still lets go: the
// rmdir gets its answer, nothing waits for the notice.
TEST_F(MountedRoomChurnTest, AStopWhileANoticeWaitsForAFolderAnRmdirHoldsEnds) {
  stopProvider();
  tune = [](fuse::Settings& settings) { settings.listingTimeout = 10min; };
  mount();
  service.addFolder(kSite, root, "Gone");
  EXPECT_EQ(inMount([&] {
              struct stat st {};
              if (::stat((mnt / "hello.txt").c_str(), &st) != 0) return errno;
              return ::stat((mnt / "Gone").c_str(), &st) == 0 ? 0 : errno;
            }),
            0);
  auto held = service.hold(isRemoval);
  // Someone else removes hello.txt: the rmdir's own look at the root finds
  // it gone, and the kernel must forget the name while the rmdir holds the root.
  ASSERT_TRUE(service.removeFile(kSite, hello));
  auto rmdir = std::async(std::launch::async, [&] { return ::rmdir((mnt / "Gone").c_str()) == 0 ? 0 : errno; });
  ASSERT_TRUE(pumpUntil([&] { return held->held() >= 1; }));
  std::optional<bool> waits;
  ASSERT_TRUE(pumpUntil([&] { return !(waits = noticeWaitsInKernel()) || *waits; }));
  if (!waits) {
    held->release();
    rmdir.wait();
    GTEST_SKIP() << "the kernel's stacks cannot be read here";
  }
  auto stopped = std::async(std::launch::async, [&] { host->unmount(); });
  const bool ended = pumpUntil([&] { return stopped.wait_for(0s) == std::future_status::ready; }, 30s);
  EXPECT_TRUE(ended) << "the unmount waits for the notice, the notice for the rmdir, the rmdir for the unmount";
  held->release();  // lets everything end, also when it hung
  stopped.wait();
  ASSERT_TRUE(pumpUntil([&] { return rmdir.wait_for(0s) == std::future_status::ready; }));
  EXPECT_NE(rmdir.get(), 0) << "answered by the stop, not by the service";
}

// The identifiers of the folder among the containers the extension lists
// again when a change comes.
std::vector<std::string> trackedAs(std::int64_t folder) {
  std::vector<std::string> out;
  for (const auto& id : corvane::provider::HVContainerVisitTracker::defaultTracker().trackedContainerIds()) {
    platform::OptionalError error;
    const auto info = corvane::common::HVProviderHelper::parseItemIdentifier(id, &error);
    if (!error && info.itemId == static_cast<std::uint64_t>(folder)) out.push_back(id);
  }
  return out;
}

// A colleague's change is being handled (the extension lists the folder it
// names again, and the service holds that listing) when the provider stops:
// the stop ends that run, and the room mounted again starts from nothing of
// what the previous mount listed: no folder to list again for changes, no
// item to compare a new listing with.
TEST_F(MountedRoomChurnTest, AStopWhileAChangeIsHandledEndsItsRunAndLeavesNothingToTheNextMount) {
  ASSERT_TRUE(pumpUntil([&] { return hub.handshakesCompleted() >= 1; }));
  EXPECT_EQ(inMount([&] { return listNames(mnt / "Contracts"); }),
            (std::set<std::string>{"report.txt", "terms.txt"}));
  const auto contractsIds = trackedAs(contracts);
  ASSERT_EQ(contractsIds.size(), 1u);
  ASSERT_NE(corvane::provider::HVItemChangeTracker::defaultTracker().trackedItem(contractsIds[0]), nullptr);

  const auto listing = "/sites/7/folders/" + std::to_string(contracts) + "/";
  auto held = service.hold(
      [listing](const RecordedRequest& r) { return r.method == "GET" && r.apiPath.rfind(listing, 0) == 0; });
  const auto late = service.addFile(kSite, contracts, "late.txt", "from a colleague");
  announceFileChange(hub, late, contracts, 1);
  ASSERT_TRUE(pumpUntil([&] { return held->held() >= 1; }));
  auto stopped = std::async(std::launch::async, [&] {
    host.reset();
    extension.reset();
  });
  held->release();
  ASSERT_TRUE(pumpUntil([&] { return stopped.wait_for(0s) == std::future_status::ready; }));
  platform::dispatch::drainMainQueue();
  EXPECT_TRUE(corvane::provider::HVContainerVisitTracker::defaultTracker().trackedContainerIds().empty());
  EXPECT_EQ(corvane::provider::HVItemChangeTracker::defaultTracker().trackedItem(contractsIds[0]), nullptr);

  mount();
  EXPECT_EQ(inMount([&] { return listNames(mnt); }), (std::set<std::string>{"Archive", "Contracts", "hello.txt"}));
  EXPECT_TRUE(trackedAs(contracts).empty()) << "a folder this mount never listed";
  EXPECT_EQ(inMount([&] { return listNames(mnt / "Contracts"); }),
            (std::set<std::string>{"late.txt", "report.txt", "terms.txt"}));
}

// Several programs churn names in one folder at once: folders made and
// removed (some made again at once under the same name, some with a folder
// inside), files made, renamed and removed, a folder removed while a program
// still works in it. Every call gets its answer, the write-back drains once
// the churn stops, and the service then holds exactly what the mount shows.
TEST_F(MountedRoomChurnTest, ChurnOfNamesEndsWithTheServiceAndTheMountInAgreement) {
  ASSERT_EQ(inMount([&] { return ::mkdir((mnt / "Churn").c_str(), 0755) == 0 ? 0 : errno; }), 0);
  const fs::path churn = mnt / "Churn";
  constexpr int kPrograms = 4, kRounds = 12;
  auto failures = inMount([&] {
    std::mutex mu;
    std::vector<std::string> failed;
    auto expect = [&](bool ok, const std::string& what) {
      if (ok) return;
      std::lock_guard lock(mu);
      failed.push_back(what + ": " + std::strerror(errno));
    };
    std::vector<std::thread> programs;
    for (int p = 0; p < kPrograms; ++p) {
      programs.emplace_back([&, p] {
        for (int i = 0; i < kRounds; ++i) {
          const auto tag = std::to_string(p) + "-" + std::to_string(i);
          const auto folder = churn / ("d" + tag);
          expect(::mkdir(folder.c_str(), 0755) == 0, "mkdir " + folder.string());
          expect(::mkdir((folder / "inner").c_str(), 0755) == 0, "mkdir inner of " + folder.string());
          expect(::rmdir((folder / "inner").c_str()) == 0, "rmdir inner of " + folder.string());
          // A program that works in a folder being removed: its next make there fails.
          int at = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
          expect(at >= 0, "open " + folder.string());
          if (i % 2 == 0) {
            expect(::rmdir(folder.c_str()) == 0, "rmdir " + folder.string());
            if (at >= 0) expect(::mkdirat(at, "late", 0755) != 0 && errno == ENOENT, "mkdir in a removed folder");
            if (i % 4 == 0) expect(::mkdir(folder.c_str(), 0755) == 0, "mkdir again " + folder.string());
          }
          if (at >= 0) ::close(at);
          const auto file = churn / ("f" + tag + ".txt"), renamed = churn / ("g" + tag + ".txt");
          expect(spill(file, "churned " + tag) == 0, "write " + file.string());
          expect(::rename(file.c_str(), renamed.c_str()) == 0, "rename " + file.string());
          if (i % 3 == 0) expect(::unlink(renamed.c_str()) == 0, "unlink " + renamed.string());
        }
      });
    }
    for (auto& program : programs) program.join();
    return failed;
  }, kBusyWorkLimit);
  EXPECT_TRUE(failures.empty()) << failures.size() << " calls failed, the first: " << failures.front();
  ASSERT_TRUE(pumpUntil([&] { return host->waitForPendingChanges(0ms); }, 120s)) << "the write-back did not drain";
  auto churnFolder = folderNamed(service, root, "Churn");
  ASSERT_TRUE(churnFolder);
  const auto shown = inMount([&] { return treeOf(churn); });
  EXPECT_EQ(serviceTree(*churnFolder), shown);
  // What the churn left: the folders made again and those never removed,
  // and the renamed files not removed.
  std::size_t folders = 0, files = 0;
  for (const auto& [path, contents] : shown) (path.back() == '/' ? folders : files) += 1;
  EXPECT_EQ(folders, static_cast<std::size_t>(kPrograms * (kRounds / 2 + (kRounds + 3) / 4)));
  EXPECT_EQ(files, static_cast<std::size_t>(kPrograms * (kRounds - (kRounds + 2) / 3)));
}

}  // namespace
}  // namespace mounted
