// The file system operations by path (session.cpp hands them the kernel's
// requests): each translates a request into the item table, the content
// store and the write-back queue. Writes never wait on
// the network; listings and the first fetch of contents do, with deadlines.
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>

#include "host_impl.h"

namespace platform::fileprovider::fuse {

namespace fs = std::filesystem;
using namespace detail;

// ---------------------------------------------------------------------------
// Attributes

void FuseHost::Impl::fill(const Item& item, struct stat* st) const {
  *st = {};
  auto caps = item.capabilities();
  bool read = caps & capability::kReading;
  bool write = caps & capability::kWriting;
  if (isFolder(item)) {
    st->st_mode = S_IFDIR | (read ? 0555 : 0111) | (write ? 0200 : 0);
    st->st_nlink = 2;
  } else {
    st->st_mode = S_IFREG | (read ? 0444 : 0) | (write ? 0200 : 0);
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(item.documentSize().value_or(0));
  }
  st->st_uid = uid;
  st->st_gid = gid;
  st->st_blksize = 4096;
  st->st_blocks = (st->st_size + 511) / 512;
  auto modified = sentDateOf(item).value_or(
      item.contentModificationDate().value_or(item.creationDate().value_or(mountedAt)));
  if (isFolder(item)) modified = folderDate(item.itemIdentifier(), modified);
  st->st_mtim = toTimespec(modified);
  st->st_ctim = st->st_mtim;
  st->st_atim = toTimespec(item.lastUsedDate().value_or(modified));
}

void FuseHost::Impl::entriesChanged(const ItemIdentifier& folder) {
  folderDates.changed(folder, std::chrono::system_clock::now());
}

Date FuseHost::Impl::folderDate(const ItemIdentifier& folder, Date listed) const {
  return folderDates.dateOf(folder, listed);
}

void FuseHost::Impl::fillEntry(const Entry& entry, struct stat* st) const {
  if (entry.node) {
    MutexLock lock(nodes.mu);
    fillNodeLocked(*entry.node, st);
  } else {
    fill(*entry.item, st);
  }
}

// ---------------------------------------------------------------------------
// Handles

void FuseHost::Impl::hand(fuse_file_info* fi, HandlePtr handle) {
  MutexLock lock(handlesMu);
  fi->fh = nextHandle++;
  handles.emplace(fi->fh, std::move(handle));
}

HandlePtr FuseHost::Impl::handleOf(const fuse_file_info* fi) {
  MutexLock lock(handlesMu);
  auto it = handles.find(fi->fh);
  if (it == handles.end()) fail(EBADF);
  return it->second;
}

void FuseHost::Impl::setHandleInode(const fuse_file_info* fi, std::uint64_t ino) {
  MutexLock lock(handlesMu);
  auto it = handles.find(fi->fh);
  if (it != handles.end()) it->second->ino = ino;
}

HandlePtr FuseHost::Impl::handleOfInode(std::uint64_t ino) {
  MutexLock lock(handlesMu);
  HandlePtr found;
  for (const auto& [fh, handle] : handles) {
    if (handle->ino != ino) continue;
    if (handle->writable) return handle;
    found = handle;
  }
  return found;
}

// The node an open file reads and writes now.
NodePtr FuseHost::Impl::nodeOf(const Handle& handle) {
  MutexLock lock(nodes.mu);
  return currentNode(handle.node);
}

HandlePtr FuseHost::Impl::takeHandle(const fuse_file_info* fi) {
  MutexLock lock(handlesMu);
  auto node = handles.extract(fi->fh);
  if (!node) fail(EBADF);
  handlesCv.notify_all();
  return std::move(node.mapped());
}

void FuseHost::Impl::countFolder(int change) {
  MutexLock lock(handlesMu);
  openFolders += change;
  handlesCv.notify_all();
}

void FuseHost::Impl::awaitReleases(std::chrono::milliseconds grace) {
  MutexLock lock(handlesMu);
  handlesCv.wait_for(lock, grace, [&] {
    handlesMu.assertHeld();  // the wait looks with it held
    return handles.empty() && openFolders == 0;
  });
}

void FuseHost::Impl::dropHandles() {
  std::unordered_map<std::uint64_t, HandlePtr> left;
  {
    MutexLock lock(handlesMu);
    left.swap(handles);
  }
  for (auto& [fh, handle] : left) {
    if (handle->writable && handle->node) releaseWriter(handle->node);
  }
}

// ---------------------------------------------------------------------------
// Operations

int FuseHost::Impl::getattr(const char* path, struct stat* st, const HandlePtr& handle, ItemIdentifier* identifier) {
  Entry entry;
  if (handle) {
    entry = {handle->item, nodeOf(*handle)};
  } else if (std::string_view(path) == "/") {
    entry.item = rootItem();
  } else {
    auto [parentPath, name] = splitPath(path);
    entry = lookup(resolveFolder(parentPath), name);
    if (!entry.item && !entry.node) return -ENOENT;
  }
  fillEntry(entry, st);
  // An open file whose name went (removed, or another file renamed over it)
  // has no link left, as on a local disk.
  if (handle && std::string_view(path).empty()) st->st_nlink = 0;
  if (identifier) {
    ItemPtr item = entry.item;
    ItemIdentifier local;
    if (entry.node) {
      MutexLock lock(nodes.mu);
      if (entry.node->item) item = entry.node->item;
      local = entry.node->localId;  // a folder made here, by which the kernel is told when it goes
    }
    *identifier = item ? item->itemIdentifier() : local;
  }
  return 0;
}

std::shared_ptr<DirReading> FuseHost::Impl::readdir(const char* path) {
  auto reading = std::make_shared<DirReading>();
  reading->folder = resolveFolder(path);
  reading->started = Clock::now();
  {
    MutexLock lock(nodes.mu);
    reading->localState = localStateLocked(reading->folder);
  }
  // The listing and the local files are read as of one moment: a change
  // that lands in between (a removal that stops hiding an item) makes the
  // listing be read again.
  for (int attempt = 0;; ++attempt) {
    std::uint64_t seen;
    {
      MutexLock lock(cacheMu);
      seen = generation;
    }
    auto [list, enumeration] = listingOrEnumeration(reading->folder);
    if (enumeration) {
      // The folder is on its way: its rows follow its pages (readRows).
      // A new file or folder here may land before the pages end, but after
      // the service answered for them: it is in neither, unless noted now.
      MutexLock lock(nodes.mu);
      nodes.forEachInLocked(reading->folder, [&](const std::string&, const NodePtr& node) {
        nodes.mu.assertHeld();  // called right here, under the lock
        reading->newAtStart.push_back(node);
      });
      reading->enumeration = std::move(enumeration);
      return reading;
    }
    MutexLock lock(nodes.mu);
    {
      MutexLock cache(cacheMu);
      if (generation != seen && attempt < 3) continue;
    }
    reading->rows.reserve(list->byName.size());
    bool localFiles = hasNewFilesLocked(reading->folder);
    for (const auto& [folded, item] : list->byName) addRowLocked(*reading, item, folded, localFiles);
    addNewFilesLocked(*reading);
    reading->complete = true;
    reading->source = list;
    return reading;
  }
}

void FuseHost::Impl::readRows(DirReading& reading, std::size_t want, bool wait) {
  // Items become rows a few at a time: the first rows go out without
  // waiting for the rest to be made.
  constexpr std::size_t kChunk = 256;
  while (!reading.complete && reading.rows.size() < want) {
    auto& e = *reading.enumeration;
    std::vector<ItemPtr> fresh;
    bool ended = false;
    std::optional<int> error;
    ListingPtr kept;
    {
      MutexLock lock(e.mu);
      auto ready = [&] {
        e.mu.assertHeld();  // looked at with it held, also by the wait
        return e.items.size() > reading.taken || e.streamed;
      };
      if (!ready()) {
        if (!wait) return;
        // Each pass of the enumeration ends by its own deadline.
        if (!e.cv.wait_for(lock, settings.listingTimeout + std::chrono::seconds(1), ready)) fail(ETIMEDOUT);
      }
      auto end = std::min(e.items.size(), reading.taken + kChunk);
      fresh.assign(e.items.begin() + static_cast<std::ptrdiff_t>(reading.taken),
                   e.items.begin() + static_cast<std::ptrdiff_t>(end));
      reading.taken = end;
      ended = e.streamed && end == e.items.size();
      error = e.streamError;
      kept = e.streamedListing;
    }
    // A listing cut short is an error, never a shorter folder.
    if (ended && error) fail(*error);
    MutexLock lock(nodes.mu);
    {
      // Pages asked for before this mount moved or removed an item.
      MutexLock cache(cacheMu);
      if (!leftBehind.empty()) {
        std::erase_if(fresh, [&](const ItemPtr& item) {
          cacheMu.assertHeld();  // called right here, under the lock
          const auto name = servedFileName(item->filename());
          return leftBehindLocked(item->itemIdentifier(), reading.folder, name ? foldedName(*name) : std::string());
        });
      }
    }
    bool localFiles = hasNewFilesLocked(reading.folder);
    for (const auto& item : fresh) {
      auto name = servedFileName(item->filename());
      if (!name) continue;
      auto folded = foldedName(*name);
      // The first item of a name shows, as in a kept listing.
      if (!reading.shown.insert(folded).second) continue;
      addRowLocked(reading, item, folded, localFiles);
    }
    if (ended) {
      addNewFilesLocked(reading);
      addLandedLocked(reading);
      reading.complete = true;
      reading.source = kept;
      reading.enumeration.reset();
    }
  }
}

bool FuseHost::Impl::hasNewFilesLocked(const ItemIdentifier& folder) const {
  return nodes.anyInLocked(folder);
}

void FuseHost::Impl::addRowLocked(DirReading& reading, const ItemPtr& item, const std::string& folded,
                                  bool localFiles) {
  auto identifier = item->itemIdentifier();
  if (nodes.hiddenLocked(identifier)) return;
  if (localFiles && nodes.foldedLocked(reading.folder, folded)) return;
  writeBack.nodesHeld();
  if (writeBack.removedOnItsWayLocked(reading.folder, folded, *item)) return;
  DirRow row{servedFileName(item->filename()).value_or(folded), {}, identifier};
  if (auto node = nodes.ofItemLocked(identifier)) {
    fillNodeLocked(*node, &row.st);
  } else {
    fill(*item, &row.st);
  }
  reading.rows.push_back(std::move(row));
}

std::pair<ListingPtr, std::size_t> FuseHost::Impl::folderState(const ItemIdentifier& folder) {
  ListingPtr kept;
  {
    MutexLock lock(cacheMu);
    auto it = listings.find(folder);
    if (it != listings.end() && currentLocked(folder, *it->second)) kept = it->second;
  }
  MutexLock lock(nodes.mu);
  return {kept, localStateLocked(folder)};
}

std::size_t FuseHost::Impl::localStateLocked(const ItemIdentifier& folder) const {
  // The local files shown in the folder and the items hidden anywhere.
  std::size_t state = std::hash<std::size_t>()(nodes.removalsQueuedLocked());
  nodes.forEachInLocked(folder, [&](const std::string& folded, const NodePtr& node) {
    nodes.mu.assertHeld();  // called right here, under the lock
    state = state * 31 + std::hash<std::string>()(folded) + (node->item ? 1 : 0);
  });
  return state;
}

void FuseHost::Impl::addLandedLocked(DirReading& reading) {
  std::unordered_set<std::string> rows;
  for (const auto& node : reading.newAtStart) {
    // Landed (it shows as a new entry no more), and neither removed nor moved away.
    if (node->discarded || !node->item || node->parent != reading.folder) continue;
    if (node->item->parentItemIdentifier().value_or(kRootContainerItemIdentifier) != reading.folder) continue;
    auto name = servedFileName(node->item->filename());
    if (!name) continue;
    auto folded = foldedName(*name);
    if (nodes.foldedLocked(reading.folder, folded)) continue;
    // A page may have had it while its node still showed (no row then).
    if (rows.empty()) {
      for (const auto& row : reading.rows) rows.insert(foldedName(row.name));
    }
    if (!rows.insert(folded).second) continue;
    reading.shown.insert(folded);
    addRowLocked(reading, node->item, folded, false);
  }
  reading.newAtStart.clear();
}

void FuseHost::Impl::addNewFilesLocked(DirReading& reading) {
  const auto& folder = reading.folder;
  nodes.forEachInLocked(folder, [&](const std::string&, const NodePtr& node) {
    nodes.mu.assertHeld();  // called right here, under the lock
    DirRow row{node->name, {}, node->item ? node->item->itemIdentifier() : node->localId};
    fillNodeLocked(*node, &row.st);
    reading.rows.push_back(std::move(row));
  });
}

int FuseHost::Impl::open(const char* path, fuse_file_info* fi) {
  const bool writing = (fi->flags & O_ACCMODE) != O_RDONLY;
  const bool truncate = writing && (fi->flags & O_TRUNC);
  auto [parentPath, name] = splitPath(path);
  auto entry = lookup(resolveFolder(parentPath), name);
  if (!entry.item && !entry.node) return -ENOENT;
  if (isFolder(entry)) return -EISDIR;
  if (writing && entry.item && !(entry.item->capabilities() & capability::kWriting)) return -EACCES;
  auto handle = std::make_shared<Handle>();
  handle->item = entry.item;
  if (writing) {
    NodePtr node;
    LocalFilePtr shared;
    {
      MutexLock lock(nodes.mu);
      node = entry.node ? entry.node : nodes.forItemLocked(entry.item);
      shared = addWriterLocked(node);
    }
    ownContents(node, shared);
    handle->node = node;
    handle->writable = true;
    if (truncate) {
      try {
        materialize(node, true);
        MutexLock lock(nodes.mu);
        if (::ftruncate(node->contents->fd, 0) != 0) fail(errno);
        node->dirty = true;
        node->modified = std::chrono::system_clock::now();  // as a write dates the file
      } catch (...) {
        releaseWriter(node);
        throw;
      }
    }
    fi->direct_io = 0;
    fi->keep_cache = 0;
  } else {
    if (entry.node) {
      MutexLock lock(nodes.mu);
      if (entry.node->contents || !entry.item) {
        // It reads the node's contents, also once another file was renamed
        // over this one (renameOver leaves the node to it), and these once
        // they were sent and kept (the node lets go of them then).
        handle->node = entry.node;
        handle->file = entry.node->contents;
        ++entry.node->readers;
      }
    }
    if (!handle->node) {
      openForReading(entry.item, *handle);
      {
        // Its bytes were served: a change made here from now on begins from them.
        MutexLock lock(nodes.mu);
        nodes.noteServedLocked(entry.item->itemIdentifier(), entry.item->itemVersion().contentVersion);
      }
      // The kernel limits reads to the size it was told; when the contents
      // turn out to have another size, reads bypass that limit.
      struct stat local {};
      if (handle->file && ::fstat(handle->file->fd, &local) == 0 &&
          static_cast<std::uint64_t>(local.st_size) != entry.item->documentSize().value_or(0)) {
        fi->direct_io = 1;
      }
      // The kernel may keep what it read of the same contents version.
      MutexLock lock(fetchMu);
      auto& last = lastOpenedVersion[entry.item->itemIdentifier()];
      fi->keep_cache = last == entry.item->itemVersion().contentVersion && !fi->direct_io;
      last = entry.item->itemVersion().contentVersion;
    } else {
      fi->direct_io = 1;  // local contents change under the kernel's cache
    }
  }
  if (handle->node) {
    MutexLock lock(fetchMu);
    if (handle->item) lastOpenedVersion.erase(handle->item->itemIdentifier());
  }
  hand(fi, std::move(handle));
  return 0;
}

int FuseHost::Impl::folderForNewEntry(std::string_view parentPath, const std::string& name, ItemPtr& folder) {
  folder = resolve(parentPath);
  if (!isFolder(*folder)) return -ENOTDIR;
  if (!(folder->capabilities() & capability::kWriting)) return -EACCES;
  auto entry = lookup(folder->itemIdentifier(), name);
  if (entry.item || entry.node) return -EEXIST;
  return 0;
}

int FuseHost::Impl::create(const char* path, fuse_file_info* fi) {
  auto [parentPath, name] = splitPath(path);
  ItemPtr folder;
  if (int error = folderForNewEntry(parentPath, name, folder)) return error;
  auto contents = store->newPendingFile();
  if (!contents.ok()) {
    // A full disk or no descriptor left: said as such, not as an I/O error.
    logger().error("no local file for a new file: " + contents.error().debugDescription());
    return -errnoForError(contents.error());
  }
  NodePtr node = saveThroughBackup(folder->itemIdentifier(), name, *contents);
  if (!node) {
    MutexLock lock(nodes.mu);
    node = nodes.addNewLocked(folder->itemIdentifier(), name);
    node->contents = *contents;
    node->writers = 1;
    node->dirty = true;  // kept even when nothing is written: an empty file
    node->modified = std::chrono::system_clock::now();
  }
  entriesChanged(folder->itemIdentifier());
  auto handle = std::make_shared<Handle>();
  handle->node = node;
  handle->writable = true;
  fi->direct_io = 0;
  hand(fi, std::move(handle));
  return 0;
}

NodePtr FuseHost::Impl::saveThroughBackup(const ItemIdentifier& folder, const std::string& name,
                                          const LocalFilePtr& contents) {
  // An editor's save through a backup (Emacs, several office programs): the
  // original was renamed to a backup moments ago and the new file is written
  // under its name. The item takes its name back and the new file becomes
  // its new version, so that it keeps its identity and its versions; the
  // backup is a new file with the earlier contents (removing it, as the
  // editor then does, removes nothing the user had).
  std::optional<std::pair<ItemIdentifier, std::string>> away;
  {
    MutexLock lock(nodes.mu);
    away = nodes.renamedAwayLocked(folder, name);
    if (away) nodes.forgetRenamedAwayLocked(folder, name);
  }
  if (!away) return nullptr;
  const auto& [identifier, backupName] = *away;
  auto backup = lookup(folder, backupName);
  if (!backup.item || backup.node || backup.item->itemIdentifier() != identifier) return nullptr;
  try {
    auto earlier = contentsOf(backup.item);
    auto copy = store->copyToPending(earlier->fd);
    if (!copy.ok()) return nullptr;
    if (moveItem(backup.item, folder, name) != 0) {
      (*copy)->removeAtEnd = true;
      return nullptr;
    }
    auto renamed = lookup(folder, name).item;
    if (!renamed || renamed->itemIdentifier() != identifier) renamed = backup.item;
    MutexLock lock(nodes.mu);
    auto kept = nodes.addNewLocked(folder, backupName);
    kept->contents = *copy;
    kept->dirty = true;
    kept->modified = backup.item->contentModificationDate().value_or(std::chrono::system_clock::now());
    recordLocked(kept);
    auto node = nodes.forItemLocked(renamed);
    // Programs that have the original open keep it (the backup now).
    if (node->writers > 0 || node->readers > 0) node = detachOpenedLocked(node);
    node->base = nodes.servedLocked(renamed->itemIdentifier()).value_or(renamed->itemVersion().contentVersion);
    node->contents = contents;
    node->writers = 1;
    node->dirty = true;
    node->modified = std::chrono::system_clock::now();
    logger().info("\"" + name + "\" saved through the backup \"" + backupName + "\": a new version of the item");
    invalidateKernel({identifier}, {folder});
    return node;
  } catch (const FsError& e) {
    logger().notice("\"" + name + "\" is saved as a new file (its item could not take its name back: " +
                    std::strerror(e.code) + ")");
    return nullptr;
  }
}

int detail::copyOut(const LocalFile& file, size_t size, off_t offset, fuse_bufvec** out) {
  auto* vec = static_cast<fuse_bufvec*>(std::malloc(sizeof(fuse_bufvec)));
  if (!vec) return -ENOMEM;
  *vec = FUSE_BUFVEC_INIT(0);
  void* data = std::malloc(size ? size : 1);
  if (!data) {
    std::free(vec);
    return -ENOMEM;
  }
  ssize_t n;
  do {
    n = ::pread(file.fd, data, size, offset);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    int err = errno;
    std::free(data);
    std::free(vec);
    return -err;
  }
  vec->buf[0].mem = data;
  vec->buf[0].size = static_cast<size_t>(n);
  vec->buf[0].flags = fuse_buf_flags(0);
  *out = vec;  // the session frees the vector and the memory it points at
  return 0;
}

int detail::referTo(const LocalFile& file, size_t size, off_t offset, fuse_bufvec** out) {
  auto* vec = static_cast<fuse_bufvec*>(std::malloc(sizeof(fuse_bufvec)));
  if (!vec) return -ENOMEM;
  *vec = FUSE_BUFVEC_INIT(size);
  vec->buf[0].flags = fuse_buf_flags(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  vec->buf[0].fd = file.fd;
  vec->buf[0].pos = offset;
  *out = vec;
  return 0;
}

int FuseHost::Impl::readBuf(fuse_file_info* fi, fuse_bufvec** out, size_t size, off_t offset,
                            LocalFilePtr& source) {
  auto handle = handleOf(fi);
  if (auto node = nodeOf(*handle)) {
    // Local contents, possibly being written: copied out under no lock.
    LocalFilePtr contents;
    ItemPtr item;
    {
      MutexLock lock(nodes.mu);
      contents = node->contents;
      item = node->item;
    }
    if (!contents) contents = handle->file;  // sent and kept meanwhile: the same bytes
    if (!contents && item) {
      // Sent meanwhile: the contents are the kept copy of the new version.
      contents = contentsOf(item);
    } else if (!contents) {
      materialize(node, true);
      MutexLock lock(nodes.mu);
      contents = node->contents;
    }
    if (!contents) return -EIO;
    return copyOut(*contents, size, offset, out);
  }
  if (handle->growing) return readGrowing(*handle->growing, out, size, offset, source);
  // Kept contents, read from the file itself.
  source = handle->file;
  return referTo(*handle->file, size, offset, out);
}

int FuseHost::Impl::write(fuse_file_info* fi, const char* buf, size_t size, off_t offset) {
  auto handle = handleOf(fi);
  if (!handle->writable || !handle->node) return -EBADF;
  auto node = nodeOf(*handle);
  materialize(node, false);
  LocalFilePtr contents;
  {
    MutexLock lock(nodes.mu);
    contents = node->contents;
  }
  if (!contents) return -EIO;
  size_t done = 0;
  int error = 0;
  while (done < size) {
    ssize_t n = ::pwrite(contents->fd, buf + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (error && done == 0) return -error;
  // Bytes that reached the contents count, as a local disk counts a short
  // write (a full disk part-way): the file has them and they are sent.
  MutexLock lock(nodes.mu);
  node->dirty = true;
  node->modified = std::chrono::system_clock::now();  // as a local disk dates a write
  return static_cast<int>(done);
}

int FuseHost::Impl::truncate(const char* path, off_t size, const HandlePtr& handle) {
  NodePtr node;
  bool byPath = false;
  if (handle) {
    if (!handle->writable || !handle->node) return -EBADF;
    node = nodeOf(*handle);
  } else {
    auto [parentPath, name] = splitPath(path);
    auto entry = lookup(resolveFolder(parentPath), name);
    if (!entry.item && !entry.node) return -ENOENT;
    if (isFolder(entry)) return -EISDIR;
    if (entry.item && !(entry.item->capabilities() & capability::kWriting)) return -EACCES;
    LocalFilePtr shared;
    {
      MutexLock lock(nodes.mu);
      node = entry.node ? entry.node : nodes.forItemLocked(entry.item);
      shared = addWriterLocked(node);
    }
    ownContents(node, shared);
    byPath = true;
  }
  try {
    materialize(node, size == 0);
    {
      MutexLock lock(nodes.mu);
      if (::ftruncate(node->contents->fd, size) != 0) fail(errno);
      node->dirty = true;
      node->modified = std::chrono::system_clock::now();
    }
    // A truncate by path has no close to follow it.
    if (byPath) record(node);
  } catch (...) {
    if (byPath) releaseWriter(node);
    throw;
  }
  if (byPath) releaseWriter(node);
  return 0;
}

// Space reserved ahead of writes (download managers, databases,
// `fallocate`) is reserved in the local contents; a file it makes longer has
// changed, as by a write. Punching or moving ranges is not offered.
int FuseHost::Impl::fallocate(fuse_file_info* fi, int mode, off_t offset, off_t length) {
  if (mode & ~FALLOC_FL_KEEP_SIZE) return -EOPNOTSUPP;
  auto handle = handleOf(fi);
  if (!handle->writable || !handle->node) return -EBADF;
  auto node = nodeOf(*handle);
  materialize(node, false);
  MutexLock lock(nodes.mu);
  if (!node->contents) return -EIO;
  struct stat before {};
  if (::fstat(node->contents->fd, &before) != 0) return -errno;
  if (::fallocate(node->contents->fd, mode, offset, length) != 0) return -errno;
  if (!(mode & FALLOC_FL_KEEP_SIZE) && offset + length > before.st_size) {
    node->dirty = true;
    node->modified = std::chrono::system_clock::now();
  }
  return 0;
}

int FuseHost::Impl::flush(fuse_file_info* fi) {
  auto handle = handleOf(fi);
  if (handle->writable && handle->node) record(nodeOf(*handle));
  return 0;
}

int FuseHost::Impl::fsync(fuse_file_info* fi) {
  auto handle = handleOf(fi);
  if (handle->node) syncNode(nodeOf(*handle));
  return 0;
}

int FuseHost::Impl::release(fuse_file_info* fi) {
  auto handle = takeHandle(fi);
  if (!handle->writable && handle->node) {
    MutexLock lock(nodes.mu);
    --handle->node->readers;
  }
  if (handle->writable && handle->node) {
    try {
      record(nodeOf(*handle));
    } catch (const FsError& e) {
      logger().error(std::string("contents written to a closed file could not be journaled: ") +
                     std::strerror(e.code));
    }
    releaseWriter(handle->node);
  }
  return 0;
}

int FuseHost::Impl::utimens(const char* path, const timespec tv[2], const HandlePtr& handle) {
  if (tv[1].tv_nsec == UTIME_OMIT) return 0;
  Date modified = tv[1].tv_nsec == UTIME_NOW ? std::chrono::system_clock::now() : fromTimespec(tv[1]);
  Entry entry;
  if (handle) {
    entry = {handle->item, nodeOf(*handle)};
  } else {
    if (std::string_view(path) == "/") return 0;
    auto [parentPath, name] = splitPath(path);
    entry = lookup(resolveFolder(parentPath), name);
    if (!entry.item && !entry.node) return -ENOENT;
  }
  if (entry.node) {
    MutexLock lock(nodes.mu);
    auto& node = *entry.node;
    // A file with local contents keeps the date with them.
    if (node.contents || node.seq || !node.item) {
      node.modified = modified;
      queueDatedLocked(node.seq, modified);
      return 0;
    }
    entry.item = node.item;
  }
  auto tmpl = templateOf(*entry.item);
  tmpl->modified = modified;
  auto changed = modify(tmpl, entry.item->itemVersion(), field::kContentModificationDate, settings.listingTimeout);
  rememberSentDate(changed ? *changed : *entry.item, modified);
  return 0;
}

int FuseHost::Impl::statfs(struct statvfs* st) {
  // The space of the content store, where everything written here lands first.
  if (::statvfs(cacheDirectory.c_str(), st) != 0) return -errno;
  st->f_namemax = kNameMax;
  return 0;
}

}  // namespace platform::fileprovider::fuse
