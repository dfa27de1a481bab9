/*
 * Plays the file-provider extension for the FUSE tests: an in-memory tree of nodes keyed by
 * identifier, guarded by one mutex, whose operations change the tree and mostly answer their
 * completions later on the global dispatch queue; fetch, create, modify and delete also record
 * their calls. Changes the host should hear of are appended to a change log, and a sync anchor is
 * simply a position in that log, from which FakeEnumerator replays; listings come two items a
 * page. Tests steer timing by injecting per-operation faults (one-shot errors and throws, or a
 * lasting hang) and by holding first-page listings of one folder, whole creates, or only the
 * answers of creates, then releasing them. Methods ending in Locked expect mu_ already held.
 */
#include "fake_extension.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/dispatch.h"

namespace fusetest {

namespace {

namespace fs = std::filesystem;
using platform::Error;

// Reads the whole file as bytes; used for the contents handed to create and modify.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Page tokens, sync anchors and versions are all decimal numbers carried as bytes.
fp::Bytes bytesOf(const std::string& text) { return fp::Bytes(text.begin(), text.end()); }

// Work for another thread, as the real extension answers from its queues.
void later(std::function<void()> work) { platform::dispatch::globalQueue()->async(std::move(work)); }

// Holds a shared_ptr to its extension, so the extension lives as long as the host keeps an
// enumerator.
class FakeEnumerator : public fp::Enumerator {
 public:
  FakeEnumerator(std::shared_ptr<FakeExtension> owner, fp::ItemIdentifier container)
      : owner_(std::move(owner)), container_(std::move(container)) {}

  // Nothing to cancel: answers already queued still run.
  void invalidate() override {}

  // Two items a page, so the host has to follow pages.
  void enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page startingAt) override {
    Error error;
    // The list fault is taken once per page request, so failNext("list") hits whichever page is
    // asked for next, while a hang stops every later page too.
    auto fault = owner_->takeFault("list", &error);
    // The exception leaves enumerateItems itself; a hang returns without ever telling the
    // observer.
    if (fault == FakeExtension::Fault::thrown) throw std::runtime_error("enumeration exploded");
    if (fault == FakeExtension::Fault::hang) return;
    // The page token is the start index: with 5 children, an empty token gives items 0 and 1 and
    // token 2, token 2 gives items 2 and 3 and token 4, token 4 gives item 4 and no token.
    std::size_t start = startingAt.empty() ? 0 : std::stoul(std::string(startingAt.begin(), startingAt.end()));
    // The first page answers with the folder as it was asked for (a held
    // listing is one the service answered before a later change).
    auto asked = start == 0 ? owner_->children(container_) : decltype(owner_->children(container_))();
    // Captures everything it needs, since it runs on the global queue, possibly well after a held
    // listing is released.
    auto answer = [owner = owner_, container = container_, observer, start, fault, error, asked] {
      // An injected error also passes through beginListing, so on a first page it can be held like
      // any other answer.
      if (fault == FakeExtension::Fault::error) return observer->finishEnumeratingWithError(error);
      auto children = start == 0 ? asked : owner->children(container);
      // No children means the container is gone or is not a folder; for a first page this was
      // settled when the page was asked for.
      if (!children) return observer->finishEnumeratingWithError(fp::errorForNonExistentItem(container));
      std::size_t end = std::min(children->size(), start + 2);
      observer->didEnumerateItems(std::vector<fp::ItemPtr>(children->begin() + start, children->begin() + end));
      std::optional<fp::Page> next;
      // A next page is offered only while items remain, so an exact multiple of two ends without
      // an empty page.
      if (end < children->size()) next = bytesOf(std::to_string(end));
      observer->finishEnumeratingUpToPage(next);
    };
    // Only first pages are counted in enumerations and can be held.
    if (start == 0) {
      owner_->beginListing(container_, [answer] { later(answer); });
    } else {
      later(answer);
    }
  }

