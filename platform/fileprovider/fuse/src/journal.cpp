// The domain's journal in SQLite.
#include "journal.h"

#include <sqlite3.h>

#include <system_error>

namespace platform::fileprovider::fuse::detail {

namespace {

constexpr const char* kErrorDomain = "SQLite";

// Holds one row per pending change, and seq orders them. AUTOINCREMENT keeps a seq from being
// reused after its row is deleted, so a new change always sorts after every earlier one. The
// DEFAULTs on the later columns are the same as in the ALTER statements in open(), so new and
// upgraded journals end up with the same table.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS changes ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " kind INTEGER NOT NULL,"
    " state INTEGER NOT NULL,"
    " item TEXT NOT NULL,"
    " parent TEXT NOT NULL,"
    " name TEXT NOT NULL,"
    " item_record TEXT NOT NULL,"
    " contents TEXT NOT NULL,"
    " modified INTEGER NOT NULL,"
    " attempts INTEGER NOT NULL,"
    " after INTEGER NOT NULL,"
    " size INTEGER NOT NULL DEFAULT -1,"
    " sent_as TEXT NOT NULL DEFAULT '',"
    " base_version TEXT NOT NULL DEFAULT '',"
    " discarded INTEGER NOT NULL DEFAULT 0,"
    " theirs_version TEXT NOT NULL DEFAULT '',"
    " landed_record TEXT NOT NULL DEFAULT '')";

// The dates of versions sent from here (a table added later: older journals
// get it, empty, at their next open).
constexpr const char* kSentDatesSchema =
    "CREATE TABLE IF NOT EXISTS sent_dates ("
    " item TEXT PRIMARY KEY,"
    " content_version TEXT NOT NULL,"
    " modified INTEGER NOT NULL)";

// A statement in use: prepared once per journal (the writes come with every
// close in the mount) and reset for the next use at the end of its scope.
class Statement {
 public:
  // The cached handle belongs to the Journal and is prepared only on first use. If that prepare
  // fails, SQLite leaves the handle null and rc_ keeps the failure, so the next use tries again.
  // When the handle is already cached, rc_ stays SQLITE_OK.
  Statement(sqlite3* db, sqlite3_stmt*& cached, const char* sql) {
    if (!cached) rc_ = sqlite3_prepare_v2(db, sql, -1, &cached, nullptr);
    stmt_ = cached;
  }
  // Resetting and clearing bindings leaves the cached statement ready for the next caller. Each
  // caller builds the Statement after taking mu_, so this destructor runs before the lock is
  // released.
  ~Statement() {
    if (!stmt_) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  bool ok() const { return rc_ == SQLITE_OK && stmt_; }
  sqlite3_stmt* get() const { return stmt_; }
  // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary such as the result of hex() in
  // bindChange may be destroyed right after the bind.
  void bind(int i, const std::string& text) { sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT); }
  void bind(int i, std::int64_t value) { sqlite3_bind_int64(stmt_, i, value); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

// Calls sqlite3_column_text before sqlite3_column_bytes so the byte count matches the converted
// text. Embedded NULs are kept, and a NULL column gives an empty string.
std::string textAt(sqlite3_stmt* stmt, int column) {
  const auto* text = sqlite3_column_text(stmt, column);
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)))
              : std::string();
}

std::string hex(const Bytes& bytes);
Bytes unhex(const std::string& text);

// Binds every column parameter except ?11, which insert leaves out and update binds to seq in its
// WHERE clause. Placeholder numbers in the SQL of insert and update must stay in step with these
// indexes.
void bindChange(Statement& s, const PendingChange& c) {
  s.bind(1, static_cast<std::int64_t>(c.kind));
  s.bind(2, static_cast<std::int64_t>(c.state));
  s.bind(3, c.item);
  s.bind(4, c.parent);
  s.bind(5, c.name);
  s.bind(6, c.itemRecord);
  s.bind(7, c.contents.string());
  s.bind(8, c.modifiedNs);
  s.bind(9, static_cast<std::int64_t>(c.attempts));
  s.bind(10, c.after);
  s.bind(12, c.size);
  std::string sentAs;
  // sentAs is stored as a JSON array of [parent, name] pairs. It is left as the empty string when
  // there are none, which matches the column default and what placesOf reads back as no places.
  if (!c.sentAs.empty()) {
    auto places = nlohmann::json::array();
    for (const auto& [parent, name] : c.sentAs) places.push_back({parent, name});
    sentAs = places.dump();
  }
  s.bind(13, sentAs);
  s.bind(14, hex(c.baseVersion));
  s.bind(15, static_cast<std::int64_t>(c.discarded ? 1 : 0));
  s.bind(16, hex(c.theirsVersion));
  s.bind(17, c.landedRecord);
}

// Reverses the sent_as encoding. Text that does not parse, or that is not an array, gives no
// places, and entries that are not two strings are skipped. For example, [["p","n"],[1]] gives the
// single pair ("p", "n").
std::vector<std::pair<ItemIdentifier, std::string>> placesOf(const std::string& text) {
  std::vector<std::pair<ItemIdentifier, std::string>> out;
  if (text.empty()) return out;
  auto places = nlohmann::json::parse(text, nullptr, false);
  if (!places.is_array()) return out;
  for (const auto& place : places) {
    if (place.is_array() && place.size() == 2 && place[0].is_string() && place[1].is_string()) {
      out.emplace_back(place[0].get<std::string>(), place[1].get<std::string>());
    }
  }
  return out;
}

// Two lowercase digits per byte, high nibble first: the byte 0xA7 becomes "a7".
std::string hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Reads back the lowercase pairs hex() writes: "a7" gives 10*16+7 = 167. A trailing unpaired digit
// is dropped, and an empty string gives no bytes.
Bytes unhex(const std::string& text) {
  Bytes out;
  auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(value(text[i]) * 16 + value(text[i + 1])));
  }
  return out;
}

