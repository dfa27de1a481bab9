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
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <iostream>
#include <mutex>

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

std::vector<Domain> parseRegistry(const std::string& text) {
  std::vector<Domain> domains;
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object() || !json.contains("domains") || !json["domains"].is_array()) return domains;
  for (const auto& entry : json["domains"]) {
    if (!entry.is_object()) continue;
    auto id = entry.find("identifier");
    auto name = entry.find("displayName");
    if (id == entry.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
    domains.push_back({id->get<std::string>(), (name != entry.end() && name->is_string()) ? name->get<std::string>() : ""});
  }
  return domains;
}

std::string serialiseRegistry(const std::vector<Domain>& domains) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& d : domains) list.push_back({{"identifier", d.identifier}, {"displayName", d.displayName}});
  nlohmann::json root{{"domains", std::move(list)}};
  return root.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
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
using Change = std::function<Result<bool>(std::vector<Domain>& domains)>;

// Reads the registry under the lock, applies `change` and writes the list back
// when it was modified. Returns the list as it stands afterwards.
Result<std::vector<Domain>> updateRegistry(const Change& change) {
  fs::path folder = host::stateDirectory();
  if (int err = ensurePrivateDirectory(folder)) return posixError(err);
  RegistryLock lock(folder);
  if (lock.error()) return posixError(lock.error());
  fs::path file = folder / kRegistryFile;
  auto text = readRegularFile(file);
  std::vector<Domain> domains = text ? parseRegistry(*text) : std::vector<Domain>{};
  auto changed = change(domains);
  if (!changed.ok()) return changed.error();
  if (*changed) {
    if (int err = replaceFileAtomically(file, serialiseRegistry(domains))) return posixError(err);
  }
  return domains;
}

Result<std::vector<Domain>> readRegistry() {
  return updateRegistry([](std::vector<Domain>&) -> Result<bool> { return false; });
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

void finish(const ErrorCompletion& completion, const Result<std::vector<Domain>>& result) {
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
          completion(std::move(result).value(), std::nullopt);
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
        finish(completion, updateRegistry([&](std::vector<Domain>& domains) -> Result<bool> {
                 auto it = std::find_if(domains.begin(), domains.end(),
                                        [&](const Domain& d) { return d.identifier == domain.identifier; });
                 if (it == domains.end()) {
                   domains.push_back(domain);
                   return true;
                 }
                 if (it->displayName == domain.displayName) return false;
                 it->displayName = domain.displayName;
                 return true;
               }));
      },
      fail);
}

void Manager::removeDomain(const Domain& domain, ErrorCompletion completion) {
  auto fail = [completion](Error e) {
    if (completion) completion(std::move(e));
  };
  runOnGlobalQueue(
      [domain, completion] {
        finish(completion, updateRegistry([&](std::vector<Domain>& domains) -> Result<bool> {
                 auto it = std::find_if(domains.begin(), domains.end(),
                                        [&](const Domain& d) { return d.identifier == domain.identifier; });
                 if (it == domains.end()) return errorForNonExistentItem(domain.identifier);
                 domains.erase(it);
                 return true;
               }));
      },
      fail);
}

std::shared_ptr<Manager> Manager::forDomain(const Domain& domain) {
  try {
    auto result = readRegistry();
    if (!result.ok()) return nullptr;
    for (const auto& d : *result) {
      if (d.identifier == domain.identifier) return std::make_shared<Manager>(d);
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

}  // namespace platform::fileprovider