  void enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor from) override {
    // The anchor is an index into the change log; an empty one replays the whole log.
    std::uint64_t anchor = from.empty() ? 0 : std::stoull(std::string(from.begin(), from.end()));
    later([owner = owner_, observer, anchor] {
      auto changes = owner->changesSince(anchor);
      if (!changes.updated.empty()) observer->didUpdateItems(changes.updated);
      if (!changes.deleted.empty()) observer->didDeleteItemsWithIdentifiers(changes.deleted);
      // The new anchor is the log length at the time of the answer.
      observer->finishEnumeratingChangesUpToSyncAnchor(bytesOf(std::to_string(changes.anchor)), false);
    });
  }

  void currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> completion) override {
    later([owner = owner_, completion] { completion(bytesOf(std::to_string(owner->currentAnchor()))); });
  }

 private:
  std::shared_ptr<FakeExtension> owner_;
  fp::ItemIdentifier container_;
};

}  // namespace

// fetchContents writes its downloaded copies into this folder.
FakeExtension::FakeExtension(fs::path downloads) : downloads_(std::move(downloads)) {
  fs::create_directories(downloads_);
}

// Inserts or replaces without a change-log entry, so enumerateChanges never reports it;
// addRemotely does log it.
void FakeExtension::add(Node node) {
  std::lock_guard lock(mu_);
  nodes_[node.id] = std::move(node);
}

std::optional<Node> FakeExtension::node(const fp::ItemIdentifier& id) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::nullopt;
  return it->second;
}

std::optional<Node> FakeExtension::nodeNamed(const fp::ItemIdentifier& parent, const std::string& name) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, node] : nodes_) {
    if (node.parent == parent && node.name == name) return node;
  }
  return std::nullopt;
}

void FakeExtension::removeRemotely(const fp::ItemIdentifier& id) {
  std::lock_guard lock(mu_);
  nodes_.erase(id);
  recordChangeLocked(id, true);
}

// Logs a deletion but keeps the node, so change enumeration reports it deleted while listings and
// lookups still find it.
void FakeExtension::reportRemoved(const fp::ItemIdentifier& id) {
  std::lock_guard lock(mu_);
  recordChangeLocked(id, true);
}

// Removes the node with no log entry, so only a fresh listing notices.
void FakeExtension::removeUnannounced(const fp::ItemIdentifier& id) {
  std::lock_guard lock(mu_);
  nodes_.erase(id);
}

// nodes_.at throws std::out_of_range for an unknown id; the version bump gives the item a new
// content and metadata version.
void FakeExtension::changeRemotely(const fp::ItemIdentifier& id, std::string contents) {
  std::lock_guard lock(mu_);
  auto& node = nodes_.at(id);
  node.contents = std::move(contents);
  ++node.version;
  recordChangeLocked(id, false);
}

void FakeExtension::addRemotely(Node node) {
  std::lock_guard lock(mu_);
  auto id = node.id;
  nodes_[id] = std::move(node);
  recordChangeLocked(id, false);
}

// Counts first-page listings of a container, held or not.
std::size_t FakeExtension::enumerations(const fp::ItemIdentifier& container) const {
  std::lock_guard lock(mu_);
  auto it = enumerations_.find(container);
  return it == enumerations_.end() ? 0 : it->second;
}

// Only one folder can be held at a time; a second call replaces the first.
void FakeExtension::holdListingsOf(const fp::ItemIdentifier& container) {
  std::lock_guard lock(mu_);
  holdListingsOf_ = container;
}

void FakeExtension::releaseListings() {
  // Clears the hold and swaps the answers out under the lock, then runs them without it; each
  // answer only queues work.
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(mu_);
    holdListingsOf_.reset();
    held.swap(heldListings_);
  }
  for (auto& answer : held) answer();
}

std::size_t FakeExtension::heldListings() const {
  std::lock_guard lock(mu_);
  return heldListings_.size();
}