std::int64_t nanoseconds(Date date) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch()).count();
}

Date dateOf(std::int64_t ns) {
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace

Result<std::unique_ptr<Journal>> Journal::open(const std::filesystem::path& path) {
  std::error_code ec;
  // A failure here is ignored; if the directory really is missing, the open below fails and
  // reports it.
  std::filesystem::create_directories(path.parent_path(), ec);
  sqlite3* db = nullptr;
  // FULLMUTEX serializes calls on the connection inside SQLite. The cached statements and the
  // "last error" of the connection still need mu_ around each whole sequence of calls.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  // sqlite3_open_v2 can hand back a connection even when it fails, and it carries the better
  // message. It must still be closed; closing a null handle does nothing.
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return Error::withDescription(kErrorDomain, rc, "the journal " + path.string() + " cannot be opened: " + message);
  }
  std::unique_ptr<Journal> journal(new Journal(db));
  // Another connection holding the database lock makes statements wait up to 5000 ms before they
  // fail as busy.
  sqlite3_busy_timeout(db, 5000);
  // Declared after journal, so on an early return the lock is released before the unique_ptr
  // destroys the Journal and its mutex.
  MutexLock lock(journal->mu_);
  // A committed change survives a crash of this process at once (it is in
  // the log, which the next open reads); it survives a power loss once the
  // log was synced (sync(), what fsync() in the mount asks for), as a file
  // on a local disk does.
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", kSchema, kSentDatesSchema}) {
    // WAL mode is set before the tables are created. Any failure returns at once, and the
    // half-set-up Journal is then closed by its destructor.
    if (auto error = journal->execLocked(sql)) return *error;
  }
  // Journals of earlier versions lack the later columns.
  auto lacks = [db](const char* column) {
    // Preparing a SELECT of the column fails only if the column does not exist. LIMIT 0 keeps the
    // probe from reading rows, and finalizing a null probe does nothing.
    sqlite3_stmt* probe = nullptr;
    bool has = sqlite3_prepare_v2(db, (std::string("SELECT ") + column + " FROM changes LIMIT 0").c_str(), -1, &probe,
                                  nullptr) == SQLITE_OK;
    sqlite3_finalize(probe);
    return !has;
  };
  if (lacks("size")) {
    if (auto error = journal->execLocked("ALTER TABLE changes ADD COLUMN size INTEGER NOT NULL DEFAULT -1")) return *error;
  }
  if (lacks("sent_as")) {
    if (auto error = journal->execLocked("ALTER TABLE changes ADD COLUMN sent_as TEXT NOT NULL DEFAULT ''")) return *error;
  }
  if (lacks("base_version")) {
    if (auto error = journal->execLocked("ALTER TABLE changes ADD COLUMN base_version TEXT NOT NULL DEFAULT ''"))
      return *error;
  }
  if (lacks("discarded")) {
    if (auto error = journal->execLocked("ALTER TABLE changes ADD COLUMN discarded INTEGER NOT NULL DEFAULT 0"))
      return *error;
  }
  if (lacks("theirs_version")) {
    if (auto error = journal->execLocked("ALTER TABLE changes ADD COLUMN theirs_version TEXT NOT NULL DEFAULT ''"))
      return *error;
  }
  if (lacks("landed_record")) {
    if (auto error = journal->execLocked("ALTER TABLE changes ADD COLUMN landed_record TEXT NOT NULL DEFAULT ''"))
      return *error;
  }
  return journal;
}

