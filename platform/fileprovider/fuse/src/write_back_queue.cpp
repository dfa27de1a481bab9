// Write-back: files written in the mount live in local contents files
// ("pending/" of the content store). A change is journaled when the file is
// closed (before close() returns) and handed to the extension once its last
// writer has been closed for a short while, as one create or one modify
// with contents; saves in quick succession become one. Changes the
// extension cannot take for now are retried with growing pauses; before a
// change whose answer was lost or failed is sent again, the service is
// asked whether it took it already. A change refused for good leaves its
// contents in the recovery folder.
#include "write_back_queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <utility>

#include "basics.h"
#include "recovery.h"
#include "repeated_lines.h"
#include "settling.h"

namespace platform::fileprovider::fuse {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// Contents above this size are uploaded in several chunks.
constexpr std::uint64_t kLargeUpload = std::uint64_t{8} << 20;
// Contents up to this size are a small upload: one short request, then the
// service's fixed pause before its status is asked (Settings::maxSmallUploads).
constexpr std::uint64_t kSmallUpload = std::uint64_t{64} << 10;

}  // namespace

// ---------------------------------------------------------------------------
// The queue

WriteBackQueue::WriteBackQueue(HostView& host, LocalNodes& nodes, ChangeCheck& check, SendChange send)
    : host_(host),
      nodes_(nodes),
      check_(check),
      send_(std::move(send)),
      settling_(std::make_unique<Settling>(host, nodes, check, *this)),
      recovering_(std::make_unique<Recovering>(host, nodes, *this)) {}

WriteBackQueue::~WriteBackQueue() = default;

void WriteBackQueue::resumeLocked(std::vector<std::pair<PendingChange, NodePtr>> changes) {
  queue_.clear();
  leaving_.clear();
  inFlight_ = 0;
  inFlightLarge_ = 0;
  inFlightSmall_ = 0;
  for (auto& [c, node] : changes) {
    Queued q;
    q.change = std::move(c);
    q.node = std::move(node);
    q.due = Clock::now();
    // A change that was under way, or tried before (every failed attempt
    // is checked before the next): the service may have taken it.
    q.verify = q.change.state == PendingChange::State::sent || q.change.discarded ||
               (q.change.kind != PendingChange::Kind::remove && (q.change.attempts > 0 || !q.change.sentAs.empty()));
    // Ours landed while someone else saved the file too, before the stop:
    // it is settled as the service's versions tell, never sent again.
    if (!q.change.landedRecord.empty()) {
      if (auto landed = itemFromRecord(q.change.landedRecord)) q.landedAs = landed;
    }
    const auto seq = q.change.seq;
    if (q.change.kind == PendingChange::Kind::remove || q.change.discarded) leaving_.insert(seq);
    queue_.emplace(seq, std::move(q));
  }
  if (!queue_.empty()) {
    logger().info(std::to_string(queue_.size()) + (queue_.size() == 1 ? " change resumes" : " changes resume") +
                  " from the journal");
  }
}

std::size_t WriteBackQueue::size() const {
  MutexLock lock(nodes_.mu);
  return queue_.size();
}

// ---------------------------------------------------------------------------
// The entries: names on their way out, waits, an entry changed or gone (what
// the operations and the local nodes tell the queue: write_back_intake.cpp)

void WriteBackQueue::endDiscardedLocked(Queued& q) {
  if (q.node && q.node->contents) q.node->contents->removeAtEnd = true;
  if (q.sent) q.sent->removeAtEnd = true;
  eraseLocked(q.change.seq);  // `q` goes with it
}

namespace {
std::string foldedChangeName(const PendingChange& change) {
  return foldedName(servedFileName(change.name).value_or(change.name));
}
}  // namespace

bool WriteBackQueue::nameLeavingLocked(const ItemIdentifier& folder, const std::string& folded,
                                       std::int64_t except) const {
  for (auto seq : leaving_) {
    auto it = queue_.find(seq);
    if (seq == except || it == queue_.end()) continue;
    const auto& change = it->second.change;
    if (except && change.after == except) continue;  // it waits for the one asking
    if (change.parent == folder && foldedChangeName(change) == folded) return true;
  }
  return false;
}

