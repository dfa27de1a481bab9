// The file-backed store: one JSON object {account: secret} in a 0600 file.
// A read-modify-write holds an in-process mutex and an exclusive lock on a
// companion ".lock" file, and replaces the file through a rename, so other
// processes see the old or the new whole file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/foundation/file.h"
#include "platform/keychain.h"

namespace platform::keychain {
namespace fs = std::filesystem;

namespace {

class FileLock {
 public:
  explicit FileLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

class FileStore final : public GenericPasswordStore {
 public:
  explicit FileStore(fs::path file) : file_(std::move(file)) {}

  OSStatus add(const std::string& account, std::string_view secret) override {
    return modify([&](nlohmann::json& items) {
      if (items.contains(account)) return errSecDuplicateItem;
      items[account] = std::string(secret);
      return errSecSuccess;
    });
  }

  OSStatus copy(const std::string& account, std::string& secret) override {
    std::lock_guard lock(mu_);
    nlohmann::json items;
    if (OSStatus status = readLocked(items); status != errSecSuccess) return status;
    auto it = items.find(account);
    if (it == items.end() || !it->is_string()) return errSecItemNotFound;
    secret = it->get<std::string>();
    return errSecSuccess;
  }

  OSStatus remove(const std::string& account) override {
    return modify([&](nlohmann::json& items) { return items.erase(account) > 0 ? errSecSuccess : errSecItemNotFound; });
  }

 private:
  template <class Change>
  OSStatus modify(Change change) {
    std::lock_guard lock(mu_);
    if (::mkdir(file_.parent_path().c_str(), 0700) != 0 && errno != EEXIST) {
      std::error_code ec;
      fs::create_directories(file_.parent_path(), ec);
    }
    FileLock fileLock(file_.string() + ".lock");
    if (!fileLock.ok()) return errSecIO;
    nlohmann::json items;
    if (OSStatus status = readLocked(items); status != errSecSuccess) return status;
    if (OSStatus status = change(items); status != errSecSuccess) return status;
    return writeLocked(items);
  }

  // A missing file is an empty store; a damaged one is reported, not replaced.
  OSStatus readLocked(nlohmann::json& items) const {
    std::error_code ec;
    if (!fs::exists(file_, ec) && !ec) {
      items = nlohmann::json::object();
      return errSecSuccess;
    }
    auto bytes = platform::readRegularFile(file_);
    if (!bytes) return errSecIO;
    items = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    return items.is_object() ? errSecSuccess : errSecDecode;
  }

  OSStatus writeLocked(const nlohmann::json& items) const {
    std::string bytes;
    try {
      bytes = items.dump();
    } catch (const nlohmann::json::exception&) {
      return errSecParam;  // a secret or account that is not UTF-8
    }
    return platform::replaceFileAtomically(file_, bytes) == 0 ? errSecSuccess : errSecIO;
  }

  const fs::path file_;
  std::mutex mu_;  // serialises this process's access to file_
};

}  // namespace

std::shared_ptr<GenericPasswordStore> makeFileStore(fs::path file) {
  return std::make_shared<FileStore>(std::move(file));
}

}  // namespace platform::keychain
