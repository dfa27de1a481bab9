// Mount lifecycle: a dead mount at the mount point is detached first, the
// content store and the journal are opened (the queue resumes), leftovers of
// an earlier run are removed; unmount journals files still open for writing
// and detaches once.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "host_impl.h"

extern char** environ;

namespace platform::fileprovider::fuse {

namespace fs = std::filesystem;
using namespace detail;

namespace {

Error mountError(int code, const std::string& description) {
  return Error::withDescription(kPOSIXErrorDomain, code, description);
}

// A domain identifier as one folder name.
std::string folderNameOf(const DomainIdentifier& identifier) {
  std::string name = identifier.empty() ? "domain" : identifier;
  for (char& c : name) {
    if (c == '/' || c == '\0') c = '_';
  }
  if (name == "." || name == "..") name = "_" + name;
  return name;
}

fs::path userFolder(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value && *value == '/') return value;
  const char* home = std::getenv("HOME");
  fs::path base = (home && *home) ? fs::path(home) : fs::temp_directory_path();
  return base / fallback;
}

}  // namespace

FuseHost::Impl::Impl(Domain d, std::shared_ptr<ReplicatedExtension> e, std::shared_ptr<Enumerating> en,
                     std::shared_ptr<CustomAction> a, fs::path mp, Settings s)
    : domain(std::move(d)),
      extension(std::move(e)),
      enumerating(std::move(en)),
      actions(std::move(a)),
      mountPoint(std::move(mp)),
      settings(std::move(s)),
      changesQueue(dispatch::makeSerialQueue("com.corvane.fileprovider.fuse.changes")),
      notices(std::make_unique<detail::Notices>(logger(), "Corvane Drive")) {}

std::string FuseHost::Impl::noticeSummary(const std::string& what) const {
  return domain.displayName.empty() ? what : domain.displayName + ": " + what;
}

std::optional<Error> FuseHost::Impl::prepareStorage() {
  cacheDirectory = settings.cacheDirectory.value_or(userFolder("XDG_CACHE_HOME", ".cache") / "corvane" /
                                                    folderNameOf(domain.identifier));
  recoveryDirectory = settings.recoveryDirectory.value_or(userFolder("XDG_DATA_HOME", ".local/share") / "corvane" /
                                                          "Recovered" / folderNameOf(domain.identifier));
  std::error_code ec;
  fs::create_directories(cacheDirectory, ec);
  if (ec) return mountError(ec.value(), "the cache folder " + cacheDirectory.string() + " cannot be made: " + ec.message());
  ::chmod(cacheDirectory.c_str(), 0700);
  store = std::make_unique<ContentStore>(cacheDirectory, settings.cacheBudget);
  if (auto error = store->prepare()) return error;
  journal.reset();
  auto opened = Journal::open(cacheDirectory / "journal.sqlite");
  if (!opened.ok()) return opened.error();
  journal = std::move(*opened);
  resumeJournal();
  return std::nullopt;
}

void FuseHost::Impl::removeLeftovers() {
  // Files an earlier run left in the domain's temporary directory (fetches
  // that ended after their wait, a crash); the serving lock stays.
  if (!domainTemporaryDirectory) return;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(*domainTemporaryDirectory, ec)) {
    if (entry.path().filename() == "provider.lock") continue;
    fs::remove_all(entry.path(), ec);
  }
}

void FuseHost::Impl::runLoop(struct fuse_session* se) {
  fuse_loop_config* config = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(config, std::max(2u, settings.maxThreads));
  int rc = fuse_session_loop_mt(se, config);
  fuse_loop_cfg_destroy(config);
  if (rc != 0) logger().notice("the session of " + mountPoint.string() + " ended with " + std::to_string(rc));
  {
    MutexLock lock(loopMu);
    loopEnded = true;
  }
  loopCv.notify_all();
  // Still serving: nobody here ended the session, the mount was taken away.
  if (serving) {
    logger().notice(mountPoint.string() + " was unmounted from outside");
    if (settings.onUnmountedElsewhere) settings.onUnmountedElsewhere();
  }
}