bool WriteBackQueue::removedOnItsWayLocked(const ItemIdentifier& folder, const std::string& folded,
                                           const Item& entry) const {
  for (auto seq : leaving_) {
    auto it = queue_.find(seq);
    if (it == queue_.end()) continue;
    const auto& q = it->second;
    if (!q.inFlight || !q.node || !q.node->discarded || q.change.parent != folder) continue;
    if (q.change.kind != PendingChange::Kind::create && q.change.kind != PendingChange::Kind::createFolder) continue;
    if (foldedChangeName(q.change) != folded) continue;
    if (q.node->folder ? isFolder(entry) : entry.documentSize() == sizeOf(q.sent)) return true;
  }
  return false;
}

bool WriteBackQueue::waitsLocked(const Queued& q) const {
  return q.change.after && queue_.count(q.change.after);
}

void WriteBackQueue::changedLocked(Clock::time_point sendable) {
  changedCv_.notify_all();
  // The loop sleeps until the queue's next due change; it is woken only when
  // this one may go before that (a copy of many files wakes it once, not at
  // every close).
  if (sendable < wake_) loopCv_.notify_one();
}

bool WriteBackQueue::awaitLocked(MutexLock& lock, const std::function<bool()>& busy) {
  const auto deadline = Clock::now() + host_.settings().contentTimeout;
  while (busy() && Clock::now() < deadline && !host_.cancelled()) {
    changedCv_.wait_for(lock, std::chrono::milliseconds(100));
  }
  return busy();
}

void WriteBackQueue::eraseLocked(std::int64_t seq, bool fromJournal) {
  if (fromJournal) {
    if (auto error = host_.journal().erase(seq)) logger().error(error->debugDescription());
  }
  auto it = queue_.find(seq);
  if (it != queue_.end()) {
    if (it->second.node && it->second.node->seq == seq) it->second.node->seq = 0;
    queue_.erase(it);
  }
  leaving_.erase(seq);
  changedLocked();
}

void WriteBackQueue::journalLocked(const Queued& q) {
  if (auto error = host_.journal().update(q.change)) logger().error(error->debugDescription());
}

// ---------------------------------------------------------------------------
// What an answer means (Settling) and what a refusal for good does (Recovering)

bool WriteBackQueue::checkedLocked(Queued& q, const PendingChange& change, const Verdict& verdict,
                                   std::optional<FollowRename>& follow) {
  settling_->nodesHeld();
  return settling_->checkedLocked(q, change, verdict, follow);
}

void WriteBackQueue::recoverLocked(Queued& q, const Error& error) {
  recovering_->nodesHeld();
  recovering_->recoverLocked(q, error);
}

void WriteBackQueue::removalDroppedLocked(const std::string& name, const ItemIdentifier& identifier,
                                          const ItemIdentifier& parent, const ItemPtr& theirs) {
  settling_->nodesHeld();
  settling_->removalDroppedLocked(name, identifier, parent, theirs);
}

// ---------------------------------------------------------------------------
// The loop

void WriteBackQueue::start() {
  {
    MutexLock lock(nodes_.mu);
    stopping_ = false;
  }
  thread_ = std::thread([this] { loop(); });
}

void WriteBackQueue::stop() {
  {
    MutexLock lock(nodes_.mu);
    stopping_ = true;
    changedLocked();
  }
  if (thread_.joinable()) thread_.join();
}

void WriteBackQueue::endFlightLocked(Queued& q) {
  if (q.large) --inFlightLarge_;
  if (q.small) --inFlightSmall_;
  q.large = false;
  q.small = false;
}

namespace {
// Whether a change counts against the limit of small uploads.
template <class Queued>
bool smallUpload(const Queued& q) {
  return q.node && !q.node->folder && sizeOf(q.node->contents) <= kSmallUpload;
}
}  // namespace

bool WriteBackQueue::roomForLocked(const Queued& q) const {
  if (smallUpload(q)) return inFlightSmall_ < std::max(1u, host_.settings().maxSmallUploads);
  return inFlight_ - inFlightSmall_ < std::max(1u, host_.settings().maxUploads);
}

