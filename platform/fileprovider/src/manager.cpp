// The domain registry and the manager of one domain.
//
// The registry is a JSON file in the host's state folder, shared by every
// process of the user (the desktop application adds domains, the provider
// process reads them). Each operation re-reads the file under a lock: a mutex
// within the process and an flock on a lock file beside the registry across
// processes (the registry itself is replaced by rename, so it cannot carry
// the lock).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <iostream>
#include <mutex>
#include <thread>

#include "host_internal.h"
#include "platform/dispatch.h"
#include "platform/fileprovider.h"

namespace platform::fileprovider {
namespace fs = std::filesystem;

namespace {

constexpr const char* kRegistryFile = "domains.json";
constexpr const char* kLockFile = "domains.lock";
constexpr long kCocoaFileReadUnknownError = 256;
constexpr long kCocoaFileWriteInvalidFileNameError = 514;

std::mutex& registryMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

// Creates `folder` (its parents as usual) and gives it mode 0700. Returns 0 or an errno.
int ensurePrivateDirectory(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return errno;
  return 0;
}

// The domain identifier as one safe path component ("" for an empty identifier).
std::string encodedIdentifier(const DomainIdentifier& identifier) {
  std::string encoded = percentEncode(identifier, PercentSet::unreserved);
  if (encoded == "." || encoded == "..") {
    std::string dots;
    for (std::size_t i = 0; i < encoded.size(); ++i) dots += "%2E";
    return dots;
  }
  return encoded;
}

// The display name as one path component: "/" and NUL become "_"; a name that
// would still be empty, "." or ".." gives way to the encoded identifier.
std::string safeDisplayName(const Domain& domain) {
  std::string name = domain.displayName;
  std::replace(name.begin(), name.end(), '/', '_');
  std::replace(name.begin(), name.end(), '\0', '_');
  if (name.empty() || name == "." || name == "..") name = encodedIdentifier(domain.identifier);
  return name.empty() ? std::string("Untitled") : name;
}

// One registered domain and the generation of its registration: a domain
// removed and added again gets a new one, so the process serving the older
// registration knows it has ended.
struct Entry {
  Domain domain;
  std::string generation;
};

std::vector<Entry> parseRegistry(const std::string& text) {
  std::vector<Entry> entries;
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object() || !json.contains("domains") || !json["domains"].is_array()) return entries;
  for (const auto& entry : json["domains"]) {
    if (!entry.is_object()) continue;
    auto id = entry.find("identifier");
    auto name = entry.find("displayName");
    auto generation = entry.find("generation");
    if (id == entry.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
    entries.push_back({{id->get<std::string>(), (name != entry.end() && name->is_string()) ? name->get<std::string>() : ""},
                       (generation != entry.end() && generation->is_string()) ? generation->get<std::string>() : ""});
  }
  return entries;
}

std::string serialiseRegistry(const std::vector<Entry>& entries) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : entries) {
    list.push_back(
        {{"identifier", e.domain.identifier}, {"displayName", e.domain.displayName}, {"generation", e.generation}});
  }
  nlohmann::json root{{"domains", std::move(list)}};
  return root.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::vector<Domain> domainsOf(const std::vector<Entry>& entries) {
  std::vector<Domain> domains;
  domains.reserve(entries.size());
  for (const auto& e : entries) domains.push_back(e.domain);
  return domains;
}

// Holds the registry lock (process mutex, then the lock file) while it lives.
class RegistryLock {
 public:
  explicit RegistryLock(const fs::path& folder) : lock_(registryMutex()) {
    fd_ = ::open((folder / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        error_ = errno;
        break;
      }
    }
  }
  ~RegistryLock() {
    if (fd_ >= 0) ::close(fd_);  // also releases the flock
  }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;
  int error() const { return error_; }