// Counts and decides whether to hold under the lock, but answers after releasing it.
void FakeExtension::beginListing(const fp::ItemIdentifier& container, std::function<void()> answer) {
  {
    std::lock_guard lock(mu_);
    ++enumerations_[container];
    if (holdListingsOf_ == container) {
      heldListings_.push_back(std::move(answer));
      return;
    }
  }
  answer();
}

// One pending error per operation: a second call before it is taken replaces the first.
void FakeExtension::failNext(const std::string& op, Error error) {
  std::lock_guard lock(mu_);
  failures_[op] = std::move(error);
}

// Throws once: takeFault clears the flag when it reports it.
void FakeExtension::throwNext(const std::string& op) {
  std::lock_guard lock(mu_);
  throws_[op] = true;
}

// takeFault never clears a hang, so every later call of that operation hangs.
void FakeExtension::hang(const std::string& op) {
  std::lock_guard lock(mu_);
  hangs_[op] = true;
}

bool FakeExtension::failurePending(const std::string& op) const {
  std::lock_guard lock(mu_);
  return failures_.count(op) != 0;
}

// Checks hang before throw before error, so a hang hides the other two; error is written only for
// Fault::error, and that pending error is consumed.
FakeExtension::Fault FakeExtension::takeFault(const std::string& op, Error* error) {
  std::lock_guard lock(mu_);
  if (hangs_[op]) return Fault::hang;
  if (throws_[op]) {
    throws_[op] = false;
    return Fault::thrown;
  }
  auto it = failures_.find(op);
  if (it == failures_.end()) return Fault::none;
  *error = it->second;
  failures_.erase(it);
  return Fault::error;
}

std::vector<Call> FakeExtension::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Filters a copy, so the lock is not held while filtering.
std::vector<Call> FakeExtension::callsOf(const std::string& op) const {
  std::vector<Call> out;
  for (auto& call : calls()) {
    if (call.op == op) out.push_back(call);
  }
  return out;
}

// Content and metadata version are both the node's version counter in decimal, so any change bumps
// both; size is set only for files.
fp::ItemPtr FakeExtension::itemLocked(const Node& node) const {
  auto item = std::make_shared<fp::ItemTemplate>();
  item->identifier = node.id;
  item->parent = node.parent;
  item->name = node.name;
  item->caps = node.caps;
  item->version.contentVersion = bytesOf(std::to_string(node.version));
  item->version.metadataVersion = item->version.contentVersion;
  item->type = node.folder ? fp::UTType::folder() : fp::UTType::data();
  item->modified = node.modified;
  if (!node.folder) item->size = node.contents.size();
  return item;
}

// Ids are item- followed by a counter that only grows, so no id is handed out twice.
std::string FakeExtension::nextIdLocked() { return "item-" + std::to_string(nextId_++); }

// Appends one entry; an entry's index plus one is the anchor just after it.
void FakeExtension::recordChangeLocked(const fp::ItemIdentifier& id, bool deleted) {
  changeLog_.emplace_back(id, deleted);
}

std::optional<std::vector<fp::ItemPtr>> FakeExtension::children(const fp::ItemIdentifier& container) const {
  std::lock_guard lock(mu_);
  // The root needs no node; any other container must be an existing folder.
  if (container != fp::kRootContainerItemIdentifier) {
    auto it = nodes_.find(container);
    if (it == nodes_.end() || !it->second.folder) return std::nullopt;
  }
  std::vector<fp::ItemPtr> items;
  for (const auto& [id, node] : nodes_) {
    if (node.parent == container) items.push_back(itemLocked(node));
  }
  return items;
}

FakeExtension::Changes FakeExtension::changesSince(std::uint64_t anchor) const {
  std::lock_guard lock(mu_);
  Changes changes;
  // Each entry from the anchor on gives one result, so an item changed twice appears twice, and an
  // entry whose node is gone counts as deleted. With log [a changed, b deleted] and anchor 1, only
  // b comes back, deleted, with anchor 2.
  for (std::size_t i = anchor; i < changeLog_.size(); ++i) {
    const auto& [id, deleted] = changeLog_[i];
    auto it = nodes_.find(id);
    if (deleted || it == nodes_.end()) {
      changes.deleted.push_back(id);
    } else {
      changes.updated.push_back(itemLocked(it->second));
    }
  }
  changes.anchor = changeLog_.size();
  return changes;
}

