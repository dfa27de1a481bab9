// The recovery folder's names, and putting files and folders there without
// replacing anything (see recovery.h).
#include "recovery.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "basics.h"
#include "content_store.h"
#include "repeated_lines.h"

namespace platform::fileprovider::fuse::detail {

namespace fs = std::filesystem;

namespace {

// Names tried for one file before the folder counts as full.
constexpr int kMaxNumber = 10000;
// A name is never cut shorter than this to make its path fit: the path in
// the room is given up (the file goes right into the refusal's folder).
constexpr std::size_t kShortestName = 32;

// The first `bytes` bytes of `text`, never ending within a UTF-8 character.
std::string cutAt(const std::string& text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return text.substr(0, bytes);
}

std::string candidate(const std::string& given, int n, std::size_t limit, bool folder) {
  std::string name = given.empty() ? std::string("unnamed") : given;
  std::replace(name.begin(), name.end(), '/', '_');
  if (name == "." || name == "..") name = "unnamed";
  const std::string number = n > 1 ? " " + std::to_string(n) : std::string();
  const auto dot = folder ? std::string::npos : name.rfind('.');
  std::string stem = name;
  std::string extension;
  // The extension stays unless it alone would not leave room for a name.
  if (dot != std::string::npos && dot > 0 && name.size() - dot + number.size() + 1 <= limit) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  const std::size_t room = limit > extension.size() + number.size() ? limit - extension.size() - number.size() : 0;
  return cutAt(stem, room) + number + extension;
}

// Where a file or folder at `relative` goes below `batch`: the folder that
// holds it (its components cut to fit a name each) and the longest name it
// may have there, so that the whole path fits.
std::pair<fs::path, std::size_t> placeFor(const fs::path& batch, const fs::path& relative) {
  fs::path folder = batch;
  for (const auto& part : relative.parent_path()) {
    const auto text = part.string();
    if (text.empty() || text == "/" || text == "." || text == "..") continue;
    folder /= candidate(text, 1, NAME_MAX, true);
  }
  const auto pathRoom = [](const fs::path& f) -> std::size_t {
    const std::size_t used = f.string().size() + 1;  // with the separator
    return used + 1 < PATH_MAX ? PATH_MAX - 1 - used : 0;
  };
  std::size_t limit = std::min<std::size_t>(NAME_MAX, pathRoom(folder));
  if (limit < kShortestName && folder != batch) {
    // Too deep to keep its path: it goes right into the refusal's folder.
    folder = batch;
    limit = std::min<std::size_t>(NAME_MAX, pathRoom(folder));
  }
  return {folder, limit};
}

// The folder below `batch` that takes `relative`, made, and the longest name
// it may have there; nothing (with `ec` set) when there is no room for it.
std::optional<std::pair<fs::path, std::size_t>> madePlaceFor(const fs::path& batch, const fs::path& relative,
                                                              std::error_code& ec) {
  auto place = placeFor(batch, relative);
  if (place.second == 0) {
    ec = std::make_error_code(std::errc::filename_too_long);
    return std::nullopt;
  }
  fs::create_directories(place.first, ec);
  if (ec) return std::nullopt;
  return place;
}

}  // namespace

fs::path recoveryBatch(const fs::path& recoveryDirectory) {
  return recoveryDirectory / localTimeNow("%Y-%m-%d %H.%M.%S");
}

std::string recoveryCandidate(const std::string& name, int n, std::size_t limit) {
  return candidate(name, n, limit, false);
}

fs::path keepInRecovery(const fs::path& file, const fs::path& batch, const fs::path& relative, bool mustStay,
                        bool& moved, std::error_code& ec) {
  moved = false;
  ec.clear();
  const auto place = madePlaceFor(batch, relative, ec);
  if (!place) return {};
  const auto& [folder, limit] = *place;
  const auto name = relative.filename().string();
  bool copy = mustStay;
  for (int n = 1; n < kMaxNumber; ++n) {
    const auto target = folder / candidate(name, n, limit, false);
    if (!copy) {
      if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        moved = true;
        return target;
      }
      if (errno == EEXIST) continue;
      // Another disk, or a file system that cannot rename without replacing:
      // a copy made as a new file.
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS) {
        ec.assign(errno, std::generic_category());
        return {};
      }
      copy = true;
    }
    const int from = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0) {
      ec.assign(errno, std::generic_category());
      return {};
    }
    const int to = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (to < 0) {
      const int error = errno;
      ::close(from);
      if (error == EEXIST) continue;
      ec.assign(error, std::generic_category());
      return {};
    }
    int failed = copyContents(from, to);
    ::close(from);
    if (::close(to) != 0 && !failed) failed = errno;
    if (failed) {
      ::unlink(target.c_str());
      ec.assign(failed, std::generic_category());
      return {};
    }
    return target;
  }
  ec = std::make_error_code(std::errc::file_exists);
  return {};
}