Journal::~Journal() {
  // Statements never used are still null, and finalizing null does nothing. The statements must
  // all be finalized before the close so the connection can close.
  for (auto* stmt : {select_, insert_, update_, erase_, rememberDate_, forgetDate_}) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

// Reads the code and message of the most recent failed call on db_. It must therefore run under
// mu_ and before any other call on the connection overwrites them.
std::optional<Error> Journal::errorLocked(const char* what) {
  return Error::withDescription(kErrorDomain, sqlite3_errcode(db_),
                                std::string("journal ") + what + ": " + sqlite3_errmsg(db_));
}

std::optional<Error> Journal::execLocked(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return errorLocked(sql);
  return std::nullopt;
}

std::vector<PendingChange> Journal::changes() {
  MutexLock lock(mu_);
  std::vector<PendingChange> out;
  // Columns are read back by position, so the order in this SELECT must match the indexes below.
  // ORDER BY seq returns changes in the order they were inserted.
  Statement s(db_, select_,
              "SELECT seq, kind, state, item, parent, name, item_record, contents, modified, attempts, after, size, sent_as,"
              " base_version, discarded, theirs_version, landed_record FROM changes ORDER BY seq");
  if (!s.ok()) return out;
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    PendingChange c;
    c.seq = sqlite3_column_int64(s.get(), 0);
    c.kind = static_cast<PendingChange::Kind>(sqlite3_column_int(s.get(), 1));
    c.state = static_cast<PendingChange::State>(sqlite3_column_int(s.get(), 2));
    c.item = textAt(s.get(), 3);
    c.parent = textAt(s.get(), 4);
    c.name = textAt(s.get(), 5);
    c.itemRecord = textAt(s.get(), 6);
    c.contents = textAt(s.get(), 7);
    c.modifiedNs = sqlite3_column_int64(s.get(), 8);
    c.attempts = sqlite3_column_int(s.get(), 9);
    c.after = sqlite3_column_int64(s.get(), 10);
    c.size = sqlite3_column_int64(s.get(), 11);
    c.sentAs = placesOf(textAt(s.get(), 12));
    c.baseVersion = unhex(textAt(s.get(), 13));
    c.discarded = sqlite3_column_int(s.get(), 14) != 0;
    c.theirsVersion = unhex(textAt(s.get(), 15));
    c.landedRecord = textAt(s.get(), 16);
    out.push_back(std::move(c));
  }
  return out;
}

// On success writes the new row's seq back into change. seq is the INTEGER PRIMARY KEY, so it
// equals the last inserted rowid, and mu_ keeps any other insert on this connection from coming in
// between.
std::optional<Error> Journal::insert(PendingChange& change) {
  MutexLock lock(mu_);
  Statement s(db_, insert_,
              "INSERT INTO changes (kind, state, item, parent, name, item_record, contents, modified, attempts, after, size,"
              " sent_as, base_version, discarded, theirs_version, landed_record)"
              " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?12, ?13, ?14, ?15, ?16, ?17)");
  if (!s.ok()) return errorLocked("insert");
  bindChange(s, change);
  if (sqlite3_step(s.get()) != SQLITE_DONE) return errorLocked("insert");
  change.seq = sqlite3_last_insert_rowid(db_);
  return std::nullopt;
}

