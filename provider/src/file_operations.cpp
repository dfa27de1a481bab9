// File operations against the service.
#include "corvane/provider/file_operations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "corvane/common/halvisk_api_error.h"
#include "corvane/common/halvisk_upload_api.h"
#include "corvane/common/log_sink.h"
#include "corvane/common/provider_identifiers.h"
#include "corvane/provider/enumerators.h"
#include "corvane/provider/item_trackers.h"
#include "corvane/provider/provider_items.h"
#include "platform/foundation/value.h"
#include "platform/dispatch.h"

namespace corvane::provider {
namespace {

namespace fs = std::filesystem;
using common::HVProviderHelper;
using common::Json;
using namespace std::chrono_literals;

// Codes in the Cocoa error domain that this file hands out: 512 when the download stream breaks
// the expected order, 513 when wrapped() puts a service failure inside it, and 514 when the
// service sends a file name that cannot be used.
constexpr long kCocoaFileWriteUnknownError = 512;
constexpr long kCocoaFileWriteNoPermissionError = 513;
constexpr long kCocoaFileWriteInvalidFileNameError = 514;

// A download is written in pieces of at most this size, however large the
// chunks it arrives in. The page cache takes a write into folios as large as
// the write: a 2 MiB write asks for 2 MiB folios, which on a virtual machine
// that hands free memory back to its host cost a fault in the host each
// (writing 1 GiB that way took 2-3.5 s on the benchmark machine; in pieces of
// 128-512 KiB 0.3-1.1 s). Readers of a file still arriving see it grow in
// these steps, too.
constexpr std::size_t kDownloadWritePiece = 256 << 10;

// With no description, the error is built from the domain and code alone. With a description, it
// carries that text as well. For example, fileProviderError(kServerUnreachable, "Operation time
// out") carries the text, and fileProviderError(kServerUnreachable) does not.
platform::Error fileProviderError(long code, std::string_view description = {}) {
  if (description.empty()) return platform::Error(std::string(platform::kFileProviderErrorDomain), code);
  return platform::Error::withDescription(platform::kFileProviderErrorDomain, code, description);
}

// The server-unreachable error is the answer used most often in this file. It appears wherever a
// service call failed without a more exact error to pass on.
platform::Error serverUnreachable(std::string_view description = {}) {
  return fileProviderError(fp::error_code::kServerUnreachable, description);
}

// Cocoa 513 carrying the cause's description and the cause itself.
platform::Error wrapped(const OptionalError& cause) {
  // With no cause, a server-unreachable error becomes the reason. The wrapper then always has an
  // underlying error and a description to copy.
  platform::Error reason = cause.value_or(serverUnreachable());
  auto error = platform::Error::withDescription(platform::kCocoaErrorDomain, kCocoaFileWriteNoPermissionError,
                                                reason.localizedDescription());
  error.setUnderlyingError(std::move(reason));
  return error;
}

// A failed reply can come without an error. This gives callers a bad-server-response error to
// report in that case, so every completion still carries an error.
platform::Error failureOf(const OptionalError& error) {
  return error ? *error
               : platform::Error::withDescription(platform::kURLErrorDomain, platform::url_error::kBadServerResponse,
                                                  "The service did not answer as expected");
}

// Text for log lines. An absent error is shown as "(null)" so that the line still reads.
std::string describe(const OptionalError& error) { return error ? error->debugDescription() : "(null)"; }

// `ok` is true only when the helper reported no error. When it is false, `info` should not be
// read.
struct Parsed {
  common::HVItemIdentifierInfo info;
  bool ok = false;
};

// The helper reports failure through its out-parameter. Success is judged only by whether that
// error was set.
Parsed parse(const fp::ItemIdentifier& identifier) {
  OptionalError error;
  auto info = HVProviderHelper::parseItemIdentifier(identifier, &error);
  return {info, !error};
}

// The folder id a parent identifier stands for: the room's root folder for
// the root container, else the parsed id.
std::optional<std::int64_t> parentFolderId(const std::optional<fp::ItemIdentifier>& parent,
                                           const HalviskRoomPtr& room) {
  // A template with no parent gives no folder id, and callers answer with a non-existent-item
  // error.
  if (!parent) return std::nullopt;
  if (*parent == fp::kRootContainerItemIdentifier) return room->rootFolderId();
  // Any identifier that parses gives its item id, whatever its kind. Only the root identifier is
  // mapped specially.
  auto parsed = parse(*parent);
  if (!parsed.ok) return std::nullopt;
  return static_cast<std::int64_t>(parsed.info.itemId);
}

// Asks a question whose answer comes through a callback and hands `then` the
// answer, or nothing when none came within `limit` on the clock. No thread
// waits meanwhile; `then` runs once, on a global queue.
template <class T>
void askWithin(const common::WaitClockPtr& clock, std::chrono::milliseconds limit,
               const std::function<void(std::function<void(T)>)>& ask, std::function<void(std::optional<T>)> then) {
  // Shared by the timer and the answer callback, whichever comes first. `settled` makes sure only
  // that first one calls `then`.
  struct State {
    std::atomic<bool> settled{false};
    std::function<void(std::optional<T>)> then;
  };
  auto state = std::make_shared<State>();
  state->then = std::move(then);
  // The timeout path calls `then` from the timer's own callback with no answer. An answer that
  // arrives after that is dropped by the exchange below.
  auto timer = clock->expireAfter(limit, [state] {
    if (!state->settled.exchange(true)) state->then(std::nullopt);
  });
  // `ask` is called before askWithin returns. Callers may therefore capture their locals by
  // reference inside it.
  ask([state, timer](T answer) {
    if (state->settled.exchange(true)) return;
    // The answer won the race, so the timer is cancelled and cannot fire a second `then`.
    timer->cancel();
    platform::dispatch::globalQueue()->async(
        [state, answer = std::move(answer)]() mutable { state->then(std::optional<T>(std::move(answer))); });
  });
}

// Runs work synchronously on the main queue; on the main thread itself (which
// owns the main queue) it runs at once instead of waiting for a pump.
void runOnMainQueueSync(const platform::dispatch::Work& work) {
  // A sync call onto the main queue from the main thread would wait for the main thread itself and
  // never return.
  if (platform::dispatch::isMainThread()) {
    work();
  } else {
    platform::dispatch::mainQueue()->sync(work);
  }
}

// --- Download ------------------------------------------------------------------------------

// The download target's name: the last component of what the service
// suggests, so that it stays inside the temporary directory.
std::optional<std::string> safeDownloadName(const std::string& suggested) {
  // A name with an embedded NUL is refused. The C calls would cut it short at the NUL and use a
  // different name.
  if (suggested.find('\0') != std::string::npos) return std::nullopt;
  // Only the part after the last slash is kept. For example, "a/b/report.pdf" becomes
  // "report.pdf", and "dir/" becomes "", which is then refused.
  auto slash = suggested.find_last_of('/');
  std::string name = slash == std::string::npos ? suggested : suggested.substr(slash + 1);
  // "." and ".." would name the download folder or its parent rather than a file inside it.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

// A private folder (mode 0700) of its own for one download in `parent`: two
// downloads of files with the same name never share a file.
std::optional<fs::path> makeDownloadFolder(const fs::path& parent, int* errnoValue) {
  // mkdtemp replaces the XXXXXX in place and creates the directory. On success, `pattern` then
  // holds the path that was created.
  std::string pattern = (parent / "corvane-download-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    *errnoValue = errno;
    return std::nullopt;
  }
  return fs::path(pattern);
}

// Turns the calls of one download stream into a file. The first name opens a partial file in a
// private folder, chunks are appended to it, and `finished` renames it to the service's name. Any
// error removes what was written. After the completion has run, `done_` makes every later call
// answer false. The destructor cleans up a download the stream dropped before it finished.
class Download {
 public:
  explicit Download(HVFileOperations::PathCompletion completion) : completion_(std::move(completion)) {}
  ~Download() {
    closeLocked();
    discardLocked();
  }

  // One call of the stream's progress callback; answers whether to go on.
  bool handle(bool finished, const std::optional<std::string>& fileName, std::optional<std::string_view> chunk,
              const OptionalError& error) {
    std::unique_lock lock(mu_);
    if (done_) return false;
    // An error ends the download at once, even when the same call also carries a name or a chunk.
    if (error) return finishLocked(lock, std::nullopt, error);
    // A name is handled before the chunk in the same call, so the first chunk can arrive together
    // with the name.
    if (fileName && !openLocked(lock, *fileName)) return false;
    if (chunk && !writeLocked(lock, *chunk)) return false;
    if (finished) {
      // Reaching the end without ever getting a name fails with 512.
      if (!path_) {
        return finishLocked(lock, std::nullopt, platform::Error::withDescription(
                                                    platform::kCocoaErrorDomain, kCocoaFileWriteUnknownError,
                                                    "The service sent the file without a name"));
      }
      return finishLocked(lock, path_, std::nullopt);
    }
    return true;
  }

 private:
  bool openLocked(std::unique_lock<std::mutex>& lock, const std::string& suggested) {
    // A second name from the stream closes the earlier file. The discardLocked() below then throws
    // that file away, and writing starts over in a new folder.
    closeLocked();
    auto name = safeDownloadName(suggested);
    if (!name) {
      return finishLocked(lock, std::nullopt,
                          platform::Error::withDescription(platform::kCocoaErrorDomain,
                                                           kCocoaFileWriteInvalidFileNameError,
                                                           "The service sent an unusable file name: " + suggested));
    }
    discardLocked();
    std::error_code ec;
    // The error_code overload reports failure through `ec` instead of throwing.
    fs::path parent = fs::temp_directory_path(ec);
    if (ec) return finishLocked(lock, std::nullopt, platform::posixError(ec.value()));
    int err = 0;
    folder_ = makeDownloadFolder(parent, &err);
    if (!folder_) return finishLocked(lock, std::nullopt, platform::posixError(err));
    // Written under a private name; it takes the service's name once complete.
    std::string partial = (*folder_ / ".partial-XXXXXX").string();
    // O_CLOEXEC keeps the descriptor out of any child process. mkostemp fills in the XXXXXX in
    // `partial` itself.
    fd_ = ::mkostemp(partial.data(), O_CLOEXEC);
    if (fd_ < 0) return finishLocked(lock, std::nullopt, platform::posixError(errno));
    partial_ = partial;
    // This is only the name the file will take at the end. Until the rename, nothing exists at
    // this path.
    path_ = *folder_ / *name;
    return true;
  }

  // Removes what a download that did not finish wrote.
  void discardLocked() {
    // The partial file has to go before the folder, because rmdir only removes an empty directory.
    // After a successful finish both are reset, so the caller's file and folder stay.
    if (partial_) ::unlink(partial_->c_str());
    if (folder_) ::rmdir(folder_->c_str());
    partial_.reset();
    folder_.reset();
    path_.reset();
  }

  bool writeLocked(std::unique_lock<std::mutex>& lock, std::string_view chunk) {
    // A negative descriptor means no name has come yet, or the file has already been closed.
    if (fd_ < 0) {
      return finishLocked(lock, std::nullopt, platform::Error::withDescription(
                                                  platform::kCocoaErrorDomain, kCocoaFileWriteUnknownError,
                                                  "The service sent content before the file name"));
    }
    // Writes in pieces of at most kDownloadWritePiece, and short writes move on by what was
    // written. For example, a 600 KiB chunk written fully each time becomes writes of 256, 256 and
    // 88 KiB.
    while (!chunk.empty()) {
      ssize_t n = ::write(fd_, chunk.data(), std::min(chunk.size(), kDownloadWritePiece));
      // A write interrupted by a signal is retried with the same piece.
      if (n < 0 && errno == EINTR) continue;
      // A write that returns 0 makes no progress, so it is treated as an I/O error rather than
      // looped on.
      if (n <= 0) return finishLocked(lock, std::nullopt, platform::posixError(n < 0 ? errno : EIO));
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void closeLocked() {
    // Sets fd_ to -1 after closing, so a second call does nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Closes the file and calls the completion (outside the lock); answers
  // false. A failed download leaves no partial file behind.
  bool finishLocked(std::unique_lock<std::mutex>& lock, std::optional<fs::path> path, OptionalError error) {
    // The descriptor is closed before the rename, so the renamed file is complete.
    closeLocked();
    // Renaming only happens on success, with both a final name and a partial file. Both paths lie
    // in the same folder.
    if (!error && path && partial_) {
      if (::rename(partial_->c_str(), path->c_str()) == 0) {
        partial_.reset();
        folder_.reset();  // the caller takes the file (and its folder) over
      } else {
        error = platform::posixError(errno);
        path.reset();
      }
    }
    // On any error, which includes a failed rename, the partial file and the folder are removed,
    // so nothing is left behind.
    if (error) discardLocked();
    done_ = true;
    // Moving the completion out leaves completion_ empty. With done_ also set, the completion
    // cannot run twice.
    auto completion = std::move(completion_);
    // The completion runs without mu_ held. A completion that led back into handle() would
    // otherwise block on mu_ forever.
    lock.unlock();
    if (completion) completion(std::move(path), std::move(error));
    // Always false, which tells the stream to stop.
    return false;
  }

  std::mutex mu_;
  HVFileOperations::PathCompletion completion_;  // guarded by mu_
  int fd_ = -1;                                  // guarded by mu_
  std::optional<fs::path> path_;                 // guarded by mu_; the final name
  std::optional<fs::path> folder_;               // guarded by mu_; the download's own folder
  std::optional<fs::path> partial_;              // guarded by mu_; the file being written
  bool done_ = false;                            // guarded by mu_
};

}  // namespace

// --- Create folder ---------------------------------------------------------------------------

void HVFileOperations::createFolder(const fp::ItemPtr& itemTemplate, const SessionPtr& session,
                                    const HalviskRoomPtr& room, ItemCompletion completion) {
  auto parentIdentifier = itemTemplate->parentItemIdentifier();
  auto parentId = parentFolderId(parentIdentifier, room);
  // An unknown parent answers with a non-existent-item error naming that parent, or an empty name
  // when the template has none.
  if (!parentId) return completion(nullptr, fp::errorForNonExistentItem(parentIdentifier.value_or("")));
  auto client = session->client();
  std::string name = itemTemplate->filename();
  // A room with no site id sends 0 as the site.
  std::int64_t siteId = room->siteId().value_or(0);
  client->createFolder(
      name, siteId, *parentId,
      [client, session, room, name, siteId, parentId = *parentId, completion](bool ok, Json actionId,
                                                                              OptionalError error) {
        // Only an "already exists" error goes on to a look-up. Any other failure, or a failure
        // with no error, answers server-unreachable.
        if (!ok) {
          if (!error || !common::halviskFolderAlreadyExistsError(*error)) return completion(nullptr, serverUnreachable());
          // The existing folder is looked up by name in the parent, so the collision error can
          // name it. If it cannot be found, the answer is server-unreachable.
          return HVFolderProviderItem::loadWithSessionParentFolderId(
              session, room, parentId, name, [completion](std::shared_ptr<HVFolderProviderItem> existing, OptionalError) {
                if (!existing) return completion(nullptr, serverUnreachable());
                completion(nullptr, fp::errorForCollisionWithItem(*existing));
              });
        }
        auto& clock = *client->clock();
        std::string resultId;
        // A non-empty result from the wait counts as failure. The deadline is 120 s after now on
        // the client's own clock.
        if (client->waitForCompletion(actionId, clock.now() + 120s, &resultId)) {
          return completion(nullptr, serverUnreachable());
        }
        // The action's result text is read as the new folder's id.
        const std::int64_t folderId = platform::integerValue(resultId);
        // Waits up to 15 s for the folder with that id to be found in the site before it is
        // loaded.
        if (auto waitError = client->waitForFolder(folderId, siteId, clock.now() + 15s)) {
          common::logLine("Could not wait for folder " + name + " with id " + resultId + " : " + describe(waitError));
          return completion(nullptr, serverUnreachable());
        }
        HVFolderProviderItem::loadWithSessionFolderId(
            session, room, folderId,
            [name, folderId, completion](std::shared_ptr<HVFolderProviderItem> item, OptionalError loadError) {
              if (!item) {
                common::logLine("Could not load folder " + name + " with id " + std::to_string(folderId) + " : " +
                                describe(loadError));
                return completion(nullptr, serverUnreachable());
              }
              completion(item, std::nullopt);
            });
      },
      false);
}

// --- Download --------------------------------------------------------------------------------

void HVFileOperations::downloadItem(const fp::ItemIdentifier& identifier, std::optional<std::int64_t> version,
                                    const SessionPtr& session, const HalviskRoomPtr& room, PathCompletion completion) {
  auto parsed = parse(identifier);
  // Only identifiers that parse as files can be downloaded. Folders and unparsable identifiers
  // answer non-existent-item.
  if (!parsed.ok || parsed.info.kind != common::kHVItemKindFile) {
    return completion(std::nullopt, fp::errorForNonExistentItem(identifier));
  }
  // Shared with the stream callback, which keeps the Download alive for as long as the stream
  // still calls it.
  auto download = std::make_shared<Download>(std::move(completion));
  // -1 is sent as the version when none is asked for. The callback's unnamed byte count is
  // ignored.
  session->client()->getFileDownloadStream(
      room->siteId().value_or(0), static_cast<std::int64_t>(parsed.info.itemId), version.value_or(-1),
      [download](bool finished, const std::optional<std::string>& fileName, std::optional<std::string_view> chunk,
                 std::uint64_t, const OptionalError& error) { return download->handle(finished, fileName, chunk, error); });
}

// --- Rename ----------------------------------------------------------------------------------

void HVFileOperations::renameItem(const fp::ItemPtr& itemTemplate, const SessionPtr& session,
                                  const HalviskRoomPtr& room, ItemCompletion completion) {
  auto identifier = itemTemplate->itemIdentifier();
  auto parsed = parse(identifier);
  // Every kind except invalid may be renamed, but only folders take the folder path below. Every
  // other kind is treated as a file.
  if (!parsed.ok || parsed.info.kind == common::kHVItemKindInvalid) {
    return completion(nullptr, fp::errorForNonExistentItem(identifier));
  }
  std::string newName = itemTemplate->filename();
  std::int64_t siteId = room->siteId().value_or(0);
  auto id = static_cast<std::int64_t>(parsed.info.itemId);
  auto client = session->client();

  if (parsed.info.kind == common::kHVItemKindFolder) {
    HVFolderProviderItem::loadWithSessionItemId(
        session, room, identifier,
        [=](std::shared_ptr<HVFolderProviderItem> loaded, OptionalError error) {
          if (!loaded) return completion(nullptr, failureOf(error));
          // When the name is unchanged, the item is answered as loaded and the service is not
          // called.
          if (loaded->filename() == newName) return completion(loaded, std::nullopt);
          client->renameFolder(siteId, id, newName, [=](bool ok, Json, OptionalError renameError) {
            if (!ok) {
              // A rename failure answers not-authenticated for an authentication error and
              // server-unreachable for anything else. On this folder path, errors are not wrapped.
              bool auth = renameError && common::isAuthenticationError(*renameError);
              return completion(nullptr, fileProviderError(auth ? fp::error_code::kNotAuthenticated
                                                                : fp::error_code::kServerUnreachable));
            }
            // The folder is reloaded by id, so the answer reflects the name the service now holds.
            HVFolderProviderItem::loadWithSessionFolderId(
                session, room, id, [completion](std::shared_ptr<HVFolderProviderItem> item, OptionalError e) {
                  completion(item, item ? std::nullopt : OptionalError(failureOf(e)));
                });
          });
        });
    return;
  }
  // The file rename call needs the parent folder id, which comes from the parsed identifier.
  auto parentId = static_cast<std::int64_t>(parsed.info.parentId);
  HVFileProviderItem::loadWithSessionItemId(
      session, room, identifier, [=](std::shared_ptr<HVFileProviderItem> loaded, OptionalError error) {
        // On the file path, load and rename failures are wrapped as Cocoa 513. The reload below
        // passes its failure on unwrapped.
        if (!loaded) return completion(nullptr, wrapped(failureOf(error)));
        if (loaded->filename() == newName) return completion(loaded, std::nullopt);
        client->renameFile(siteId, parentId, id, newName, [=](bool ok, Json, OptionalError renameError) {
          if (!ok) return completion(nullptr, wrapped(failureOf(renameError)));
          HVFileProviderItem::loadWithSessionFileId(
              session, room, id, [completion](std::shared_ptr<HVFileProviderItem> item, OptionalError e) {
                completion(item, item ? std::nullopt : OptionalError(failureOf(e)));
              });
        });
      });
}

// --- Move ------------------------------------------------------------------------------------

void HVFileOperations::moveItem(const fp::ItemIdentifier& identifier, const fp::ItemIdentifier& folderId,
                                const SessionPtr& session, const HalviskRoomPtr& room, ItemCompletion completion) {
  auto parsed = parse(identifier);
  if (!parsed.ok || parsed.info.kind == common::kHVItemKindInvalid) {
    return completion(nullptr, fp::errorForNonExistentItem(identifier));
  }
  std::optional<std::int64_t> destination;
  // The destination is either the room's root folder or an identifier that parses as a folder.
  // Anything else answers non-existent-item for the destination.
  if (folderId == fp::kRootContainerItemIdentifier) {
    destination = room->rootFolderId();
  } else if (auto target = parse(folderId); target.ok && target.info.kind == common::kHVItemKindFolder) {
    destination = static_cast<std::int64_t>(target.info.itemId);
  }
  if (!destination) return completion(nullptr, fp::errorForNonExistentItem(folderId));

  bool isFile = parsed.info.kind == common::kHVItemKindFile;
  std::vector<Json> files, folders;
  (isFile ? files : folders).push_back(static_cast<std::int64_t>(parsed.info.itemId));
  auto client = session->client();
  client->moveItemsWithinSite(
      room->siteId().value_or(0), files, folders, *destination,
      [=](bool ok, Json reply, OptionalError error) {
        if (!ok) return completion(nullptr, wrapped(failureOf(error)));
        // A reply listing any failed items fails the whole move, even when the call itself
        // succeeded.
        auto failed = reply.is_object() ? reply.find("itemsFailed") : reply.end();
        if (reply.is_object() && failed != reply.end() && failed->is_array() && !failed->empty()) {
          return completion(nullptr, serverUnreachable("At least one item failed during the move"));
        }
        std::vector<Json> actionIds;
        // Action ids are gathered from both keys in order, and keys that are missing or not arrays
        // are skipped.
        for (const char* key : {"fileActionsIds", "folderActionIds"}) {
          if (!reply.is_object() || !reply.contains(key) || !reply[key].is_array()) continue;
          for (const auto& id : reply[key]) actionIds.push_back(id);
        }
        if (actionIds.empty()) return completion(nullptr, serverUnreachable("No action id to wait"));
        // Only the first action id is waited for, up to 3600 s on the client's clock.
        if (client->waitForCompletion(actionIds.front(), client->clock()->now() + 3600s, nullptr)) {
          return completion(nullptr, serverUnreachable("Operation time out"));
        }
        auto passOn = [completion](fp::ItemPtr item, OptionalError e) {
          completion(item, item ? std::nullopt : OptionalError(failureOf(e)));
        };
        // The moved item is reloaded by its unchanged identifier. The kind decides which item type
        // loads it.
        if (isFile) {
          HVFileProviderItem::loadWithSessionItemId(session, room, identifier, passOn);
        } else {
          HVFolderProviderItem::loadWithSessionItemId(session, room, identifier, passOn);
        }
      });
}

// --- Waits of the upload -----------------------------------------------------------------
//
// Each upload waits seconds for the service: 2.07 s before its first status
// poll, 5 s between polls, then the look-up of the new file. Many uploads run
// at once, so these waits are timers on the session's wait clock and no
// thread sleeps through them.

namespace {

// State carried from one status poll to the next. `answered` counts polls that either got a reply
// or timed out.
struct UploadStatusPolls {
  std::int64_t siteId;
  std::int64_t folderId;
  SessionPtr session;
  std::string sessionGuid;
  HVFileOperations::ErrorCompletion completion;
  int answered = 0;
};

// One poll whose reply is bounded by kUploadStatusReplyLimit. While the session has not finished,
// another poll is scheduled on the clock after kUploadPollInterval.
void pollUploadStatus(std::shared_ptr<UploadStatusPolls> polls) {
  using Status = std::pair<bool, OptionalError>;
  auto client = polls->session->client();
  auto clock = client->clock();
  askWithin<Status>(
      clock, HVFileOperations::kUploadStatusReplyLimit,
      [&](std::function<void(Status)> answer) {
        client->uploadAPI()->pollUploadStatus(
            polls->sessionGuid, polls->siteId, polls->folderId,
            [answer = std::move(answer)](bool completed, OptionalError e) { answer({completed, std::move(e)}); });
      },
      [polls, clock](std::optional<Status> reply) {
        // A timed-out poll counts as not completed and carries a timed-out error.
        bool completed = reply && reply->first;
        OptionalError result =
            reply ? reply->second
                  : OptionalError(platform::Error::withDescription(platform::kURLErrorDomain,
                                                                   platform::url_error::kTimedOut,
                                                                   "The upload status did not come in time"));
        // Success needs completed and no error together. A completed reply that carries an error
        // keeps polling.
        if (completed && !result) return polls->completion(std::nullopt);
        // The count is compared before it is incremented, so polling stops on answer number
        // kUploadStatusPolls + 1. For example, with 3 the answers see 0, 1, 2 and 3, and only the
        // fourth gives up.
        if (polls->answered++ >= HVFileOperations::kUploadStatusPolls) {
          // Polling gave up: an upload that never completed is a failure even
          // when the last answer carried no error.
          if (!result) {
            result = platform::Error::withDescription(platform::kURLErrorDomain, platform::url_error::kTimedOut,
                                                      "The upload did not complete in time");
          }
          return polls->completion(result);
        }
        clock->after(HVFileOperations::kUploadPollInterval, [polls] { pollUploadStatus(polls); });
      });
}

// Polls the upload session until it reports completed, then calls
// `completion` with nothing; else with the last poll's error.
void awaitUploadCompletion(std::int64_t siteId, std::int64_t folderId, const SessionPtr& session,
                           const std::string& sessionGuid, HVFileOperations::ErrorCompletion completion) {
  // The session, GUID and completion are copied into shared state that the scheduled polls keep
  // alive.
  auto polls = std::make_shared<UploadStatusPolls>(
      UploadStatusPolls{siteId, folderId, session, sessionGuid, std::move(completion)});
  // The first poll only comes after kUploadFirstPollDelay, not right away.
  session->client()->clock()->after(HVFileOperations::kUploadFirstPollDelay, [polls] { pollUploadStatus(polls); });
}

// State carried from one look-up of the uploaded file to the next. `attempts` counts look-ups that
// found nothing or timed out.
struct UploadedFileSearch {
  SessionPtr session;
  HalviskRoomPtr room;
  std::int64_t parentId;
  std::string name;
  HVFileOperations::ItemCompletion completion;
  int attempts = 0;
};

// Looks for the uploaded file in its folder by name until it shows, every
// 5 s, at most kMaxUploadedFilePolls times.
void findUploadedFile(std::shared_ptr<UploadedFileSearch> search) {
  using Found = std::shared_ptr<HVFileProviderItem>;
  auto clock = search->session->client()->clock();
  askWithin<Found>(
      clock, HVFileOperations::kUploadStatusReplyLimit,
      [&](std::function<void(Found)> answer) {
        HVFileProviderItem::loadWithSessionParentFolderId(
            search->session, search->room, search->parentId, search->name,
            [answer = std::move(answer)](Found item, OptionalError) { answer(std::move(item)); });
      },
      [search, clock](std::optional<Found> item) {
        // A look-up that found nothing, failed or timed out counts as not there yet. Its error is
        // dropped.
        if (item && *item) return search->completion(*item, std::nullopt);
        // The count is incremented before it is compared, so at most kMaxUploadedFilePolls
        // look-ups are made. For example, with 3 the third empty result gives up.
        if (++search->attempts >= HVFileOperations::kMaxUploadedFilePolls) {
          return search->completion(
              nullptr, serverUnreachable("The uploaded file " + search->name + " did not appear in its folder"));
        }
        clock->after(HVFileOperations::kUploadPollInterval, [search] { findUploadedFile(search); });
      });
}

}  // namespace

// --- Upload ----------------------------------------------------------------------------------

void HVFileOperations::uploadFile(const fp::ItemPtr& itemTemplate, const fs::path& content,
                                  const SessionPtr& session, const HalviskRoomPtr& room,
                                  std::shared_ptr<fp::Progress> progress, ItemCompletion completion) {
  // 0 is sent as the file id unless the template's identifier parses as a file, in which case that
  // file's id is sent.
  std::int64_t fileId = 0;
  if (auto parsed = parse(itemTemplate->itemIdentifier()); parsed.ok && parsed.info.kind == common::kHVItemKindFile) {
    fileId = static_cast<std::int64_t>(parsed.info.itemId);
  }
  auto parentIdentifier = itemTemplate->parentItemIdentifier();
  auto parentId = parentFolderId(parentIdentifier, room);
  if (!parentId) return completion(nullptr, fp::errorForNonExistentItem(parentIdentifier.value_or("")));

  // Progress runs from 0 to 100 units. Sending bytes can reach at most 99, and only `finish` sets
  // 100, on success and on failure alike.
  if (progress) progress->setTotalUnitCount(100);
  auto tracker = std::make_shared<common::HalviskUploadProgressTracker>(
      [progress](std::uint64_t bytesSent, std::uint64_t totalBytes) {
        if (totalBytes == 0 || !progress) return;
        progress->setCompletedUnitCount(uploadProgressUnits(bytesSent, totalBytes));
      });
  auto finish = [progress, completion](fp::ItemPtr item, OptionalError error) {
    if (progress) progress->setCompletedUnitCount(100);
    completion(std::move(item), std::move(error));
  };
  std::string name = itemTemplate->filename();
  std::int64_t siteId = room->siteId().value_or(0);
  session->client()->uploadAPI()->uploadFile(
      content, siteId, *parentId, name, fileId, tracker,
      [=, parentId = *parentId](bool ok, Json guid, OptionalError error) {
        if (!ok) {
          auto cause = failureOf(error);
          // Refusals for a restricted or zero-byte file are wrapped as Cocoa 513. Other upload
          // failures are passed on as they are.
          bool refused = common::halviskFileRestricted(cause) || common::halviskZeroByteFile(cause);
          return finish(nullptr, refused ? wrapped(cause) : cause);
        }
        // The upload session GUID is taken as given when it is a JSON string. Otherwise its JSON
        // text is used.
        std::string sessionGuid = guid.is_string() ? guid.get<std::string>() : guid.dump();
        awaitUploadCompletion(siteId, parentId, session, sessionGuid, [=](OptionalError waitError) {
          // A failed or timed-out status wait is wrapped as Cocoa 513.
          if (waitError) return finish(nullptr, wrapped(waitError));
          // `finish` becomes the search's completion, so the found item, or the not-found error,
          // also sets progress to 100.
          findUploadedFile(std::make_shared<UploadedFileSearch>(UploadedFileSearch{session, room, parentId, name,
                                                                                   finish}));
        });
      });
}

std::int64_t HVFileOperations::uploadProgressUnits(std::uint64_t bytesSent, std::uint64_t totalBytes) {
  if (totalBytes == 0) return 0;
  // Working in long double keeps bytesSent * 100 from overflowing for large files. For example, 1
  // of 3 bytes gives 33.
  auto units = static_cast<std::int64_t>(static_cast<long double>(bytesSent) * 100 / totalBytes);
  // A whole transfer, such as 3 of 3 bytes giving 100, is held at 99 until the upload is
  // confirmed.
  return units >= 99 ? 99 : units;
}

// A blocking form of awaitUploadCompletion. The calling thread waits on a semaphore until the
// polls end.
OptionalError HVFileOperations::waitForUploadCompletion(std::int64_t siteId, std::int64_t folderId,
                                                         const SessionPtr& session, const std::string& sessionGuid) {
  // Hands this thread's queue slot back while it waits.
  platform::dispatch::OperationQueue::BlockedScope blocked;
  OptionalError result;
  platform::dispatch::Semaphore done;
  // Capturing locals by reference holds because this function does not return before `done` is
  // signalled. `result` is set before the signal.
  awaitUploadCompletion(siteId, folderId, session, sessionGuid, [&](OptionalError error) {
    result = std::move(error);
    done.signal();
  });
  done.wait();
  return result;
}

// --- Refresh ---------------------------------------------------------------------------------

namespace {

// One refresh run: the containers to list and the index of the next one. The shared pointer is
// passed from each enumeration's callback to the next step.
struct Refresh {
  std::vector<fp::ItemIdentifier> containers;
  std::size_t next = 0;
  SessionPtr session;
  HalviskRoomPtr room;
  HVFileOperations::ErrorCompletion completion;
};

// Lists containers one after another. Each next step starts from the previous enumeration's
// callback, so no two run at once.
void refreshNext(std::shared_ptr<Refresh> refresh) {
  if (refresh->next >= refresh->containers.size()) {
    // The run ends with no error even when some containers failed. Those failures are only logged.
    if (refresh->completion) refresh->completion(std::nullopt);
    return;
  }
  auto container = refresh->containers[refresh->next++];
  HVProviderEnumerator enumerator(container, refresh->room, refresh->session);
  enumerator.enumerateItems([refresh, container](std::optional<std::vector<fp::ItemPtr>> items, OptionalError error) {
    // A container that could not be listed is logged and skipped, and the run goes on with the
    // next one.
    if (!items) {
      common::logFailure("refresh: " + (error ? error->domain() + " " + std::to_string(error->code()) : "none"),
                         "Could not refresh " + container + ": " + describe(error));
      return refreshNext(refresh);
    }
    std::vector<fp::ItemPtr> deleted, modified;
    std::vector<fp::ItemIdentifier> gone;
    // Compares the fresh listing with what the tracker held for this container. It yields deleted
    // and modified items and the identifiers of containers that are gone.
    HVItemChangeTracker::defaultTracker().findChangesInContainer(container, *items, deleted, modified, &gone);
    forgetGoneContainers(deleted, std::move(gone));
    if (!deleted.empty() || !modified.empty()) {
      // The working set is changed on the main queue. The [&] capture of `deleted` and `modified`
      // is sound because the call waits until the work has run.
      runOnMainQueueSync([&] {
        auto workingSet = HVWorkingSetEnumerator::defaultEnumerator();
        for (const auto& item : deleted) workingSet->deleteItem(item->itemIdentifier());
        for (const auto& item : modified) workingSet->addItem(item, item->itemIdentifier());
      });
    }
    refreshNext(refresh);
  });
}

}  // namespace

void HVFileOperations::refreshItems(const std::vector<fp::ItemIdentifier>& identifiers, const SessionPtr& session,
                                    const HalviskRoomPtr& room, ErrorCompletion completion) {
  auto refresh = std::make_shared<Refresh>();
  // Only the root and identifiers that parse as folders are refreshed. Other identifiers are
  // dropped silently, and an empty list completes at once with no error.
  for (const auto& identifier : identifiers) {
    if (identifier == fp::kRootContainerItemIdentifier) {
      refresh->containers.push_back(identifier);
    } else if (auto parsed = parse(identifier); parsed.ok && parsed.info.kind == common::kHVItemKindFolder) {
      refresh->containers.push_back(identifier);
    }
  }
  refresh->session = session;
  refresh->room = room;
  refresh->completion = std::move(completion);
  refreshNext(std::move(refresh));
}

}  // namespace corvane::provider