fs::path makeRecoveryFolder(const fs::path& batch, const fs::path& relative, std::error_code& ec) {
  ec.clear();
  const auto place = madePlaceFor(batch, relative, ec);
  if (!place) return {};
  const auto& [folder, limit] = *place;
  const auto name = relative.filename().string();
  for (int n = 1; n < kMaxNumber; ++n) {
    const auto target = folder / candidate(name, n, limit, true);
    if (::mkdir(target.c_str(), 0700) == 0) return target;
    if (errno != EEXIST) {
      ec.assign(errno, std::generic_category());
      return {};
    }
  }
  ec = std::make_error_code(std::errc::file_exists);
  return {};
}


// ---------------------------------------------------------------------------
// What the write-back queue does with a change refused for good (Recovering)

fs::path Recovering::roomPathLocked(ItemIdentifier folder) const {
  std::vector<std::string> names;
  // (Bounded: a place learnt from listings never loops, but a bound costs nothing.)
  for (int depth = 0; depth < 512 && !folder.empty() && folder != kRootContainerItemIdentifier; ++depth) {
    if (auto local = nodes_.localFolderLocked(folder)) {
      names.push_back(local->name);
      folder = local->parent;
      continue;
    }
    auto place = host_.folderPlace(folder);
    if (!place) break;  // not listed in this mount: the path starts there
    names.push_back(servedFileName(place->second).value_or(place->second));
    folder = place->first;
  }
  fs::path path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) path /= *it;
  return path;
}