std::uint64_t FakeExtension::currentAnchor() const {
  std::lock_guard lock(mu_);
  return changeLog_.size();
}

std::shared_ptr<fp::Progress> FakeExtension::itemForIdentifier(const fp::ItemIdentifier& identifier,
                                                               const fp::Request&, fp::ItemCompletion completion) {
  // takeFault locks mu_ itself, so it runs before this method takes the lock; only an error fault
  // for lookup changes the answer.
  Error error;
  const bool failing = takeFault("lookup", &error) == Fault::error;
  std::lock_guard lock(mu_);
  if (failing) {
    later([completion, error] { completion(nullptr, error); });
    return fp::Progress::make();
  }
  auto it = nodes_.find(identifier);
  // The item is built under the lock and handed to the queued completion, so later changes to the
  // node do not show in it.
  fp::ItemPtr item = it == nodes_.end() ? nullptr : itemLocked(it->second);
  later([item, identifier, completion] {
    if (item) return completion(item, std::nullopt);
    completion(nullptr, fp::errorForNonExistentItem(identifier));
  });
  return fp::Progress::make();
}

std::shared_ptr<fp::Progress> FakeExtension::fetchContents(const fp::ItemIdentifier& identifier,
                                                           std::optional<fp::ItemVersion>, const fp::Request&,
                                                           fp::FetchContentsCompletion completion) {
  Error error;
  auto fault = takeFault("fetch", &error);
  std::lock_guard lock(mu_);
  // Every fetch is recorded, faulted ones included, before the fault acts.
  calls_.push_back(Call{"fetch", identifier, {}, {}, 0, {}, {}});
  if (fault == Fault::thrown) throw std::runtime_error("fetch exploded");
  if (fault == Fault::hang) return fp::Progress::make();
  auto it = nodes_.find(identifier);
  // An unknown id becomes a non-existent-item error; an injected error is passed on as it is.
  if (fault == Fault::error || it == nodes_.end()) {
    if (fault != Fault::error) error = fp::errorForNonExistentItem(identifier);
    later([completion, error] { completion(std::nullopt, nullptr, error); });
    return fp::Progress::make();
  }
  // Named after the call count just pushed, so the third recorded call writes fetch-3 and files
  // never overwrite each other.
  auto file = downloads_ / ("fetch-" + std::to_string(calls_.size()));
  std::ofstream(file, std::ios::binary) << it->second.contents;
  later([completion, file, item = itemLocked(it->second)] { completion(file, item, std::nullopt); });
  return fp::Progress::make();
}

std::shared_ptr<fp::Progress> FakeExtension::createItem(fp::ItemPtr itemTemplate, fp::ItemFields fields,
                                                        std::optional<fs::path> contents, const fp::Request&,
                                                        fp::ItemChangeCompletion completion) {
  Error error;
  auto fault = takeFault("create", &error);
  // Contents are read before taking the lock, and the call is recorded before any fault acts.
  std::string bytes = contents ? readFile(*contents) : std::string();
  std::unique_lock lock(mu_);
  calls_.push_back(Call{"create", itemTemplate->itemIdentifier(), itemTemplate->filename(),
                        itemTemplate->parentItemIdentifier(), fields, bytes, itemTemplate->contentModificationDate()});
  if (fault == Fault::thrown) throw std::runtime_error("create exploded");
  if (fault == Fault::hang) return fp::Progress::make();
  if (holdCreates_) {
    // A weak pointer, so a held create whose extension is gone does nothing.
    std::weak_ptr<FakeExtension> weak = weak_from_this();
    heldCreates_.push_back([weak, itemTemplate, bytes, fault, error, completion](std::optional<Error> answer) {
      auto self = weak.lock();
      if (!self) return;
      // An error given to releaseCreates overrides whatever fault the create was called with.
      if (answer) return self->carryOutCreate(itemTemplate, bytes, Fault::error, *answer, completion);
      self->carryOutCreate(itemTemplate, bytes, fault, error, completion);
    });
    return fp::Progress::make();
  }
  // carryOutCreate takes mu_ itself, so the lock is dropped first.
  lock.unlock();
  carryOutCreate(itemTemplate, bytes, fault, error, completion);
  return fp::Progress::make();
}