 private:
  std::unique_lock<std::mutex> lock_;
  int fd_ = -1;
  int error_ = 0;
};

// What a change of the registry answers: whether it modified the list, or why it refused.
using Change = std::function<Result<bool>(std::vector<Entry>& entries)>;

// Reads the registry under the lock, applies `change` and writes the list back
// when it was modified. Returns the list as it stands afterwards.
Result<std::vector<Entry>> updateRegistry(const Change& change) {
  fs::path folder = host::stateDirectory();
  if (int err = ensurePrivateDirectory(folder)) return posixError(err);
  RegistryLock lock(folder);
  if (lock.error()) return posixError(lock.error());
  fs::path file = folder / kRegistryFile;
  auto text = readRegularFile(file);
  std::vector<Entry> entries = text ? parseRegistry(*text) : std::vector<Entry>{};
  auto changed = change(entries);
  if (!changed.ok()) return changed.error();
  if (*changed) {
    if (int err = replaceFileAtomically(file, serialiseRegistry(entries))) return posixError(err);
  }
  return entries;
}

Result<std::vector<Entry>> readRegistry() {
  return updateRegistry([](std::vector<Entry>&) -> Result<bool> { return false; });
}

// Runs `work` on a global queue; an exception it throws becomes an error for `fail`.
void runOnGlobalQueue(std::function<void()> work, std::function<void(Error)> fail) {
  dispatch::globalQueue()->async([work = std::move(work), fail = std::move(fail)] {
    try {
      work();
    } catch (const std::exception& e) {
      std::cerr << "fileprovider: domain registry operation failed: " << e.what() << "\n";
      fail(Error::withDescription(kCocoaErrorDomain, kCocoaFileReadUnknownError, e.what()));
    }
  });
}

// The domain's serving lock file (in its private temporary directory).
fs::path servingLockFile(const Domain& domain) {
  return host::stateDirectory() / "tmp" / encodedIdentifier(domain.identifier) / host::kServingLockFile;
}

// Calls `done` once no process holds the domain's serving lock (at once
// when none does), or after `patience`, whichever comes first. The wait for
// the lock runs on a thread of its own: a provider may take half a minute
// to send the room's last changes.
void afterServingEnds(const Domain& domain, std::chrono::milliseconds patience, std::function<void()> done) {
  struct Once {
    std::atomic<bool> called{false};
    std::function<void()> done;
    bool call() {
      if (called.exchange(true)) return false;
      done();
      return true;
    }
  };
  auto once = std::make_shared<Once>();
  once->done = std::move(done);
  if (!host::whenServingEnds(domain, [once] { once->call(); })) {
    once->call();  // nobody serves it
    return;
  }
  dispatch::globalQueue()->asyncAfter(patience, [once, identifier = domain.identifier] {
    if (once->call()) {
      std::cerr << "fileprovider: the provider of " << identifier
                << " has not ended; its removal is done all the same\n";
    }
  });
}

// A room is mounted only on an empty folder (or where it is mounted
// already): the mount would hide what the folder holds.
std::optional<Error> refuseFolderThatIsNotEmpty(const Domain& domain) {
  const fs::path folder = host::mountRoot() / safeDisplayName(domain);
  struct stat here {}, above {};
  if (::stat(folder.c_str(), &here) != 0 || !S_ISDIR(here.st_mode)) return std::nullopt;  // made at the mount
  if (::stat(folder.parent_path().c_str(), &above) == 0 && above.st_dev != here.st_dev) return std::nullopt;
  std::error_code ec;
  if (fs::is_empty(folder, ec) || ec) return std::nullopt;
  return Error::withDescription(kPOSIXErrorDomain, ENOTEMPTY,
                                "The folder \"" + folder.string() +
                                    "\" is not empty. A room is mounted only on an empty folder: move what it holds "
                                    "elsewhere, then open the room again.");
}

void finish(const ErrorCompletion& completion, const Result<std::vector<Entry>>& result) {
  if (!completion) return;
  completion(result.ok() ? std::nullopt : std::optional<Error>(result.error()));
}

}  // namespace

