// An in-memory extension for the FUSE host's tests: a small tree of folders
// and files, a record of every request, injected failures, and completions
// that arrive on another thread as the real extension's do.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider.h"

namespace fusetest {

namespace fp = platform::fileprovider;

struct Call {
  std::string op;  // "create", "modify", "delete", "fetch"
  fp::ItemIdentifier id;
  std::string name;
  std::optional<fp::ItemIdentifier> parent;
  fp::ItemFields fields = 0;
  std::string contents;  // what the contents file held, for create and modify
  std::optional<fp::Date> modified;
};

struct Node {
  fp::ItemIdentifier id;
  fp::ItemIdentifier parent;
  std::string name;
  bool folder = false;
  std::string contents;
  int version = 1;
  fp::ItemCapabilities caps = fp::capability::kReading | fp::capability::kWriting | fp::capability::kRenaming |
                              fp::capability::kReparenting | fp::capability::kDeleting;
  fp::Date modified{std::chrono::seconds(1'700'000'000)};
};

inline Node folder(fp::ItemIdentifier id, fp::ItemIdentifier parent, std::string name) {
  Node node;
  node.id = std::move(id);
  node.parent = std::move(parent);
  node.name = std::move(name);
  node.folder = true;
  return node;
}

inline Node file(fp::ItemIdentifier id, fp::ItemIdentifier parent, std::string name, std::string contents) {
  Node node;
  node.id = std::move(id);
  node.parent = std::move(parent);
  node.name = std::move(name);
  node.contents = std::move(contents);
  return node;
}

class FakeExtension : public fp::ReplicatedExtension,
                      public fp::Enumerating,
                      public fp::CustomAction,
                      public std::enable_shared_from_this<FakeExtension> {
 public:
  // Fetched contents are written into `downloads`.
  explicit FakeExtension(std::filesystem::path downloads);

  void add(Node node);
  std::optional<Node> node(const fp::ItemIdentifier& id) const;
  std::optional<Node> nodeNamed(const fp::ItemIdentifier& parent, const std::string& name) const;
  // Removes an item as the service would, recording it for the change
  // enumeration of the working set.
  void removeRemotely(const fp::ItemIdentifier& id);
  // Records a removal of the item for the change enumeration of the working
  // set, leaving it where it is (as the extension reports an item it found
  // gone from the folder it listed, which moved elsewhere).
  void reportRemoved(const fp::ItemIdentifier& id);
  // Removes an item as the service would, announcing nothing (the host
  // learns of it when it lists the item's folder again).
  void removeUnannounced(const fp::ItemIdentifier& id);

  // Changes an item's contents as the service would (a new version),
  // recording it for the change enumeration of the working set.
  void changeRemotely(const fp::ItemIdentifier& id, std::string contents);
  // Adds an item as the service would, recording it for the change
  // enumeration of the working set (add() changes the tree unannounced).
  void addRemotely(Node node);

  // Enumerations of the container's items begun so far (first pages asked).
  std::size_t enumerations(const fp::ItemIdentifier& container) const;
  // Enumerations of the container begun from now on wait before they
  // answer, until released (a slow listing).
  void holdListingsOf(const fp::ItemIdentifier& container);
  void releaseListings();
  std::size_t heldListings() const;

  // The next request of this kind ("create", "modify", "delete", "fetch",
  // "list", "lookup") fails with the error.
  void failNext(const std::string& op, platform::Error error);
  // The next request of this kind throws instead of answering.
  void throwNext(const std::string& op);
  // Requests of this kind are taken and never answered.
  void hang(const std::string& op);
  // Creates are taken and held (the service has done nothing yet) until
  // released: then each is carried out as the service would at that
  // moment, or answered with `error`. Releasing also ends the holding.
  void holdCreates();
  void releaseCreates(std::optional<platform::Error> error = std::nullopt);
  // Held creates are dropped unanswered (the request never reached the service).
  void dropHeldCreates();
  std::size_t heldCreates() const;
  // The answers of the next `count` creates carried out are held, in order,
  // until answerHeldCreate delivers one of them (on the caller's thread).
  void holdCreateAnswers(std::size_t count);
  void answerHeldCreate(std::size_t index);
  // Whether a failure set with failNext still waits for its request.
  bool failurePending(const std::string& op) const;

  std::vector<Call> calls() const;
  std::vector<Call> callsOf(const std::string& op) const;

  // ReplicatedExtension
  void invalidate() override {}
  std::shared_ptr<fp::Progress> itemForIdentifier(const fp::ItemIdentifier& identifier, const fp::Request& request,
                                                  fp::ItemCompletion completion) override;
  std::shared_ptr<fp::Progress> fetchContents(const fp::ItemIdentifier& identifier,
                                              std::optional<fp::ItemVersion> requestedVersion,
                                              const fp::Request& request,
                                              fp::FetchContentsCompletion completion) override;
  std::shared_ptr<fp::Progress> createItem(fp::ItemPtr itemTemplate, fp::ItemFields fields,
                                           std::optional<std::filesystem::path> contents, const fp::Request& request,
                                           fp::ItemChangeCompletion completion) override;
  std::shared_ptr<fp::Progress> modifyItem(fp::ItemPtr item, fp::ItemVersion baseVersion,
                                           fp::ItemFields changedFields,
                                           std::optional<std::filesystem::path> contents,
                                           const fp::Request& request, fp::ItemChangeCompletion completion) override;
  std::shared_ptr<fp::Progress> deleteItem(const fp::ItemIdentifier& identifier, fp::ItemVersion baseVersion,
                                           const fp::Request& request, fp::ErrorCompletion completion) override;

  // Enumerating
  std::shared_ptr<fp::Enumerator> enumerator(const fp::ItemIdentifier& container, const fp::Request& request,
                                             std::optional<platform::Error>* error) override;
  std::optional<fp::ItemIdentifier> trashContainerItemIdentifier(const fp::ItemIdentifier&) override {
    return std::nullopt;
  }

  // CustomAction
  std::shared_ptr<fp::Progress> performAction(const std::string&, const std::vector<fp::ItemIdentifier>&,
                                              fp::ErrorCompletion completion) override;

  // Used by the enumerators.
  struct Changes {
    std::vector<fp::ItemPtr> updated;
    std::vector<fp::ItemIdentifier> deleted;
    std::uint64_t anchor = 0;
  };
  std::optional<std::vector<fp::ItemPtr>> children(const fp::ItemIdentifier& container) const;
  Changes changesSince(std::uint64_t anchor) const;
  std::uint64_t currentAnchor() const;
  // What the request of this kind should do: nothing (answer), an error,
  // a throw, or hang.
  enum class Fault { none, error, thrown, hang };
  Fault takeFault(const std::string& op, platform::Error* error);
  // Counts an enumeration of the container beginning with `answer`, which
  // runs now or, while the container's listings are held, once released.
  void beginListing(const fp::ItemIdentifier& container, std::function<void()> answer);

 private:
  fp::ItemPtr itemLocked(const Node& node) const;
  std::string nextIdLocked();
  void recordChangeLocked(const fp::ItemIdentifier& id, bool deleted);
  // The service's side of a create.
  void carryOutCreate(const fp::ItemPtr& itemTemplate, const std::string& bytes, Fault fault, platform::Error error,
                      const fp::ItemChangeCompletion& completion);

  std::filesystem::path downloads_;
  mutable std::mutex mu_;
  std::map<fp::ItemIdentifier, Node> nodes_;                     // guarded by mu_
  std::vector<Call> calls_;                                      // guarded by mu_
  std::map<std::string, platform::Error> failures_;              // guarded by mu_
  std::map<std::string, bool> throws_;                           // guarded by mu_
  std::map<std::string, bool> hangs_;                            // guarded by mu_
  bool holdCreates_ = false;                                     // guarded by mu_
  std::vector<std::function<void(std::optional<platform::Error>)>> heldCreates_;  // guarded by mu_
  std::size_t createAnswersToHold_ = 0;                          // guarded by mu_
  std::vector<std::function<void()>> heldCreateAnswers_;          // guarded by mu_
  std::vector<std::pair<fp::ItemIdentifier, bool>> changeLog_;   // guarded by mu_; (id, deleted)
  std::map<fp::ItemIdentifier, std::size_t> enumerations_;      // guarded by mu_
  std::optional<fp::ItemIdentifier> holdListingsOf_;            // guarded by mu_
  std::vector<std::function<void()>> heldListings_;             // guarded by mu_
  int nextId_ = 1000;                                            // guarded by mu_
};

}  // namespace fusetest