void FakeExtension::holdCreates() {
  std::lock_guard lock(mu_);
  holdCreates_ = true;
}

void FakeExtension::releaseCreates(std::optional<Error> error) {
  // Run outside the lock because each one carries out its create, which locks mu_.
  std::vector<std::function<void(std::optional<Error>)>> held;
  {
    std::lock_guard lock(mu_);
    holdCreates_ = false;
    held.swap(heldCreates_);
  }
  for (auto& create : held) create(error);
}

void FakeExtension::dropHeldCreates() {
  std::lock_guard lock(mu_);
  // Dropped creates never call their completions.
  heldCreates_.clear();
}

void FakeExtension::holdCreateAnswers(std::size_t count) {
  std::lock_guard lock(mu_);
  // The next count answers, successes and errors alike, are kept for answerHeldCreate instead of
  // being queued.
  createAnswersToHold_ = count;
}

void FakeExtension::answerHeldCreate(std::size_t index) {
  std::function<void()> answer;
  {
    std::lock_guard lock(mu_);
    // Indexes follow the order answers were held; an answered slot stays as null so later indexes
    // keep their place, and out-of-range or already answered indexes are ignored.
    if (index >= heldCreateAnswers_.size() || !heldCreateAnswers_[index]) return;
    answer = std::exchange(heldCreateAnswers_[index], nullptr);
  }
  // Runs the completion on the caller's thread, not through the queue.
  answer();
}

std::size_t FakeExtension::heldCreates() const {
  std::lock_guard lock(mu_);
  return heldCreates_.size();
}

void FakeExtension::carryOutCreate(const fp::ItemPtr& itemTemplate, const std::string& bytes, Fault fault,
                                   Error error, const fp::ItemChangeCompletion& completion) {
  std::lock_guard lock(mu_);
  // Only a create without a fault so far is checked for a sibling of the same name, which turns it
  // into a collision error.
  if (fault == Fault::none) {
    for (const auto& [id, node] : nodes_) {
      if (node.parent == itemTemplate->parentItemIdentifier() && node.name == itemTemplate->filename()) {
        error = fp::errorForCollisionWithItem(*itemLocked(node));
        fault = Fault::error;
      }
    }
  }
  // Called with mu_ held, which guards the hold counter and the held answers.
  auto answer = [this](std::function<void()> deliver) {
    if (createAnswersToHold_ > 0) {
      --createAnswersToHold_;
      heldCreateAnswers_.push_back(std::move(deliver));
    } else {
      later(std::move(deliver));
    }
  };
  if (fault == Fault::error) {
    answer([completion, error] { completion(nullptr, 0, false, error); });
    return;
  }
  Node node;
  node.id = nextIdLocked();
  // A template without a parent lands in the root.
  node.parent = itemTemplate->parentItemIdentifier().value_or(fp::kRootContainerItemIdentifier);
  node.name = itemTemplate->filename();
  node.folder = itemTemplate->contentType() == fp::UTType::folder();
  node.contents = bytes;
  nodes_[node.id] = node;
  recordChangeLocked(node.id, false);
  answer([completion, item = itemLocked(node)] { completion(item, 0, false, std::nullopt); });
}