bool WriteBackQueue::eligibleLocked(const Queued& q, Clock::time_point now) const {
  if (q.inFlight || now < q.due) return false;
  if (q.change.after && queue_.count(q.change.after)) return false;
  // A new file or folder under a name whose item is leaving the service
  // (removed here moments ago) goes once it left: it is a new item, never
  // that one's next version, nor merged into it. The end of that change
  // wakes the loop.
  if ((q.change.kind == PendingChange::Kind::create || q.change.kind == PendingChange::Kind::createFolder) &&
      !leaving_.empty() && !q.change.discarded && !(q.node && q.node->discarded) &&
      nameLeavingLocked(q.change.parent, foldedChangeName(q.change), q.change.seq)) {
    return false;
  }
  if (q.node && !q.node->folder) {
    if (q.node->writers > 0 || q.node->dirty) return false;
    if (now < q.node->quietSince + host_.settings().writeBackDelay) return false;
    // The service holds no empty files: an empty one waits for contents.
    const auto size = sizeOf(q.node->contents);
    if (size == 0) return false;
    // Each upload of a large file holds a chunk in memory: few at once.
    if (size > kLargeUpload && inFlightLarge_ >= std::max(1u, host_.settings().maxLargeUploads)) return false;
  }
  if (q.verify && q.change.kind == PendingChange::Kind::createFolder) {
    // A folder create that met a folder of its name on the service looks
    // there only once no other create of that name is under way: that folder
    // may be one made and removed here whose answer comes after ours, and its
    // removal is queued only when that answer arrives.
    const auto name = foldedName(q.change.name);
    for (const auto& [seq, other] : queue_) {
      if (&other != &q && other.inFlight && other.change.kind == PendingChange::Kind::createFolder &&
          other.change.parent == q.change.parent && foldedName(other.change.name) == name) {
        return false;
      }
    }
  }
  return true;
}

bool WriteBackQueue::settledLocked() const {
  if (unfinished_) return false;  // contents still on their way into the store or the recovery folder
  for (const auto& [seq, q] : queue_) {
    if (!q.inFlight && q.node && !q.node->folder && q.node->writers == 0 && sizeOf(q.node->contents) == 0) continue;
    return false;
  }
  return true;
}

bool WriteBackQueue::waitUntilSettled(std::chrono::milliseconds timeout) {
  MutexLock lock(nodes_.mu);
  return changedCv_.wait_for(lock, timeout, [&] {
    nodes_.mu.assertHeld();  // the wait looks with it held
    return settledLocked();
  });
}

void WriteBackQueue::loop() {
  MutexLock lock(nodes_.mu);
  while (!stopping_) {
    auto now = Clock::now();
    std::optional<std::int64_t> next;
    std::optional<std::int64_t> probed;
    auto wake = now + std::chrono::hours(1);
    for (auto& [seq, q] : queue_) {
      if (q.inFlight) {
        if (q.token != 0 && now >= q.probeAt && now < q.deadline) {
          if (!probed) probed = seq;
          continue;
        }
        if (now >= q.deadline) {
          // No answer in time: the service is asked before a resend.
          logger().error("no answer to the change of \"" + q.change.name + "\"; it is checked and sent again");
          q.inFlight = false;
          --inFlight_;
          endFlightLocked(q);
          q.verify = true;
          q.token = 0;
        } else {
          wake = std::min({wake, q.deadline, q.probeAt});
          continue;
        }
      }
      // Room first: while every slot is taken (thousands of folders made at
      // once) no change is looked at closely, and requests get the lock.
      if (!next && roomForLocked(q) && eligibleLocked(q, now)) {
        next = seq;
        continue;
      }
      // Waiting for another change (its folder): that one's end wakes the loop.
      if (waitsLocked(q)) continue;
      // The loop looks again when the change's pause ends. Whatever else
      // holds it (a writer, no contents yet, the uploads under way) wakes
      // the loop when it ends: a close, an answer.
      auto at = q.due;
      if (q.node && !q.node->folder) at = std::max(at, q.node->quietSince + host_.settings().writeBackDelay);
      if (at > now) wake = std::min(wake, at);
    }
    if (next || probed) {
      lock.unlock();
      if (next) {
        send(*next);
      } else {
        probe(*probed);
      }
      lock.lock();
      continue;
    }
    wake_ = wake;
    loopCv_.wait_until(lock, wake);
    // Awake: everything that changes the queue from here on is seen by the
    // next look at it (taken under nodes_.mu).
    wake_ = Clock::time_point::min();
  }
}

