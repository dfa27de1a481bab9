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

// ---------------------------------------------------------------------------
// The table

void LocalNodes::clearLocked() {
  nodesByItem_.clear();
  newNodes_.clear();
  hidden_.clear();
  removedLately_.clear();
  localFolders_.clear();
  landedFolders_.clear();
  remadeFolders_.clear();
  renamedAway_.clear();
  served_.clear();
}

NodePtr LocalNodes::ofItemLocked(const ItemIdentifier& item) const {
  if (nodesByItem_.empty()) return nullptr;
  auto it = nodesByItem_.find(item);
  return it == nodesByItem_.end() ? nullptr : it->second;
}

NodePtr LocalNodes::forItemLocked(const ItemPtr& item) {
  auto& node = nodesByItem_[item->itemIdentifier()];
  if (!node) {
    node = std::make_shared<Node>();
    node->item = item;
    // The version the user begins from: the one whose bytes a program here
    // read last (a colleague's newer version listed since is not), else the
    // one listed now.
    node->base = servedLocked(item->itemIdentifier()).value_or(item->itemVersion().contentVersion);
    node->parent = item->parentItemIdentifier().value_or(kRootContainerItemIdentifier);
    node->name = servedFileName(item->filename()).value_or(item->filename());
  }
  return node;
}

std::optional<Bytes> LocalNodes::servedLocked(const ItemIdentifier& item) const {
  auto it = served_.find(item);
  if (it == served_.end()) return std::nullopt;
  return it->second;
}

void LocalNodes::setItemLocked(const ItemIdentifier& item, const NodePtr& node) { nodesByItem_[item] = node; }

NodePtr LocalNodes::namedLocked(const ItemIdentifier& folder, const std::string& name) const {
  auto it = newNodes_.find({folder, foldedName(name)});
  return it == newNodes_.end() ? nullptr : it->second;
}

NodePtr LocalNodes::addNewLocked(const ItemIdentifier& given, const std::string& name) {
  const auto folder = currentFolderLocked(given);
  auto node = std::make_shared<Node>();
  node->parent = folder;
  node->name = name;
  newNodes_[{folder, foldedName(name)}] = node;
  return node;
}

void LocalNodes::placeLocked(const NodePtr& node) { newNodes_[{node->parent, foldedName(node->name)}] = node; }

void LocalNodes::unplaceLocked(const NodePtr& node) { newNodes_.erase({node->parent, foldedName(node->name)}); }

void LocalNodes::unplaceIfLocked(const NodePtr& node) {
  auto it = newNodes_.find({node->parent, foldedName(node->name)});
  if (it != newNodes_.end() && it->second == node) newNodes_.erase(it);
}

void LocalNodes::forgetItemLocked(const ItemIdentifier& item, const NodePtr& node) {
  auto it = nodesByItem_.find(item);
  if (it != nodesByItem_.end() && it->second == node) nodesByItem_.erase(it);
}

void LocalNodes::moveAllLocked(const ItemIdentifier& from, const ItemIdentifier& to) {
  std::vector<NodePtr> moved;
  for (auto it = newNodes_.lower_bound({from, std::string()}); it != newNodes_.end() && it->first.first == from;) {
    moved.push_back(it->second);
    it = newNodes_.erase(it);
  }
  for (auto& child : moved) {
    child->parent = to;
    newNodes_[{to, foldedName(child->name)}] = child;
  }
}

namespace {
// How long a name an item left by a rename here counts as the place of an
// editor's save through a backup.
constexpr auto kBackupSaveWindow = std::chrono::seconds(5);
}  // namespace

void LocalNodes::noteRenamedAwayLocked(const ItemIdentifier& folder, const std::string& from,
                                       const ItemIdentifier& item, const std::string& to) {
  const auto now = Clock::now();
  std::erase_if(renamedAway_, [&](const auto& entry) { return entry.second.until <= now; });
  renamedAway_[{folder, foldedName(from)}] = {item, to, now + kBackupSaveWindow};
}

std::optional<std::pair<ItemIdentifier, std::string>> LocalNodes::renamedAwayLocked(const ItemIdentifier& folder,
                                                                                    const std::string& name) {
  auto it = renamedAway_.find({folder, foldedName(name)});
  if (it == renamedAway_.end()) return std::nullopt;
  if (it->second.until <= Clock::now()) {
    renamedAway_.erase(it);
    return std::nullopt;
  }
  return std::make_pair(it->second.item, it->second.to);
}

