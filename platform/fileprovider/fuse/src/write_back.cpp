// Write-back: files written in the mount live in local contents files
// ("pending/" of the content store). A change is journaled when the file is
// closed (before close() returns) and handed to the extension once its last
// writer has been closed for a short while, as one create or one modify
// with contents; saves in quick succession become one. Changes the
// extension cannot take for now are retried with growing pauses; before a
// change whose answer was lost or failed is sent again, the service is
// asked whether it took it already. A change refused for good leaves its
// contents in the recovery folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "host_impl.h"

namespace platform::fileprovider::fuse {

namespace fs = std::filesystem;
using namespace detail;

namespace {

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Contents above this size are uploaded in several chunks.
constexpr std::uint64_t kLargeUpload = std::uint64_t{8} << 20;
// Contents up to this size are a small upload: one short request, then the
// service's fixed pause before its status is asked (Settings::maxSmallUploads).
constexpr std::uint64_t kSmallUpload = std::uint64_t{64} << 10;

std::uint64_t sizeOf(const LocalFilePtr& file) {
  struct stat st {};
  if (!file || ::fstat(file->fd, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

ItemIdentifier folderOfNode(const Node& node) {
  if (node.item) return node.item->parentItemIdentifier().value_or(kRootContainerItemIdentifier);
  return node.parent;
}

std::string recoveryName(const std::string& name) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H.%M.%S ", &local);
  std::string safe = name.empty() ? "unnamed" : name;
  std::replace(safe.begin(), safe.end(), '/', '_');
  return stamp + safe;
}

// Puts a file the service will not take where the user finds it: moved to
// `target` in the recovery folder, or copied when it must stay where it is
// (a writer still has it open) or cannot be moved (another disk). False,
// with the reason in `ec`, when it is in neither place.
bool keepInRecovery(const fs::path& file, const fs::path& target, bool mustStay, bool& moved, std::error_code& ec) {
  fs::create_directories(target.parent_path(), ec);
  ec.clear();
  moved = !mustStay && ::rename(file.c_str(), target.c_str()) == 0;
  if (!moved) fs::copy_file(file, target, fs::copy_options::overwrite_existing, ec);
  return !ec;
}

}  // namespace

struct FuseHost::Impl::Verdict {
  enum class Kind { resend, landed, refused, later } kind = Kind::resend;
  ItemPtr item;                         // landed: what the service holds
  std::optional<Error> error;           // refused, later
  std::optional<ItemPtr> sendAsModify;  // resend: a create that becomes a new version of this item
  bool elsewhere = false;               // landed under a name or in a folder it had before a rename here
};

// ---------------------------------------------------------------------------
// Nodes

Entry FuseHost::Impl::lookup(const ItemIdentifier& given, const std::string& name) {
  ItemIdentifier folder = given;
  // As in readdir: the item and the local files as of one moment.
  for (int attempt = 0;; ++attempt) {
    std::uint64_t seen;
    {
      std::lock_guard lock(nodesMu);
      folder = currentFolderLocked(folder);
      auto it = newNodes.find({folder, foldedName(name)});
      if (it != newNodes.end()) return {nullptr, it->second};
      std::lock_guard cache(cacheMu);
      seen = generation;
    }
    auto item = find(folder, name);
    std::lock_guard lock(nodesMu);
    {
      std::lock_guard cache(cacheMu);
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

bool FuseHost::Impl::waitsLocked(const Queued& q) const {
  return q.change.after && queue.count(q.change.after);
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

void FuseHost::Impl::materialize(const NodePtr& node, bool empty) {
  std::lock_guard making(node->materializing);
  ItemPtr item;
  {
    std::lock_guard lock(nodesMu);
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
  std::lock_guard lock(nodesMu);
  node->contents = *fresh;
}

void FuseHost::Impl::record(const NodePtr& node) {
  std::lock_guard lock(nodesMu);
  recordLocked(node);
}

void FuseHost::Impl::syncNode(const NodePtr& node) {
  LocalFilePtr contents;
  {
    std::lock_guard lock(nodesMu);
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

void FuseHost::Impl::recordLocked(const NodePtr& node) {
  if (!node->dirty || node->discarded || !node->contents) return;
  PendingChange c;
  c.kind = node->item ? PendingChange::Kind::modify : PendingChange::Kind::create;
  c.item = node->item ? node->item->itemIdentifier() : ItemIdentifier();
  c.parent = folderOfNode(*node);
  c.name = node->item ? node->item->filename() : node->name;
  c.itemRecord = node->item ? itemToRecord(*node->item) : std::string();
  c.contents = node->contents->path;
  c.size = static_cast<std::int64_t>(sizeOf(node->contents));
  c.modifiedNs = node->modified ? std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      node->modified->time_since_epoch())
                                      .count()
                                : nowNs();
  // A new file in a folder made here goes once the folder landed.
  if (c.kind == PendingChange::Kind::create) c.after = folderSeqLocked(c.parent);
  auto it = node->seq ? queue.find(node->seq) : queue.end();
  if (it != queue.end()) {
    auto& q = it->second;
    c.seq = q.change.seq;
    if (c.kind != PendingChange::Kind::create) c.after = q.change.after;
    // A create on its way stays one until its answer is known.
    if (q.inFlight) {
      c.state = PendingChange::State::sent;
      c.kind = q.change.kind;
      c.item = q.change.item;
      c.itemRecord = q.change.itemRecord;
    }
    if (auto error = journal->update(c)) {
      logger().error(error->debugDescription());
      fail(EIO);
    }
    q.change = c;
    q.due = Clock::now();
  } else {
    if (auto error = journal->insert(c)) {
      logger().error(error->debugDescription());
      fail(EIO);
    }
    node->seq = c.seq;
    Queued q;
    q.change = c;
    q.node = node;
    q.due = Clock::now();
    queue.emplace(c.seq, std::move(q));
  }
  node->dirty = false;
  ++node->edits;
  // Written on, or waiting for its folder: the last writer's close, or the
  // folder's landing, tells the loop when it may go.
  const bool waits = node->writers > 0 || (c.after && queue.count(c.after));
  queueChangedLocked(waits ? Clock::time_point::max() : node->quietSince + settings.writeBackDelay);
}

void FuseHost::Impl::releaseWriter(const NodePtr& opened) {
  std::lock_guard lock(nodesMu);
  const auto node = currentNode(opened);  // renamed over another meanwhile
  if (--node->writers > 0) return;
  node->quietSince = Clock::now();
  if (!node->seq && !node->dirty) dropNodeLocked(node);
  auto q = node->seq ? queue.find(node->seq) : queue.end();
  // A file waiting for its folder does not wake the loop: the folder's landing does.
  const bool waits = q != queue.end() && waitsLocked(q->second);
  queueChangedLocked(waits ? Clock::time_point::max() : node->quietSince + settings.writeBackDelay);
}

void FuseHost::Impl::queueChangedLocked(Clock::time_point sendable) {
  queueCv.notify_all();
  // The loop sleeps until the queue's next due change; it is woken only when
  // this one may go before that (a copy of many files wakes it once, not at
  // every close).
  if (sendable < writeBackWake) writeBackCv.notify_one();
}

bool FuseHost::Impl::awaitQueueLocked(std::unique_lock<std::mutex>& lock, const std::function<bool()>& busy) {
  const auto deadline = Clock::now() + settings.contentTimeout;
  while (busy() && Clock::now() < deadline && !waits->cancelled()) {
    queueCv.wait_for(lock, std::chrono::milliseconds(100));
  }
  return busy();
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
  if (node->seq) {
    auto it = queue.find(node->seq);
    // A change under way is undone once its answer came; a folder's whose
    // answer was lost, once the service was asked whether it made it.
    if (it != queue.end() && !it->second.inFlight && !(node->folder && it->second.verify)) eraseLocked(node->seq);
  }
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
  if (old->seq) {
    auto q = queue.find(old->seq);
    if (q != queue.end() && q->second.node == old) q->second.node = fresh;
  }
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

void FuseHost::Impl::queueRemoveLocked(const ItemPtr& item, std::int64_t after) {
  PendingChange c;
  c.kind = PendingChange::Kind::remove;
  c.item = item->itemIdentifier();
  c.parent = item->parentItemIdentifier().value_or(kRootContainerItemIdentifier);
  c.name = item->filename();
  c.itemRecord = itemToRecord(*item);
  c.after = after;
  if (auto error = journal->insert(c)) {
    logger().error(error->debugDescription());
    fail(EIO);
  }
  hidden.insert(c.item);
  Queued q;
  q.change = c;
  q.due = Clock::now();
  queue.emplace(c.seq, std::move(q));
  queueChangedLocked();
}

void FuseHost::Impl::eraseLocked(std::int64_t seq) {
  if (auto error = journal->erase(seq)) logger().error(error->debugDescription());
  auto it = queue.find(seq);
  if (it != queue.end()) {
    if (it->second.node && it->second.node->seq == seq) it->second.node->seq = 0;
    queue.erase(it);
  }
  queueChangedLocked();
}

void FuseHost::Impl::journalLocked(const Queued& q) {
  if (auto error = journal->update(q.change)) logger().error(error->debugDescription());
}

void FuseHost::Impl::rememberSentDate(const Item& item, Date modified) {
  std::lock_guard lock(sentDatesMu);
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

// ---------------------------------------------------------------------------
// The journal at start and at unmount

void FuseHost::Impl::resumeJournal() {
  std::lock_guard lock(nodesMu);
  nodesByItem.clear();
  newNodes.clear();
  hidden.clear();
  removedLately.clear();
  localFolders.clear();
  landedFolders.clear();
  queue.clear();
  inFlight = 0;
  inFlightLarge = 0;
  inFlightSmall = 0;
  std::set<fs::path> kept;
  for (auto& c : journal->changes()) {
    Queued q;
    q.change = c;
    q.due = Clock::now();
    // A change that was under way, or tried before (every failed attempt
    // is checked before the next): the service may have taken it.
    q.verify = c.state == PendingChange::State::sent ||
               (c.kind != PendingChange::Kind::remove && (c.attempts > 0 || !c.sentAs.empty()));
    if (c.kind == PendingChange::Kind::createFolder) {
      // A folder made here: its files wait for it under its local identifier.
      q.node = addLocalFolderLocked(c);
    } else if (c.kind != PendingChange::Kind::remove) {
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
        auto target = recoveryDirectory / recoveryName(c.name);
        if (!keepInRecovery(c.contents, target, false, moved, ec)) {
          target = c.contents;  // stays where it is for this run
          kept.insert(c.contents);
        }
        logger().error("the contents of a change to \"" + c.name + "\" were not complete after an unexpected stop (" +
                       std::to_string(st.st_size) + " of " + std::to_string(c.size) +
                       " bytes); the change is dropped and what is left is kept in " + target.string());
        journal->erase(c.seq);
        continue;
      }
      auto node = std::make_shared<Node>();
      node->contents = std::make_shared<LocalFile>();
      node->contents->fd = fd;
      node->contents->path = c.contents;
      node->parent = c.parent;
      node->name = c.name;
      node->seq = c.seq;
      node->edits = 1;
      node->modified = Date(std::chrono::duration_cast<Date::duration>(std::chrono::nanoseconds(c.modifiedNs)));
      if (c.kind == PendingChange::Kind::modify) {
        node->item = itemFromRecord(c.itemRecord);
        if (!node->item) {
          journal->erase(c.seq);
          continue;
        }
        nodesByItem[c.item] = node;
      } else {
        node->name = servedFileName(c.name).value_or(c.name);
        newNodes[{c.parent, foldedName(node->name)}] = node;
      }
      kept.insert(c.contents);
      q.node = node;
    } else {
      hidden.insert(c.item);
    }
    queue.emplace(c.seq, std::move(q));
  }
  // Local contents no change refers to are left over from an interrupted write.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(store->pendingFolder(), ec)) {
    if (!kept.count(entry.path())) fs::remove(entry.path(), ec);
  }
  if (!queue.empty()) logger().info(std::to_string(queue.size()) + " changes resume from the journal");
}

void FuseHost::Impl::journalOpenWriters() {
  std::vector<NodePtr> dirty;
  {
    std::lock_guard lock(nodesMu);
    for (auto& [id, node] : nodesByItem)
      if (node->dirty) dirty.push_back(node);
    for (auto& [key, node] : newNodes)
      if (node->dirty) dirty.push_back(node);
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

// ---------------------------------------------------------------------------
// The queue

void FuseHost::Impl::startWriteBack() {
  {
    std::lock_guard lock(nodesMu);
    stopping = false;
  }
  writeBackThread = std::thread([this] { writeBackLoop(); });
}

void FuseHost::Impl::stopWriteBack() {
  {
    std::lock_guard lock(nodesMu);
    stopping = true;
    queueChangedLocked();
  }
  if (writeBackThread.joinable()) writeBackThread.join();
}

void FuseHost::Impl::endFlightLocked(Queued& q) {
  if (q.large) --inFlightLarge;
  if (q.small) --inFlightSmall;
  q.large = false;
  q.small = false;
}

bool FuseHost::Impl::roomForLocked(const Queued& q) const {
  if (q.node && !q.node->folder && sizeOf(q.node->contents) <= kSmallUpload)
    return inFlightSmall < std::max(1u, settings.maxSmallUploads);
  return inFlight - inFlightSmall < std::max(1u, settings.maxUploads);
}

bool FuseHost::Impl::eligibleLocked(const Queued& q, Clock::time_point now) const {
  if (q.inFlight || now < q.due) return false;
  if (q.change.after && queue.count(q.change.after)) return false;
  if (q.node && !q.node->folder) {
    if (q.node->writers > 0 || q.node->dirty) return false;
    if (now < q.node->quietSince + settings.writeBackDelay) return false;
    // The service holds no empty files: an empty one waits for contents.
    const auto size = sizeOf(q.node->contents);
    if (size == 0) return false;
    // Each upload of a large file holds a chunk in memory: few at once.
    if (size > kLargeUpload && inFlightLarge >= std::max(1u, settings.maxLargeUploads)) return false;
  }
  return true;
}

bool FuseHost::Impl::settledLocked() const {
  for (const auto& [seq, q] : queue) {
    if (!q.inFlight && q.node && !q.node->folder && q.node->writers == 0 && sizeOf(q.node->contents) == 0) continue;
    return false;
  }
  return true;
}

bool FuseHost::Impl::waitForPendingChanges(std::chrono::milliseconds timeout) {
  std::unique_lock lock(nodesMu);
  return queueCv.wait_for(lock, timeout, [&] { return settledLocked(); });
}

void FuseHost::Impl::writeBackLoop() {
  std::unique_lock lock(nodesMu);
  while (!stopping) {
    auto now = Clock::now();
    std::optional<std::int64_t> next;
    auto wake = now + std::chrono::hours(1);
    for (auto& [seq, q] : queue) {
      if (q.inFlight) {
        if (now >= q.deadline) {
          // No answer in time: the service is asked before a resend.
          logger().error("no answer to the change of \"" + q.change.name + "\"; it is checked and sent again");
          q.inFlight = false;
          --inFlight;
          endFlightLocked(q);
          q.verify = true;
          q.token = 0;
        } else {
          wake = std::min(wake, q.deadline);
          continue;
        }
      }
      if (!next && eligibleLocked(q, now) && roomForLocked(q)) {
        next = seq;
        continue;
      }
      // Waiting for another change (its folder): that one's end wakes the loop.
      if (waitsLocked(q)) continue;
      // The loop looks again when the change's pause ends. Whatever else
      // holds it (a writer, no contents yet, the uploads under way) wakes
      // the loop when it ends: a close, an answer.
      auto at = q.due;
      if (q.node && !q.node->folder) at = std::max(at, q.node->quietSince + settings.writeBackDelay);
      if (at > now) wake = std::min(wake, at);
    }
    if (next) {
      lock.unlock();
      send(*next);
      lock.lock();
      continue;
    }
    writeBackWake = wake;
    writeBackCv.wait_until(lock, wake);
    // Awake: everything that changes the queue from here on is seen by the
    // next look at it (taken under nodesMu).
    writeBackWake = Clock::time_point::min();
  }
}

FuseHost::Impl::Verdict FuseHost::Impl::verify(const PendingChange& c, std::uint64_t size) {
  Verdict verdict;
  try {
    if ((c.kind == PendingChange::Kind::create || c.kind == PendingChange::Kind::createFolder) && !c.sentAs.empty()) {
      // Renamed or moved here after an attempt whose answer was lost: the
      // service may have made it where it was then. Only the very item
      // counts there (a folder, or a file of its size).
      const bool folder = c.kind == PendingChange::Kind::createFolder;
      for (const auto& [parent, name] : c.sentAs) {
        if (isLocalFolderId(parent)) continue;
        std::string wanted = foldedName(servedFileName(name).value_or(name));
        for (const auto& item : enumerateFolder(parent, settings.listingTimeout)) {
          if (isFolder(*item) != folder || foldedName(servedFileName(item->filename()).value_or("")) != wanted) {
            continue;
          }
          {
            std::lock_guard lock(nodesMu);
            if (hidden.count(item->itemIdentifier())) continue;
          }
          if (folder || item->documentSize() == size) {
            verdict.kind = Verdict::Kind::landed;
            verdict.item = item;
            verdict.elsewhere = true;
            return verdict;
          }
        }
      }
    }
    if (c.kind == PendingChange::Kind::createFolder) {
      // A folder of that name that appeared is ours (or one it merges
      // into); a file of that name is in the way for good.
      std::string wanted = foldedName(servedFileName(c.name).value_or(c.name));
      for (const auto& item : enumerateFolder(c.parent, settings.listingTimeout)) {
        if (foldedName(servedFileName(item->filename()).value_or("")) != wanted) continue;
        {
          // One removed here (its removal queued) is never merged into:
          // the create is tried again once it is gone.
          std::lock_guard lock(nodesMu);
          if (hidden.count(item->itemIdentifier())) continue;
        }
        if (isFolder(*item)) {
          verdict.kind = Verdict::Kind::landed;
          verdict.item = item;
        } else {
          verdict.kind = Verdict::Kind::refused;
          verdict.error = errorForCollisionWithItem(*item);
        }
        return verdict;
      }
      return verdict;
    }
    if (c.kind == PendingChange::Kind::create) {
      std::optional<std::string> served = servedFileName(c.name);
      std::string wanted = foldedName(served.value_or(c.name));
      for (const auto& item : enumerateFolder(c.parent, settings.listingTimeout)) {
        if (isFolder(*item) || foldedName(servedFileName(item->filename()).value_or("")) != wanted) continue;
        if (item->documentSize() == size) {
          verdict.kind = Verdict::Kind::landed;
          verdict.item = item;
        } else {
          // A file of that name is there: ours becomes its new version.
          verdict.sendAsModify = item;
        }
        return verdict;
      }
      return verdict;
    }
    auto s = slot<ChangeReply>();
    extension->itemForIdentifier(c.item, Request{},
                                 [s](ItemPtr item, std::optional<Error> error) { s->deliver({item, error}); });
    auto reply = s->await(settings.listingTimeout);
    bool gone = (reply.error && reply.error->is(kFileProviderErrorDomain, error_code::kNoSuchItem)) ||
                (!reply.error && !reply.item);
    if (reply.error && !gone) {
      verdict.kind = Verdict::Kind::later;
      verdict.error = reply.error;
      return verdict;
    }
    if (c.kind == PendingChange::Kind::remove) {
      if (gone) verdict.kind = Verdict::Kind::landed;
      return verdict;
    }
    if (gone) {
      verdict.kind = Verdict::Kind::refused;
      verdict.error = Error::withDescription(kFileProviderErrorDomain, error_code::kNoSuchItem,
                                             "the item is no longer on the service");
      return verdict;
    }
    auto base = itemFromRecord(c.itemRecord);
    if (base && reply.item->itemVersion().contentVersion != base->version.contentVersion &&
        reply.item->documentSize() == size) {
      verdict.kind = Verdict::Kind::landed;
      verdict.item = reply.item;
    }
  } catch (const FsError& e) {
    verdict.kind = Verdict::Kind::later;
    verdict.error = posixError(e.code);
  }
  return verdict;
}

void FuseHost::Impl::send(std::int64_t seq) {
  std::unique_lock lock(nodesMu);
  auto it = queue.find(seq);
  if (it == queue.end() || it->second.inFlight) return;
  if (it->second.verify) {
    // Marked under way so that nothing else picks it meanwhile.
    it->second.inFlight = true;
    ++inFlight;
    it->second.deadline = Clock::now() + settings.changeTimeout;
    it->second.edits = it->second.node ? it->second.node->edits : 0;
    it->second.sent = it->second.node ? it->second.node->contents : nullptr;
    auto change = it->second.change;
    auto size = it->second.node ? sizeOf(it->second.node->contents) : 0;
    lock.unlock();
    auto verdict = verify(change, size);
    lock.lock();
    it = queue.find(seq);
    if (it == queue.end()) return;
    auto& q = it->second;
    q.inFlight = false;
    --inFlight;
    switch (verdict.kind) {
      case Verdict::Kind::landed: {
        logger().info("the change of \"" + change.name + "\" had reached the service already");
        // Where it shows here now (it may have moved again meanwhile).
        const auto node = q.node;
        const auto parent = node ? node->parent : change.parent;
        const auto name = node ? node->name : change.name;
        const bool discarded = node && node->discarded;
        landedLocked(q, verdict.item);
        if (!verdict.elsewhere || discarded) return;
        // It reached the service under the name it had then: it follows
        // the rename made here since, so that one file stays one file.
        lock.unlock();
        try {
          moveItem(verdict.item, parent, name);
        } catch (const FsError& e) {
          logger().error("\"" + verdict.item->filename() + "\" reached the service before it was renamed to \"" + name +
                         "\" here, and the rename failed (" + std::strerror(e.code) + "); it keeps its first name");
          forgetListing(parent);
        }
        return;
      }
      case Verdict::Kind::refused:
        recoverLocked(q, *verdict.error);
        return;
      case Verdict::Kind::later:
        retryLocked(q, *verdict.error);
        return;
      case Verdict::Kind::resend:
        break;
    }
    q.verify = false;
    if (!q.change.sentAs.empty()) {
      q.change.sentAs.clear();  // it is in none of those places
      journalLocked(q);
    }
    if (verdict.sendAsModify && q.node) {
      q.change.kind = PendingChange::Kind::modify;
      q.change.item = (*verdict.sendAsModify)->itemIdentifier();
      q.change.itemRecord = itemToRecord(**verdict.sendAsModify);
      journalLocked(q);
      newNodes.erase({q.node->parent, foldedName(q.node->name)});
      q.node->item = *verdict.sendAsModify;
      nodesByItem[q.change.item] = q.node;
    }
  }
  auto& q = it->second;
  if (q.change.kind == PendingChange::Kind::createFolder && q.node && q.node->discarded) {
    // Removed in the mount before the service made it.
    eraseLocked(seq);
    return;
  }
  if ((q.change.kind == PendingChange::Kind::create || q.change.kind == PendingChange::Kind::createFolder) &&
      q.node && isLocalFolderId(q.node->parent)) {
    // Never a local identifier to the service: the folder is not there yet.
    if (auto folder = folderSeqLocked(q.node->parent)) {
      q.change.after = folder;
      journalLocked(q);
      return;
    }
    // Its folder went without landing (refused while this one was stopped).
    q.edits = q.node->edits;
    recoverLocked(q, Error::withDescription(kFileProviderErrorDomain, error_code::kNoSuchItem,
                                            "its folder was not created on the service"));
    return;
  }
  q.inFlight = true;
  q.retrying = false;
  ++inFlight;
  q.token = nextToken++;
  q.deadline = Clock::now() + settings.changeTimeout;
  q.edits = q.node ? q.node->edits : 0;
  q.sent = q.node ? q.node->contents : nullptr;
  q.large = q.sent && sizeOf(q.sent) > kLargeUpload;
  if (q.large) ++inFlightLarge;
  q.small = q.sent && q.node && !q.node->folder && sizeOf(q.sent) <= kSmallUpload;
  if (q.small) ++inFlightSmall;
  if (q.change.state != PendingChange::State::sent) {
    // From here on a lost answer means: ask the service before a resend.
    q.change.state = PendingChange::State::sent;
    journalLocked(q);
  }
  const auto kind = q.change.kind;
  const auto token = q.token;
  std::shared_ptr<ItemTemplate> tmpl;
  ItemVersion base;
  if (kind == PendingChange::Kind::remove) {
    if (auto record = itemFromRecord(q.change.itemRecord)) base = record->version;
  } else if (kind == PendingChange::Kind::modify) {
    tmpl = templateOf(*q.node->item);
    if (auto record = itemFromRecord(q.change.itemRecord)) base = record->version;
  } else if (kind == PendingChange::Kind::createFolder) {
    tmpl = std::make_shared<ItemTemplate>();
    tmpl->parent = q.node->parent;
    tmpl->name = q.change.name;
    tmpl->type = UTType::folder();
    tmpl->created = tmpl->modified = q.node->modified.value_or(std::chrono::system_clock::now());
  } else {
    tmpl = std::make_shared<ItemTemplate>();
    tmpl->parent = q.node->parent;
    tmpl->name = q.change.name;
    auto suffix = fs::path(tmpl->name).extension().string();
    if (!suffix.empty()) suffix.erase(0, 1);
    tmpl->type = UTType::withFilenameExtension(suffix).value_or(UTType::data());
    tmpl->created = std::chrono::system_clock::now();
  }
  if (tmpl && kind != PendingChange::Kind::createFolder) {
    tmpl->size = sizeOf(q.sent);
    tmpl->modified = q.node->modified.value_or(std::chrono::system_clock::now());
  }
  const ItemIdentifier target = q.change.item;
  const fs::path contents = q.sent ? q.sent->path : fs::path();
  const std::string name = q.change.name;
  lock.unlock();

  std::weak_ptr<Impl> weak = weak_from_this();
  auto changed = [weak, seq, token](ItemPtr item, ItemFields, bool, std::optional<Error> error) {
    if (auto self = weak.lock()) self->answered(seq, token, {std::move(item), std::move(error)});
  };
  try {
    switch (kind) {
      case PendingChange::Kind::create:
        logger().info("sending the new file \"" + name + "\"");
        extension->createItem(tmpl, field::kContents | field::kFilename | field::kParentItemIdentifier, contents,
                              Request{}, changed);
        break;
      case PendingChange::Kind::modify:
        logger().info("sending the contents of \"" + name + "\"");
        extension->modifyItem(tmpl, base, field::kContents, contents, Request{}, changed);
        break;
      case PendingChange::Kind::createFolder:
        logger().info("creating the folder \"" + name + "\"");
        extension->createItem(tmpl, field::kFilename | field::kParentItemIdentifier, std::nullopt, Request{}, changed);
        break;
      case PendingChange::Kind::remove:
        logger().info("removing \"" + name + "\"");
        extension->deleteItem(target, base, Request{}, [weak, seq, token](std::optional<Error> error) {
          if (auto self = weak.lock()) self->answered(seq, token, {nullptr, std::move(error)});
        });
        break;
    }
  } catch (const std::exception& e) {
    answered(seq, token,
             {nullptr, Error::withDescription(kFileProviderErrorDomain, error_code::kServerUnreachable, e.what())});
  } catch (...) {
    answered(seq, token, {nullptr, Error(std::string(kFileProviderErrorDomain), error_code::kServerUnreachable)});
  }
}

void FuseHost::Impl::answered(std::int64_t seq, std::uint64_t token, ChangeReply reply) {
  {
    std::lock_guard lock(nodesMu);
    auto it = queue.find(seq);
    if (it == queue.end() || !it->second.inFlight || it->second.token != token) return;  // an old attempt
    auto& q = it->second;
    q.inFlight = false;
    --inFlight;
    endFlightLocked(q);
    if (reply.error && q.change.kind == PendingChange::Kind::createFolder &&
        reply.error->is(kFileProviderErrorDomain, error_code::kFilenameCollision)) {
      // A folder of that name appeared meanwhile: once the service's listing
      // shows it, what was made here goes into it.
      logger().notice("a folder named \"" + q.change.name + "\" appeared on the service; the one made here merges into it");
      q.change.attempts += 1;
      q.verify = true;
      q.due = q.change.attempts > 1 ? Clock::now() + settings.retryDelay : Clock::now();
      q.change.state = PendingChange::State::pending;
      journalLocked(q);
    } else if (reply.error) {
      if (isTransient(*reply.error)) {
        retryLocked(q, *reply.error);
      } else {
        recoverLocked(q, *reply.error);
      }
    } else if (!reply.item && q.change.kind != PendingChange::Kind::remove) {
      // Taken, but without the item: the service tells what it holds.
      q.verify = true;
      q.due = Clock::now();
    } else {
      landedLocked(q, reply.item);
    }
    queueChangedLocked();
  }
}

void FuseHost::Impl::landedLocked(Queued& q, const ItemPtr& item) {
  const auto seq = q.change.seq;
  if (q.change.kind == PendingChange::Kind::createFolder) {
    if (item && q.node) return folderLandedLocked(q, item);
    eraseLocked(seq);
    return;
  }
  if (q.change.kind == PendingChange::Kind::remove) {
    hidden.erase(q.change.item);
    noteRemovedLocked(q.change.item);
    const auto removed = q.change.item;
    eraseLocked(seq);
    std::lock_guard cache(cacheMu);
    removeItemLocked(removed);
    return;
  }
  auto node = q.node;
  auto sent = q.sent;
  if (!item || !node) {
    eraseLocked(seq);
    return;
  }
  // The listings learn the item before the local file stops showing it.
  applyToListings(item);
  if (node->discarded) {
    // Removed in the mount while it was under way: it goes on the service too.
    eraseLocked(seq);
    if (sent) sent->removeAtEnd = true;
    queueRemoveLocked(item, 0);
    return;
  }
  if (!node->item) newNodes.erase({node->parent, foldedName(node->name)});
  node->item = item;
  if (q.change.modifiedNs != 0) {
    rememberSentDate(*item, Date(std::chrono::duration_cast<Date::duration>(std::chrono::nanoseconds(q.change.modifiedNs))));
  }
  nodesByItem[item->itemIdentifier()] = node;
  const bool newer = node->edits != q.edits || node->dirty;
  if (newer) {
    // A later save waits: it becomes a new version of the item.
    q.change.kind = PendingChange::Kind::modify;
    q.change.item = item->itemIdentifier();
    q.change.itemRecord = itemToRecord(*item);
    q.change.state = PendingChange::State::pending;
    q.change.attempts = 0;
    q.due = Clock::now();
    journalLocked(q);
  } else {
    eraseLocked(seq);
  }
  // What was sent is the item's new version: kept for the next open.
  if (sent) {
    bool stillWritten = sent == node->contents && (newer || node->writers > 0);
    auto kept = store->adopt(item->itemIdentifier(), item->itemVersion().contentVersion, sent->path, !stillWritten);
    if (!kept.ok()) logger().error("sent contents could not be kept: " + kept.error().debugDescription());
    if (!stillWritten && sent == node->contents) node->contents.reset();
  }
  if (!newer && node->writers == 0) dropNodeLocked(node);
}

void FuseHost::Impl::folderLandedLocked(Queued& q, const ItemPtr& item) {
  const auto seq = q.change.seq;
  const auto name = q.change.name;
  auto node = q.node;
  const auto local = node->localId;
  const auto served = item->itemIdentifier();
  // The listing shows the folder before the local one stops showing it.
  applyToListings(item);
  // What waits in it (records and nodes) moves into the service's folder,
  // then the folder's change goes: one step in the journal.
  if (auto error = journal->land(seq, local, served)) {
    logger().error(error->debugDescription());
    // Nothing moved: it is tried again as a change whose answer was lost.
    q.verify = true;
    q.due = Clock::now() + settings.retryDelay;
    return;
  }
  landedFolders[local] = served;
  localFolders.erase(local);
  std::vector<NodePtr> moved;
  for (auto it = newNodes.lower_bound({local, std::string()}); it != newNodes.end() && it->first.first == local;) {
    moved.push_back(it->second);
    it = newNodes.erase(it);
  }
  for (auto& child : moved) {
    child->parent = served;
    newNodes[{served, foldedName(child->name)}] = child;
  }
  for (auto& [childSeq, child] : queue) {
    if (child.change.parent == local) child.change.parent = served;
  }
  auto entry = newNodes.find({node->parent, foldedName(node->name)});
  if (entry != newNodes.end() && entry->second == node) newNodes.erase(entry);
  node->item = item;
  node->seq = 0;
  queue.erase(seq);  // `q` goes with it
  logger().info("the folder \"" + name + "\" is on the service (" + std::to_string(moved.size()) +
                " entries made in it follow)");
  if (node->discarded) {
    // Removed in the mount while it was on its way: it goes on the service too.
    queueRemoveLocked(item, 0);
  }
  queueChangedLocked();
}

void FuseHost::Impl::retryLocked(Queued& q, const Error& error) {
  q.change.attempts += 1;
  q.retrying = true;
  q.change.state = PendingChange::State::pending;
  // It may have reached the service all the same (an answer lost on the way).
  if (q.change.kind != PendingChange::Kind::remove) q.verify = true;
  auto pause = settings.retryDelay;
  for (int i = 1; i < q.change.attempts && pause < settings.retryDelayCap; ++i) pause *= 2;
  pause = std::min(pause, settings.retryDelayCap);
  q.due = Clock::now() + pause;
  journalLocked(q);
  logger().notice("the change of \"" + q.change.name + "\" is tried again in " + std::to_string(pause.count()) +
                  " ms: " + error.debugDescription());
  queueChangedLocked();
}

void FuseHost::Impl::recoverFolderLocked(Queued& q, const Error& error) {
  const auto seq = q.change.seq;
  auto folder = q.node;
  const auto target = recoveryDirectory / recoveryName(q.change.name);
  // Everything made in it, folders before what they hold.
  std::vector<std::pair<NodePtr, fs::path>> inside;
  std::vector<std::pair<ItemIdentifier, fs::path>> pending{{folder->localId, fs::path()}};
  while (!pending.empty()) {
    auto [local, relative] = pending.back();
    pending.pop_back();
    for (auto it = newNodes.lower_bound({local, std::string()}); it != newNodes.end() && it->first.first == local;
         ++it) {
      auto path = relative / it->second->name;
      inside.emplace_back(it->second, path);
      if (it->second->folder) pending.emplace_back(it->second->localId, path);
    }
  }
  std::error_code ec;
  fs::create_directories(target, ec);
  std::size_t files = 0;
  bool lost = false;
  for (auto& [node, relative] : inside) {
    if (node->folder) {
      fs::create_directories(target / relative, ec);
    } else if (node->contents) {
      // A file still written gets copied: its writer keeps its own contents.
      bool moved = false;
      if (keepInRecovery(node->contents->path, target / relative, node->writers > 0, moved, ec)) {
        if (moved) node->contents.reset();
      } else {
        lost = true;
        logger().error("\"" + relative.string() + "\" could not be put in the recovery folder: " + ec.message() +
                       "; it stays in " + node->contents->path.string());
        node->contents->removeAtEnd = false;
        continue;
      }
      ++files;
    }
  }
  logger().error("the service refused the folder \"" + q.change.name + "\" for good (" + error.debugDescription() +
                 "); the " + std::to_string(files) + " files made in it are kept in " + target.string());
  // What was in it goes from the mount and the journal; the folder last, so
  // that an interruption leaves nothing that waits for a folder never made.
  for (auto it = inside.rbegin(); it != inside.rend(); ++it) {
    auto& node = it->first;
    if (lost && !node->folder && node->contents) {
      // Kept in the journal and the mount: nothing is dropped that was not saved.
      continue;
    }
    node->discarded = true;
    node->dirty = false;
    if (node->seq) eraseLocked(node->seq);
    dropNodeLocked(node);
  }
  if (lost) {
    q.due = Clock::now() + settings.retryDelayCap;
    return;
  }
  folder->discarded = true;
  eraseLocked(seq);
  dropNodeLocked(folder);
  // The kernel forgets the name it keeps of the folder.
  invalidateKernel({folder->localId}, {folder->parent});
}

void FuseHost::Impl::recoverLocked(Queued& q, const Error& error) {
  const auto seq = q.change.seq;
  if (q.change.kind == PendingChange::Kind::createFolder) {
    if (q.node) return recoverFolderLocked(q, error);
    eraseLocked(seq);
    return;
  }
  if (q.change.kind == PendingChange::Kind::remove) {
    logger().error("the service refused to remove \"" + q.change.name + "\": " + error.debugDescription());
    hidden.erase(q.change.item);
    eraseLocked(seq);
    forgetListing(q.change.parent);
    return;
  }
  auto node = q.node;
  auto contents = q.sent ? q.sent : (node ? node->contents : nullptr);
  std::string where = "(no contents)";
  if (contents) {
    std::error_code ec;
    auto target = recoveryDirectory / recoveryName(q.change.name);
    // The local file may still be written: the recovery folder gets a copy then.
    const bool own = node && node->contents == contents;
    const bool busy = own && (node->writers > 0 || node->edits != q.edits);
    bool moved = false;
    if (keepInRecovery(contents->path, target, busy, moved, ec)) {
      if (moved && own) node->contents.reset();
    } else {
      // Not in the recovery folder (a full disk, say): nothing is dropped
      // that is not kept somewhere. The change stays and is tried again.
      logger().error("the service refused the contents of \"" + q.change.name + "\" for good (" +
                     error.debugDescription() + ") and they could not be put in the recovery folder (" +
                     ec.message() + "); they stay in " + contents->path.string() + " and are tried again later");
      q.change.state = PendingChange::State::pending;
      q.due = Clock::now() + settings.retryDelayCap;
      journalLocked(q);
      return;
    }
    where = target.string();
  }
  logger().error("the service refused the contents of \"" + q.change.name + "\" for good (" +
                 error.debugDescription() + "); they are kept in " + where);
  if (node && node->edits != q.edits) {
    // A later save is still to go: it is tried on its own.
    q.change.state = PendingChange::State::pending;
    q.change.attempts = 0;
    q.due = Clock::now();
    journalLocked(q);
    return;
  }
  eraseLocked(seq);
  if (node && node->writers == 0) dropNodeLocked(node);
}

}  // namespace platform::fileprovider::fuse