std::shared_ptr<fp::Progress> FakeExtension::modifyItem(fp::ItemPtr item, fp::ItemVersion, fp::ItemFields changedFields,
                                                        std::optional<fs::path> contents, const fp::Request&,
                                                        fp::ItemChangeCompletion completion) {
  Error error;
  auto fault = takeFault("modify", &error);
  std::string bytes = contents ? readFile(*contents) : std::string();
  std::lock_guard lock(mu_);
  calls_.push_back(Call{"modify", item->itemIdentifier(), item->filename(), item->parentItemIdentifier(),
                        changedFields, bytes, item->contentModificationDate()});
  if (fault == Fault::thrown) throw std::runtime_error("modify exploded");
  if (fault == Fault::hang) return fp::Progress::make();
  // A missing item is an error only when no fault was injected; an injected error wins.
  auto it = nodes_.find(item->itemIdentifier());
  if (fault == Fault::none && it == nodes_.end()) {
    error = fp::errorForNonExistentItem(item->itemIdentifier());
    fault = Fault::error;
  }
  if (fault == Fault::error) {
    later([completion, error] { completion(nullptr, 0, false, error); });
    return fp::Progress::make();
  }
  Node& node = it->second;
  // Only the flagged fields are applied, yet the version goes up and a change is logged even when
  // no field is flagged.
  if (changedFields & fp::field::kFilename) node.name = item->filename();
  if (changedFields & fp::field::kParentItemIdentifier) node.parent = *item->parentItemIdentifier();
  if (changedFields & fp::field::kContents) node.contents = bytes;
  if (changedFields & fp::field::kContentModificationDate) node.modified = *item->contentModificationDate();
  ++node.version;
  recordChangeLocked(node.id, false);
  later([completion, changed = itemLocked(node), changedFields] {
    completion(changed, changedFields, false, std::nullopt);
  });
  return fp::Progress::make();
}

std::shared_ptr<fp::Progress> FakeExtension::deleteItem(const fp::ItemIdentifier& identifier, fp::ItemVersion,
                                                        const fp::Request&, fp::ErrorCompletion completion) {
  Error error;
  auto fault = takeFault("delete", &error);
  std::lock_guard lock(mu_);
  calls_.push_back(Call{"delete", identifier, {}, {}, 0, {}, {}});
  if (fault == Fault::thrown) throw std::runtime_error("delete exploded");
  if (fault == Fault::hang) return fp::Progress::make();
  if (fault == Fault::error) {
    later([completion, error] { completion(error); });
    return fp::Progress::make();
  }
  // The service takes a folder's contents along.
  std::vector<fp::ItemIdentifier> doomed{identifier};
  // doomed grows while it is walked, so grandchildren are found too: folder F holding G holding h
  // gives F, G, h, each logged as deleted.
  for (std::size_t i = 0; i < doomed.size(); ++i) {
    for (const auto& [id, node] : nodes_) {
      if (node.parent == doomed[i]) doomed.push_back(id);
    }
  }
  for (const auto& id : doomed) {
    nodes_.erase(id);
    recordChangeLocked(id, true);
  }
  later([completion] { completion(std::nullopt); });
  return fp::Progress::make();
}

std::shared_ptr<fp::Enumerator> FakeExtension::enumerator(const fp::ItemIdentifier& container, const fp::Request&,
                                                          std::optional<Error>* error) {
  // The root and the working set always get an enumerator; other containers need an existing node,
  // file or folder, and a file fails only when it is listed.
  if (container != fp::kRootContainerItemIdentifier && container != fp::kWorkingSetContainerItemIdentifier &&
      !node(container)) {
    if (error) *error = fp::errorForNonExistentItem(container);
    return nullptr;
  }
  // shared_from_this needs the extension to be owned by a shared_ptr.
  return std::make_shared<FakeEnumerator>(shared_from_this(), container);
}

std::shared_ptr<fp::Progress> FakeExtension::performAction(const std::string&, const std::vector<fp::ItemIdentifier>&,
                                                           fp::ErrorCompletion completion) {
  // Every action succeeds on the queue without changing or recording anything.
  later([completion] { completion(std::nullopt); });
  return fp::Progress::make();
}

}  // namespace fusetest