void WriteBackQueue::probe(std::int64_t seq) {
  // The extension answers a new version once it found the uploaded file in
  // the folder the file was in when the upload began. Someone may move the
  // file meanwhile: the extension then looks there for up to an hour, while
  // the change counts as sent and an eject waits for it. The service is
  // asked now and then whether it holds the version already, wherever the
  // file is now.
  PendingChange change;
  std::uint64_t size = 0;
  std::uint64_t token = 0;
  LocalFilePtr ours;
  {
    MutexLock lock(nodes_.mu);
    auto it = queue_.find(seq);
    if (it == queue_.end() || !it->second.inFlight || it->second.token == 0) return;
    auto& q = it->second;
    q.probes += 1;
    auto pause = host_.settings().retryDelay;
    for (int i = 0; i < q.probes && pause < host_.settings().retryDelayCap; ++i) pause *= 2;
    q.probeAt = Clock::now() + std::min(pause, host_.settings().retryDelayCap);
    change = q.change;
    ours = q.sent;
    size = sizeOf(ours);
    token = q.token;
  }
  // Where the extension looks for it, it finds it and answers by itself:
  // nothing is fetched to compare meanwhile.
  ItemPtr elsewhere;
  if (check_.stillWhereSent(change, &elsewhere)) return;
  if (elsewhere) {
    // Renamed or moved by someone else since ours was sent: ours may land
    // under the name it was sent with all the same, undoing theirs.
    MutexLock lock(nodes_.mu);
    auto it = queue_.find(seq);
    if (it != queue_.end() && it->second.inFlight && it->second.token == token) it->second.seenElsewhere = elsewhere;
  }
  // A version of our size proves nothing (someone else's save of the same
  // size): only one holding our bytes counts as ours.
  auto verdict = check_.before(change, size, ours);
  {
    MutexLock lock(nodes_.mu);
    auto it = queue_.find(seq);
    // Answered meanwhile, or a later attempt.
    if (it == queue_.end() || !it->second.inFlight || it->second.token != token) return;
    // Not there yet (or not known): the extension's answer is waited for.
    if (verdict.kind != Verdict::Kind::landed) return;
    auto& q = it->second;
    logger().info("the contents of \"" + change.name + "\" reached the service before the extension answered");
    q.inFlight = false;
    --inFlight_;
    endFlightLocked(q);
    q.token = 0;
    settling_->nodesHeld();
    settling_->landedLocked(q, verdict.item);
    changedLocked();
  }
  runDeferred();
}