void Manager::getDomains(DomainsCompletion completion) {
  auto fail = [completion](Error e) {
    if (completion) completion({}, std::move(e));
  };
  runOnGlobalQueue(
      [completion] {
        auto result = readRegistry();
        if (!completion) return;
        if (result.ok())
          completion(domainsOf(*result), std::nullopt);
        else
          completion({}, result.error());
      },
      fail);
}

void Manager::addDomain(const Domain& domain, ErrorCompletion completion) {
  auto fail = [completion](Error e) {
    if (completion) completion(std::move(e));
  };
  if (domain.identifier.empty()) {
    dispatch::globalQueue()->async([fail] {
      fail(Error::withDescription(kCocoaErrorDomain, kCocoaFileWriteInvalidFileNameError,
                                  "A domain needs a non-empty identifier"));
    });
    return;
  }
  runOnGlobalQueue(
      [domain, completion] {
        // A room that is served stays as it is: its process, its mount and
        // the files open in it are left alone.
        const bool served = host::isServed(domain);
        if (!served) {
          if (auto refused = refuseFolderThatIsNotEmpty(domain)) {
            if (completion) completion(std::move(refused));
            return;
          }
        }
        auto result = updateRegistry([&](std::vector<Entry>& entries) -> Result<bool> {
          auto it = std::find_if(entries.begin(), entries.end(),
                                 [&](const Entry& e) { return e.domain.identifier == domain.identifier; });
          if (it == entries.end()) {
            entries.push_back({domain, makeUUID()});
            return true;
          }
          // Registered already: the registration stays; a room nobody serves
          // takes the new name, where its next mount shows.
          if (served || it->domain.displayName == domain.displayName) return false;
          it->domain.displayName = domain.displayName;
          return true;
        });
        if (result.ok() && !served) detail::launchProvider(domain);
        finish(completion, result);
      },
      fail);
}

void Manager::removeDomain(const Domain& domain, ErrorCompletion completion) {
  auto fail = [completion](Error e) {
    if (completion) completion(std::move(e));
  };
  runOnGlobalQueue(
      [domain, completion] {
        auto result = updateRegistry([&](std::vector<Entry>& entries) -> Result<bool> {
          auto it = std::find_if(entries.begin(), entries.end(),
                                 [&](const Entry& e) { return e.domain.identifier == domain.identifier; });
          if (it == entries.end()) return errorForNonExistentItem(domain.identifier);
          entries.erase(it);
          return true;
        });
        if (!result.ok()) {
          finish(completion, result);
          return;
        }
        // The domain is gone when the process that served it has ended.
        afterServingEnds(domain, host::removalPatience, [completion] {
          if (completion) completion(std::nullopt);
        });
      },
      fail);
}

std::shared_ptr<Manager> Manager::forDomain(const Domain& domain) {
  try {
    auto result = readRegistry();
    if (!result.ok()) return nullptr;
    for (const auto& e : *result) {
      if (e.domain.identifier == domain.identifier) return std::make_shared<Manager>(e.domain);
    }
  } catch (const std::exception& e) {
    std::cerr << "fileprovider: reading the domain registry failed: " << e.what() << "\n";
  }
  return nullptr;
}

void Manager::signalEnumerator(const ItemIdentifier& container, ErrorCompletion completion) {
  dispatch::globalQueue()->async(
      [domain = domain_, container, handlers = detail::signalHandlers(), completion = std::move(completion)] {
        for (const auto& handler : handlers) {
          try {
            handler(domain, container);
          } catch (const std::exception& e) {
            std::cerr << "fileprovider: a signal handler failed: " << e.what() << "\n";
          }
        }
        if (completion) completion(std::nullopt);
      });
}

namespace {

// Calls `call` for every change watcher; a watcher's failure is reported and
// never reaches the extension.
template <class Call>
void tellChangeWatchers(const Call& call) {
  for (const auto& watcher : detail::changeWatchers()) {
    try {
      call(watcher);
    } catch (const std::exception& e) {
      std::cerr << "fileprovider: a change watcher failed: " << e.what() << "\n";
    }
  }
}

}  // namespace