bool FuseHost::Impl::waitLoopEnd(std::chrono::milliseconds grace) {
  MutexLock lock(loopMu);
  return loopCv.wait_for(lock, grace, [&] {
    loopMu.assertHeld();  // the wait looks with it held
    return loopEnded;
  });
}

// Detaches the mount even while it is busy; lazily as an unprivileged user.
void FuseHost::Impl::detach() {
  if (::umount2(mountPoint.c_str(), MNT_DETACH) == 0 || errno == EINVAL || errno == ENOENT) return;
  if (errno != EPERM) {
    logger().error("unmounting " + mountPoint.string() + " failed: " + std::strerror(errno));
    return;
  }
  std::string tool = "fusermount3";
  std::vector<std::string> args{tool, "-u", "-q", "-z", mountPoint.string()};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    logger().error("fusermount3 could not be started to unmount " + mountPoint.string());
    return;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The loop's threads notice the end of the session only after a request:
// one is sent from a thread of its own, which a stalled session must not
// hold up.
void FuseHost::Impl::wakeLoop() {
  std::thread([path = mountPoint] {
    if (DIR* dir = ::opendir(path.c_str())) ::closedir(dir);
  }).detach();
}

// Ends a kernel connection whose session does not stop by itself; the
// control file system is mounted for it when it is not yet.
void FuseHost::Impl::abortConnection(dev_t dev) {
  const fs::path connections = "/sys/fs/fuse/connections";
  auto file = connections / std::to_string(minor(dev)) / "abort";
  std::error_code ec;
  if (!fs::exists(file, ec)) ::mount("fusectl", connections.c_str(), "fusectl", 0, nullptr);
  std::ofstream out(file);
  if (out) out << "1\n";
  if (!out) logger().error("the connection of " + mountPoint.string() + " could not be aborted");
}

std::optional<Error> FuseHost::Impl::mount() {
  MutexLock lock(lifecycleMu);
  const std::string where = mountPoint.string();
  if (session) return mountError(EBUSY, where + " is mounted already");
  if (!extension || !enumerating) return mountError(EINVAL, "no extension to serve " + where);
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    int code = errno == ENOENT ? ENODEV : errno;
    return mountError(code, std::string("/dev/fuse cannot be used: ") + std::strerror(errno));
  }
  std::error_code ec;
  fs::create_directories(mountPoint, ec);
  struct stat here {}, above {};
  struct statvfs space {};
  bool dead = (::stat(where.c_str(), &here) != 0 && errno == ENOTCONN) ||
              (::statvfs(where.c_str(), &space) != 0 && errno == ENOTCONN);
  if (dead) {
    // The mount of a process that ended without unmounting: detached first.
    logger().notice("detaching the dead mount at " + where);
    detach();
    fs::create_directories(mountPoint, ec);
  }
  if (ec && ::stat(where.c_str(), &here) != 0) {
    return mountError(ec.value(), "the mount point " + where + " cannot be created: " + ec.message());
  }
  if (::stat(where.c_str(), &here) != 0) {
    return mountError(errno == ENOTCONN ? EBUSY : errno, where + " cannot be used: " + std::strerror(errno));
  }
  if (!S_ISDIR(here.st_mode)) return mountError(ENOTDIR, where + " is not a folder");
  if (::stat((mountPoint / "..").c_str(), &above) == 0 && above.st_dev != here.st_dev) {
    return mountError(EBUSY, "something is mounted at " + where + " already");
  }
  // The mount would hide what the folder holds (and what is written there
  // while it is not mounted), as FUSE's own tools warn.
  if (DIR* dir = ::opendir(where.c_str())) {
    bool empty = true;
    while (const dirent* entry = ::readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        empty = false;
        break;
      }
    }
    ::closedir(dir);
    if (!empty) {
      return mountError(ENOTEMPTY, "the mount point " + where +
                                       " is not empty; a room is mounted only on an empty folder (move what it holds "
                                       "elsewhere, then mount again)");
    }
  }
  auto temporary = Manager(domain).temporaryDirectoryURL();
  domainTemporaryDirectory.reset();
  if (temporary) domainTemporaryDirectory = *temporary;
  removeLeftovers();
  if (auto error = prepareStorage()) return error;
  uid = ::getuid();
  gid = ::getgid();
  mountedAt = std::chrono::system_clock::now();
  waits->reset();
  forgetAllListings();
  {
    // The dates of the versions sent here, also those of earlier mounts.
    auto kept = journal->sentDates();
    MutexLock lock(sentDatesMu);
    sentDates.clear();
    for (auto& date : kept) {
      sentDates[date.item] = {std::move(date.contentVersion),
                              Date(std::chrono::duration_cast<Date::duration>(std::chrono::nanoseconds(date.modifiedNs)))};
    }
  }

  std::vector<std::string> args{"corvane-drive", "-o", "fsname=corvane,subtype=corvane,default_permissions"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  const auto& ops = sessionOperations();
  inodes.clear();
  {
    MutexLock foldersLock(foldersMu);
    folders.clear();
    kernelFolders.clear();
  }
  struct fuse_session* created = fuse_session_new(&fargs, &ops, sizeof ops, this);
  fuse_opt_free_args(&fargs);
  if (!created) return mountError(EINVAL, "the FUSE session for " + where + " could not be set up");
  errno = 0;
  if (fuse_session_mount(created, where.c_str()) != 0) {
    int code = errno ? errno : EPERM;
    fuse_session_destroy(created);
    return mountError(code, "mounting " + where + " failed: " + std::strerror(code));
  }
  session = created;
  kernelNotes.start([this, created](const KernelNote& note) { tellKernel(created, note); });
  {
    MutexLock loopLock(loopMu);
    loopEnded = false;
  }
  loop = std::thread([this, created] { runLoop(created); });
  // The kernel connection's number, to abort it when unmounting stalls.
  struct stat mounted {};
  if (::stat(where.c_str(), &mounted) == 0) device = mounted.st_dev;
  // A provider that dies lets go of the mount all the same.
  if (device) {
    if (auto why = connectionWatch.start(*device); !why.empty()) {
      logger().notice("the connection of " + where + " is not watched (" + why +
                      "): should the provider die, programs waiting in the mount wait until it is aborted");
    }
  }

  std::weak_ptr<Impl> weak = weak_from_this();
  signalToken = host::addSignalHandler([weak](const Domain& signalled, const ItemIdentifier& container) {
    auto self = weak.lock();
    if (self && signalled.identifier == self->domain.identifier) self->onSignal(container);
  });
  host::ChangeWatcher watcher;
  watcher.heard = [weak](const Domain& told, const std::vector<ItemIdentifier>& folders) {
    auto self = weak.lock();
    if (self && told.identifier == self->domain.identifier) self->changesHeard(folders);
  };
  watcher.described = [weak](const Domain& told, const ItemIdentifier& container,
                              const std::optional<std::vector<ItemPtr>>& items, Clock::time_point asked) {
    auto self = weak.lock();
    if (self && told.identifier == self->domain.identifier) self->containerDescribed(container, items, asked);
  };
  changeWatchToken = host::addChangeWatcher(std::move(watcher));
  changesQueue->async([weak] {
    if (auto self = weak.lock()) self->guardChanges([&] { self->fetchAnchor(); });
  });
  serving = true;
  writeBack.start();
  logger().info("mounted " + domain.identifier + " at " + where);
  return std::nullopt;
}

