// The local nodes: files with local contents (written in the mount, or open
// for writing) and folders made in the mount that the service does not have
// yet, by item and by (folder, name); what the item table shows over the
// service's items. Also the items hidden while their removal is queued or
// just made, and where folders made here landed.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "annotated_mutex.h"
#include "content_store.h"
#include "journal.h"
#include "platform/fileprovider.h"

namespace platform::fileprovider::fuse::detail {

using Clock = std::chrono::steady_clock;

// A file with local contents: written in the mount, or open for writing;
// or a folder made in the mount that the service does not have yet.
// Guarded by the nodes lock (LocalNodes::mu) unless noted.
struct Node {
  bool folder = false;           // a new folder (no contents)
  ItemIdentifier localId;        // a new folder's local identifier
  ItemPtr item;                  // nothing for a new file the service does not have yet
  ItemIdentifier parent;         // where a new file shows
  std::string name;              // its served name
  LocalFilePtr contents;         // local contents; nothing until first needed
  LocalFilePtr keeping;          // contents on their way into the content store (a landed version)
  std::mutex materializing;      // held while the contents are made (not under the nodes lock)
  int writers = 0;
  int readers = 0;               // handles that read these local contents
  bool dirty = false;            // written since the last journal record
  std::uint64_t edits = 0;       // journal records so far
  std::optional<Date> modified;  // a date set locally
  // The content version of the item the local contents started from: the
  // version whose bytes this mount last served to a reader or took from a
  // writer of the file, else the one listed when it was opened.
  std::optional<Bytes> base;
  std::int64_t seq = 0;          // its change in the journal; 0 for none (a folder's once it landed)
  bool discarded = false;        // removed in the mount while its change was under way
  Clock::time_point quietSince;  // when its last writer closed
  // A file renamed over another while open: the node that took its place,
  // where its open handles read and write from then on.
  std::shared_ptr<Node> successor;
};
using NodePtr = std::shared_ptr<Node>;
// The node that stands for `node` now: itself, or the one that took its
// place when it was renamed over another file (call under the nodes lock).
inline NodePtr currentNode(NodePtr node) {
  while (node && node->successor) node = node->successor;
  return node;
}

class LocalNodes {
 public:
  // The nodes lock: guards the table below and every field of its nodes.
  // The write-back queue is guarded by it too (whether a change may go
  // depends on its node's writers and contents); see host_impl.h for the
  // order of the locks.
  mutable Mutex mu;

  explicit LocalNodes(Clock::duration listingTimeout) : listingTimeout_(listingTimeout) {}

  void clearLocked() CORVANE_REQUIRES(mu);

  // By item: a file of the service with local contents.
  NodePtr ofItemLocked(const ItemIdentifier& item) const CORVANE_REQUIRES(mu);
  // The item's node, made when it has none (its base: the version last
  // served of the item, else the one listed).
  NodePtr forItemLocked(const ItemPtr& item) CORVANE_REQUIRES(mu);
  // The item's contents of `version` were served to a program (read, or
  // taken by a writer) or sent from here: a change made from now on begins
  // from that version.
  void noteServedLocked(const ItemIdentifier& item, const Bytes& version) CORVANE_REQUIRES(mu) {
    served_[item] = version;
  }
  std::optional<Bytes> servedLocked(const ItemIdentifier& item) const CORVANE_REQUIRES(mu);
  // The item is gone from the service (removed elsewhere, or below a folder
  // that was): what was served of it counts no more.
  void forgetServedLocked(const ItemIdentifier& item) CORVANE_REQUIRES(mu) { served_.erase(item); }
  // Items with a version served (for tests).
  std::size_t servedCountLocked() const CORVANE_REQUIRES(mu) { return served_.size(); }
  void setItemLocked(const ItemIdentifier& item, const NodePtr& node) CORVANE_REQUIRES(mu);

  // `f(node)` for each node that stands for an item.
  template <class F>
  void forEachItemNodeLocked(F&& f) const CORVANE_REQUIRES(mu) {
    for (const auto& [item, node] : nodesByItem_) f(node);
  }

  // By (folder, name): files the service does not have yet and folders made here.
  NodePtr namedLocked(const ItemIdentifier& folder, const std::string& name) const CORVANE_REQUIRES(mu);
  // A new file named `name` in the folder (as it is known now).
  NodePtr addNewLocked(const ItemIdentifier& folder, const std::string& name) CORVANE_REQUIRES(mu);
  // Shows the node under its parent and name / no more (whatever shows there).
  void placeLocked(const NodePtr& node) CORVANE_REQUIRES(mu);
  void unplaceLocked(const NodePtr& node) CORVANE_REQUIRES(mu);
  // No more, when the node itself shows there.
  void unplaceIfLocked(const NodePtr& node) CORVANE_REQUIRES(mu);
  // The node no longer stands for the item.
  void forgetItemLocked(const ItemIdentifier& item, const NodePtr& node) CORVANE_REQUIRES(mu);
  // Everything shown in `from` shows in `to` from now on.
  void moveAllLocked(const ItemIdentifier& from, const ItemIdentifier& to) CORVANE_REQUIRES(mu);
  // Whether a node shows in the folder under this folded name.
  bool foldedLocked(const ItemIdentifier& folder, const std::string& folded) const CORVANE_REQUIRES(mu) {
    return newNodes_.count({folder, folded}) > 0;
  }
  bool anyInLocked(const ItemIdentifier& folder) const CORVANE_REQUIRES(mu);
  // `f(foldedName, node)` for each node shown in the folder, by folded name.
  template <class F>
  void forEachInLocked(const ItemIdentifier& folder, F&& f) const CORVANE_REQUIRES(mu) {
    for (auto it = newNodes_.lower_bound({folder, std::string()}); it != newNodes_.end() && it->first.first == folder;
         ++it) {
      f(it->first.second, it->second);
    }
  }

