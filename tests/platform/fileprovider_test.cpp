/*
 * Each test runs against its own temporary folder: SetUp creates a private directory and points
 * the host's state and mount roots into it, and TearDown deletes it. Helpers wrap each
 * asynchronous Manager call in a semaphore wait and return the value, the error, and whether the
 * completion ran on the calling thread. This lets tests require that completions arrive on another
 * thread. The cases cover the shared domains.json registry (file modes, round trips with outside
 * writes, corrupt content, concurrent adds), provider launching and the serving lock, and which
 * descriptors reach a started process. They also cover folder naming for temporary and
 * user-visible URLs, signal handlers, the extension table and the error builders.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/dispatch.h"
#include "platform/fileprovider.h"

using namespace platform;
using namespace platform::fileprovider;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Keeps only the permission and special bits (07777 masks out the file-type bits), so results
// compare directly with 0600 or 0700. A failed stat gives 0, which fails those comparisons instead
// of throwing.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Runs an asynchronous host call and waits for its completion; records
// whether the completion ran on the caller's thread.
// Polls `done` until it holds or ten seconds have passed.
template <class Predicate>
bool testWaitFor(Predicate done) {
  // The deadline is fixed once. A predicate that already holds returns true without sleeping;
  // otherwise it is polled every 5 ms for up to ten seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// ranInline starts as true, so if a completion never runs and the wait times out, any
// EXPECT_FALSE(ranInline) fails alongside the timeout.
template <class Value>
struct Outcome {
  Value value{};
  std::optional<Error> error;
  bool ranInline = true;
};

// The host's state and mount roots are process-wide, so each test repoints them at its own fresh
// folder before it runs.
class FileProviderHost : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in place, which is why it gets the string's buffer. The resulting
  // name becomes root_ only after the ASSERT confirms the folder was created.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "fp-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    host::setStateDirectory(root_ / "state");
    host::setMountRoot(root_ / "mount");
  }
  // The error_code overload keeps a failed removal from throwing out of TearDown.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The completion's thread id is compared with the caller's id captured before the call; the call
  // then waits up to ten seconds for the completion.
  static Outcome<std::vector<Domain>> domains() {
    Outcome<std::vector<Domain>> out;
    dispatch::Semaphore done;
    auto caller = std::this_thread::get_id();
    Manager::getDomains([&](std::vector<Domain> list, std::optional<Error> error) {
      out.value = std::move(list);
      out.error = std::move(error);
      out.ranInline = std::this_thread::get_id() == caller;
      done.signal();
    });
    EXPECT_TRUE(done.waitFor(10s));
    return out;
  }

  template <class Call>
  static Outcome<bool> errorCall(Call call) {
    Outcome<bool> out;
    dispatch::Semaphore done;
    auto caller = std::this_thread::get_id();
    call([&](std::optional<Error> error) {
      out.error = std::move(error);
      out.ranInline = std::this_thread::get_id() == caller;
      done.signal();
    });
    EXPECT_TRUE(done.waitFor(10s));
    return out;
  }
  static Outcome<bool> add(const Domain& d) {
    return errorCall([&](ErrorCompletion c) { Manager::addDomain(d, std::move(c)); });
  }
  static Outcome<bool> remove(const Domain& d) {
    return errorCall([&](ErrorCompletion c) { Manager::removeDomain(d, std::move(c)); });
  }

  // This is the same path SetUp gave the host as its state directory, so reading it shows exactly
  // what the host wrote.
  fs::path registryFile() const { return root_ / "state" / "domains.json"; }

  fs::path root_;
};

}  // namespace

// Before any add there is no file at all, and listing must still give an empty list.
TEST_F(FileProviderHost, RegistryRoundTripThroughTheSharedFile) {
  EXPECT_TRUE(domains().value.empty());  // no file yet
  auto a = add({"production-1", "Room One"});
  EXPECT_FALSE(a.error);
  EXPECT_FALSE(a.ranInline);
  EXPECT_FALSE(add({"production-2", "Room Two"}).error);

  // The registry file is readable only by its owner, and its folder is private.
  EXPECT_EQ(modeOf(registryFile()), 0600u);
  EXPECT_EQ(modeOf(root_ / "state"), 0700u);

  // Another process sees the same file: read it as it stands on disk.
  std::ifstream in(registryFile());
  // Reads the file directly to check its layout: an object whose "domains" array holds
  // identifier/displayName pairs in the order they were added.
  auto json = nlohmann::json::parse(in);
  ASSERT_EQ(json["domains"].size(), 2u);
  EXPECT_EQ(json["domains"][1]["identifier"], "production-2");
  EXPECT_EQ(json["domains"][1]["displayName"], "Room Two");

  // ... and a change another process writes is seen by our next read.
  json["domains"].push_back({{"identifier", "production-3"}, {"displayName", "Room Three"}});
  // Rewrites the file behind the host's back. The next listing must include production-3, so reads
  // are not answered from a cached copy.
  std::ofstream(registryFile(), std::ios::trunc) << json.dump();
  auto listed = domains();
  EXPECT_FALSE(listed.error);
  EXPECT_FALSE(listed.ranInline);
  EXPECT_EQ(listed.value, (std::vector<Domain>{{"production-1", "Room One"},
                                                {"production-2", "Room Two"},
                                                {"production-3", "Room Three"}}));

  // Removal matches on the identifier alone; the empty display name still removes production-1.
  EXPECT_FALSE(remove({"production-1", ""}).error);
  EXPECT_EQ(domains().value, (std::vector<Domain>{{"production-2", "Room Two"}, {"production-3", "Room Three"}}));
}

// A second add of production-1 keeps its first position and only replaces the name.
TEST_F(FileProviderHost, AddingTwiceReplacesTheDisplayNameInPlace) {
  ASSERT_FALSE(add({"production-1", "Old"}).error);
  ASSERT_FALSE(add({"production-2", "Other"}).error);
  EXPECT_FALSE(add({"production-1", "New"}).error);
  EXPECT_EQ(domains().value, (std::vector<Domain>{{"production-1", "New"}, {"production-2", "Other"}}));
}

// An add registers a domain once: adding it again keeps its registration.
// The provider is started for a domain nobody serves; one that is served is
// left as it is, its name included (its mount stays where it is).
TEST_F(FileProviderHost, AnAddKeepsTheRegistrationAndStartsAProviderOnlyForADomainNobodyServes) {
  // The launcher may be called off the test thread, so launched is guarded by mu.
  std::mutex mu;
  std::vector<Domain> launched;
  host::setProviderLauncher([&](const Domain& d) {
    std::lock_guard lock(mu);
    launched.push_back(d);
  });
  auto launches = [&] {
    std::lock_guard lock(mu);
    // std::exchange returns what was collected and empties the list, so each check sees only the
    // launches since the previous one.
    return std::exchange(launched, {});
  };
  // No generation exists before the first add; an empty optional reads as false.
  EXPECT_FALSE(host::registrationGeneration("production-1"));
  ASSERT_FALSE(add({"production-1", "Room"}).error);
  auto first = host::registrationGeneration("production-1");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->empty());
  ASSERT_FALSE(add({"production-1", "Room"}).error);
  // Two adds of an unserved domain launch it twice but keep the first generation.
  EXPECT_EQ(host::registrationGeneration("production-1"), first) << "the process serving it would end";
  EXPECT_EQ(launches(), (std::vector<Domain>{{"production-1", "Room"}, {"production-1", "Room"}}));

  // Served: nothing changes and nothing starts.
  auto folder = Manager({"production-1", "Room"}).temporaryDirectoryURL();
  ASSERT_TRUE(folder.ok());
  const int servingLock = ::open((*folder / host::kServingLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(servingLock, LOCK_EX), 0);
  EXPECT_TRUE(host::isServed({"production-1", "Room"}));
  // While the domain is served, the add still succeeds, but the registered name stays "Room" and
  // nothing is launched.
  ASSERT_FALSE(add({"production-1", "Renamed"}).error);
  EXPECT_EQ(host::registrationGeneration("production-1"), first);
  EXPECT_EQ(domains().value, (std::vector<Domain>{{"production-1", "Room"}}));
  EXPECT_TRUE(launches().empty());

  // A refused add starts nothing; launching all hands every registered
  // domain to the launcher, served or not (the launcher decides).
  EXPECT_TRUE(add({"", "Nameless"}).error);
  ASSERT_FALSE(add({"production-2", "Two"}).error);
  // Discards the launch from production-2's add, so only launchProviders' launches are counted
  // below.
  launches();
  // Launches may arrive later, so the check polls until both are recorded.
  host::launchProviders();
  ASSERT_TRUE(testWaitFor([&] {
    std::lock_guard lock(mu);
    return launched.size() == 2;
  }));
  EXPECT_EQ(launches(), (std::vector<Domain>{{"production-1", "Room"}, {"production-2", "Two"}}));
  ::close(servingLock);
  // Closing the descriptor releases the flock, and the domain is no longer served.
  EXPECT_FALSE(host::isServed({"production-1", "Room"}));
  ASSERT_FALSE(remove({"production-1", ""}).error);
  // Removal also drops the domain's generation.
  EXPECT_FALSE(host::registrationGeneration("production-1"));
  // Clears the launcher, which captures this test's locals by reference.
  host::setProviderLauncher(nullptr);
}

// Whether the started process inherited the write end is judged by whether the reader sees
// end-of-file once this process closes its own copy.
TEST_F(FileProviderHost, TheProcessLauncherPassesOnNoDescriptorButTheStandardOnes) {
  // A pipe whose write end this process holds without close-on-exec, as a
  // script's redirection leaves it to its children: the reader sees its end
  // only when no process holds that end any more.
  int leaked[2];
  // pipe() is not given O_CLOEXEC here, so both ends would survive exec unless the launcher closes
  // them.
  ASSERT_EQ(::pipe(leaked), 0);
  const fs::path go = root_ / "go", seen = root_ / "seen", done = root_ / "done";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  // The started process lists what it has open and waits for a line on "go".
  const fs::path program = root_ / "provider.sh";
  // The script sends its own output to /dev/null and writes its descriptor list to a .part file,
  // then renames it. The reader therefore never sees a partial list. It then blocks on "go" and
  // touches "done" when it gets a line.
  std::ofstream(program) << "#!/bin/sh\n"
                            "exec >/dev/null 2>&1\n"
                            "ls /proc/$$/fd > '" << seen.string() << ".part' && mv '" << seen.string() << ".part' '"
                         << seen.string() << "'\n"
                            "read line < '" << go.string() << "'\n"
                            "touch '" << done.string() << "'\n";
  ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
  // Holds "go" open (both ends, so it never blocks) and lets the process end
  // whatever the test found.
  struct Release {
    int fd;
    fs::path done;
    ~Release() {
      [[maybe_unused]] auto n = ::write(fd, "\n", 1);
      testWaitFor([&] { return fs::exists(done); });
      ::close(fd);
    }
  } release{::open(go.c_str(), O_RDWR | O_CLOEXEC), done};
  // Opening the FIFO read-write does not block waiting for a peer, unlike a write-only open.
  ASSERT_GE(release.fd, 0);

  // The process exists (and waits) when the launcher returns.
  host::processLauncher(program)({"production-1", "Room"});
  ::close(leaked[1]);
  // With no other writer, poll reports the end within ten seconds and read returns 0. If the child
  // kept the write end, poll times out instead.
  pollfd p{leaked[0], POLLIN, 0};
  if (::poll(&p, 1, 10000) == 1) {
    char byte = 0;
    EXPECT_EQ(::read(leaked[0], &byte, 1), 0);
  } else {
    ADD_FAILURE() << "the started process holds the pipe";
  }
  ::close(leaked[0]);

  // What it had open: standard input, output and error, and the shell's own
  // descriptor of its script at most.
  ASSERT_TRUE(testWaitFor([&] { return fs::exists(seen); }));
  std::ifstream list(seen);
  std::vector<int> open;
  // ls prints one descriptor number per entry; parsing stops at the first token that is not a
  // number.
  for (int fd; list >> fd;) open.push_back(fd);
  EXPECT_GE(open.size(), 3u);
  // Descriptors 3 to 9 must be absent; 10 and above are allowed for the shell's own descriptor of
  // its script.
  for (int fd : open) EXPECT_TRUE(fd <= 2 || fd >= 10) << "descriptor " << fd << " was passed on";
  EXPECT_EQ(std::find(open.begin(), open.end(), leaked[1]), open.end());

  // A program that does not exist makes the launch call throw std::system_error instead of
  // returning.
  EXPECT_THROW(host::processLauncher(root_ / "missing")({"production-1", "Room"}), std::system_error);
}

// The mount folder for a room is named after its display name, and a folder holding a file blocks
// the add.
TEST_F(FileProviderHost, ARoomIsNotAddedOverAFolderThatHoldsFiles) {
  fs::create_directories(root_ / "mount" / "Room");
  std::ofstream(root_ / "mount" / "Room" / "mine.txt") << "kept";
  auto refused = add({"production-1", "Room"});
  ASSERT_TRUE(refused.error);
  // The message quotes the full folder path followed by "is not empty"; the registry stays empty
  // and the file stays where it was.
  EXPECT_TRUE(refused.error->is(kPOSIXErrorDomain, ENOTEMPTY));
  EXPECT_NE(refused.error->localizedDescription().find((root_ / "mount" / "Room").string() + "\" is not empty"),
            std::string::npos)
      << refused.error->localizedDescription();
  EXPECT_TRUE(domains().value.empty());
  EXPECT_TRUE(fs::exists(root_ / "mount" / "Room" / "mine.txt"));
  // An empty folder, or none, is where a room goes.
  fs::remove(root_ / "mount" / "Room" / "mine.txt");
  EXPECT_FALSE(add({"production-1", "Room"}).error);
  EXPECT_FALSE(add({"production-2", "Other"}).error);
  EXPECT_EQ(domains().value.size(), 2u);
}

// A failed removal also completes off the calling thread and leaves the other entries alone.
TEST_F(FileProviderHost, RemovingAnUnknownDomainFailsAndKeepsTheOthers) {
  ASSERT_FALSE(add({"production-1", "Room"}).error);
  auto r = remove({"production-9", "Nine"});
  ASSERT_TRUE(r.error);
  EXPECT_FALSE(r.ranInline);
  EXPECT_TRUE(r.error->is(kFileProviderErrorDomain, error_code::kNoSuchItem));
  // userInfo carries the unknown identifier under kErrorNonExistentItemIdentifierKey.
  EXPECT_EQ(r.error->userInfo()[std::string(kErrorNonExistentItemIdentifierKey)], "production-9");
  EXPECT_EQ(domains().value.size(), 1u);
}

TEST_F(FileProviderHost, EmptyIdentifierIsRefused) {
  auto r = add({"", "Nameless"});
  ASSERT_TRUE(r.error);
  // An empty identifier is refused with an error in kCocoaErrorDomain, and nothing is written.
  EXPECT_EQ(r.error->domain(), kCocoaErrorDomain);
  EXPECT_TRUE(domains().value.empty());
}

TEST_F(FileProviderHost, CorruptOrForeignFilesReadAsEmptyAndAreReplacedOnWrite) {
  fs::create_directories(root_ / "state");
  // Bad syntax, a top-level array, a non-array "domains" and an empty file all list as empty with
  // no error.
  for (const char* text : {"{not json", "[1,2,3]", "{\"domains\": 7}", ""}) {
    std::ofstream(registryFile(), std::ios::trunc) << text;
    auto listed = domains();
    EXPECT_FALSE(listed.error) << text;
    EXPECT_TRUE(listed.value.empty()) << text;
  }
  // Entries without a usable identifier are skipped, good ones kept.
  std::ofstream(registryFile(), std::ios::trunc)
      << R"({"domains":[{"displayName":"x"},{"identifier":5},{"identifier":"production-4"},"junk"]})";
  // Entries that are not objects, or whose identifier is missing or not a string, are skipped. A
  // missing displayName becomes "".
  EXPECT_EQ(domains().value, (std::vector<Domain>{{"production-4", ""}}));

  std::ofstream(registryFile(), std::ios::trunc) << "garbage";
  // An add over unreadable content replaces the file and keeps only the new entry.
  ASSERT_FALSE(add({"production-1", "Room"}).error);
  EXPECT_EQ(domains().value, (std::vector<Domain>{{"production-1", "Room"}}));
}

// Twenty-four threads add at once; the count of 24 shows that no add overwrote another's entry.
TEST_F(FileProviderHost, ConcurrentAddsAreAllKept) {
  constexpr int kDomains = 24;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kDomains; ++i) {
    threads.emplace_back([i, &failures] {
      if (add({"production-" + std::to_string(i), "Room " + std::to_string(i)}).error) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(domains().value.size(), static_cast<std::size_t>(kDomains));
}

// Lookup is by identifier only, and the Manager carries the registered display name, not the one
// passed in.
TEST_F(FileProviderHost, ManagerOnlyForRegisteredDomains) {
  EXPECT_EQ(Manager::forDomain({"production-1", "Room"}), nullptr);
  ASSERT_FALSE(add({"production-1", "Registered Name"}).error);
  auto manager = Manager::forDomain({"production-1", "Ignored"});
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->domain(), (Domain{"production-1", "Registered Name"}));
  EXPECT_EQ(Manager::forDomain({"production-2", "Registered Name"}), nullptr);
}

TEST_F(FileProviderHost, TemporaryDirectoryIsPrivateAndStaysInsideTheStateFolder) {
  struct Case {
    std::string identifier;
    std::string folder;
  };
  // "/", "." and space are percent-encoded, and "." and ".." are encoded whole, so no identifier
  // can name a parent, current or nested folder. Plain names pass unchanged.
  for (const Case& c : std::vector<Case>{{"production-12", "production-12"},
                                          {"a/../b", "a%2F..%2Fb"},
                                          {"..", "%2E%2E"},
                                          {".", "%2E"},
                                          {"x y", "x%20y"}}) {
    Manager manager({c.identifier, "Room"});
    auto dir = manager.temporaryDirectoryURL();
    ASSERT_TRUE(dir.ok()) << c.identifier;
    EXPECT_EQ(*dir, root_ / "state" / "tmp" / c.folder);
    EXPECT_TRUE(fs::is_directory(*dir));
    EXPECT_EQ(modeOf(*dir), 0700u);
    // Both the shared tmp folder and each domain's folder are private.
    EXPECT_EQ(modeOf(root_ / "state" / "tmp"), 0700u);
    // A second call finds the same folder.
    auto again = manager.temporaryDirectoryURL();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *dir);
  }
  // An empty identifier gets no temporary folder.
  EXPECT_FALSE(Manager({"", "Room"}).temporaryDirectoryURL().ok());
}

TEST_F(FileProviderHost, UserVisibleURLOfTheRootUsesASafeDisplayName) {
  auto visible = [](Manager& manager, const ItemIdentifier& item) {
    Outcome<std::optional<fs::path>> out;
    dispatch::Semaphore done;
    auto caller = std::this_thread::get_id();
    manager.getUserVisibleURL(item, [&](std::optional<fs::path> url, std::optional<Error> error) {
      out.value = std::move(url);
      out.error = std::move(error);
      out.ranInline = std::this_thread::get_id() == caller;
      done.signal();
    });
    EXPECT_TRUE(done.waitFor(10s));
    return out;
  };
  struct Case {
    std::string displayName;
    std::string folder;
  };
  // A "/" becomes "_". An empty name, ".", or "..", which cannot name a folder of their own, fall
  // back to the identifier.
  for (const Case& c : std::vector<Case>{{"Data Room", "Data Room"},
                                          {"a/b", "a_b"},
                                          {"", "production-7"},
                                          {".", "production-7"},
                                          {"..", "production-7"},
                                          {"/", "_"}}) {
    Manager manager({"production-7", c.displayName});
    auto out = visible(manager, kRootContainerItemIdentifier);
    EXPECT_FALSE(out.error);
    EXPECT_FALSE(out.ranInline);
    EXPECT_EQ(out.value, root_ / "mount" / c.folder) << c.displayName;
  }
  Manager manager({"production-7", "Room"});
  // Only the root container has a user-visible URL; any other item gives kNoSuchItem and no path.
  auto other = visible(manager, "file-7-1-2");
  EXPECT_FALSE(other.value);
  ASSERT_TRUE(other.error);
  EXPECT_TRUE(other.error->is(kFileProviderErrorDomain, error_code::kNoSuchItem));
}

TEST_F(FileProviderHost, SignalsReachEveryHandlerBeforeTheCompletion) {
  Manager manager({"production-3", "Room"});
  // No handler: still a success.
  auto bare = errorCall([&](ErrorCompletion c) { manager.signalEnumerator(kWorkingSetContainerItemIdentifier, c); });
  EXPECT_FALSE(bare.error);
  EXPECT_FALSE(bare.ranInline);

  std::mutex mu;
  std::vector<std::string> seen;  // guarded by mu
  // addSignalHandler returns an id that removeSignalHandler later takes.
  int first = host::addSignalHandler([&](const Domain& d, const ItemIdentifier& container) {
    std::lock_guard lock(mu);
    seen.push_back("1:" + d.identifier + ":" + container);
  });
  int second = host::addSignalHandler([&](const Domain& d, const ItemIdentifier& container) {
    std::lock_guard lock(mu);
    seen.push_back("2:" + d.identifier + ":" + container);
  });
  auto signalled = errorCall([&](ErrorCompletion c) {
    // The wrapper records "done" before passing the error on, so its place in seen shows the
    // completion came after both handlers.
    manager.signalEnumerator(kWorkingSetContainerItemIdentifier, [&, c](std::optional<Error> e) {
      std::lock_guard lock(mu);
      seen.push_back("done");
      c(std::move(e));
    });
  });
  EXPECT_FALSE(signalled.error);
  {
    std::lock_guard lock(mu);
    // Handlers run in the order they were added, and each gets the domain and the signalled
    // container.
    EXPECT_EQ(seen, (std::vector<std::string>{"1:production-3:" + kWorkingSetContainerItemIdentifier,
                                              "2:production-3:" + kWorkingSetContainerItemIdentifier, "done"}));
    seen.clear();
  }
  host::removeSignalHandler(first);
  EXPECT_FALSE(errorCall([&](ErrorCompletion c) { manager.signalEnumerator("folder-3-4-0", c); }).error);
  host::removeSignalHandler(second);
  std::lock_guard lock(mu);
  // After the first handler was removed, only the second saw folder-3-4-0; once both are removed,
  // nothing more is recorded.
  EXPECT_EQ(seen, (std::vector<std::string>{"2:production-3:folder-3-4-0"}));
}

TEST(UTType, ExtensionTable) {
  struct Case {
    std::string extension;
    std::string identifier;
  };
  for (const Case& c : std::vector<Case>{{"txt", "public.plain-text"},
                                          {"TXT", "public.plain-text"},
                                          {"pdf", "com.adobe.pdf"},
                                          {"Png", "public.png"},
                                          {"jpg", "public.jpeg"},
                                          {"JPEG", "public.jpeg"},
                                          {"gif", "com.compuserve.gif"},
                                          {"htm", "public.html"},
                                          {"html", "public.html"},
                                          {"json", "public.json"},
                                          {"xml", "public.xml"},
                                          {"plist", "com.apple.property-list"},
                                          {"zip", "public.zip-archive"},
                                          {"docx", "org.openxmlformats.wordprocessingml.document"},
                                          {"xls", "com.microsoft.excel.xls"},
                                          {"pptx", "org.openxmlformats.presentationml.presentation"},
                                          {"csv", "public.comma-separated-values-text"},
                                          {"md", "net.daringfireball.markdown"},
                                          {"mp4", "public.mpeg-4"},
                                          {"mov", "com.apple.quicktime-movie"},
                                          {"mp3", "public.mp3"},
                                          {"XyZ", "dyn.xyz"}}) {
    // Lookup ignores case. An unknown extension yields a "dyn." identifier with the extension in
    // lower case, as "XyZ" gives "dyn.xyz".
    auto type = UTType::withFilenameExtension(c.extension);
    ASSERT_TRUE(type) << c.extension;
    EXPECT_EQ(type->identifier(), c.identifier) << c.extension;
  }
  // An empty extension yields no type.
  EXPECT_FALSE(UTType::withFilenameExtension(""));
  EXPECT_EQ(UTType::folder().identifier(), "public.folder");
  EXPECT_EQ(UTType::propertyList().identifier(), "com.apple.property-list");
  EXPECT_EQ(UTType::aliasFile().identifier(), "com.apple.alias-file");
  EXPECT_EQ(UTType::symbolicLink().identifier(), "public.symlink");
}

TEST(FileProviderErrors, BuildersCarryTheItem) {
  ItemTemplate item;
  item.identifier = "folder-1-2-0";
  item.parent = kRootContainerItemIdentifier;
  item.name = "Reports";
  item.caps = 0x6f;
  item.type = UTType::folder();
  nlohmann::json described{{"itemIdentifier", "folder-1-2-0"},
                           {"parentItemIdentifier", kRootContainerItemIdentifier},
                           {"filename", "Reports"},
                           {"capabilities", 0x6f},
                           {"contentType", "public.folder"}};
  // describeItem maps each field to its JSON key and passes caps through as a plain number.
  EXPECT_EQ(describeItem(item), described);

  // Each builder sets its own code in kFileProviderErrorDomain: collision -1001, rejected deletion
  // -1006, unknown item -1005.
  auto collision = errorForCollisionWithItem(item);
  EXPECT_TRUE(collision.is(kFileProviderErrorDomain, -1001));
  EXPECT_EQ(collision.userInfo()[std::string(kErrorItemKey)], described);
  auto rejected = errorForRejectedDeletionOfItem(item);
  EXPECT_TRUE(rejected.is(kFileProviderErrorDomain, -1006));
  EXPECT_EQ(rejected.userInfo()[std::string(kErrorItemKey)], described);
  auto missing = errorForNonExistentItem("file-1-2-3");
  EXPECT_TRUE(missing.is(kFileProviderErrorDomain, -1005));
  EXPECT_EQ(missing.userInfo()[std::string(kErrorNonExistentItemIdentifierKey)], "file-1-2-3");

  ItemTemplate root;
  root.identifier = kRootContainerItemIdentifier;
  // The root container is described with a null parent.
  EXPECT_TRUE(describeItem(root)["parentItemIdentifier"].is_null());
}
