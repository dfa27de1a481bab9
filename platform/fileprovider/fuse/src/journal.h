// The journal of a mounted domain: a SQLite database (write-ahead log) that
// holds the local changes not yet accepted by the extension, so that a crash
// or a reboot loses none of them and the next start resumes the queue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "annotated_mutex.h"
#include "platform/fileprovider.h"

struct sqlite3;
struct sqlite3_stmt;

namespace platform::fileprovider::fuse::detail {

// One change waiting for the extension.
struct PendingChange {
  // Stored as numbers: new kinds go at the end.
  enum class Kind { create = 0, modify = 1, remove = 2, createFolder = 3 };
  enum class State {
    pending = 0,  // waits for its turn
    sent = 1,     // handed to the extension; its answer has not been seen
  };
  std::int64_t seq = 0;  // order of the changes; set by the journal
  Kind kind = Kind::create;
  State state = State::pending;
  ItemIdentifier item;    // the service's item; empty for a file not created yet
  ItemIdentifier parent;  // where the file or folder shows (a local folder's identifier while it waits)
  std::string name;
  std::string itemRecord;        // the item as last seen (itemToRecord), for modify and remove
  std::filesystem::path contents;  // local contents (create, modify)
  std::int64_t modifiedNs = 0;     // content-modification date, ns since the epoch
  int attempts = 0;
  std::int64_t after = 0;  // a change (seq) that has to land first; 0 for none
  // Bytes of the contents when the change was recorded; -1 when not known.
  // Contents of another size after a restart were not all on the disk.
  std::int64_t size = -1;
  // A create whose answer was lost and that was renamed or moved since: the
  // (folder, name) pairs it may have reached the service under.
  std::vector<std::pair<ItemIdentifier, std::string>> sentAs;
  // A modify: the content version of the item its contents started from
  // (empty when not known: the version in `itemRecord` then). When the
  // service's version moved on meanwhile, the change is a conflict copy.
  Bytes baseVersion;
  // A create (of a file or a folder) whose file or folder was removed here
  // while the create was on its way, or while its answer was unknown: it
  // is never sent again; if the service made it, it is removed there.
  bool discarded = false;
  // A change of a file that landed while someone else saved it too (more
  // than one version after its base): the item as ours landed
  // (itemToRecord), journaled with the landing so that a restart settles it
  // alike; and, in journals of earlier releases, the version of theirs ours
  // went on top of. Empty when none.
  Bytes theirsVersion;
  std::string landedRecord;
};

// The date a version this mount sent was given here (the date of its last
// write, or one a program set); the service dates a version by its arrival.
struct SentDate {
  ItemIdentifier item;
  Bytes contentVersion;
  std::int64_t modifiedNs = 0;  // ns since the epoch
};

class Journal {
 public:
  // Opens (creating when missing) the journal at `path`.
  static Result<std::unique_ptr<Journal>> open(const std::filesystem::path& path);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Every change, oldest first.
  std::vector<PendingChange> changes();
  // Records a new change and sets its seq. When this returns, the change
  // survives a crash of the process; a power loss only after sync().
  std::optional<Error> insert(PendingChange& change);
  // Rewrites a change (by seq).
  std::optional<Error> update(const PendingChange& change);
  std::optional<Error> erase(std::int64_t seq);
  // A folder made here landed: the changes inside it (by parent) move to
  // the service's folder and its own change goes, in one step.
  std::optional<Error> land(std::int64_t seq, const ItemIdentifier& from, const ItemIdentifier& to);
  // Several writes as one step: what is written between begin() and
  // commit() survives a crash together or not at all (rolled back when
  // not committed). The caller keeps other writers out meanwhile (the
  // write-back queue holds the nodes lock throughout).
  std::optional<Error> begin();
  std::optional<Error> commit();
  void rollback();

  // Puts every change recorded so far on the disk (across a power loss).
  std::optional<Error> sync();

  // The dates of the versions sent from here, one per item (its latest).
  std::vector<SentDate> sentDates();
  std::optional<Error> rememberSentDate(const SentDate& date);
  std::optional<Error> forgetSentDate(const ItemIdentifier& item);

 private:
  explicit Journal(sqlite3* db) : db_(db) {}
  std::optional<Error> execLocked(const char* sql) CORVANE_REQUIRES(mu_);
  std::optional<Error> errorLocked(const char* what) CORVANE_REQUIRES(mu_);

  Mutex mu_;
  sqlite3* db_ CORVANE_GUARDED_BY(mu_);
  // Prepared statements, made at their first use.
  sqlite3_stmt* select_ CORVANE_GUARDED_BY(mu_) = nullptr;
  sqlite3_stmt* insert_ CORVANE_GUARDED_BY(mu_) = nullptr;
  sqlite3_stmt* update_ CORVANE_GUARDED_BY(mu_) = nullptr;
  sqlite3_stmt* erase_ CORVANE_GUARDED_BY(mu_) = nullptr;
  sqlite3_stmt* rememberDate_ CORVANE_GUARDED_BY(mu_) = nullptr;
  sqlite3_stmt* forgetDate_ CORVANE_GUARDED_BY(mu_) = nullptr;
};

// An item as one JSON text, and back (as an ItemTemplate).
std::string itemToRecord(const Item& item);
std::shared_ptr<ItemTemplate> itemFromRecord(const std::string& record);

}  // namespace platform::fileprovider::fuse::detail
