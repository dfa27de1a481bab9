// The fixture of the mounted-room suites: a room of the service double,
// mounted through the FUSE host and served by the real extension, and what
// its tests share to act in the mount and look at the service.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "mount_watchdog.h"
#include "notification_service.h"
#include "corvane/common/provider_identifiers.h"
#include "corvane/common/token_cache.h"
#include "corvane/provider/enumerators.h"
#include "corvane/provider/file_provider_extension.h"
#include "corvane/provider/item_trackers.h"
#include "corvane/provider/live_change_service.h"
#include "corvane/provider/provider_items.h"
#include "corvane/testsupport/fake_wait_clock.h"
#include "corvane/testsupport/service_double.h"
#include "corvane/testsupport/test_hub.h"
#include "journal.h"
#include "platform/dispatch.h"
#include "platform/fileprovider.h"
#include "platform/fileprovider_fuse.h"

namespace mounted {

namespace fs = std::filesystem;
namespace fp = platform::fileprovider;
namespace fuse = platform::fileprovider::fuse;
using corvane::testsupport::RecordedRequest;
using corvane::testsupport::Reply;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::int64_t kSite = 7;

// The waits below end on their event; the limit only lets a hang end the
// test with a message, well before the suite's time-out (300s).
inline bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
  return platform::dispatch::runMainQueueUntil(done, timeout);
}

// The limit for work that keeps several programs busy in the mount at once
// (hundreds of saves, opens and renames): on a loaded machine, under the
// sanitizers, such work alone takes a minute or more while it goes on well.
constexpr std::chrono::milliseconds kBusyWorkLimit = 200s;

// Runs file-system calls on a thread of their own while this (main) thread
// keeps the main queue going, as the provider process does.
template <class F>
auto inMount(F&& work, std::chrono::milliseconds limit = 60s) {
  auto result = std::async(std::launch::async, std::forward<F>(work));
  EXPECT_TRUE(pumpUntil([&] { return result.wait_for(0s) == std::future_status::ready; }, limit));
  return result.get();
}

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// What an open descriptor reads from the start, as its program sees the file.
inline std::string readFrom(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Writes a file as `cp` does (create or truncate, write, close); errno or 0.
inline int spill(const fs::path& path, const std::string& text, int flags = O_CREAT | O_WRONLY | O_TRUNC) {
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return errno;
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    int err = errno;
    ::close(fd);
    return err;
  }
  return ::close(fd) == 0 ? 0 : errno;
}

inline std::set<std::string> listNames(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
  return names;
}

// Another user's change of a file, as the hub announces it (NotificationType
// 1: a new file, 2: a new version).
inline void announceFileChange(corvane::testsupport::TestHub& hub, std::int64_t file, std::int64_t folder, int type) {
  hub.push(corvane::testsupport::fileChangeCall(kSite, folder, file, type));
}

inline bool isUploadRequest(const RecordedRequest& r) {
  return r.method == "POST" && r.apiPath.find("/upload-session") != std::string::npos;
}

class MountedRoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse";
    char pattern[] = "/tmp/mounted-room-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
    // The service's dates are converted on many threads at once here; with
    // TZ unset the C library re-reads (and frees) its zone data on every
    // conversion, which ThreadSanitizer reports as a race in the conversion.
    ::setenv("TZ", "UTC", 0);
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    fp::host::setStateDirectory(home_ / "FileProvider");
    platform::Bundle::overrideMainForTesting({{"HalviskBaseAPIURL", service.baseURL()}, {"HalviskHubURL", hub.url()}});
    corvane::common::HalviskBearerTokenCache::defaultCache().clearAll();
    corvane::common::HalviskBearerTokenCache::defaultCache().storeBearerToken(service.accessToken(),
                                                                              service.baseURL());
    root = service.addRoom(kSite);
    domain = {corvane::common::HVProviderHelper::domainForSiteID(kSite), "Room 7"};
    std::promise<void> added;
    fp::Manager::addDomain(domain, [&](std::optional<platform::Error>) { added.set_value(); });
    auto done = added.get_future();
    ASSERT_TRUE(pumpUntil([&] { return done.wait_for(0s) == std::future_status::ready; }));
    // / : Contracts/ (terms.txt, report.txt), Archive/, hello.txt
    contracts = service.addFolder(kSite, root, "Contracts");
    archive = service.addFolder(kSite, root, "Archive");
    terms = service.addFile(kSite, contracts, "terms.txt", "signed terms");
    report = service.addFile(kSite, contracts, "report.txt", "quarterly figures");
    hello = service.addFile(kSite, root, "hello.txt", "hello, world\n");
    mount();
  }

  void mount() {
    corvane::provider::FileProviderExtension::Options options;
    options.unchangedContentMemory = 200ms;
    options.liveChanges.restartDelay = 100ms;
    options.liveChanges.printLine = [](std::string_view) {};
    options.clock = clock;
    extension = std::make_shared<corvane::provider::FileProviderExtension>(domain, options);
    ASSERT_EQ(extension->vantorelState(), signedIn ? corvane::provider::kVantorelStateReady
                                                   : corvane::provider::kVantorelStateMustLogin);
    fuse::Settings settings;
    settings.cacheDirectory = home_ / "cache";
    settings.recoveryDirectory = home_ / "recovered";
    settings.writeBackDelay = 0ms;
    settings.retryDelay = 20ms;
    settings.retryDelayCap = 200ms;
    settings.listingLifetime = 0ms;  // every look sees the service's tree
    settings.kernelCacheSeconds = 0;
    if (tune) tune(settings);
    host = std::make_unique<fuse::FuseHost>(domain, extension, home_ / "mnt", settings);
    if (auto error = host->mount()) {
      host.reset();
      GTEST_SKIP() << "mounting is not possible here: " << error->debugDescription();
    }
    mnt = home_ / "mnt";
    corvane::testing::watchMount(mnt);
  }

  // Unmounts and lets the extension go, as a stopped provider does.
  void stopProvider() {
    host.reset();
    extension.reset();
    platform::dispatch::drainMainQueue();
  }

  void TearDown() override {
    stopProvider();
    platform::Bundle::overrideMainForTesting(json::object());
    if (home_.empty()) return;
    ::umount2((home_ / "mnt").c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // Waits (pumping the main queue) until every written file was taken.
  bool settle() {
    return pumpUntil([&] { return host->waitForPendingChanges(0ms); });
  }

  // Waits (pumping the main queue) until every announcement the hub sent so
  // far was handled: the extension listed its folders again after it and
  // signalled what changed, and the mount applied that and told the kernel.
  // (Each announcement here is one message of one change.)
  bool announcementsHandled() {
    return pumpUntil([&] {
      return extension->liveChangesHandled() >= static_cast<std::uint64_t>(hub.messagesPushed()) &&
             host->signalledChangesApplied();
    });
  }

  // The files of a folder on the service: name -> contents.
  std::multimap<std::string, std::string> remoteFiles(std::int64_t folder) {
    std::multimap<std::string, std::string> out;
    for (const auto& f : service.files(kSite, folder)) {
      auto id = f["fileId"].get<std::int64_t>();
      out.emplace(f["fileName"].get<std::string>(), service.fileContent(kSite, id).value_or("?"));
    }
    return out;
  }

  std::size_t downloadsOf(std::int64_t file) {
    return service.requests("GET", "/sites/7/files/" + std::to_string(file) + "/binary/export").size();
  }

  std::size_t uploads() {
    std::size_t n = 0;
    for (const auto& r : service.requests()) n += r.method == "POST" && r.apiPath.size() > 8 &&
                                                 r.apiPath.find("/upload-session/request") != std::string::npos;
    return n;
  }

  fs::path home_;
  corvane::testsupport::ServiceDouble service;
  corvane::testsupport::TestHub hub;
  std::shared_ptr<corvane::testsupport::FakeWaitClock> clock = std::make_shared<corvane::testsupport::FakeWaitClock>();
  std::int64_t root = 0, contracts = 0, archive = 0, terms = 0, report = 0, hello = 0;
  fp::Domain domain;
  std::shared_ptr<corvane::provider::FileProviderExtension> extension;
  std::unique_ptr<fuse::FuseHost> host;
  fs::path mnt;
  // Changes the host's settings of the next mount().
  std::function<void(fuse::Settings&)> tune;
  // Whether the next mount()'s extension finds a valid sign-in.
  bool signedIn = true;
};

// Bytes that differ from offset to offset, so a piece read from the wrong
// place shows.
inline std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

// Holds a download's body once part of it went out, until released (at
// the latest when the test ends).
class HeldBody {
 public:
  HeldBody() : released_(promise_.get_future().share()) {}
  ~HeldBody() { release(); }
  void release() {
    std::lock_guard lock(mu_);
    if (!done_) promise_.set_value();
    done_ = true;
  }
  bool released() const { return released_.wait_for(0s) == std::future_status::ready; }

  // A JSON answer, held before any of it went out.
  Reply jsonReply(const json& body) {
    Reply reply = Reply::json(200, body);
    reply.streamChunkSize = 64 << 10;
    reply.beforePiece = [released = released_](std::size_t) { released.wait_for(60s); };
    return reply;
  }

  // The export of `name` with `content`, held once `holdAt` bytes went out;
  // the connection drops after `dropAt` bytes when given.
  Reply exportReply(const std::string& name, const std::string& content, std::size_t holdAt,
                    std::optional<std::size_t> dropAt = std::nullopt) {
    Reply reply;
    reply.body = content;
    reply.headers = {{"Content-Type", "application/octet-stream"},
                     {"Content-Disposition", "attachment; filename=\"" + name + "\""}};
    reply.streamChunkSize = 256 << 10;
    reply.beforePiece = [released = released_, holdAt](std::size_t sent) {
      if (sent >= holdAt) released.wait_for(60s);
    };
    if (dropAt) {
      reply.dropAfterBytes = true;
      reply.dropAfter = *dropAt;
    }
    return reply;
  }

 private:
  std::mutex mu_;
  std::promise<void> promise_;
  bool done_ = false;  // guarded by mu_
  std::shared_future<void> released_;
};

inline bool isFolderCreate(const RecordedRequest& r) {
  return r.method == "PUT" && r.apiPath.rfind("/sites/7/folders/", 0) == 0 && r.json().value("action", "") == "add";
}

inline std::optional<std::int64_t> folderNamed(corvane::testsupport::ServiceDouble& service, std::int64_t parent,
                                        const std::string& name) {
  for (const auto& f : service.subfolders(kSite, parent))
    if (f["folderName"] == name) return f["folderId"].get<std::int64_t>();
  return std::nullopt;
}

// Everything below a folder of the mount: relative path -> contents ("/" at
// the end of a folder's path).
inline std::map<std::string, std::string> treeOf(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    auto relative = it->path().lexically_relative(folder).string();
    if (it->is_directory()) {
      out[relative + "/"] = "";
    } else {
      out[relative] = slurp(it->path());
    }
  }
  return out;
}

inline std::size_t filesIn(const fs::path& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    n += it->is_regular_file();
  return n;
}

// The name of a conflict copy: "report (conflict 2026-12-13 1405).txt".
inline bool isConflictCopyOf(const std::string& name, const std::string& stem, const std::string& extension) {
  const std::string head = stem + " (conflict ";
  const std::string tail = ")" + extension;
  if (name.size() != head.size() + 15 + tail.size()) return false;
  if (name.compare(0, head.size(), head) != 0 || name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  const std::string stamp = name.substr(head.size(), 15);  // YYYY-MM-DD HHMM
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    if ((i == 4 || i == 7) ? stamp[i] != '-' : i == 10 ? stamp[i] != ' ' : !digit) return false;
  }
  return true;
}

// Whether the desktop was told of a conflict copy whose name starts with `stem`.
inline bool toldOfConflictCopy(corvane::testing::NotificationService& desktop, const std::string& stem) {
  if (!desktop.waitFor(1)) return false;
  for (const auto& shown : desktop.shown()) {
    if (shown.summary.find("a conflict copy") != std::string::npos &&
        shown.body.find("\"" + stem + " (conflict ") != std::string::npos)
      return true;
  }
  return false;
}

}  // namespace mounted