void LocalNodes::forgetRenamedAwayLocked(const ItemIdentifier& folder, const std::string& name) {
  renamedAway_.erase({folder, foldedName(name)});
}

ItemIdentifier LocalNodes::remadeLocked(const ItemIdentifier& gone) const {
  auto it = remadeFolders_.find(gone);
  return it == remadeFolders_.end() ? ItemIdentifier() : currentFolderLocked(it->second);
}

bool LocalNodes::anyInLocked(const ItemIdentifier& folder) const {
  auto it = newNodes_.lower_bound({folder, std::string()});
  return it != newNodes_.end() && it->first.first == folder;
}

// A listing under way may have been fetched before a removal the service
// just made: what it hands out leaves the item out for as long as a listing
// may take.
void LocalNodes::noteRemovedLocked(const ItemIdentifier& identifier) {
  const auto now = Clock::now();
  std::erase_if(removedLately_, [&](const auto& entry) { return entry.second <= now; });
  removedLately_[identifier] = now + listingTimeout_;
  // What was served of it counts no more: the item is gone.
  served_.erase(identifier);
}

bool LocalNodes::hiddenLocked(const ItemIdentifier& identifier) const {
  if (hidden_.count(identifier)) return true;
  auto it = removedLately_.find(identifier);
  return it != removedLately_.end() && it->second > Clock::now();
}

NodePtr LocalNodes::addLocalFolderLocked(const PendingChange& create) {
  auto node = std::make_shared<Node>();
  node->folder = true;
  node->localId = localFolderId(create.seq);
  node->parent = create.parent;
  node->name = servedFileName(create.name).value_or(create.name);
  node->seq = create.seq;
  node->edits = 1;
  node->modified = Date(std::chrono::duration_cast<Date::duration>(std::chrono::nanoseconds(create.modifiedNs)));
  newNodes_[{node->parent, foldedName(node->name)}] = node;
  localFolders_[node->localId] = node;
  return node;
}

NodePtr LocalNodes::localFolderLocked(const ItemIdentifier& local) const {
  auto it = localFolders_.find(local);
  return it == localFolders_.end() ? nullptr : it->second;
}

ItemIdentifier LocalNodes::currentFolderLocked(const ItemIdentifier& folder) const {
  if (landedFolders_.empty() || !isLocalFolderId(folder)) return folder;
  auto it = landedFolders_.find(folder);
  return it == landedFolders_.end() ? folder : it->second;
}

std::int64_t LocalNodes::folderSeqLocked(const ItemIdentifier& folder) const {
  if (localFolders_.empty()) return 0;
  auto it = localFolders_.find(folder);
  return it == localFolders_.end() ? 0 : it->second->seq;
}

std::size_t LocalNodes::folderLandedLocked(const ItemIdentifier& local, const ItemIdentifier& served) {
  landedFolders_[local] = served;
  localFolders_.erase(local);
  std::vector<NodePtr> moved;
  for (auto it = newNodes_.lower_bound({local, std::string()}); it != newNodes_.end() && it->first.first == local;) {
    moved.push_back(it->second);
    it = newNodes_.erase(it);
  }
  for (auto& child : moved) {
    child->parent = served;
    newNodes_[{served, foldedName(child->name)}] = child;
  }
  return moved.size();
}

void LocalNodes::dropLocked(const NodePtr& kept) {
  // By value: the caller's pointer may be one of the maps this erases from.
  const NodePtr node = kept;
  if (node->item) {
    auto it = nodesByItem_.find(node->item->itemIdentifier());
    if (it != nodesByItem_.end() && it->second == node) nodesByItem_.erase(it);
  }
  for (auto it = newNodes_.begin(); it != newNodes_.end(); ++it) {
    if (it->second == node) {
      newNodes_.erase(it);
      break;
    }
  }
  if (node->folder) {
    auto it = localFolders_.find(node->localId);
    if (it != localFolders_.end() && it->second == node) localFolders_.erase(it);
  }
  if (node->contents) node->contents->removeAtEnd = true;
}

void LocalNodes::replaceLocked(const NodePtr& old, const NodePtr& fresh) {
  if (old->item) {
    auto it = nodesByItem_.find(old->item->itemIdentifier());
    if (it != nodesByItem_.end() && it->second == old) it->second = fresh;
  }
  for (auto& [place, node] : newNodes_) {
    if (node == old) node = fresh;
  }
}

