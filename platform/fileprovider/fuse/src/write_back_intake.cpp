// What the operations and the local nodes tell the write-back queue (a save,
// a writer released, a new folder, a rename or move, a date, a removal, a
// node taking another's place) and ask of it (whether a change is under way,
// retried, carrying given contents). Each journals the change before the
// request that made it is answered.
#include <chrono>
#include <utility>

#include "basics.h"
#include "write_back_queue.h"

namespace platform::fileprovider::fuse {

using namespace detail;

namespace {

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ItemIdentifier folderOfNode(const Node& node) {
  if (node.item) return node.item->parentItemIdentifier().value_or(kRootContainerItemIdentifier);
  return node.parent;
}

}  // namespace

NodePtr WriteBackQueue::folderCreateLocked(const ItemIdentifier& parent, const std::string& name) {
  PendingChange c;
  c.kind = PendingChange::Kind::createFolder;
  c.parent = parent;
  c.name = name;
  c.modifiedNs = nowNs();
  c.after = nodes_.folderSeqLocked(parent);
  if (auto error = host_.journal().insert(c)) {
    logger().error(error->debugDescription());
    return nullptr;
  }
  Queued q;
  q.change = c;
  q.node = nodes_.addLocalFolderLocked(c);
  q.due = Clock::now();
  auto node = q.node;
  queue_.emplace(c.seq, std::move(q));
  return node;
}

bool WriteBackQueue::newFolderLocked(const ItemIdentifier& parent, const std::string& name) {
  const bool waits = nodes_.folderSeqLocked(parent) != 0;  // its create waits for its parent's
  if (!folderCreateLocked(parent, name)) return false;
  changedLocked(waits ? Clock::time_point::max() : Clock::time_point::min());
  return true;
}

void WriteBackQueue::renamedLocked(std::int64_t seq, const ItemIdentifier& parent, const std::string& name) {
  auto it = seq ? queue_.find(seq) : queue_.end();
  if (it == queue_.end()) return;
  auto& change = it->second.change;
  // Its answer was lost: the service may have it under the old name,
  // where the check before the next attempt looks too.
  if (it->second.verify) change.sentAs.emplace_back(change.parent, change.name);
  change.parent = parent;
  change.name = name;
  // In a folder made here, it waits for that folder.
  change.after = nodes_.folderSeqLocked(parent);
  journalLocked(it->second);
}

void WriteBackQueue::datedLocked(std::int64_t seq, Date modified) {
  auto it = seq ? queue_.find(seq) : queue_.end();
  if (it == queue_.end()) return;
  it->second.change.modifiedNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count();
  journalLocked(it->second);
}

bool WriteBackQueue::droppedLocked(std::int64_t seq) {
  auto it = queue_.find(seq);
  if (it == queue_.end()) return false;
  auto& q = it->second;
  // Ours landed on top of someone else's version: theirs is made current
  // again first (the file shows again, with theirs).
  if (q.landedAs) return false;
  const bool create = q.change.kind == PendingChange::Kind::create || q.change.kind == PendingChange::Kind::createFolder;
  // A change under way is undone once its answer came; a create whose
  // answer was lost, once the service was asked whether it made it.
  if (!q.inFlight && !(q.verify && create)) {
    eraseLocked(seq);
    return false;
  }
  if (!create) return false;
  // The removal is journaled with the create, in one step: after a crash
  // the create is never sent again, and what it made is removed. Until
  // then its name is leaving: a new file or folder of that name waits.
  q.change.discarded = true;
  journalLocked(q);
  leaving_.insert(seq);
  return true;
}

void WriteBackQueue::nodeReplacedLocked(std::int64_t seq, const NodePtr& old, const NodePtr& fresh) {
  auto it = queue_.find(seq);
  if (it != queue_.end() && it->second.node == old) it->second.node = fresh;
}

void WriteBackQueue::recordLocked(const NodePtr& node) {
  if (!node->dirty || node->discarded || !node->contents) return;
  PendingChange c;
  c.kind = node->item ? PendingChange::Kind::modify : PendingChange::Kind::create;
  c.item = node->item ? node->item->itemIdentifier() : ItemIdentifier();
  c.parent = folderOfNode(*node);
  c.name = node->item ? node->item->filename() : node->name;
  c.itemRecord = node->item ? itemToRecord(*node->item) : std::string();
  if (node->item) c.baseVersion = node->base.value_or(node->item->itemVersion().contentVersion);
  c.contents = node->contents->path;
  c.size = static_cast<std::int64_t>(sizeOf(node->contents));
  c.modifiedNs = node->modified ? std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      node->modified->time_since_epoch())
                                      .count()
                                : nowNs();
  // A new file in a folder made here goes once the folder landed.
  if (c.kind == PendingChange::Kind::create) c.after = nodes_.folderSeqLocked(c.parent);
  auto it = node->seq ? queue_.find(node->seq) : queue_.end();
  if (it != queue_.end()) {
    auto& q = it->second;
    c.seq = q.change.seq;
    if (c.kind != PendingChange::Kind::create) c.after = q.change.after;
    // A create on its way stays one until its answer is known.
    if (q.inFlight) {
      c.state = PendingChange::State::sent;
      c.kind = q.change.kind;
      c.item = q.change.item;
      c.itemRecord = q.change.itemRecord;
      c.baseVersion = q.change.baseVersion;
    }
    if (auto error = host_.journal().update(c)) {
      logger().error(error->debugDescription());
      fail(EIO);
    }
    q.change = c;
    q.due = Clock::now();
  } else {
    if (auto error = host_.journal().insert(c)) {
      logger().error(error->debugDescription());
      fail(EIO);
    }
    node->seq = c.seq;
    Queued q;
    q.change = c;
    q.node = node;
    q.due = Clock::now();
    queue_.emplace(c.seq, std::move(q));
  }
  node->dirty = false;
  ++node->edits;
  // Written on, or waiting for its folder: the last writer's close, or the
  // folder's landing, tells the loop when it may go.
  const bool waits = node->writers > 0 || (c.after && queue_.count(c.after));
  changedLocked(waits ? Clock::time_point::max() : node->quietSince + host_.settings().writeBackDelay);
}