void FuseHost::Impl::unmount() {
  MutexLock lock(lifecycleMu);
  if (!session) return;
  serving = false;
  bool takenAway = false;  // unmounted from outside already (logged then)
  {
    MutexLock loopLock(loopMu);
    takenAway = loopEnded;
  }
  host::removeSignalHandler(signalToken);
  host::removeChangeWatcher(changeWatchToken);
  // No more notices to the kernel: what it keeps goes with the session.
  bool noticesEnded = kernelNotes.stop(std::chrono::milliseconds(0));
  awaitReleases(settings.releaseGrace);
  // Files still open for writing keep what was written: in the journal, for
  // the next mount.
  journalOpenWriters();
  writeBack.stop();
  waits->cancelAll();
  fuse_session_exit(session);
  wakeLoop();
  bool stalled = !waitLoopEnd(settings.unmountGrace);
  // A notice still waiting for a folder waits for a program whose request
  // will not be answered now: the abort answers it.
  if (!stalled && !noticesEnded) noticesEnded = kernelNotes.stop(settings.unmountGrace);
  if (stalled || !noticesEnded) {
    logger().error("the session of " + mountPoint.string() + " does not end; aborting its connection");
    detach();
    if (device) abortConnection(*device);
  }
  loop.join();
  kernelNotes.join();
  connectionWatch.release();
  dropHandles();
  // Detaches the mount (once) and closes the device: files still open in the
  // mount fail from now on instead of waiting for answers that no longer come.
  fuse_session_unmount(session);
  fuse_session_destroy(session);
  session = nullptr;
  device.reset();
  if (!takenAway) logger().info("unmounted " + mountPoint.string());
}