// Matches on seq. If no row has that seq, nothing changes and no error is returned.
std::optional<Error> Journal::update(const PendingChange& change) {
  MutexLock lock(mu_);
  Statement s(db_, update_,
              "UPDATE changes SET kind = ?1, state = ?2, item = ?3, parent = ?4, name = ?5, item_record = ?6,"
              " contents = ?7, modified = ?8, attempts = ?9, after = ?10, size = ?12, sent_as = ?13,"
              " base_version = ?14, discarded = ?15, theirs_version = ?16, landed_record = ?17 WHERE seq = ?11");
  if (!s.ok()) return errorLocked("update");
  bindChange(s, change);
  s.bind(11, change.seq);
  if (sqlite3_step(s.get()) != SQLITE_DONE) return errorLocked("update");
  return std::nullopt;
}

std::optional<Error> Journal::erase(std::int64_t seq) {
  MutexLock lock(mu_);
  Statement s(db_, erase_, "DELETE FROM changes WHERE seq = ?1");
  if (!s.ok()) return errorLocked("erase");
  s.bind(1, seq);
  if (sqlite3_step(s.get()) != SQLITE_DONE) return errorLocked("erase");
  return std::nullopt;
}

// Atomically moves every change whose parent is from under to, and deletes change seq. For
// example, after land(5, "a", "b") a change with parent "a" has parent "b", and row 5 is gone.
// BEGIN fails if a transaction from begin() is still open, so this must not be called between
// begin() and commit().
std::optional<Error> Journal::land(std::int64_t seq, const ItemIdentifier& from, const ItemIdentifier& to) {
  MutexLock lock(mu_);
  if (auto error = execLocked("BEGIN IMMEDIATE")) return error;
  auto step = [&](const char* sql, bool twoTexts) -> bool {
    // The statements are prepared and finalized on each call rather than cached, since land runs
    // its two statements only here.
    mu_.assertHeld();  // called right here, under the lock
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) return false;
    if (twoTexts) {
      sqlite3_bind_text(stmt, 1, to.data(), static_cast<int>(to.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 2, from.data(), static_cast<int>(from.size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_int64(stmt, 1, seq);
    }
    bool done = sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_finalize(stmt);
    return done;
  };
  if (!step("UPDATE changes SET parent = ?1 WHERE parent = ?2", true) ||
      !step("DELETE FROM changes WHERE seq = ?1", false)) {
    // The error is taken before ROLLBACK so that it describes the failed step, not the rollback.
    auto error = errorLocked("land");
    execLocked("ROLLBACK");
    return error;
  }
  // A failed COMMIT can leave the transaction open; rolling back makes sure later calls do not run
  // inside it.
  if (auto error = execLocked("COMMIT")) {
    execLocked("ROLLBACK");
    return error;
  }
  return std::nullopt;
}

// Opens a transaction that covers the insert, update and erase calls that follow, each of which
// takes mu_ on its own. It must be ended by commit() or rollback().
std::optional<Error> Journal::begin() {
  MutexLock lock(mu_);
  return execLocked("BEGIN IMMEDIATE");
}

std::optional<Error> Journal::commit() {
  MutexLock lock(mu_);
  if (auto error = execLocked("COMMIT")) {
    execLocked("ROLLBACK");
    return error;
  }
  return std::nullopt;
}

void Journal::rollback() {
  MutexLock lock(mu_);
  // sqlite3_get_autocommit is nonzero when no transaction is open, so calling rollback() without
  // one does nothing.
  if (!sqlite3_get_autocommit(db_)) execLocked("ROLLBACK");
}

std::optional<Error> Journal::sync() {
  MutexLock lock(mu_);
  // A checkpoint syncs the log before it copies the log into the database,
  // and the database after: every committed change is then on the disk.
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_FULL, nullptr, nullptr);
  if (rc != SQLITE_OK) return errorLocked("sync");
  return std::nullopt;
}

std::vector<SentDate> Journal::sentDates() {
  MutexLock lock(mu_);
  std::vector<SentDate> out;
  sqlite3_stmt* stmt = nullptr;
  // Prepared and finalized on each call rather than cached like the other statements.
  if (sqlite3_prepare_v2(db_, "SELECT item, content_version, modified FROM sent_dates", -1, &stmt, nullptr) != SQLITE_OK)
    return out;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    SentDate d;
    d.item = textAt(stmt, 0);
    d.contentVersion = unhex(textAt(stmt, 1));
    d.modifiedNs = sqlite3_column_int64(stmt, 2);
    out.push_back(std::move(d));
  }
  sqlite3_finalize(stmt);
  return out;
}

