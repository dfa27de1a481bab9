// The recovery folder: where work the service will not take is kept for the
// user (`<recovery folder>/<date time>/<its path in the room>`). Nothing in
// it is ever replaced: each file and each refused folder gets a name of its
// own (numbered when the name is taken, shortened to fit the file system's
// limits while it keeps its extension), made without overwriting, and the
// caller learns the path it really got. Recovering, below, is what the
// write-back queue does with a change the service refused for good.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "annotated_mutex.h"
#include "host_view.h"
#include "local_nodes.h"
#include "write_back_queue.h"

namespace platform::fileprovider::fuse::detail {

// The folder of one refusal: `<recoveryDirectory>/<date> <time>` (local
// time, to the second), not made yet.
std::filesystem::path recoveryBatch(const std::filesystem::path& recoveryDirectory);

// The `n`-th name tried for `name` (1: the name itself, then "name 2.ext",
// "name 3.ext", ...), cut to at most `limit` bytes (never within a UTF-8
// character) while the extension and the number stay.
std::string recoveryCandidate(const std::string& name, int n, std::size_t limit);

// Puts `file` at `relative` (its path in the room) below `batch`: moved,
// or copied when it must stay where it is (`mustStay`: a writer still has
// it) or cannot be moved (another disk). Never over anything: a name that is
// taken gets a number. The path it got, and whether it was moved; an empty
// path, with the reason in `ec`, when it is in neither place.
std::filesystem::path keepInRecovery(const std::filesystem::path& file, const std::filesystem::path& batch,
                                     const std::filesystem::path& relative, bool mustStay, bool& moved,
                                     std::error_code& ec);

// Makes a folder of its own at `relative` below `batch` (the folders above
// it are shared; the folder itself is numbered when the name is taken): the
// path it got, empty with the reason in `ec` when none could be made.
std::filesystem::path makeRecoveryFolder(const std::filesystem::path& batch, const std::filesystem::path& relative,
                                         std::error_code& ec);

// What the write-back queue does with a change refused for good: its
// contents (a folder's: what was made in it, as a tree) go to the recovery
// folder after the nodes lock, meanwhile the change counts as under way;
// then it leaves the queue and the journal, or stays (tried again later)
// when they could not go there: nothing is dropped that is not kept
// somewhere. It reaches the host only through HostView. Functions named
// "...Locked" are called with the nodes lock held.
class Recovering {
  using Queued = WriteBackQueue::Queued;

 public:
  Recovering(HostView& host, LocalNodes& nodes, WriteBackQueue& queue)
      : host_(host), nodes_(nodes), writeBack_(queue) {}
  Recovering(const Recovering&) = delete;
  Recovering& operator=(const Recovering&) = delete;

  // Tells the analysis that the caller holds the nodes lock it knows by
  // another name; checked at run time in builds with assertions.
  void nodesHeld() const CORVANE_ASSERT_CAPABILITY(nodes_.mu) { nodes_.mu.assertHeld(); }

  // The change `q` was refused for good (`error`).
  void recoverLocked(Queued& q, const Error& error) CORVANE_REQUIRES(nodes_.mu);

 private:
  // Contents refused for good, as the recovery folder took them (or not).
  struct Recovery {
    LocalFilePtr contents;           // nothing for a change without contents
    std::filesystem::path batch;     // the refusal's folder in the recovery folder
    std::filesystem::path relative;  // its path in the room
    bool copy = false;               // copied, since the file is still written
    std::filesystem::path kept;      // where it went; empty when it could not go there
    bool moved = false;
    std::error_code ec;
  };
  // What was made in a folder refused for good, as the recovery folder took it.
  struct Recovered {
    NodePtr node;
    std::filesystem::path relative;  // inside the refused folder
    LocalFilePtr contents;           // a file's
    bool copy = false;               // copied, since a writer still has it
    std::filesystem::path kept;      // where it went; empty when it could not go there
    bool moved = false;
    std::string problem;
  };

  void recoveredLocked(Queued& q, const Error& error, const Recovery& recovery) CORVANE_REQUIRES(nodes_.mu);
  void recoverFolderLocked(Queued& q, const Error& error) CORVANE_REQUIRES(nodes_.mu);
  void folderRecoveredLocked(Queued& q, const Error& error, const std::filesystem::path& target,
                             const std::vector<Recovered>& inside) CORVANE_REQUIRES(nodes_.mu);
  // The path in the room of a folder (a local one's too), as far as this
  // mount knows it; empty for the root.
  std::filesystem::path roomPathLocked(ItemIdentifier folder) const CORVANE_REQUIRES(nodes_.mu);

  HostView& host_;
  LocalNodes& nodes_;
  WriteBackQueue& writeBack_;  // its entries, guarded by the same lock (writeBack_.nodesHeld())
};

}  // namespace platform::fileprovider::fuse::detail
