// The kernel's requests, by inode number: each finds the path of its inode
// and hands the request to the operations (operations.cpp). Folder listings
// go out with the attributes of every entry (readdirplus), so `ls -l` asks
// nothing more per file.
#include <fcntl.h>

#include <cstring>

#include "host_impl.h"

namespace platform::fileprovider::fuse {

using namespace detail;

namespace {

std::mutex renameHookMu;
std::function<void(std::string_view)> renameHook;  // guarded by renameHookMu

}  // namespace

void detail::setRenameHookForTests(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(renameHookMu);
  renameHook = std::move(hook);
}

void detail::renameStep(std::string_view step) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(renameHookMu);
    hook = renameHook;
  }
  if (hook) hook(step);
}

namespace {

using Ino = Inodes::Ino;
// The inode number a plain listing shows for a name the kernel does not know.
constexpr ino_t kUnknownIno = 0xffffffff;

// What was kept of the kernel's view of an inode goes with it: what it
// was shown of a folder, and the version of a file whose pages it kept.
void forgetInode(FuseHost::Impl& h, Ino ino, uint64_t count) {
  std::string item;
  if (!h.inodes.forget(ino, count, &item)) return;
  {
    MutexLock lock(h.foldersMu);
    h.kernelFolders.erase(ino);
  }
  if (item.empty()) return;
  MutexLock lock(h.fetchMu);
  h.lastOpenedVersion.erase(item);
}

FuseHost::Impl& host(fuse_req_t req) { return *static_cast<FuseHost::Impl*>(fuse_req_userdata(req)); }

// Runs one request. `work` answers it and returns 0, or returns an errno
// (negative) for the answer; nothing thrown inside gets further.
template <class F>
void serve(fuse_req_t req, const char* operation, F&& work) noexcept {
  RequestScope answering;
  int rc = -EIO;
  try {
    rc = work(host(req));
  } catch (const FsError& e) {
    rc = -e.code;
  } catch (const std::exception& e) {
    logger().error(std::string(operation) + " failed: " + e.what());
  } catch (...) {
    logger().error(std::string(operation) + " failed");
  }
  if (rc < 0) fuse_reply_err(req, -rc);
}

std::string pathOf(FuseHost::Impl& h, Ino ino) {
  auto path = h.inodes.path(ino);
  if (!path) fail(ENOENT);
  return *path;
}

// Every request that names an entry refuses a name longer than the mount
// takes (the kernel lets names of up to 1024 bytes through), as a local file
// system does, before it looks for anything.
void checkName(const char* name) {
  if (std::strlen(name) > kNameMax) fail(ENAMETOOLONG);
}

std::string pathOf(FuseHost::Impl& h, Ino folder, const char* name) {
  checkName(name);
  auto path = h.inodes.path(folder, name);
  if (!path) fail(ENOENT);
  return *path;
}

// The path of an inode for a request that may also name an open file
// (`handle`, when it does): an open file that was removed meanwhile has
// none, and does without. The kernel names no file for fstat() or
// futimens(): a removed file is then reached through one of its open
// handles, as a local file stays usable through its descriptors until the
// last one is closed. `handle` holds the one found, so the close of its
// descriptor meanwhile does not take it away.
std::string pathOrNone(FuseHost::Impl& h, Ino ino, const fuse_file_info* fi, HandlePtr& handle) {
  if (fi && fi->fh) handle = h.handleOf(fi);
  auto path = h.inodes.path(ino);
  if (path) return *path;
  if (handle) return std::string();
  if ((handle = h.handleOfInode(ino))) return std::string();
  // Its name went to the file renamed over it: a program that looked the
  // name up just before sees that file.
  if (auto replacedBy = h.inodes.openPath(ino)) return *replacedBy;
  fail(ENOENT);
}

// Undoes an open the caller gave up on before its answer arrived (the
// kernel sends no release for it).
void abandon(FuseHost::Impl& h, fuse_file_info* fi) noexcept {
  try {
    h.release(fi);
  } catch (...) {
    logger().error("an abandoned open could not be closed");
  }
}

double cacheSeconds(const FuseHost::Impl& h) { return h.settings.kernelCacheSeconds; }

// The entry of `name` in `folder` with its attributes; the kernel holds a
// reference to its inode from now on.
fuse_entry_param entryOf(FuseHost::Impl& h, Ino folder, const std::string& name, const struct stat& st,
                         const ItemIdentifier& item) {
  fuse_entry_param e{};
  e.attr = st;
  e.ino = h.inodes.learn(folder, name, item);
  e.attr.st_ino = e.ino;
  e.attr_timeout = cacheSeconds(h);
  e.entry_timeout = cacheSeconds(h);
  return e;
}

// Waits for a rename over a name to end, if one is under way (see
// Inodes::swapStarts).
std::uint64_t outsideSwaps(FuseHost::Impl& h) {
  return h.inodes.quiet([] { renameStep("a request waits for a rename"); });
}

// Looks of a request that pairs a path's attributes with an inode, until one
// keeps out of every rename over a name; after a few, the kernel is told to
// keep nothing of the last.
constexpr int kCalmLooks = 8;

int replyEntry(fuse_req_t req, FuseHost::Impl& h, Ino folder, const char* name) {
  for (int look = 1;; ++look) {
    const auto since = outsideSwaps(h);
    auto path = pathOf(h, folder, name);
    struct stat st {};
    ItemIdentifier item;
    if (int error = h.getattr(path.c_str(), &st, nullptr, &item)) return error;
    auto e = entryOf(h, folder, name, st, item);
    const bool calm = h.inodes.calm(since);
    if (!calm && look < kCalmLooks) {
      forgetInode(h, e.ino, 1);  // not answered: the kernel holds no reference
      continue;
    }
    if (!calm) e.attr_timeout = e.entry_timeout = 0;
    if (fuse_reply_entry(req, &e) == -ENOENT) forgetInode(h, e.ino, 1);
    return 0;
  }
}

void freeBuffers(fuse_bufvec* vec) {
  if (!vec) return;
  for (size_t i = 0; i < vec->count; ++i) {
    if (!(vec->buf[i].flags & FUSE_BUF_IS_FD)) std::free(vec->buf[i].mem);
  }
  std::free(vec);
}

constexpr unsigned kMaxWrite = 1u << 20;

void onInit(void* userdata, fuse_conn_info* conn) {
  conn->want |= conn->capable & (FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
  // Every listing carries the attributes of its entries: no lookup follows
  // per file.
  if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
  conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  // Writes come in pieces of up to 1 MiB (the kernel's default is 128 KiB):
  // a program that writes in large pieces needs an eighth of the round
  // trips (cp writes 128 KiB at a time and gains nothing).
  conn->max_write = kMaxWrite;
  (void)userdata;
}

void onLookup(fuse_req_t req, Ino folder, const char* name) {
  serve(req, "lookup", [&](FuseHost::Impl& h) { return replyEntry(req, h, folder, name); });
}

void onForget(fuse_req_t req, Ino ino, uint64_t count) {
  forgetInode(host(req), ino, count);
  fuse_reply_none(req);
}

void onForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  auto& h = host(req);
  for (size_t i = 0; i < count; ++i) forgetInode(h, forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void onGetattr(fuse_req_t req, Ino ino, fuse_file_info* fi) {
  serve(req, "getattr", [&](FuseHost::Impl& h) {
    for (int look = 1;; ++look) {
      const auto since = outsideSwaps(h);
      HandlePtr handle;
      auto path = pathOrNone(h, ino, fi, handle);
      struct stat st {};
      if (int error = h.getattr(path.c_str(), &st, handle)) return error;
      const bool calm = h.inodes.calm(since);
      if (!calm && look < kCalmLooks) continue;
      st.st_ino = ino;
      fuse_reply_attr(req, &st, calm ? cacheSeconds(h) : 0);
      return 0;
    }
  });
}

void onSetattr(fuse_req_t req, Ino ino, struct stat* attr, int toSet, fuse_file_info* fi) {
  serve(req, "setattr", [&](FuseHost::Impl& h) {
    HandlePtr handle;
    auto path = pathOrNone(h, ino, fi, handle);
    // Modes and owners are the service's rights: accepted, not kept.
    if (toSet & FUSE_SET_ATTR_SIZE) {
      if (int error = h.truncate(path.c_str(), attr->st_size, handle)) return error;
    }
    if (toSet & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) {
      timespec tv[2];
      tv[0].tv_sec = 0;
      tv[0].tv_nsec = UTIME_OMIT;
      tv[1].tv_sec = 0;
      tv[1].tv_nsec = UTIME_OMIT;
      if (toSet & FUSE_SET_ATTR_ATIME_NOW) {
        tv[0].tv_nsec = UTIME_NOW;
      } else if (toSet & FUSE_SET_ATTR_ATIME) {
        tv[0] = attr->st_atim;
      }
      if (toSet & FUSE_SET_ATTR_MTIME_NOW) {
        tv[1].tv_nsec = UTIME_NOW;
      } else if (toSet & FUSE_SET_ATTR_MTIME) {
        tv[1] = attr->st_mtim;
      }
      if (int error = h.utimens(path.c_str(), tv, handle)) return error;
    }
    struct stat st {};
    if (int error = h.getattr(path.c_str(), &st, handle)) return error;
    st.st_ino = ino;
    fuse_reply_attr(req, &st, cacheSeconds(h));
    return 0;
  });
}

void onOpen(fuse_req_t req, Ino ino, fuse_file_info* fi) {
  serve(req, "open", [&](FuseHost::Impl& h) {
    const auto before = h.inodes.moment();
    bool replaced = false;
    auto opened = h.inodes.openPath(ino, &replaced);
    if (!opened) fail(ENOENT);
    auto path = *opened;
    if (int error = h.open(path.c_str(), fi)) return error;
    if ((fi->flags & O_ACCMODE) == O_RDONLY && (replaced || h.inodes.renamedSince(before))) {
      // It may have met the file a rename gave the inode's name to: the
      // kernel knows another size (and keeps other pages) for this inode,
      // so reads come here, as far as the contents go.
      fi->direct_io = 1;
      fi->keep_cache = 0;
    }
    h.setHandleInode(fi, ino);
    // An open the caller gave up on meanwhile gets no release: closed here.
    if (fuse_reply_open(req, fi) == -ENOENT) abandon(h, fi);
    return 0;
  });
}

void onCreate(fuse_req_t req, Ino folder, const char* name, mode_t, fuse_file_info* fi) {
  serve(req, "create", [&](FuseHost::Impl& h) {
    auto path = pathOf(h, folder, name);
    if (int error = h.create(path.c_str(), fi)) return error;
    struct stat st {};
    int error = 0;
    try {
      error = h.getattr(path.c_str(), &st, h.handleOf(fi));
    } catch (const FsError& e) {
      error = -e.code;
    }
    if (error) {
      abandon(h, fi);
      return error;
    }
    auto e = entryOf(h, folder, name, st, ItemIdentifier());
    h.setHandleInode(fi, e.ino);
    if (fuse_reply_create(req, &e, fi) == -ENOENT) {
      abandon(h, fi);
      forgetInode(h, e.ino, 1);
    }
    return 0;
  });
}

void onRead(fuse_req_t req, Ino, size_t size, off_t offset, fuse_file_info* fi) {
  serve(req, "read", [&](FuseHost::Impl& h) {
    fuse_bufvec* vec = nullptr;
    // The file a descriptor of the reply belongs to: open until the reply
    // is sent (fuse_reply_data sends it before it returns).
    LocalFilePtr source;
    if (int error = h.readBuf(fi, &vec, size, offset, source)) {
      freeBuffers(vec);
      return error;
    }
    fuse_reply_data(req, vec, FUSE_BUF_SPLICE_MOVE);
    freeBuffers(vec);
    return 0;
  });
}

void onWrite(fuse_req_t req, Ino, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  serve(req, "write", [&](FuseHost::Impl& h) {
    int written = h.write(fi, buf, size, offset);
    if (written < 0) return written;
    fuse_reply_write(req, static_cast<size_t>(written));
    return 0;
  });
}

void onFallocate(fuse_req_t req, Ino, int mode, off_t offset, off_t length, fuse_file_info* fi) {
  serve(req, "fallocate", [&](FuseHost::Impl& h) {
    if (int error = h.fallocate(fi, mode, offset, length)) return error;
    fuse_reply_err(req, 0);
    return 0;
  });
}

void onFlush(fuse_req_t req, Ino, fuse_file_info* fi) {
  serve(req, "flush", [&](FuseHost::Impl& h) {
    if (int error = h.flush(fi)) return error;
    fuse_reply_err(req, 0);
    return 0;
  });
}

void onFsync(fuse_req_t req, Ino, int, fuse_file_info* fi) {
  serve(req, "fsync", [&](FuseHost::Impl& h) {
    if (int error = h.fsync(fi)) return error;
    fuse_reply_err(req, 0);
    return 0;
  });
}

void onRelease(fuse_req_t req, Ino, fuse_file_info* fi) {
  serve(req, "release", [&](FuseHost::Impl& h) {
    if (int error = h.release(fi)) return error;
    fuse_reply_err(req, 0);
    return 0;
  });
}

// ---------------------------------------------------------------------------
// Folders: read once per open (from offset 0), handed out in pieces.

// Whether what the kernel keeps of a folder's entries still holds: the
// same kept listing and local files as when it read them, and its names
// (valid for kernelCacheSeconds after that) not yet expired, since a cached
// listing carries no attributes and would cost a lookup per name.
bool kernelCopyHolds(FuseHost::Impl& h, Ino ino, const std::string& path) {
  FuseHost::Impl::KernelFolder shown;
  {
    MutexLock lock(h.foldersMu);
    auto it = h.kernelFolders.find(ino);
    if (it == h.kernelFolders.end()) return false;
    shown = it->second;
  }
  auto age = std::chrono::duration<double>(FuseHost::Impl::Clock::now() - shown.readAt).count();
  if (!shown.listing || age >= cacheSeconds(h) * 0.8) return false;
  try {
    auto [listing, localState] = h.folderState(h.resolveFolder(path));
    return listing == shown.listing && localState == shown.localState;
  } catch (const FsError&) {
    return false;
  }
}

void onOpendir(fuse_req_t req, Ino ino, fuse_file_info* fi) {
  serve(req, "opendir", [&](FuseHost::Impl& h) {
    auto path = pathOf(h, ino);
    fi->cache_readdir = 1;
    fi->keep_cache = kernelCopyHolds(h, ino, path);
    {
      MutexLock lock(h.foldersMu);
      fi->fh = h.nextFolder++;
      h.folders.emplace(fi->fh, nullptr);
    }
    h.countFolder(1);
    if (fuse_reply_open(req, fi) == -ENOENT) {
      {
        MutexLock lock(h.foldersMu);
        h.folders.erase(fi->fh);
      }
      h.countFolder(-1);
    }
    return 0;
  });
}

void readFolder(fuse_req_t req, Ino ino, size_t size, off_t offset, fuse_file_info* fi, bool plus) {
  serve(req, plus ? "readdirplus" : "readdir", [&](FuseHost::Impl& h) {
    std::shared_ptr<DirReading> reading;
    {
      MutexLock lock(h.foldersMu);
      auto it = h.folders.find(fi->fh);
      if (it == h.folders.end()) return -EBADF;
      reading = it->second;
    }
    if (!reading || offset == 0) {
      auto path = pathOf(h, ino);
      reading = h.readdir(path.c_str());
      MutexLock lock(h.foldersMu);
      auto it = h.folders.find(fi->fh);
      if (it == h.folders.end()) return -EBADF;
      it->second = reading;
    }
    std::lock_guard lock(reading->mu);
    // Offsets: 1 and 2 follow "." and "..", n + 3 follows row n.
    std::string buf(size, '\0');
    size_t used = 0;
    auto add = [&](const char* name, const struct stat& st, off_t next, const ItemIdentifier* item) {
      size_t room = size - used;
      size_t need;
      if (plus) {
        fuse_entry_param e{};
        e.attr = st;
        need = fuse_add_direntry_plus(req, nullptr, 0, name, nullptr, 0);
        if (need > room) return false;
        if (item) {
          e.ino = h.inodes.learn(ino, name, *item);
          e.attr.st_ino = e.ino;
          e.attr_timeout = cacheSeconds(h);
          e.entry_timeout = cacheSeconds(h);
        }
        fuse_add_direntry_plus(req, buf.data() + used, room, name, &e, next);
      } else {
        need = fuse_add_direntry(req, nullptr, 0, name, nullptr, 0);
        if (need > room) return false;
        fuse_add_direntry(req, buf.data() + used, room, name, &st, next);
      }
      used += need;
      return true;
    };
    struct stat folder {};
    folder.st_mode = S_IFDIR;
    folder.st_ino = ino;
    bool room = true;
    if (offset < 1) room = add(".", folder, 1, nullptr);
    if (room && offset < 2) {
      folder.st_ino = kUnknownIno;
      room = add("..", folder, 2, nullptr);
    }
    auto& rows = reading->rows;
    for (size_t i = offset < 2 ? 0 : static_cast<size_t>(offset - 2); room; ++i) {
      if (i >= rows.size() && reading->complete) {
        // The kernel has the whole folder now (and may keep it).
        MutexLock folders(h.foldersMu);
        h.kernelFolders[ino] = {reading->source, reading->localState, reading->started};
        break;
      }
      if (i >= rows.size()) {
        // While the listing is on its way, what is here goes out now; the
        // kernel asks again for the rest. An empty answer would end it.
        try {
          h.readRows(*reading, i + 1, used == 0);
        } catch (const FsError&) {
          if (used > 0) break;  // the next request gets the error
          throw;
        }
        if (i >= rows.size()) break;
      }
      struct stat st = rows[i].st;
      if (!plus) st.st_ino = h.inodes.at(ino, rows[i].name).value_or(kUnknownIno);
      room = add(rows[i].name.c_str(), st, static_cast<off_t>(i + 3), &rows[i].item);
    }
    fuse_reply_buf(req, buf.data(), used);
    // The next rows are made while the kernel takes these in.
    if (!reading->complete) {
      try {
        h.readRows(*reading, rows.size() + size / 128, false);
      } catch (...) {
        // The next request meets the error.
      }
    }
    return 0;
  });
}

void onReaddir(fuse_req_t req, Ino ino, size_t size, off_t offset, fuse_file_info* fi) {
  readFolder(req, ino, size, offset, fi, false);
}

void onReaddirplus(fuse_req_t req, Ino ino, size_t size, off_t offset, fuse_file_info* fi) {
  readFolder(req, ino, size, offset, fi, true);
}

void onReleasedir(fuse_req_t req, Ino, fuse_file_info* fi) {
  auto& h = host(req);
  {
    MutexLock lock(h.foldersMu);
    h.folders.erase(fi->fh);
  }
  h.countFolder(-1);
  fuse_reply_err(req, 0);
}

// ---------------------------------------------------------------------------
// Names

void onMkdir(fuse_req_t req, Ino folder, const char* name, mode_t) {
  serve(req, "mkdir", [&](FuseHost::Impl& h) {
    auto path = pathOf(h, folder, name);
    if (int error = h.mkdir(path.c_str())) return error;
    return replyEntry(req, h, folder, name);
  });
}

void onUnlink(fuse_req_t req, Ino folder, const char* name) {
  serve(req, "unlink", [&](FuseHost::Impl& h) {
    auto path = pathOf(h, folder, name);
    if (int error = h.unlink(path.c_str())) return error;
    h.inodes.removed(folder, name);
    fuse_reply_err(req, 0);
    return 0;
  });
}

void onRmdir(fuse_req_t req, Ino folder, const char* name) {
  serve(req, "rmdir", [&](FuseHost::Impl& h) {
    auto path = pathOf(h, folder, name);
    if (int error = h.rmdir(path.c_str())) return error;
    h.inodes.removed(folder, name);
    fuse_reply_err(req, 0);
    return 0;
  });
}

void onRename(fuse_req_t req, Ino folder, const char* name, Ino toFolder, const char* toName, unsigned int flags) {
  serve(req, "rename", [&](FuseHost::Impl& h) {
    auto from = pathOf(h, folder, name);
    auto to = pathOf(h, toFolder, toName);
    h.inodes.renameStarts();
    struct Ended {
      Inodes& inodes;
      ~Ended() { inodes.renameEnds(); }
    } ended{h.inodes};
    bool moved = false;
    auto moveName = [&] {
      h.inodes.renamed(folder, name, toFolder, toName);
      moved = true;
    };
    if (int error = h.rename(from.c_str(), to.c_str(), flags, moveName)) return error;
    if (!moved) moveName();
    fuse_reply_err(req, 0);
    return 0;
  });
}

void onStatfs(fuse_req_t req, Ino) {
  serve(req, "statfs", [&](FuseHost::Impl& h) {
    struct statvfs st {};
    if (int error = h.statfs(&st)) return error;
    fuse_reply_statfs(req, &st);
    return 0;
  });
}

// The service holds no links and no special files (a name too long is
// refused first, as everywhere).
void onSymlink(fuse_req_t req, const char*, Ino, const char* name) {
  fuse_reply_err(req, std::strlen(name) > kNameMax ? ENAMETOOLONG : EPERM);
}
void onLink(fuse_req_t req, Ino, Ino, const char* name) {
  fuse_reply_err(req, std::strlen(name) > kNameMax ? ENAMETOOLONG : EPERM);
}
void onMknod(fuse_req_t req, Ino, const char* name, mode_t, dev_t) {
  fuse_reply_err(req, std::strlen(name) > kNameMax ? ENAMETOOLONG : EPERM);
}

}  // namespace

void FuseHost::Impl::invalidateKernel(std::vector<ItemIdentifier> entries, std::vector<ItemIdentifier> folders) {
  // Whatever the kernel does not know needs no word (it answers ENOENT).
  std::vector<KernelNote> notes;
  for (const auto& item : entries) {
    if (auto where = inodes.whereIs(item)) notes.push_back({where->first, std::move(where->second)});
  }
  for (const auto& folder : folders) {
    auto ino = folder == kRootContainerItemIdentifier ? std::optional<Ino>(Inodes::kRoot) : inodes.inodeOf(folder);
    if (ino) notes.push_back({*ino, std::string()});
  }
  kernelNotes.post(std::move(notes));
}

void FuseHost::Impl::tellKernel(struct fuse_session* se, const KernelNote& note) {
  if (!kernelNotes.isCurrent()) kernelRuleBroken("a notice to the kernel is made outside the notices' thread");
  if (note.name.empty()) {
    fuse_lowlevel_notify_inval_inode(se, note.folder, 0, 0);
  } else {
    fuse_lowlevel_notify_inval_entry(se, note.folder, note.name.c_str(), note.name.size());
  }
}

const fuse_lowlevel_ops& sessionOperations() {
  static const fuse_lowlevel_ops ops = [] {
    fuse_lowlevel_ops ops{};
    ops.init = onInit;
    ops.lookup = onLookup;
    ops.forget = onForget;
    ops.forget_multi = onForgetMulti;
    ops.getattr = onGetattr;
    ops.setattr = onSetattr;
    ops.open = onOpen;
    ops.create = onCreate;
    ops.read = onRead;
    ops.write = onWrite;
    ops.fallocate = onFallocate;
    ops.flush = onFlush;
    ops.fsync = onFsync;
    ops.release = onRelease;
    ops.opendir = onOpendir;
    ops.readdir = onReaddir;
    ops.readdirplus = onReaddirplus;
    ops.releasedir = onReleasedir;
    ops.mkdir = onMkdir;
    ops.unlink = onUnlink;
    ops.rmdir = onRmdir;
    ops.rename = onRename;
    ops.statfs = onStatfs;
    ops.symlink = onSymlink;
    ops.link = onLink;
    ops.mknod = onMknod;
    return ops;
  }();
  return ops;
}

}  // namespace platform::fileprovider::fuse