  // Items whose removal is queued here.
  void hideLocked(const ItemIdentifier& item) CORVANE_REQUIRES(mu) { hidden_.insert(item); }
  void unhideLocked(const ItemIdentifier& item) CORVANE_REQUIRES(mu) { hidden_.erase(item); }
  bool removalQueuedLocked(const ItemIdentifier& item) const CORVANE_REQUIRES(mu) { return hidden_.count(item) > 0; }
  std::size_t removalsQueuedLocked() const CORVANE_REQUIRES(mu) { return hidden_.size(); }
  // An item removed lately: a listing fetched before the removal may still show it.
  void noteRemovedLocked(const ItemIdentifier& item) CORVANE_REQUIRES(mu);
  // Whether the item is left out (its removal queued or just made).
  bool hiddenLocked(const ItemIdentifier& item) const CORVANE_REQUIRES(mu);

  // Folders made here, by local identifier, from their journaled create
  // (shown in their parent at once).
  NodePtr addLocalFolderLocked(const PendingChange& create) CORVANE_REQUIRES(mu);
  NodePtr localFolderLocked(const ItemIdentifier& local) const CORVANE_REQUIRES(mu);
  bool anyLocalFolderLocked() const CORVANE_REQUIRES(mu) { return !localFolders_.empty(); }
  // The folder as it is known now: the service's identifier of a local
  // folder that landed meanwhile, else the folder itself.
  ItemIdentifier currentFolderLocked(const ItemIdentifier& folder) const CORVANE_REQUIRES(mu);
  // The change a new entry of the folder waits for: a local folder's create; else 0.
  std::int64_t folderSeqLocked(const ItemIdentifier& folder) const CORVANE_REQUIRES(mu);
  // Items renamed here within their folder lately (an editor's backup of
  // the original before it writes the new file): (folder, old name) -> the
  // item and its new name, for a few seconds.
  void noteRenamedAwayLocked(const ItemIdentifier& folder, const std::string& from, const ItemIdentifier& item,
                             const std::string& to) CORVANE_REQUIRES(mu);
  std::optional<std::pair<ItemIdentifier, std::string>> renamedAwayLocked(const ItemIdentifier& folder,
                                                                          const std::string& name)
      CORVANE_REQUIRES(mu);
  void forgetRenamedAwayLocked(const ItemIdentifier& folder, const std::string& name) CORVANE_REQUIRES(mu);
  // A folder of the service someone removed, and the folder made here in
  // its place (empty when none).
  ItemIdentifier remadeLocked(const ItemIdentifier& gone) const CORVANE_REQUIRES(mu);
  void setRemadeLocked(const ItemIdentifier& gone, const ItemIdentifier& local) CORVANE_REQUIRES(mu) {
    remadeFolders_[gone] = local;
  }
  // A folder made here landed as `served`: what was made in it shows there
  // now; how many entries moved.
  std::size_t folderLandedLocked(const ItemIdentifier& local, const ItemIdentifier& served) CORVANE_REQUIRES(mu);

  // The node leaves the table (its contents go once nobody holds them).
  void dropLocked(const NodePtr& node) CORVANE_REQUIRES(mu);
  // `fresh` shows wherever `old` did.
  void replaceLocked(const NodePtr& old, const NodePtr& fresh) CORVANE_REQUIRES(mu);
  // Nodes written since their last journal record.
  std::vector<NodePtr> dirtyLocked() const CORVANE_REQUIRES(mu);

 private:
  const Clock::duration listingTimeout_;
  std::map<ItemIdentifier, NodePtr> nodesByItem_ CORVANE_GUARDED_BY(mu);
  // The version of each item whose bytes were served last (noteServedLocked).
  std::map<ItemIdentifier, Bytes> served_ CORVANE_GUARDED_BY(mu);
  std::map<std::pair<ItemIdentifier, std::string>, NodePtr> newNodes_ CORVANE_GUARDED_BY(mu);  // (folder, folded name)
  std::set<ItemIdentifier> hidden_ CORVANE_GUARDED_BY(mu);  // items whose removal is queued
  // Items removed lately, until a listing fetched before the removal can no
  // longer show them.
  std::map<ItemIdentifier, Clock::time_point> removedLately_ CORVANE_GUARDED_BY(mu);
  std::map<ItemIdentifier, NodePtr> localFolders_ CORVANE_GUARDED_BY(mu);  // their nodes are in newNodes_ too
  // Where folders made here landed: local identifier -> the service's.
  std::map<ItemIdentifier, ItemIdentifier> landedFolders_ CORVANE_GUARDED_BY(mu);
  // Folders of the service removed elsewhere while work saved in them
  // waited -> the local folders made in their place.
  std::map<ItemIdentifier, ItemIdentifier> remadeFolders_ CORVANE_GUARDED_BY(mu);
  struct RenamedAway {
    ItemIdentifier item;
    std::string to;
    Clock::time_point until;
  };
  std::map<std::pair<ItemIdentifier, std::string>, RenamedAway> renamedAway_ CORVANE_GUARDED_BY(mu);
};

}  // namespace platform::fileprovider::fuse::detail