std::vector<NodePtr> LocalNodes::dirtyLocked() const {
  std::vector<NodePtr> dirty;
  for (const auto& [id, node] : nodesByItem_)
    if (node->dirty) dirty.push_back(node);
  for (const auto& [key, node] : newNodes_)
    if (node->dirty) dirty.push_back(node);
  return dirty;
}

// ---------------------------------------------------------------------------
// The host's local nodes

void FuseHost::Impl::keepShowingGoneLocalWork(const ItemIdentifier& container, const Listing& listing) {
  MutexLock lock(nodes.mu);
  nodes.forEachItemNodeLocked([&](const NodePtr& node) {
    nodes.mu.assertHeld();  // called by forEachItemNodeLocked, which holds it
    if (!node->seq || node->folder || !node->item || node->parent != container) return;
    if (nodes.hiddenLocked(node->item->itemIdentifier())) return;
    auto listed = listing.byName.find(foldedName(node->name));
    if (listed != listing.byName.end() && listed->second->itemIdentifier() == node->item->itemIdentifier()) return;
    // A change made here waits for an item someone removed (or moved away):
    // the file keeps showing its local contents where it was until the
    // change is sent (as a new file, when the item is gone).
    if (!nodes.namedLocked(container, node->name)) nodes.placeLocked(node);
  });
}

Entry FuseHost::Impl::lookup(const ItemIdentifier& given, const std::string& name) {
  ItemIdentifier folder = given;
  // As in readdir: the item and the local files as of one moment.
  for (int attempt = 0;; ++attempt) {
    std::uint64_t seen;
    {
      MutexLock lock(nodes.mu);
      folder = nodes.currentFolderLocked(folder);
      if (auto node = nodes.namedLocked(folder, name)) return {nullptr, node};
      MutexLock cache(cacheMu);
      seen = generation;
    }
    auto item = find(folder, name);
    MutexLock lock(nodes.mu);
    {
      MutexLock cache(cacheMu);
      if (generation != seen && attempt < 3) continue;
    }
    if (!item) return {nullptr, nodes.namedLocked(folder, name)};
    if (nodes.hiddenLocked(item->itemIdentifier())) return {};
    // What the service made for a file or folder removed here while its
    // create was on its way: gone as far as the mount shows (it goes on the
    // service once the answer came), so the name is free at once.
    writeBack.nodesHeld();
    if (writeBack.removedOnItsWayLocked(folder, foldedName(name), *item)) return {};
    return {item, nodes.ofItemLocked(item->itemIdentifier())};
  }
}

ItemPtr FuseHost::Impl::localFolderNamed(const ItemIdentifier& folder, const std::string& name) {
  MutexLock lock(nodes.mu);
  if (!nodes.anyLocalFolderLocked()) return nullptr;
  auto node = nodes.namedLocked(nodes.currentFolderLocked(folder), name);
  if (!node || !node->folder) return nullptr;
  return localFolderItemLocked(*node);
}

void FuseHost::Impl::localItemChanged(const ItemPtr& item) {
  MutexLock lock(nodes.mu);
  if (auto node = nodes.ofItemLocked(item->itemIdentifier())) node->item = item;
}