void WriteBackQueue::writerReleased(const NodePtr& opened) {
  MutexLock lock(nodes_.mu);
  const auto node = currentNode(opened);  // renamed over another meanwhile
  if (--node->writers > 0) return;
  node->quietSince = Clock::now();
  if (!node->seq && !node->dirty) nodes_.dropLocked(node);
  auto q = node->seq ? queue_.find(node->seq) : queue_.end();
  // A file waiting for its folder does not wake the loop: the folder's landing does.
  const bool waits = q != queue_.end() && waitsLocked(q->second);
  changedLocked(waits ? Clock::time_point::max() : node->quietSince + host_.settings().writeBackDelay);
}

void WriteBackQueue::removeLocked(const ItemPtr& item, std::int64_t after) {
  PendingChange c;
  c.kind = PendingChange::Kind::remove;
  c.item = item->itemIdentifier();
  c.parent = item->parentItemIdentifier().value_or(kRootContainerItemIdentifier);
  c.name = item->filename();
  c.itemRecord = itemToRecord(*item);
  c.after = after;
  if (auto error = host_.journal().insert(c)) {
    logger().error(error->debugDescription());
    fail(EIO);
  }
  nodes_.hideLocked(c.item);
  Queued q;
  q.change = c;
  q.due = Clock::now();
  queue_.emplace(c.seq, std::move(q));
  leaving_.insert(c.seq);
  changedLocked();
}

bool WriteBackQueue::inFlightLocked(std::int64_t seq) const {
  auto it = seq ? queue_.find(seq) : queue_.end();
  return it != queue_.end() && it->second.inFlight;
}

bool WriteBackQueue::retryingLocked(std::int64_t seq) const {
  auto it = seq ? queue_.find(seq) : queue_.end();
  return it != queue_.end() && it->second.retrying;
}

bool WriteBackQueue::carriesLocked(std::int64_t seq, const LocalFilePtr& contents) const {
  auto it = seq ? queue_.find(seq) : queue_.end();
  return it != queue_.end() && it->second.sent == contents;
}

}  // namespace platform::fileprovider::fuse