void Recovering::recoverFolderLocked(Queued& q, const Error& error) {
  writeBack_.nodesHeld();
  const auto seq = q.change.seq;
  // Everything made in it, folders before what they hold.
  std::vector<Recovered> inside;
  std::vector<std::pair<ItemIdentifier, fs::path>> pending{{q.node->localId, fs::path()}};
  while (!pending.empty()) {
    const auto [local, relative] = pending.back();
    pending.pop_back();
    const auto where = relative;  // (clang 14 cannot capture a structured binding in a lambda)
    nodes_.forEachInLocked(local, [&](const std::string&, const NodePtr& node) {
      nodes_.mu.assertHeld();  // called right here, under the lock
      auto path = where / node->name;
      Recovered entry;
      entry.node = node;
      entry.relative = path;
      if (!node->folder) entry.contents = node->contents;
      entry.copy = node->writers > 0;
      inside.push_back(std::move(entry));
      // A writer that opens it meanwhile writes to a copy of its own.
      if (!node->folder && node->contents) node->keeping = node->contents;
      if (node->folder) pending.emplace_back(node->localId, path);
    });
  }
  // The files go to the recovery folder after the lock (copies may take a
  // while); meanwhile the folder's change counts as under way.
  q.inFlight = true;
  ++writeBack_.inFlight_;
  q.token = 0;
  q.deadline = Clock::time_point::max();
  const auto batch = recoveryBatch(host_.recoveryDirectory());
  const auto relative = roomPathLocked(q.node->parent) / q.node->name;
  writeBack_.deferLocked([this, seq, error, batch, relative, inside = std::move(inside)]() mutable {
    std::error_code ec;
    // The folder gets a name of its own; what was made in it, its tree inside.
    const auto target = makeRecoveryFolder(batch, relative, ec);
    std::map<fs::path, fs::path> made{{fs::path(), target}};
    for (auto& entry : inside) {
      auto parent = made.find(entry.relative.parent_path());
      if (target.empty() || parent == made.end() || parent->second.empty()) {
        entry.problem = ec ? ec.message() : std::string("its folder could not be made there");
        continue;
      }
      if (entry.node->folder) {
        made[entry.relative] = makeRecoveryFolder(parent->second, entry.relative.filename(), ec);
        if (made[entry.relative].empty()) entry.problem = ec.message();
      } else if (entry.contents) {
        entry.kept = keepInRecovery(entry.contents->path, parent->second, entry.relative.filename(), entry.copy,
                                    entry.moved, ec);
        if (entry.kept.empty()) entry.problem = ec.message();
      }
    }
    MutexLock lock(nodes_.mu);
    writeBack_.nodesHeld();
    for (auto& entry : inside) {
      if (entry.contents && entry.node->keeping == entry.contents) entry.node->keeping.reset();
    }
    auto it = writeBack_.queue_.find(seq);
    if (it != writeBack_.queue_.end() && it->second.inFlight && it->second.token == 0) {
      it->second.inFlight = false;
      --writeBack_.inFlight_;
      folderRecoveredLocked(it->second, error, target, inside);
    }
    writeBack_.finishDeferredLocked();
  });
}

void Recovering::folderRecoveredLocked(Queued& q, const Error& error, const fs::path& target,
                                       const std::vector<Recovered>& inside) {
  writeBack_.nodesHeld();
  const auto seq = q.change.seq;
  auto folder = q.node;
  std::size_t files = 0;
  bool lost = false;
  for (const auto& entry : inside) {
    if (!entry.contents) continue;
    if (!entry.kept.empty()) {
      if (entry.moved && entry.node->contents == entry.contents) entry.node->contents.reset();
      ++files;
    } else {
      lost = true;
      logger().error("\"" + entry.relative.string() + "\" could not be put in the recovery folder: " + entry.problem +
                     "; it stays in " + entry.contents->path.string());
      entry.contents->removeAtEnd = false;
    }
  }
  if (!target.empty()) {
    host_.tell(Logger::Level::error, "kept in the recovery folder",
               "the service refused the folder \"" + q.change.name + "\" for good (" + error.debugDescription() +
                   "); the " + std::to_string(files) + (files == 1 ? " file made in it is" : " files made in it are") +
                   " kept in " + target.string());
  }
  // What was in it goes from the mount and the journal; the folder last, so
  // that an interruption leaves nothing that waits for a folder never made.
  for (auto it = inside.rbegin(); it != inside.rend(); ++it) {
    auto& node = it->node;
    if (lost && !node->folder && node->contents) {
      // Kept in the journal and the mount: nothing is dropped that was not saved.
      continue;
    }
    node->discarded = true;
    node->dirty = false;
    if (node->seq) writeBack_.eraseLocked(node->seq);
    nodes_.dropLocked(node);
    if (node->folder) host_.localFolderGone(node->localId);
  }
  if (lost || target.empty()) {
    q.due = Clock::now() + host_.settings().retryDelayCap;
    return;
  }
  folder->discarded = true;
  writeBack_.eraseLocked(seq);
  nodes_.dropLocked(folder);
  host_.localFolderGone(folder->localId);
  // The kernel forgets the name it keeps of the folder.
  host_.invalidateKernel({folder->localId}, {folder->parent});
}

