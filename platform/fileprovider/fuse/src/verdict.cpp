// The check before a send: whether the service took a change already
// (made where it was sent, a new version of its size and, when the caller
// gives them, its bytes), so that one file never becomes two, one mkdir never
// makes two folders, and another user's save of the same size is never taken
// for ours; whether the version a new version began from is still the
// service's.
#include "verdict.h"

#include <algorithm>

#include "basics.h"

namespace platform::fileprovider::fuse::detail {

namespace {
// The folder a change goes into is no longer on the service.
struct FolderGone {};

// Whether two files hold the same bytes (both of `size` bytes).
bool sameBytes(const LocalFile& a, const LocalFile& b, std::uint64_t size) { return sameContents(a.fd, b.fd, size); }

// The verdict while the extension cannot see the service: none, for now.
Verdict signedOut() {
  Verdict verdict;
  verdict.kind = Verdict::Kind::later;
  verdict.error = Error::withDescription(kFileProviderErrorDomain, error_code::kNotAuthenticated,
                                         "the extension cannot see the service (signed out)");
  return verdict;
}

// "report (conflict 2026-12-13 1405).docx" for "report.docx", dated now.
std::string conflictName(const std::string& name) {
  const std::string stamp = localTimeNow("%Y-%m-%d %H%M");
  const auto dot = name.rfind('.');
  const bool hasExtension = dot != std::string::npos && dot > 0;
  const std::string stem = hasExtension ? name.substr(0, dot) : name;
  const std::string extension = hasExtension ? name.substr(dot) : std::string();
  return stem + " (conflict " + stamp + ")" + extension;
}
}  // namespace

bool ChangeCheck::goneFromService(const ItemIdentifier& identifier, const ItemIdentifier& parent, int depth) {
  if (identifier == kRootContainerItemIdentifier) return false;
  auto reply = service_.lookUp(identifier);
  if (reply.item) return false;
  if (reply.error && !reply.error->is(kFileProviderErrorDomain, error_code::kNoSuchItem)) {
    failWith(*reply.error, "look up " + identifier);
  }
  return absentFromService(identifier, parent, depth);
}

bool ChangeCheck::absentFromService(const ItemIdentifier& identifier, const ItemIdentifier& parent, int depth) {
  // The extension answers "no such item" for a look-up that failed for any
  // reason (the service unreachable too): the item is gone only when the
  // service answers a listing of its folder without it, or its folder is
  // gone as well. A listing that fails while the folder is there is the
  // service's failure: it throws (tried again later).
  const auto folder = parent.empty() ? kRootContainerItemIdentifier : parent;
  try {
    for (const auto& item : service_.list(folder)) {
      if (item->itemIdentifier() == identifier) return false;
    }
    return true;
  } catch (const FsError&) {
    if (folder == kRootContainerItemIdentifier || depth > 32) throw;
    auto place = service_.placeOf(folder);
    if (goneFromService(folder, place ? place->first : ItemIdentifier(), depth + 1)) return true;
    throw;
  }
}

std::string ChangeCheck::conflictCopyNameLocked(const ItemIdentifier& folder, const std::string& original,
                                                const std::set<std::string>& taken) const {
  auto name = conflictName(original);
  // Another conflict copy of that name this minute (on the service, or made
  // here): numbered.
  for (int n = 2; taken.count(foldedName(name)) || nodes_.namedLocked(folder, name); ++n) {
    name = conflictName(original);
    const auto close = name.rfind(')');
    name.insert(close, " " + std::to_string(n));
  }
  return name;
}

bool ChangeCheck::answersPlaceholders() {
  // A local folder's identifier names no item of the service: an item for it
  // is a placeholder (the extension answers every identifier with its root
  // item while it cannot see the service).
  return service_.lookUp(localFolderId(0)).item != nullptr;
}

namespace {
// A content version as a number (the service counts an item's versions).
std::optional<std::int64_t> versionNumber(const Bytes& version) {
  if (version.empty() || version.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (auto b : version) {
    const auto c = static_cast<unsigned char>(b);
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

Bytes versionBytes(std::int64_t n) {
  const auto text = std::to_string(n);
  return Bytes(text.begin(), text.end());
}
}  // namespace

namespace {
// The number of the version a change began from: 0 for a new file; none
// when not known.
std::optional<std::int64_t> baseNumber(const PendingChange& c) {
  if (c.kind == PendingChange::Kind::create) return 0;
  if (c.kind != PendingChange::Kind::modify) return std::nullopt;
  Bytes began = c.baseVersion;
  if (began.empty()) {
    if (auto record = itemFromRecord(c.itemRecord)) began = record->version.contentVersion;
  }
  return versionNumber(began);
}
}  // namespace

bool ChangeCheck::othersMayHaveSaved(const PendingChange& c, const Item& landed) const {
  // The service numbers an item's versions one after another: when only
  // one came after the base, it is the one our upload made.
  const auto landedAt = versionNumber(landed.itemVersion().contentVersion);
  const auto base = baseNumber(c);
  return landedAt && base && *landedAt > *base + 1;
}

LandingRead ChangeCheck::readLanding(const PendingChange& c, const ItemPtr& landed, const LocalFilePtr& ours) {
  LandingRead read;
  const auto landedAt = versionNumber(landed->itemVersion().contentVersion);
  const auto base = baseNumber(c);
  if (!landedAt || !base || *landedAt <= *base + 1) return read;
  const auto size = sizeOf(ours);
  // The first version after the base that holds our bytes is ours: a later
  // one holding them too is someone's copy of them (a colleague's client
  // that made ours current again), never ours.
  std::optional<std::int64_t> oursAt;
  for (auto at = *base + 1; at <= *landedAt && !oursAt; ++at) {
    const bool current = at == *landedAt;
    if (current && landed->documentSize() && *landed->documentSize() != size) break;
    auto bytes = current ? service_.bytesOf(landed) : bytesOf(landed, versionBytes(at));
    if (ours && sizeOf(bytes) == size && sameBytes(*bytes, *ours, size)) oursAt = at;
  }
  if (oursAt && *oursAt == *landedAt) {
    read.kind = LandingRead::Kind::theirsBefore;
    read.theirs = versionBytes(*landedAt - 1);
    return read;
  }
  read.kind = LandingRead::Kind::theirsAfter;
  if (oursAt) read.ours = versionBytes(*oursAt);
  return read;
}

bool ChangeCheck::stillWhereSent(const PendingChange& c, ItemPtr* elsewhere) {
  if (c.kind != PendingChange::Kind::modify) return false;
  auto reply = service_.lookUp(c.item);
  if (!reply.item) return false;
  // The extension's root placeholder (signed out) says nothing of the item.
  if (reply.item->itemIdentifier() == kRootContainerItemIdentifier) return false;
  const auto& name = reply.item->filename();
  if (reply.item->itemIdentifier() == c.item &&
      reply.item->parentItemIdentifier().value_or(kRootContainerItemIdentifier) == c.parent &&
      foldedName(servedFileName(name).value_or(name)) == foldedName(servedFileName(c.name).value_or(c.name))) {
    return true;
  }
  if (elsewhere) *elsewhere = reply.item;
  return false;
}

bool ChangeCheck::answersOf(const Item& item) {
  auto reply = service_.lookUp(item.itemIdentifier());
  if (reply.item) return reply.item->itemIdentifier() != kRootContainerItemIdentifier;  // not a placeholder
  if (reply.error && !reply.error->is(kFileProviderErrorDomain, error_code::kNoSuchItem)) return false;
  try {
    // Listed without it, or with it: either way the service answered.
    absentFromService(item.itemIdentifier(), item.parentItemIdentifier().value_or(kRootContainerItemIdentifier));
    return true;
  } catch (const FsError&) {
    return false;
  }
}

std::set<std::string> ChangeCheck::namesIn(const ItemIdentifier& folder) {
  std::set<std::string> names;
  try {
    for (const auto& item : service_.list(folder)) {
      names.insert(foldedName(servedFileName(item->filename()).value_or(item->filename())));
    }
  } catch (const FsError&) {
    // Not known now: only the names made here count.
  }
  return names;
}

LocalFilePtr ChangeCheck::bytesOf(const ItemPtr& item, const Bytes& version) {
  auto earlier = std::make_shared<ItemTemplate>();
  earlier->identifier = item->itemIdentifier();
  earlier->parent = item->parentItemIdentifier();
  earlier->name = item->filename();
  earlier->type = item->contentType();
  earlier->version = item->itemVersion();
  earlier->version.contentVersion = version;
  return service_.bytesOf(earlier);
}

Verdict ChangeCheck::before(const PendingChange& c, std::uint64_t size, const LocalFilePtr& ours) {
  // A file on the service that may be ours: of our size, and when our bytes
  // are at hand, of our bytes (fetched to compare: only after a lost answer
  // or a failed attempt, when the size alone cannot tell ours from a save
  // of the same size by someone else).
  auto holdsOurs = [&](const ItemPtr& item) {
    if (item->documentSize() != size) return false;
    if (!ours || ours->fd < 0) return true;
    auto theirs = service_.bytesOf(item);
    return sizeOf(theirs) == size && sameBytes(*theirs, *ours, size);
  };
  Verdict verdict;
  // The items of the folder the change goes into. A listing that fails is
  // told apart: a folder the service says is gone, or a failure for now.
  auto parentListing = [&](const PendingChange& change) {
    try {
      return service_.list(change.parent);
    } catch (const FsError&) {
      auto place = service_.placeOf(change.parent);
      if (goneFromService(change.parent, place ? place->first : ItemIdentifier())) throw FolderGone{};
      throw;
    }
  };
  try {
    if ((c.kind == PendingChange::Kind::create || c.kind == PendingChange::Kind::createFolder) && !c.sentAs.empty()) {
      // Renamed or moved here after an attempt whose answer was lost: the
      // service may have made it where it was then. Only the very item
      // counts there (a folder, or a file of its size).
      const bool folder = c.kind == PendingChange::Kind::createFolder;
      for (const auto& [parent, name] : c.sentAs) {
        if (isLocalFolderId(parent)) continue;
        std::string wanted = foldedName(servedFileName(name).value_or(name));
        for (const auto& item : service_.list(parent)) {
          if (isFolder(*item) != folder || foldedName(servedFileName(item->filename()).value_or("")) != wanted) {
            continue;
          }
          {
            MutexLock lock(nodes_.mu);
            if (nodes_.removalQueuedLocked(item->itemIdentifier())) continue;
          }
          if (folder || holdsOurs(item)) {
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
      for (const auto& item : parentListing(c)) {
        if (foldedName(servedFileName(item->filename()).value_or("")) != wanted) continue;
        {
          // One removed here (its removal queued) is never merged into:
          // the create is tried again once it is gone.
          MutexLock lock(nodes_.mu);
          if (nodes_.removalQueuedLocked(item->itemIdentifier())) continue;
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
      // The listing was the extension's placeholder, not the service's.
      if (c.attempts > 0 && answersPlaceholders()) return signedOut();
      // Not there, and the service answered (it listed the parent): an
      // attempt that failed "for now" was refused (see WriteBackQueue::answered).
      return verdict;
    }
    if (c.kind == PendingChange::Kind::create) {
      std::optional<std::string> served = servedFileName(c.name);
      std::string wanted = foldedName(served.value_or(c.name));
      for (const auto& item : parentListing(c)) {
        if (isFolder(*item) || foldedName(servedFileName(item->filename()).value_or("")) != wanted) continue;
        if (holdsOurs(item)) {
          verdict.kind = Verdict::Kind::landed;
          verdict.item = item;
        } else {
          // Someone else's file of that name is there: it keeps the name,
          // ours goes beside it as a conflict copy (never its new version).
          verdict.kind = Verdict::Kind::conflict;
          verdict.item = item;
          verdict.taken = namesIn(c.parent);
        }
        return verdict;
      }
      // Tried before: the listing may have been the extension's placeholder.
      if (c.attempts > 0 && answersPlaceholders()) return signedOut();
      return verdict;
    }
    auto reply = service_.lookUp(c.item);
    if (reply.item && reply.item->itemIdentifier() == kRootContainerItemIdentifier && c.item != kRootContainerItemIdentifier) {
      // The extension cannot see the service (signed out): it answers every
      // identifier with its root placeholder. Nothing is drawn from that
      // (no removal, no move, no conflict): the change waits for a sign-in.
      return signedOut();
    }
    bool gone = (reply.error && reply.error->is(kFileProviderErrorDomain, error_code::kNoSuchItem)) ||
                (!reply.error && !reply.item);
    if (reply.error && !gone) {
      verdict.kind = Verdict::Kind::later;
      verdict.error = reply.error;
      return verdict;
    }
    // "No such item" also stands for a look-up that failed: gone only when
    // its folder's listing, as the service answers it, lacks it.
    if (gone) {
      auto record = itemFromRecord(c.itemRecord);
      gone = absentFromService(c.item, record && record->parent ? *record->parent : c.parent);
    }
    if (c.kind == PendingChange::Kind::remove) {
      if (gone) {
        verdict.kind = Verdict::Kind::landed;
      } else if (auto record = itemFromRecord(c.itemRecord); record && reply.item &&
                 reply.item->itemVersion().contentVersion != record->version.contentVersion &&
                 !service_.sentHere(*reply.item)) {
        // Changed by someone else since it was removed here: their version
        // is not removed with it.
        verdict.kind = Verdict::Kind::conflict;
        verdict.item = reply.item;
      }
      return verdict;
    }
    if (gone) {
      // Removed elsewhere: the work done here wins and goes as a new file.
      verdict.kind = Verdict::Kind::itemGone;
      return verdict;
    }
    if (!reply.item) {
      // Listed, though the look-up failed: asked again later.
      verdict.kind = Verdict::Kind::later;
      verdict.error = reply.error.value_or(posixError(EAGAIN));
      return verdict;
    }
    // Moved or renamed by someone else meanwhile: a new version goes where
    // the item is now, under the name it has now (the service files a new
    // version under the name it is sent with; the extension looks for its
    // upload there).
    auto record = itemFromRecord(c.itemRecord);
    if (reply.item->itemIdentifier() != c.item ||
        (record && (reply.item->parentItemIdentifier() != record->parent || reply.item->filename() != record->name))) {
      verdict.moved = reply.item;
    }
    Bytes base = c.baseVersion;
    if (base.empty() && record) base = record->version.contentVersion;
    if (base.empty() || reply.item->itemVersion().contentVersion == base) return verdict;
    // A version this mount sent is no one else's: the change began from it
    // (its node was made from an item listed before that version landed).
    // It goes to the item as it is now.
    if (service_.sentHere(*reply.item)) {
      verdict.moved = reply.item;
      return verdict;
    }
    // The version moved on: ours, when an attempt may have reached the
    // service and the version holds what we sent; else someone else's.
    const bool maybeSent = c.state == PendingChange::State::sent || c.attempts > 0;
    verdict.item = reply.item;
    verdict.kind = maybeSent && holdsOurs(reply.item) ? Verdict::Kind::landed : Verdict::Kind::conflict;
    if (verdict.kind == Verdict::Kind::conflict) {
      verdict.taken = namesIn(reply.item->parentItemIdentifier().value_or(kRootContainerItemIdentifier));
    }
  } catch (const FolderGone&) {
    verdict.kind = Verdict::Kind::folderGone;
  } catch (const FsError& e) {
    verdict.kind = Verdict::Kind::later;
    verdict.error = posixError(e.code);
  }
  return verdict;
}

}  // namespace platform::fileprovider::fuse::detail