void FuseHost::Impl::noteRemoved(const ItemIdentifier& identifier) {
  MutexLock lock(nodes.mu);
  nodes.noteRemovedLocked(identifier);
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

LocalFilePtr FuseHost::Impl::addWriterLocked(const NodePtr& node) {
  ++node->writers;
  if (!node->contents) return nullptr;
  const bool sending = inFlightLocked(node->seq) && carriesLocked(node->seq, node->contents);
  return sending || node->keeping == node->contents ? node->contents : nullptr;
}

void FuseHost::Impl::ownContents(const NodePtr& node, const LocalFilePtr& shared) {
  if (!shared) return;
  auto copy = store->copyToPending(shared->fd);
  if (!copy.ok()) return;  // it writes on in the shared contents, as before
  MutexLock lock(nodes.mu);
  if (node->contents == shared && !node->discarded) {
    node->contents = *copy;
  } else {
    // Changed meanwhile (sent and kept, removed): the writer finds them anew.
    (*copy)->removeAtEnd = true;
  }
}

void FuseHost::Impl::materialize(const NodePtr& node, bool empty) {
  std::lock_guard making(node->materializing);
  ItemPtr item;
  {
    MutexLock lock(nodes.mu);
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
  MutexLock lock(nodes.mu);
  node->contents = *fresh;
  if (!empty && item) {
    // The writer took the bytes of this version: its change begins from it.
    node->base = item->itemVersion().contentVersion;
    nodes.noteServedLocked(item->itemIdentifier(), item->itemVersion().contentVersion);
  }
}

void FuseHost::Impl::record(const NodePtr& node) {
  MutexLock lock(nodes.mu);
  recordLocked(node);
}

void FuseHost::Impl::syncNode(const NodePtr& node) {
  LocalFilePtr contents;
  {
    MutexLock lock(nodes.mu);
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

void FuseHost::Impl::discardLocked(NodePtr node) {
  node->discarded = true;
  node->dirty = false;
  const bool kept = node->seq && queueDroppedLocked(node->seq);
  nodes.dropLocked(node);
  if (node->folder) folderDates.forget(node->localId);
  // A create kept as discarded keeps its contents: the check after a crash
  // compares them with what the service holds. They go with the change.
  if (kept && node->contents) node->contents->removeAtEnd = false;
  // Removed by the user, and nothing refers to them by name (no change in
  // the journal, nothing on its way or being kept): their name goes now, so
  // that a crash while a program still has them open leaves nothing that
  // looks like unsaved work. The program keeps its bytes.
  if (!kept && node->contents && !node->seq && node->keeping != node->contents) {
    if (::unlink(node->contents->path.c_str()) == 0) node->contents->removeAtEnd = false;
  }
}

// Programs that have a file open when another file replaces it keep reading
// and writing what they opened, as on a local disk, where they hold the
// replaced file: they never read the new one, and nothing they write
// reaches it. They keep this node, which leaves the mount and the queue; the
// name, the item and the change move to a new node, which the caller gives
// the new contents.
NodePtr FuseHost::Impl::detachOpenedLocked(const NodePtr& old) {
  auto fresh = std::make_shared<Node>();
  fresh->item = old->item;
  fresh->base = old->base;
  fresh->parent = old->parent;
  fresh->name = old->name;
  fresh->contents = old->contents;
  fresh->edits = old->edits;
  fresh->modified = old->modified;
  fresh->seq = old->seq;
  fresh->quietSince = old->quietSince;
  if (old->seq) queueNodeReplacedLocked(old->seq, old, fresh);
  nodes.replaceLocked(old, fresh);
  old->seq = 0;
  old->discarded = true;
  old->dirty = false;
  if (old->contents) old->contents->removeAtEnd = true;  // once its last holder closed it
  return fresh;
}

void FuseHost::Impl::rememberSentDate(const Item& item, Date modified) {
  {
    MutexLock lock(sentDatesMu);
    sentDates[item.itemIdentifier()] = {item.itemVersion().contentVersion, modified};
  }
  // Kept in the journal too: after a remount the file still shows the date
  // it had here (a copy that kept dates, rsync -a, finds nothing changed).
  if (!journal) return;
  detail::SentDate kept{item.itemIdentifier(), item.itemVersion().contentVersion,
                std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count()};
  if (auto error = journal->rememberSentDate(kept)) logger().error(error->debugDescription());
}

std::optional<Date> FuseHost::Impl::sentDateOf(const Item& item) const {
  MutexLock lock(sentDatesMu);
  if (sentDates.empty()) return std::nullopt;
  auto sent = sentDates.find(item.itemIdentifier());
  if (sent == sentDates.end() || sent->second.contentVersion != item.itemVersion().contentVersion) return std::nullopt;
  return sent->second.modified;
}

void FuseHost::Impl::forgetSentDate(const ItemIdentifier& identifier) {
  {
    MutexLock lock(sentDatesMu);
    sentDates.erase(identifier);
  }
  if (!journal) return;
  if (auto error = journal->forgetSentDate(identifier)) logger().error(error->debugDescription());
}

void FuseHost::Impl::fillNodeLocked(const Node& node, struct stat* st) const {
  if (node.folder) {
    *st = {};
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    st->st_uid = uid;
    st->st_gid = gid;
    st->st_blksize = 4096;
    st->st_mtim = st->st_ctim = st->st_atim = toTimespec(folderDate(node.localId, node.modified.value_or(mountedAt)));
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