// -----------------------------------------------------------------------------

FuseHost::FuseHost(Domain domain, std::shared_ptr<ReplicatedExtension> extension,
                   std::shared_ptr<Enumerating> enumerating, std::shared_ptr<CustomAction> actions,
                   fs::path mountPoint, Settings settings)
    : impl_(std::make_shared<Impl>(std::move(domain), std::move(extension), std::move(enumerating),
                                   std::move(actions), std::move(mountPoint), std::move(settings))) {}

FuseHost::~FuseHost() { unmount(); }

const fs::path& FuseHost::mountPoint() const { return impl_->mountPoint; }
const Domain& FuseHost::domain() const { return impl_->domain; }

bool FuseHost::isMounted() const {
  MutexLock lock(impl_->lifecycleMu);
  return impl_->session != nullptr;
}

std::optional<Error> FuseHost::mount() { return impl_->mount(); }
void FuseHost::unmount() { impl_->unmount(); }

bool FuseHost::waitForPendingChanges(std::chrono::milliseconds timeout) {
  return impl_->writeBack.waitUntilSettled(timeout);
}

std::size_t FuseHost::pendingChanges() const {
  return impl_->writeBack.size();
}

std::map<std::string, std::size_t> FuseHost::keptEntries() const {
  auto& h = *impl_;
  std::map<std::string, std::size_t> kept;
  {
    MutexLock lock(h.nodes.mu);
    kept["served versions"] = h.nodes.servedCountLocked();
  }
  {
    MutexLock lock(h.cacheMu);
    kept["listings"] = h.listings.size();
    kept["listed items"] = h.listedAt.size();
    kept["heard changes"] = h.heardChanges.size();
  }
  {
    MutexLock lock(h.fetchMu);
    kept["opened versions"] = h.lastOpenedVersion.size();
  }
  {
    MutexLock lock(h.foldersMu);
    kept["kernel folders"] = h.kernelFolders.size();
  }
  kept["folder dates"] = h.folderDates.size();
  kept["inodes"] = h.inodes.size();
  return kept;
}

void FuseHost::setChangesArriveLive(bool live) { impl_->setChangesLive(live); }
void FuseHost::foldersChanged(const std::vector<ItemIdentifier>& folders) { impl_->foldersChanged(folders); }
bool FuseHost::signalledChangesApplied() const { return impl_->signalledChangesApplied(); }

}  // namespace platform::fileprovider::fuse
