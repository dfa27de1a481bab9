// Local nodes: files written in the mount (their local contents in
// "pending/" of the content store) and folders made in the mount, by item
// and by (folder, name); what the item table shows over the service's items.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host_impl.h"

namespace platform::fileprovider::fuse {

namespace fs = std::filesystem;
using namespace detail;

Entry FuseHost::Impl::lookup(const ItemIdentifier& given, const std::string& name) {
  ItemIdentifier folder = given;
  // As in readdir: the item and the local files as of one moment.
  for (int attempt = 0;; ++attempt) {
    std::uint64_t seen;
    {
      MutexLock lock(nodesMu);
      folder = currentFolderLocked(folder);
      auto it = newNodes.find({folder, foldedName(name)});
      if (it != newNodes.end()) return {nullptr, it->second};
      MutexLock cache(cacheMu);
      seen = generation;
    }
    auto item = find(folder, name);
    MutexLock lock(nodesMu);
    {
      MutexLock cache(cacheMu);
      if (generation != seen && attempt < 3) continue;
    }
    if (!item) {
      auto it = newNodes.find({folder, foldedName(name)});
      return it == newNodes.end() ? Entry{} : Entry{nullptr, it->second};
    }
    if (hiddenLocked(item->itemIdentifier())) return {};
    auto it = nodesByItem.find(item->itemIdentifier());
    return {item, it == nodesByItem.end() ? nullptr : it->second};
  }
}

ItemPtr FuseHost::Impl::localFolderNamed(const ItemIdentifier& folder, const std::string& name) {
  MutexLock lock(nodesMu);
  if (localFolders.empty()) return nullptr;
  auto it = newNodes.find({currentFolderLocked(folder), foldedName(name)});
  if (it == newNodes.end() || !it->second->folder) return nullptr;
  return localFolderItemLocked(*it->second);
}

void FuseHost::Impl::localItemChanged(const ItemPtr& item) {
  MutexLock lock(nodesMu);
  auto it = nodesByItem.find(item->itemIdentifier());
  if (it != nodesByItem.end()) it->second->item = item;
}

void FuseHost::Impl::noteRemoved(const ItemIdentifier& identifier) {
  MutexLock lock(nodesMu);
  noteRemovedLocked(identifier);
}

NodePtr FuseHost::Impl::newNodeLocked(const ItemIdentifier& given, const std::string& name) {
  const auto folder = currentFolderLocked(given);
  auto node = std::make_shared<Node>();
  node->parent = folder;
  node->name = name;
  newNodes[{folder, foldedName(name)}] = node;
  return node;
}

ItemIdentifier FuseHost::Impl::currentFolderLocked(const ItemIdentifier& folder) const {
  if (landedFolders.empty() || !isLocalFolderId(folder)) return folder;
  auto it = landedFolders.find(folder);
  return it == landedFolders.end() ? folder : it->second;
}

std::int64_t FuseHost::Impl::folderSeqLocked(const ItemIdentifier& folder) const {
  if (localFolders.empty()) return 0;
  auto it = localFolders.find(folder);
  return it == localFolders.end() ? 0 : it->second->seq;
}

NodePtr FuseHost::Impl::addLocalFolderLocked(const PendingChange& create) {
  auto node = std::make_shared<Node>();
  node->folder = true;
  node->localId = localFolderId(create.seq);
  node->parent = create.parent;
  node->name = servedFileName(create.name).value_or(create.name);
  node->seq = create.seq;
  node->edits = 1;
  node->modified = Date(std::chrono::duration_cast<Date::duration>(std::chrono::nanoseconds(create.modifiedNs)));
  newNodes[{node->parent, foldedName(node->name)}] = node;
  localFolders[node->localId] = node;
  return node;
}

ItemPtr FuseHost::Impl::localFolderItemLocked(const Node& node) const {
  auto t = std::make_shared<ItemTemplate>();
  t->identifier = node.localId;
  t->parent = node.parent;
  t->name = node.name;
  t->type = UTType::folder();
  t->caps = capability::kReading | capability::kWriting | capability::kRenaming | capability::kReparenting |
            capability::kDeleting;
  t->created = t->modified = node.modified;
  return t;
}

NodePtr FuseHost::Impl::nodeForItemLocked(const ItemPtr& item) {
  auto& node = nodesByItem[item->itemIdentifier()];
  if (!node) {
    node = std::make_shared<Node>();
    node->item = item;
    node->parent = item->parentItemIdentifier().value_or(kRootContainerItemIdentifier);
    node->name = servedFileName(item->filename()).value_or(item->filename());
  }
  return node;
}

void FuseHost::Impl::addWriterLocked(const NodePtr& node) {
  ++node->writers;
  if (!node->contents) return;
  const bool sending = inFlightLocked(node->seq) && carriesLocked(node->seq, node->contents);
  if (sending || node->keeping == node->contents) {
    auto copy = store->copyToPending(node->contents->fd);
    if (copy.ok()) node->contents = *copy;
  }
}

void FuseHost::Impl::materialize(const NodePtr& node, bool empty) {
  std::lock_guard making(node->materializing);
  ItemPtr item;
  {
    MutexLock lock(nodesMu);
    if (node->contents) return;
    item = node->item;
  }
  auto fresh = store->newPendingFile();
  if (!fresh.ok()) {
    logger().error("no local file for written contents: " + fresh.error().debugDescription());
    fail(errnoForError(fresh.error()));
  }
  if (!empty && item) {
    // The file's contents are needed (an append, a partial overwrite).
    auto source = contentsOf(item);
    if (int failed = copyContents(source->fd, (*fresh)->fd)) {
      (*fresh)->removeAtEnd = true;
      fail(failed);
    }
  }
  MutexLock lock(nodesMu);
  node->contents = *fresh;
}

void FuseHost::Impl::record(const NodePtr& node) {
  MutexLock lock(nodesMu);
  recordLocked(node);
}

void FuseHost::Impl::syncNode(const NodePtr& node) {
  LocalFilePtr contents;
  {
    MutexLock lock(nodesMu);
    recordLocked(node);
    contents = node->contents;
  }
  // The contents first: a journal entry on the disk never points at
  // contents that are not.
  if (contents) {
    if (::fdatasync(contents->fd) != 0) fail(EIO);
    int folder = ::open(contents->path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) fail(EIO);
    int synced = ::fsync(folder);
    ::close(folder);
    if (synced != 0) fail(EIO);
  }
  if (auto error = journal->sync()) {
    logger().error(error->debugDescription());
    fail(EIO);
  }
}

void FuseHost::Impl::dropNodeLocked(NodePtr node) {
  if (node->item) {
    auto it = nodesByItem.find(node->item->itemIdentifier());
    if (it != nodesByItem.end() && it->second == node) nodesByItem.erase(it);
  }
  for (auto it = newNodes.begin(); it != newNodes.end(); ++it) {
    if (it->second == node) {
      newNodes.erase(it);
      break;
    }
  }
  if (node->folder) {
    auto it = localFolders.find(node->localId);
    if (it != localFolders.end() && it->second == node) localFolders.erase(it);
  }
  if (node->contents) node->contents->removeAtEnd = true;
}

// A listing under way may have been fetched before a removal the service
// just made: what it hands out leaves the item out for as long as a listing
// may take.
void FuseHost::Impl::noteRemovedLocked(const ItemIdentifier& identifier) {
  const auto now = Clock::now();
  std::erase_if(removedLately, [&](const auto& entry) { return entry.second <= now; });
  removedLately[identifier] = now + settings.listingTimeout;
}

bool FuseHost::Impl::hiddenLocked(const ItemIdentifier& identifier) const {
  if (hidden.count(identifier)) return true;
  auto it = removedLately.find(identifier);
  return it != removedLately.end() && it->second > Clock::now();
}

void FuseHost::Impl::discardLocked(NodePtr node) {
  node->discarded = true;
  node->dirty = false;
  if (node->seq) queueDroppedLocked(node->seq, node->folder);
  dropNodeLocked(node);
}

// Programs that have a file open for writing when another file replaces it
// keep writing to what they opened, as on a local disk, where they hold the
// replaced file and nothing they write reaches the new one. They keep this
// node, which leaves the mount and the queue; the name, the item and the
// change move to a new node, which the caller gives the new contents.
NodePtr FuseHost::Impl::detachWritersLocked(const NodePtr& old) {
  auto fresh = std::make_shared<Node>();
  fresh->item = old->item;
  fresh->parent = old->parent;
  fresh->name = old->name;
  fresh->contents = old->contents;
  fresh->edits = old->edits;
  fresh->modified = old->modified;
  fresh->seq = old->seq;
  fresh->quietSince = old->quietSince;
  if (old->seq) queueNodeReplacedLocked(old->seq, old, fresh);
  if (old->item) {
    auto it = nodesByItem.find(old->item->itemIdentifier());
    if (it != nodesByItem.end() && it->second == old) it->second = fresh;
  }
  for (auto& [place, node] : newNodes) {
    if (node == old) node = fresh;
  }
  old->seq = 0;
  old->discarded = true;
  old->dirty = false;
  if (old->contents) old->contents->removeAtEnd = true;  // once its writers closed it
  return fresh;
}

void FuseHost::Impl::rememberSentDate(const Item& item, Date modified) {
  MutexLock lock(sentDatesMu);
  sentDates[item.itemIdentifier()] = {item.itemVersion().contentVersion, modified};
}

void FuseHost::Impl::fillNodeLocked(const Node& node, struct stat* st) const {
  if (node.folder) {
    *st = {};
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    st->st_uid = uid;
    st->st_gid = gid;
    st->st_blksize = 4096;
    st->st_mtim = st->st_ctim = st->st_atim = toTimespec(node.modified.value_or(mountedAt));
    return;
  }
  if (node.item) {
    fill(*node.item, st);
  } else {
    *st = {};
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
    st->st_uid = uid;
    st->st_gid = gid;
    st->st_blksize = 4096;
    auto now = toTimespec(std::chrono::system_clock::now());
    st->st_mtim = st->st_ctim = st->st_atim = now;
  }
  if (node.modified) st->st_mtim = st->st_ctim = toTimespec(*node.modified);
  struct stat local {};
  if (node.contents && ::fstat(node.contents->fd, &local) == 0) {
    st->st_size = local.st_size;
    st->st_blocks = local.st_blocks;
  }
}

}  // namespace platform::fileprovider::fuse
