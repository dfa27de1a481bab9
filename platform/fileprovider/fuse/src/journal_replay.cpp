// The journal at start (the queue resumes; contents cut short by a crash, and
// contents never journaled, go to the recovery folder) and at unmount (files
// still open for writing are journaled).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "host_impl.h"

namespace platform::fileprovider::fuse {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// A change read from the journal at start.
struct Resumed {
  PendingChange change;
  LocalFilePtr contents;  // create, modify
  ItemPtr item;           // modify: the item as last seen
};

// Whether `file` holds the very bytes of a version kept in the store or of
// a resumed change's contents.
bool heldElsewhere(const fs::path& file, const std::vector<Resumed>& resumed, const ContentStore& store) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool same = false;
  if (::fstat(fd, &st) == 0) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    for (const auto& r : resumed) {
      if (!same && r.contents && sizeOf(r.contents) == size) same = sameContents(fd, r.contents->fd, size);
    }
    for (const auto& path : store.keptOfSize(size)) {
      if (same) break;
      const int version = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (version < 0) continue;
      same = sameContents(fd, version, size);
      ::close(version);
    }
  }
  ::close(fd);
  return same;
}

}  // namespace

void FuseHost::Impl::resumeJournal() {
  // The journal and the contents it points at are read and checked first;
  // the nodes and the queue are then made from them under nodes.mu at once.
  std::vector<Resumed> resumed;
  std::set<fs::path> kept;
  for (auto& c : journal->changes()) {
    Resumed r{c, nullptr, nullptr};
    if (c.kind != PendingChange::Kind::createFolder && c.kind != PendingChange::Kind::remove) {
      int fd = ::open(c.contents.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) {
        logger().error("the contents of a change to \"" + c.name + "\" are missing (" + c.contents.string() +
                       "); the change is dropped");
        journal->erase(c.seq);
        continue;
      }
      struct stat st {};
      if (c.size >= 0 && (::fstat(fd, &st) != 0 || st.st_size != c.size)) {
        // Written without fsync and the machine went down: the disk did
        // not keep all of it. Such bytes never go to the service as a new
        // version; the user gets what is left.
        ::close(fd);
        std::error_code ec;
        bool moved = false;
        auto target = keepInRecovery(c.contents, recoveryBatch(recoveryDirectory),
                                     servedFileName(c.name).value_or(c.name), false, moved, ec);
        if (target.empty()) {
          target = c.contents;  // stays where it is for this run
          kept.insert(c.contents);
        }
        notices->tell(Logger::Level::error, noticeSummary("kept in the recovery folder"),
                      "the contents of a change to \"" + c.name + "\" were not complete after an unexpected stop (" +
                          std::to_string(st.st_size) + " of " +
                          counted(static_cast<std::uint64_t>(c.size), "byte", "bytes") +
                          "); the change is dropped and what is left is kept in " + target.string());
        journal->erase(c.seq);
        continue;
      }
      r.contents = std::make_shared<LocalFile>();
      r.contents->fd = fd;
      r.contents->path = c.contents;
      if (c.kind == PendingChange::Kind::modify) {
        r.item = itemFromRecord(c.itemRecord);
        if (!r.item) {
          journal->erase(c.seq);
          continue;
        }
      }
      kept.insert(c.contents);
    }
    resumed.push_back(std::move(r));
  }
  // Local contents no change refers to were written and never journaled (a
  // save the journal could not take, a file still open at a crash): never
  // deleted, they go to the recovery folder. Those holding nothing unsaved
  // go: empty ones, and a program's copy it never changed (a writer gets
  // one of a version it opened, or of a save on its way): the very bytes of
  // a version kept here (the service has them) or of a change that resumes
  // (it sends them).
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(store->pendingFolder(), ec)) {
    if (kept.count(entry.path())) continue;
    std::error_code failed;
    if (!entry.is_regular_file(failed) || entry.file_size(failed) == 0 || heldElsewhere(entry.path(), resumed, *store)) {
      fs::remove(entry.path(), failed);
      continue;
    }
    bool moved = false;
    auto target = keepInRecovery(entry.path(), recoveryBatch(recoveryDirectory), entry.path().filename(), false,
                                 moved, failed);
    if (target.empty()) {
      logger().error("contents written before an unexpected stop and not yet saved could not be put in the "
                     "recovery folder (" + failed.message() + "); they stay in " + entry.path().string());
      continue;
    }
    // Mostly a file still open for writing at a crash or kill; rarely a save
    // the journal could not take. Which one is not known here.
    notices->tell(Logger::Level::error, noticeSummary("kept in the recovery folder"),
                  "contents written before an unexpected stop and not yet saved are kept in the recovery folder at " +
                      target.string());
  }

  MutexLock lock(nodes.mu);
  nodes.clearLocked();
  std::vector<std::pair<PendingChange, NodePtr>> changes;
  for (auto& [c, contents, item] : resumed) {
    NodePtr node;
    if (c.discarded) {
      // Removed here while its create was on its way: it shows nowhere; the
      // check before its next attempt removes what the service made of it.
      node = std::make_shared<Node>();
      node->folder = c.kind == PendingChange::Kind::createFolder;
      if (node->folder) node->localId = localFolderId(c.seq);
      node->contents = contents;  // kept for the check; they go with the change
      node->parent = c.parent;
      node->name = servedFileName(c.name).value_or(c.name);
      node->seq = c.seq;
      node->edits = 1;
      node->discarded = true;
    } else if (c.kind == PendingChange::Kind::createFolder) {
      // A folder made here: its files wait for it under its local identifier.
      node = nodes.addLocalFolderLocked(c);
    } else if (c.kind != PendingChange::Kind::remove) {
      node = std::make_shared<Node>();
      node->contents = contents;
      node->parent = c.parent;
      node->name = c.name;
      node->seq = c.seq;
      node->edits = 1;
      node->modified = Date(std::chrono::duration_cast<Date::duration>(std::chrono::nanoseconds(c.modifiedNs)));
      if (c.kind == PendingChange::Kind::modify) {
        node->item = item;
        if (item) node->base = c.baseVersion.empty() ? item->itemVersion().contentVersion : c.baseVersion;
        nodes.setItemLocked(c.item, node);
      } else {
        node->name = servedFileName(c.name).value_or(c.name);
        nodes.placeLocked(node);
      }
    } else {
      nodes.hideLocked(c.item);
    }
    changes.emplace_back(c, std::move(node));
  }
  writeBack.nodesHeld();
  writeBack.resumeLocked(std::move(changes));
}

void FuseHost::Impl::journalOpenWriters() {
  std::vector<NodePtr> dirty;
  {
    MutexLock lock(nodes.mu);
    dirty = nodes.dirtyLocked();
  }
  for (auto& node : dirty) {
    try {
      record(node);
      logger().notice("\"" + node->name + "\" was still open for writing at unmount; its contents are kept");
    } catch (const FsError& e) {
      logger().error("contents of \"" + node->name + "\" could not be journaled: " + std::strerror(e.code));
    }
  }
}

}  // namespace platform::fileprovider::fuse
