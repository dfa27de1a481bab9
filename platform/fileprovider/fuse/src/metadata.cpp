// The metadata requests: mkdir, unlink, rmdir, rename and move by path,
// and the requests to the extension they make (rename, move, delete);
// also the calls to the extension for the write-back queue's changes.
#include <unistd.h>

#include <cstring>

#include "host_impl.h"

namespace platform::fileprovider::fuse {

using namespace detail;

namespace {
ItemChangeCompletion changeCompletion(std::shared_ptr<Waits::Slot<ChangeReply>> s) {
  return [s](ItemPtr item, ItemFields, bool, std::optional<Error> error) {
    s->deliver(ChangeReply{std::move(item), std::move(error)});
  };
}
}  // namespace

ItemPtr FuseHost::Impl::modify(std::shared_ptr<ItemTemplate> tmpl, ItemVersion base, ItemFields fields,
                               std::chrono::milliseconds timeout) {
  auto s = slot<ChangeReply>();
  extension->modifyItem(tmpl, std::move(base), fields, std::nullopt, Request{}, changeCompletion(s));
  auto reply = s->await(timeout);
  if (reply.error) failWith(*reply.error, "modify " + tmpl->itemIdentifier());
  return afterChange(std::move(reply.item), tmpl->parent.value_or(kRootContainerItemIdentifier),
                     tmpl->itemIdentifier());
}

ItemPtr FuseHost::Impl::afterChange(ItemPtr item, const ItemIdentifier& folder, const ItemIdentifier& was) {
  if (item) {
    // What the mount shows follows the answer at once, whether or not the
    // service announces the change later.
    ownChange(item, was);
    localItemChanged(item);
  } else {
    forgetListing(folder);
  }
  return item;
}

bool FuseHost::Impl::remove(const Item& item) {
  if (!isFolder(item)) {
    // A file goes only at the version this mount knew: one someone else
    // saved since (listed here or not) is not removed with it. One look-up,
    // within the listing time-out; one that cannot tell leaves it to the
    // removal's own answer.
    auto now = service.lookUp(item.itemIdentifier());
    const auto& theirs = now.item;
    if (theirs && theirs->itemIdentifier() == item.itemIdentifier() && !isFolder(*theirs) &&
        theirs->itemVersion().contentVersion != item.itemVersion().contentVersion && !service.sentHere(*theirs)) {
      logger().notice("\"" + item.filename() + "\" is not removed: someone else saved a version of it since");
      MutexLock lock(nodes.mu);
      writeBack.nodesHeld();
      writeBack.removalDroppedLocked(item.filename(), item.itemIdentifier(),
                                     item.parentItemIdentifier().value_or(kRootContainerItemIdentifier), theirs);
      return false;
    }
  }
  auto s = slot<std::optional<Error>>();
  extension->deleteItem(item.itemIdentifier(), item.itemVersion(), Request{},
                        [s](std::optional<Error> error) { s->deliver(std::move(error)); });
  if (auto error = s->await(settings.listingTimeout)) failWith(*error, "delete " + item.itemIdentifier());
  noteRemoved(item.itemIdentifier());
  forgetSentDate(item.itemIdentifier());
  ownRemoval(item.itemIdentifier());
  if (isFolder(item)) folderDates.forget(item.itemIdentifier());
  return true;
}

void FuseHost::Impl::sendChange(const Outgoing& change, std::function<void(ChangeReply)> answer) {
  // An answer after the host went is dropped.
  std::weak_ptr<Impl> weak = weak_from_this();
  auto reply = [weak, answer = std::move(answer)](ChangeReply r) {
    if (auto self = weak.lock()) answer(std::move(r));
  };
  auto changed = [reply](ItemPtr item, ItemFields, bool, std::optional<Error> error) {
    reply({std::move(item), std::move(error)});
  };
  const auto& name = change.name;
  switch (change.kind) {
    case PendingChange::Kind::create:
      logger().info("sending the new file \"" + name + "\"");
      extension->createItem(change.tmpl, field::kContents | field::kFilename | field::kParentItemIdentifier,
                            change.contents, Request{}, changed);
      break;
    case PendingChange::Kind::modify:
      logger().info("sending the contents of \"" + name + "\"");
      extension->modifyItem(change.tmpl, change.base, field::kContents, change.contents, Request{}, changed);
      break;
    case PendingChange::Kind::createFolder:
      logger().info("creating the folder \"" + name + "\"");
      extension->createItem(change.tmpl, field::kFilename | field::kParentItemIdentifier, std::nullopt, Request{},
                            changed);
      break;
    case PendingChange::Kind::remove:
      logger().info("removing \"" + name + "\"");
      extension->deleteItem(change.target, change.base, Request{},
                            [reply](std::optional<Error> error) { reply({nullptr, std::move(error)}); });
      break;
  }
}

int FuseHost::Impl::mkdir(const char* path) {
  auto [parentPath, name] = splitPath(path);
  ItemPtr folder;
  if (int error = folderForNewEntry(parentPath, name, folder)) return error;
  // The folder shows at once; the write-back loop creates it on the
  // service, and what is made in it waits for that.
  {
    MutexLock lock(nodes.mu);
    const auto parent = nodes.currentFolderLocked(folder->itemIdentifier());
    if (nodes.namedLocked(parent, name)) return -EEXIST;  // made meanwhile
    if (!queueNewFolderLocked(parent, name)) return -EIO;
  }
  entriesChanged(folder->itemIdentifier());
  return 0;
}

int FuseHost::Impl::unlink(const char* path) {
  auto [parentPath, name] = splitPath(path);
  const auto folder = resolveFolder(parentPath);
  auto entry = lookup(folder, name);
  if (!entry.item && !entry.node) return -ENOENT;
  if (isFolder(entry)) return -EISDIR;
  if (!entry.item) {
    MutexLock lock(nodes.mu);
    // A new file the service took meanwhile is removed there too.
    entry.item = entry.node->item;
    if (!entry.item) {
      discardLocked(entry.node);
      lock.unlock();
      entriesChanged(folder);
      return 0;
    }
  }
  if (entry.node) {
    // A program that has the file open keeps its contents, as on a local
    // disk. Readers fetched them at open; a writer that has not written yet
    // fetches them now, while the service still has the file.
    bool fetch = false;
    {
      MutexLock lock(nodes.mu);
      fetch = entry.node->writers > 0 && !entry.node->contents;
    }
    if (fetch) materialize(entry.node, false);
  }
  const bool removed = remove(*entry.item);
  if (entry.node) {
    MutexLock lock(nodes.mu);
    // Kept on the service (someone else's version since): a change of ours
    // waiting still goes, as a conflict copy beside theirs.
    if (removed || (!entry.node->seq && entry.node->writers == 0)) discardLocked(entry.node);
  }
  entriesChanged(folder);
  return 0;
}

int FuseHost::Impl::rmdir(const char* path) {
  auto item = resolve(path);
  if (item->itemIdentifier() == kRootContainerItemIdentifier) return -EBUSY;
  if (!isFolder(*item)) return -ENOTDIR;
  if (isLocalFolderId(item->itemIdentifier())) {
    MutexLock lock(nodes.mu);
    if (auto local = nodes.localFolderLocked(item->itemIdentifier())) {
      // A folder made here: it goes from the mount and the journal; when
      // its create is on its way, the folder goes on the service once it landed.
      if (hasNewFilesLocked(item->itemIdentifier())) return -ENOTEMPTY;
      discardLocked(local);
      lock.unlock();
      entriesChanged(item->parentItemIdentifier().value_or(kRootContainerItemIdentifier));
      return 0;
    }
    lock.unlock();
    item = resolve(path);  // it landed meanwhile
    if (isLocalFolderId(item->itemIdentifier())) return -ENOENT;
  }
  // Deleting a folder on the service takes its contents along: make sure
  // with a fresh listing that there are none, also none written here. An
  // entry removed here does not count: one whose removal waits, and one the
  // service made for a create whose answer is still on its way (`rm -r`
  // right after a copy); the folder takes it along.
  forgetListing(item->itemIdentifier());
  auto list = listing(item->itemIdentifier());
  {
    MutexLock lock(nodes.mu);
    if (nodes.anyInLocked(item->itemIdentifier())) return -ENOTEMPTY;
    writeBack.nodesHeld();
    for (const auto& [folded, entry] : list->byName) {
      if (nodes.removalQueuedLocked(entry->itemIdentifier())) continue;
      if (!writeBack.removedOnItsWayLocked(item->itemIdentifier(), folded, *entry)) return -ENOTEMPTY;
    }
  }
  remove(*item);
  forgetListing(item->itemIdentifier());
  entriesChanged(item->parentItemIdentifier().value_or(kRootContainerItemIdentifier));
  return 0;
}

int FuseHost::Impl::rename(const char* from, const char* to, unsigned int flags,
                           const std::function<void()>& moveName) {
  if (flags & RENAME_EXCHANGE) return -EINVAL;
  const auto fromFolder = resolveFolder(splitPath(from).first);
  const auto toFolder = resolveFolder(splitPath(to).first);
  int error = renameEntry(from, to, flags, moveName);
  if (error == 0) {
    entriesChanged(fromFolder);
    entriesChanged(toFolder);
  }
  return error;
}

int FuseHost::Impl::renameEntry(const char* from, const char* to, unsigned int flags,
                                const std::function<void()>& moveName) {
  auto [fromParentPath, fromName] = splitPath(from);
  auto [toParentPath, toName] = splitPath(to);
  auto fromFolder = resolveFolder(fromParentPath);
  auto toFolderItem = resolve(toParentPath);
  if (!isFolder(*toFolderItem)) return -ENOTDIR;
  auto toFolder = toFolderItem->itemIdentifier();
  auto source = lookup(fromFolder, fromName);
  if (!source.item && !source.node) return -ENOENT;
  // A folder never goes into itself or a folder inside it. The kernel's own
  // check compares names exactly; here "Docs" and "DOCS" are one folder.
  if (isFolder(source) && isSameOrWithin(toParentPath, from)) return -EINVAL;
  auto target = lookup(toFolder, toName);
  bool same = (source.item && target.item && source.item->itemIdentifier() == target.item->itemIdentifier()) ||
              (source.node && source.node == target.node);
  if (!same && (target.item || target.node)) {
    if (flags & RENAME_NOREPLACE) return -EEXIST;
    // Replacing works for files; folders stay where they are.
    if (isFolder(target) || isFolder(source)) return -EEXIST;
    return renameOver(source, target, moveName);
  }
  if (toFolder != fromFolder && !(toFolderItem->capabilities() & capability::kWriting)) return -EACCES;
  if (isLocalFolderId(toFolder)) {
    MutexLock lock(nodes.mu);
    bool served = source.item || (source.node && source.node->item);
    if (served) {
      // An item of the service moves into a folder made here: the move
      // goes to the service once the folder is there. While the service
      // cannot be reached (the folder waits to be tried again), it fails at
      // once, as a move between folders of the service does then.
      // (The waits below look with nodes.mu held.)
      auto local = [&] {
        nodes.mu.assertHeld();
        return nodes.currentFolderLocked(toFolder) == toFolder && nodes.localFolderLocked(toFolder) != nullptr;
      };
      auto unreachable = [&] {
        nodes.mu.assertHeld();
        return retryingLocked(nodes.folderSeqLocked(toFolder));
      };
      if (awaitQueueLocked(lock, [&] { return local() && !unreachable(); })) return -EBUSY;
      if (local()) return -EHOSTUNREACH;
      lock.unlock();
      return renameEntry(from, to, flags, moveName);  // as things are now
    }
  }
  if (!source.item) {
    MutexLock lock(nodes.mu);
    auto node = source.node;
    if (node->item) {
      // The service took it meanwhile: it moves there.
      auto item = node->item;
      lock.unlock();
      return moveItem(item, toFolder, toName);
    }
    // A file the service does not have yet moves here only.
    if (inFlightLocked(node->seq)) {
      // On its way under the old name: the rename follows the service's
      // answer. Programs rename what they just wrote (a download's partial
      // file, a save through a temporary file) and take a refusal for a
      // failed save.
      auto onItsWay = [&] {
        nodes.mu.assertHeld();  // awaitQueueLocked looks with it held
        return !node->item && !node->discarded && inFlightLocked(node->seq);
      };
      if (awaitQueueLocked(lock, onItsWay)) return -EBUSY;
      lock.unlock();
      return renameEntry(from, to, flags, moveName);  // as things are now
    }
    const auto dest = nodes.currentFolderLocked(toFolder);  // a folder made here may have landed meanwhile
    nodes.unplaceLocked(node);
    node->parent = dest;
    node->name = toName;
    nodes.placeLocked(node);
    queueRenamedLocked(node->seq, dest, toName);
    return 0;
  }
  const bool withinFolder = toFolder == fromFolder && !source.node;
  const auto item = source.item->itemIdentifier();
  if (int error = moveItem(source.item, toFolder, toName)) return error;
  if (withinFolder) {
    MutexLock lock(nodes.mu);
    nodes.noteRenamedAwayLocked(fromFolder, fromName, item, toName);
  }
  return 0;
}

std::string FuseHost::Impl::folderName(const ItemIdentifier& folder) {
  if (folder == kRootContainerItemIdentifier) return domain.displayName;
  if (auto place = folderPlace(folder)) return place->second;
  return folder;
}

int FuseHost::Impl::moveItem(const ItemPtr& item, const ItemIdentifier& toFolder, const std::string& toName) {
  const auto fromFolder = item->parentItemIdentifier().value_or(kRootContainerItemIdentifier);
  const bool renaming = servedFileName(item->filename()) != toName;
  const bool moving = toFolder != fromFolder;
  if (renaming && !(item->capabilities() & capability::kRenaming)) return -EACCES;
  if (moving && !(item->capabilities() & capability::kReparenting)) return -EACCES;
  // The extension acts on one kind of change per request: the name first,
  // then the folder. A move that fails after the name changed gets its old
  // name back, so the user sees one operation that did not happen.
  ItemPtr current = item;
  const auto name = servedFileName(item->filename()).value_or(item->filename());
  if (renaming) {
    logger().info("renaming \"" + name + "\" to \"" + toName + "\"");
    auto tmpl = templateOf(*item);
    tmpl->name = toName;
    current = modify(tmpl, item->itemVersion(), field::kFilename, settings.listingTimeout);
    if (!current) current = tmpl;
  }
  if (moving) {
    try {
      logger().info("moving \"" + toName + "\" to \"" + folderName(toFolder) + "\"");
      auto tmpl = templateOf(*current);
      tmpl->parent = toFolder;
      auto moved = modify(tmpl, current->itemVersion(), field::kParentItemIdentifier, settings.listingTimeout);
      if (!moved) {
        forgetListing(fromFolder);
        forgetListing(toFolder);
      }
    } catch (const FsError&) {
      if (renaming) {
        try {
          auto back = templateOf(*current);
          back->name = item->filename();
          modify(back, current->itemVersion(), field::kFilename, settings.listingTimeout);
        } catch (const FsError& e) {
          logger().error("\"" + item->filename() + "\" could not get its name back after a failed move: " +
                         std::strerror(e.code));
          forgetListing(fromFolder);
        }
      }
      throw;
    }
  }
  return 0;
}

int FuseHost::Impl::renameOver(const Entry& source, const Entry& target, const std::function<void()>& moveName) {
  // The target keeps its identity (and its versions on the service): the
  // source's contents become its new version; then the source goes.
  LocalFilePtr from;
  // A new source file the service took meanwhile is an item there now.
  ItemPtr sourceItem = source.item;
  // The target shows the source's date, as a renamed file keeps its own.
  struct stat sourceStat {};
  fillEntry(source, &sourceStat);
  {
    MutexLock lock(nodes.mu);
    if (source.node) {
      from = source.node->contents;
      if (!sourceItem) sourceItem = source.node->item;
    }
  }
  if (!from && !sourceItem) return -ENOENT;
  if (!from) from = contentsOf(sourceItem);
  auto contents = store->copyToPending(from->fd);
  if (!contents.ok()) return -EIO;
  if (::fdatasync((*contents)->fd) != 0) return -EIO;
  // The name shows the new contents from the moment it is the renamed
  // file's: no request pairs the new contents with the replaced inode, or
  // the old ones with the renamed inode.
  inodes.swapStarts();
  struct SwapEnds {
    detail::Inodes& inodes;
    ~SwapEnds() { inodes.swapEnds(); }
  } swapEnds{inodes};
  {
    MutexLock lock(nodes.mu);
    // The target as it shows now: the node the lookup found may have left the
    // table meanwhile (its version landed and was kept, or another rename over
    // it gave its place to a new node), and the item's node, if any, is
    // another one then. One item never has two nodes, or two changes of its
    // contents would go at once.
    NodePtr node = target.node;
    const ItemPtr targetItem = node && node->item ? node->item : target.item;
    if (targetItem) {
      if (!node || nodes.ofItemLocked(targetItem->itemIdentifier()) != node) node = nodes.forItemLocked(targetItem);
    } else if (node->discarded) {
      if (auto now = nodes.namedLocked(node->parent, node->name)) node = now;
    }
    if (node->writers > 0 || node->readers > 0) node = detachOpenedLocked(node);
    if (node->contents) {
      if (!carriesLocked(node->seq, node->contents)) node->contents->removeAtEnd = true;
    }
    node->contents = *contents;
    node->dirty = true;
    node->modified = fromTimespec(sourceStat.st_mtim);
    recordLocked(node);
    if (!sourceItem && source.node) sourceItem = source.node->item;
    if (source.node && source.node->writers > 0) {
      // Programs still writing the source write on in the file it became.
      source.node->successor = node;
      node->writers += source.node->writers;
      source.node->writers = 0;
    }
    if (source.node) discardLocked(source.node);
    if (sourceItem) queueRemoveLocked(sourceItem, node->seq);
  }
  renameStep("contents swapped");
  moveName();
  return 0;
}

}  // namespace platform::fileprovider::fuse