void Manager::signalChangeHeard(const std::vector<ItemIdentifier>& folders) const {
  tellChangeWatchers([&](const host::ChangeWatcher& watcher) {
    if (watcher.heard) watcher.heard(domain_, folders);
  });
}

void Manager::describeContainer(const ItemIdentifier& container, const std::optional<std::vector<ItemPtr>>& items,
                                std::chrono::steady_clock::time_point asked) const {
  tellChangeWatchers([&](const host::ChangeWatcher& watcher) {
    if (watcher.described) watcher.described(domain_, container, items, asked);
  });
}

Result<fs::path> Manager::temporaryDirectoryURL() const {
  std::string name = encodedIdentifier(domain_.identifier);
  if (name.empty()) {
    return Error::withDescription(kCocoaErrorDomain, kCocoaFileWriteInvalidFileNameError,
                                  "A domain needs a non-empty identifier");
  }
  fs::path state = host::stateDirectory();
  fs::path folder = state / "tmp" / name;
  for (const fs::path& step : {state, state / "tmp", folder}) {
    if (int err = ensurePrivateDirectory(step)) return posixError(err);
  }
  return folder;
}

void Manager::getUserVisibleURL(const ItemIdentifier& identifier, URLCompletion completion) {
  dispatch::globalQueue()->async([domain = domain_, identifier, completion = std::move(completion)] {
    if (!completion) return;
    if (identifier != kRootContainerItemIdentifier) {
      completion(std::nullopt, errorForNonExistentItem(identifier));
      return;
    }
    completion(host::mountRoot() / safeDisplayName(domain), std::nullopt);
  });
}

namespace host {

fs::path domainRegistryFile() { return stateDirectory() / kRegistryFile; }

std::optional<std::string> registrationGeneration(const DomainIdentifier& identifier) {
  try {
    auto result = readRegistry();
    if (!result.ok()) return std::nullopt;
    for (const auto& e : *result) {
      if (e.domain.identifier == identifier) return e.generation;
    }
  } catch (const std::exception& e) {
    std::cerr << "fileprovider: reading the domain registry failed: " << e.what() << "\n";
  }
  return std::nullopt;
}

bool endRegistration(const DomainIdentifier& identifier, const std::string& generation) {
  bool ended = false;
  try {
    auto result = updateRegistry([&](std::vector<Entry>& entries) -> Result<bool> {
      auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
        return e.domain.identifier == identifier && e.generation == generation;
      });
      if (it == entries.end()) return false;
      entries.erase(it);
      ended = true;
      return true;
    });
    if (!result.ok()) {
      std::cerr << "fileprovider: ending the registration of " << identifier
                << " failed: " << result.error().localizedDescription() << "\n";
      return false;
    }
  } catch (const std::exception& e) {
    std::cerr << "fileprovider: ending the registration of " << identifier << " failed: " << e.what() << "\n";
    return false;
  }
  return ended;
}

void launchProviders() {
  Manager::getDomains([](std::vector<Domain> domains, std::optional<Error> error) {
    if (error) return;
    for (const auto& domain : domains) detail::launchProvider(domain);
  });
}

bool isServed(const Domain& domain) {
  if (domain.identifier.empty()) return false;
  const int fd = ::open(servingLockFile(domain).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

bool whenServingEnds(const Domain& domain, std::function<void()> ended) {
  const int fd = domain.identifier.empty() ? -1 : ::open(servingLockFile(domain).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;  // never served
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::close(fd);
    return false;
  }
  std::thread([fd, ended = std::move(ended)] {
    while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
    }
    ::close(fd);
    ended();
  }).detach();
  return true;
}

bool detachDeadMount(const Domain& domain) {
  const fs::path folder = mountRoot() / safeDisplayName(domain);
  // Asked of the file system itself: a stat may be answered from the
  // kernel's cache of the root's attributes for a moment after the end.
  struct statvfs space {};
  if (::statvfs(folder.c_str(), &space) == 0 || (errno != ENOTCONN && errno != ECONNABORTED)) return false;
  return detail::detachMount(folder);
}

}  // namespace host

}  // namespace platform::fileprovider