void Recovering::recoverLocked(Queued& q, const Error& error) {
  writeBack_.nodesHeld();
  const auto seq = q.change.seq;
  if (q.change.kind == PendingChange::Kind::createFolder) {
    if (q.node) return recoverFolderLocked(q, error);
    writeBack_.eraseLocked(seq);
    return;
  }
  if (q.change.kind == PendingChange::Kind::remove) {
    repeatedFailures().log(logger(), Logger::Level::error,
                           "refused removal " + error.domain() + " " + std::to_string(error.code()),
                           "the service refused to remove \"" + q.change.name + "\": " + error.debugDescription());
    nodes_.unhideLocked(q.change.item);
    writeBack_.eraseLocked(seq);
    host_.forgetListing(q.change.parent);
    return;
  }
  auto node = q.node;
  auto contents = q.sent ? q.sent : (node ? node->contents : nullptr);
  if (!contents) return recoveredLocked(q, error, {});
  Recovery recovery;
  recovery.contents = contents;
  recovery.batch = recoveryBatch(host_.recoveryDirectory());
  // Where it was in the room, as the user saw it.
  recovery.relative = roomPathLocked(q.change.parent) / servedFileName(q.change.name).value_or(q.change.name);
  // The local file may still be written: the recovery folder gets a copy then.
  const bool own = node && node->contents == contents;
  recovery.copy = own && (node->writers > 0 || node->edits != q.edits);
  // It goes to the recovery folder after the lock (a copy may take a
  // while). Meanwhile it counts as under way, so that nothing sends it, no
  // late answer counts for it, and a writer that opens it writes to a copy
  // of its own.
  q.inFlight = true;
  ++writeBack_.inFlight_;
  q.token = 0;
  q.deadline = Clock::time_point::max();
  q.sent = contents;
  writeBack_.deferLocked([this, seq, error, recovery]() mutable {
    recovery.kept = keepInRecovery(recovery.contents->path, recovery.batch, recovery.relative, recovery.copy,
                                   recovery.moved, recovery.ec);
    MutexLock lock(nodes_.mu);
    writeBack_.nodesHeld();
    auto it = writeBack_.queue_.find(seq);
    if (it != writeBack_.queue_.end() && it->second.inFlight && it->second.token == 0) {
      it->second.inFlight = false;
      --writeBack_.inFlight_;
      recoveredLocked(it->second, error, recovery);
    }
    writeBack_.finishDeferredLocked();
  });
}

void Recovering::recoveredLocked(Queued& q, const Error& error, const Recovery& recovery) {
  writeBack_.nodesHeld();
  const auto seq = q.change.seq;
  auto node = q.node;
  std::string where = "(no contents)";
  if (recovery.contents) {
    if (recovery.kept.empty()) {
      // Not in the recovery folder (a full disk, say): nothing is dropped
      // that is not kept somewhere. The change stays and is tried again.
      logger().error("the service refused the contents of \"" + q.change.name + "\" for good (" +
                     error.debugDescription() + ") and they could not be put in the recovery folder (" +
                     recovery.ec.message() + "); they stay in " + recovery.contents->path.string() +
                     " and are tried again later");
      q.change.state = PendingChange::State::pending;
      q.due = Clock::now() + host_.settings().retryDelayCap;
      writeBack_.journalLocked(q);
      return;
    }
    if (recovery.moved && node && node->contents == recovery.contents) node->contents.reset();
    where = recovery.kept.string();
  }
  host_.tell(Logger::Level::error, "kept in the recovery folder",
             "the service refused the contents of \"" + q.change.name + "\" for good (" + error.debugDescription() +
                 "); they are kept in " + where);
  if (node && node->edits != q.edits) {
    // A later save is still to go: it is tried on its own.
    q.change.state = PendingChange::State::pending;
    q.change.attempts = 0;
    q.due = Clock::now();
    writeBack_.journalLocked(q);
    return;
  }
  writeBack_.eraseLocked(seq);
  if (node && node->writers == 0) nodes_.dropLocked(node);
}

}  // namespace platform::fileprovider::fuse::detail