// INSERT OR REPLACE on the item key keeps only the latest date sent for each item.
std::optional<Error> Journal::rememberSentDate(const SentDate& date) {
  MutexLock lock(mu_);
  Statement s(db_, rememberDate_,
              "INSERT OR REPLACE INTO sent_dates (item, content_version, modified) VALUES (?1, ?2, ?3)");
  if (!s.ok()) return errorLocked("remember a sent date");
  s.bind(1, date.item);
  s.bind(2, hex(date.contentVersion));
  s.bind(3, date.modifiedNs);
  if (sqlite3_step(s.get()) != SQLITE_DONE) return errorLocked("remember a sent date");
  return std::nullopt;
}

std::optional<Error> Journal::forgetSentDate(const ItemIdentifier& item) {
  MutexLock lock(mu_);
  // Deleting an item that has no row still succeeds.
  Statement s(db_, forgetDate_, "DELETE FROM sent_dates WHERE item = ?1");
  if (!s.ok()) return errorLocked("forget a sent date");
  s.bind(1, item);
  if (sqlite3_step(s.get()) != SQLITE_DONE) return errorLocked("forget a sent date");
  return std::nullopt;
}

// Fields the item does not have are left out of the record, so itemFromRecord can tell absent from
// zero. Versions are stored as hex and dates as nanoseconds since the epoch.
std::string itemToRecord(const Item& item) {
  nlohmann::json j;
  j["id"] = item.itemIdentifier();
  if (auto parent = item.parentItemIdentifier()) j["parent"] = *parent;
  j["name"] = item.filename();
  j["caps"] = item.capabilities();
  j["contentVersion"] = hex(item.itemVersion().contentVersion);
  j["metadataVersion"] = hex(item.itemVersion().metadataVersion);
  j["type"] = item.contentType().identifier();
  if (auto d = item.creationDate()) j["created"] = nanoseconds(*d);
  if (auto d = item.contentModificationDate()) j["modified"] = nanoseconds(*d);
  if (auto d = item.lastUsedDate()) j["lastUsed"] = nanoseconds(*d);
  if (auto size = item.documentSize()) j["size"] = *size;
  return j.dump();
}

// Parsing does not throw, and text that is not a JSON object with an "id" gives nullptr. Missing
// fields fall back to an empty name, no capabilities and the generic data type.
std::shared_ptr<ItemTemplate> itemFromRecord(const std::string& record) {
  auto j = nlohmann::json::parse(record, nullptr, false);
  if (!j.is_object() || !j.contains("id")) return nullptr;
  auto t = std::make_shared<ItemTemplate>();
  t->identifier = j.value("id", "");
  if (j.contains("parent")) t->parent = j.value("parent", "");
  t->name = j.value("name", "");
  t->caps = j.value("caps", ItemCapabilities{0});
  t->version.contentVersion = unhex(j.value("contentVersion", ""));
  t->version.metadataVersion = unhex(j.value("metadataVersion", ""));
  t->type = UTType(j.value("type", UTType::data().identifier()));
  // Optional fields are set only when present, as itemToRecord writes them.
  if (j.contains("created")) t->created = dateOf(j.value("created", std::int64_t{0}));
  if (j.contains("modified")) t->modified = dateOf(j.value("modified", std::int64_t{0}));
  if (j.contains("lastUsed")) t->lastUsed = dateOf(j.value("lastUsed", std::int64_t{0}));
  if (j.contains("size")) t->size = j.value("size", std::uint64_t{0});
  return t;
}

}  // namespace platform::fileprovider::fuse::detail