void WriteBackQueue::send(std::int64_t seq) {
  // What a change's end leaves for after the lock runs once it is let go.
  struct AfterLock {
    WriteBackQueue& queue;
    ~AfterLock() { queue.runDeferred(); }
  } afterLock{*this};
  MutexLock lock(nodes_.mu);
  auto it = queue_.find(seq);
  if (it == queue_.end() || it->second.inFlight) return;
  if (it->second.landedAs) {
    lock.unlock();
    settling_->settleLate(seq);
    return;
  }
  // A new version, and a removal, are checked first: the service's version
  // may have moved on since the local contents began or the item was
  // removed here (someone else's save).
  if (it->second.verify || it->second.change.kind == PendingChange::Kind::modify ||
      it->second.change.kind == PendingChange::Kind::remove) {
    // Marked under way so that nothing else picks it meanwhile (and no
    // answer of an earlier attempt counts).
    it->second.inFlight = true;
    it->second.token = 0;
    ++inFlight_;
    it->second.deadline = Clock::now() + host_.settings().changeTimeout;
    it->second.edits = it->second.node ? it->second.node->edits : 0;
    it->second.sent = it->second.node ? it->second.node->contents : nullptr;
    auto change = it->second.change;
    auto ours = it->second.sent;
    auto size = sizeOf(ours);
    lock.unlock();
    auto verdict = check_.before(change, size, ours);
    lock.lock();
    it = queue_.find(seq);
    if (it == queue_.end()) return;
    auto& q = it->second;
    q.inFlight = false;
    --inFlight_;
    if (verdict.kind != Verdict::Kind::later) seenAgainLocked();
    std::optional<FollowRename> follow;
    const bool goes = checkedLocked(q, change, verdict, follow);
    if (follow) {
      lock.unlock();
      runDeferred();
      settling_->followRename(*follow);
      return;
    }
    if (!goes) return;
  }
  auto& q = it->second;
  if (q.node && !q.node->discarded && !eligibleLocked(q, Clock::now())) {
    // Checked again right before it goes, as when it was first allowed to
    // (the lock was let go since): a writer that opened it meanwhile, or
    // contents changed since, make it a new change that goes once they are
    // saved and quiet.
    changedLocked();
    return;
  }
  if ((q.change.kind == PendingChange::Kind::createFolder || q.change.kind == PendingChange::Kind::create) && q.node &&
      q.node->discarded) {
    // Removed in the mount before the service made it.
    endDiscardedLocked(q);
    return;
  }
  if ((q.change.kind == PendingChange::Kind::create || q.change.kind == PendingChange::Kind::createFolder) &&
      q.node && isLocalFolderId(q.node->parent)) {
    // Never a local identifier to the service: the folder is not there yet.
    if (auto folder = nodes_.folderSeqLocked(q.node->parent)) {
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
  ++inFlight_;
  q.token = nextToken_++;
  q.deadline = Clock::now() + host_.settings().changeTimeout;
  q.probes = 0;
  q.seenElsewhere.reset();
  q.probeAt = q.change.kind == PendingChange::Kind::modify ? Clock::now() + host_.settings().retryDelay
                                                           : Clock::time_point::max();
  q.edits = q.node ? q.node->edits : 0;
  q.sent = q.node ? q.node->contents : nullptr;
  q.large = q.sent && sizeOf(q.sent) > kLargeUpload;
  if (q.large) ++inFlightLarge_;
  q.small = q.sent && q.node && !q.node->folder && sizeOf(q.sent) <= kSmallUpload;
  if (q.small) ++inFlightSmall_;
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
  Outgoing outgoing;
  outgoing.kind = kind;
  outgoing.tmpl = std::move(tmpl);
  outgoing.base = base;
  outgoing.target = q.change.item;
  outgoing.contents = q.sent ? q.sent->path : fs::path();
  outgoing.name = q.change.name;
  lock.unlock();

  try {
    send_(outgoing, [this, seq, token](ChangeReply reply) { answered(seq, token, std::move(reply)); });
  } catch (const std::exception& e) {
    answered(seq, token,
             {nullptr, Error::withDescription(kFileProviderErrorDomain, error_code::kServerUnreachable, e.what())});
  } catch (...) {
    answered(seq, token, {nullptr, Error(std::string(kFileProviderErrorDomain), error_code::kServerUnreachable)});
  }
}

void WriteBackQueue::answered(std::int64_t seq, std::uint64_t token, ChangeReply reply) {
  {
    MutexLock lock(nodes_.mu);
    auto it = queue_.find(seq);
    if (it == queue_.end() || !it->second.inFlight || it->second.token != token) return;  // an old attempt
    auto& q = it->second;
    q.inFlight = false;
    --inFlight_;
    endFlightLocked(q);
    if (reply.error && q.change.kind == PendingChange::Kind::createFolder &&
        reply.error->is(kFileProviderErrorDomain, error_code::kFilenameCollision)) {
      // A folder of that name appeared meanwhile: once the service's listing
      // shows it, what was made here goes into it.
      logger().notice("a folder named \"" + q.change.name + "\" appeared on the service; the one made here merges into it");
      q.change.attempts += 1;
      q.verify = true;
      q.due = q.change.attempts > 1 ? Clock::now() + host_.settings().retryDelay : Clock::now();
      q.change.state = PendingChange::State::pending;
      journalLocked(q);
    } else if (reply.error) {
      if (signedOutLocked(q, *reply.error)) {
        retryLocked(q, *reply.error);
      } else if (q.change.kind == PendingChange::Kind::createFolder &&
                 reply.error->is(kFileProviderErrorDomain, error_code::kServerUnreachable)) {
        // The extension answers every failure of a folder's create, a
        // refusal too, with "the service cannot be reached". The service is
        // asked at once: when it does not answer, it is an outage, and the
        // create is tried again; when it answers (it lists the parent,
        // without the folder), the folder was refused, or the request was
        // lost on its way: see Settling::checkedLocked.
        q.change.attempts += 1;
        q.refusal = Error::withDescription(kFileProviderErrorDomain, error_code::kServerUnreachable,
                                           "the service did not take the folder, twice, though it answered right "
                                           "after each time; perhaps a name it does not allow");
        q.refusalUnsure = true;
        q.verify = true;
        q.due = Clock::now();
        journalLocked(q);
      } else if (isTransient(*reply.error)) {
        retryLocked(q, *reply.error);
      } else if (q.change.kind != PendingChange::Kind::remove && !q.refusal) {
        // A refusal is told apart from a folder or an item someone removed
        // meanwhile (then the work done here is sent again as new items) by
        // asking the service, once, before the change counts as refused.
        q.refusal = reply.error;
        q.refusalUnsure = false;
        q.verify = true;
        q.due = Clock::now();
      } else {
        recoverLocked(q, *reply.error);
      }
    } else if (!reply.item && q.change.kind != PendingChange::Kind::remove) {
      // Taken, but without the item: the service tells what it holds.
      q.verify = true;
      q.due = Clock::now();
    } else {
      settling_->nodesHeld();
      settling_->landedLocked(q, reply.item);
    }
    changedLocked();
  }
  runDeferred();
}

bool WriteBackQueue::signedOutLocked(Queued& q, const Error& error) {
  if (!error.is(kFileProviderErrorDomain, error_code::kNotAuthenticated)) return false;
  // A refusal met while the service could not be seen is no refusal: it is
  // asked again once it can.
  q.refusal.reset();
  if (signedOut_) return true;
  signedOut_ = true;
  host_.tell(
      Logger::Level::notice, "waiting for sign-in",
      "the room cannot reach the service until you sign in again (" + error.debugDescription() + "); " +
          (queue_.size() == 1 ? std::string("the change made here waits and goes as it is")
                              : "the " + std::to_string(queue_.size()) + " changes made here wait and go as they are") +
          " once you have signed in");
  return true;
}

void WriteBackQueue::seenAgainLocked() {
  if (!std::exchange(signedOut_, false)) return;
  logger().notice("the service answers again; the changes made here go on");
}

void WriteBackQueue::retryLocked(Queued& q, const Error& error) {
  q.change.attempts += 1;
  q.retrying = true;
  q.change.state = PendingChange::State::pending;
  // It may have reached the service all the same (an answer lost on the way).
  if (q.change.kind != PendingChange::Kind::remove) q.verify = true;
  auto pause = host_.settings().retryDelay;
  for (int i = 1; i < q.change.attempts && pause < host_.settings().retryDelayCap; ++i) pause *= 2;
  pause = std::min(pause, host_.settings().retryDelayCap);
  q.due = Clock::now() + pause;
  journalLocked(q);
  repeatedFailures().log(logger(), Logger::Level::notice,
                         "retry " + error.domain() + " " + std::to_string(error.code()),
                         "the change of \"" + q.change.name + "\" is tried again in " + std::to_string(pause.count()) +
                             " ms: " + error.debugDescription());
  changedLocked();
}

void WriteBackQueue::deferLocked(std::function<void()> work) {
  afterLock_.push_back(std::move(work));
  ++unfinished_;
}

void WriteBackQueue::finishDeferredLocked() {
  --unfinished_;
  changedLocked();
}

void WriteBackQueue::runDeferred() {
  std::vector<std::function<void()>> work;
  {
    MutexLock lock(nodes_.mu);
    work.swap(afterLock_);
  }
  for (auto& step : work) step();
}

}  // namespace platform::fileprovider::fuse
