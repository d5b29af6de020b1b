// Attempts in SQLite: WAL, so the summary can read while the station writes;
// one transaction per write, so a killed station leaves every finished row
// and at most its running attempts unfinished.
#include <sqlite3.h>

#include "station/records.h"

namespace station {

namespace {

constexpr int kSchemaVersion = 1;

constexpr const char *kSchema = R"(
CREATE TABLE IF NOT EXISTS attempts (
  id TEXT PRIMARY KEY,
  board TEXT NOT NULL,
  attempt INTEGER NOT NULL,
  station TEXT NOT NULL,
  slot TEXT NOT NULL,
  port TEXT NOT NULL,
  device TEXT,
  usb_serial TEXT,
  usb_vendor TEXT,
  usb_product TEXT,
  image_sha256 TEXT,
  files TEXT,
  arguments TEXT NOT NULL,
  tool_version TEXT,
  started TEXT NOT NULL,
  ended TEXT,
  exit_status INTEGER,
  signal TEXT,
  result TEXT,
  reason TEXT,
  seconds REAL,
  log TEXT
);
CREATE INDEX IF NOT EXISTS attempts_started ON attempts(started);
)";

struct DbCloser {
  void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

void bind_text(sqlite3_stmt *s, int i, const std::string &v, bool null_when_empty = true) {
  if (v.empty() && null_when_empty) sqlite3_bind_null(s, i);
  else sqlite3_bind_text(s, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}
void bind_opt(sqlite3_stmt *s, int i, const std::optional<std::string> &v) {
  if (v) sqlite3_bind_text(s, i, v->c_str(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
  else sqlite3_bind_null(s, i);
}

std::string column_text(sqlite3_stmt *s, int i) {
  const unsigned char *t = sqlite3_column_text(s, i);
  return t ? reinterpret_cast<const char *>(t) : "";
}
std::optional<std::string> column_opt(sqlite3_stmt *s, int i) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
  return column_text(s, i);
}

class SqliteStore final : public RecordStore {
 public:
  explicit SqliteStore(sqlite3 *db) : db_(db) {}

  std::string prepare() {
    // A reader (the summary, a status page) waits a little for the writer
    // instead of failing at once.
    sqlite3_busy_timeout(db_.get(), 5000);
    if (auto why = exec("PRAGMA journal_mode=WAL"); !why.empty()) return why;
    // In WAL, NORMAL loses at most the last commits on a power cut, never the
    // file's integrity; a killed process loses nothing committed.
    if (auto why = exec("PRAGMA synchronous=NORMAL"); !why.empty()) return why;
    Stmt v;
    if (auto why = prep("PRAGMA user_version", v); !why.empty()) return why;
    int version = sqlite3_step(v.get()) == SQLITE_ROW ? sqlite3_column_int(v.get(), 0) : 0;
    if (version > kSchemaVersion)
      return "the records are of a newer layout (" + std::to_string(version) + ") than this station knows (" +
             std::to_string(kSchemaVersion) + ")";
    if (version < kSchemaVersion) {
      if (auto why = exec(std::string("BEGIN IMMEDIATE;") + kSchema + "PRAGMA user_version=" +
                          std::to_string(kSchemaVersion) + ";COMMIT;");
          !why.empty()) {
        exec("ROLLBACK");
        return why;
      }
    }
    if (auto why = prep("INSERT INTO attempts (id, board, attempt, station, slot, port, device, usb_serial, "
                        "usb_vendor, usb_product, image_sha256, files, arguments, tool_version, started, log) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
                        insert_);
        !why.empty())
      return why;
    if (auto why = prep("UPDATE attempts SET ended = ?2, exit_status = ?3, signal = ?4, result = ?5, reason = ?6, "
                        "seconds = ?7, log = ?8 WHERE id = ?1",
                        update_);
        !why.empty())
      return why;
    return prep("SELECT id, board, attempt, station, slot, port, device, usb_serial, usb_vendor, usb_product, "
                "image_sha256, files, arguments, tool_version, started, ended, exit_status, signal, result, "
                "reason, seconds, log FROM attempts WHERE started >= ?1 ORDER BY started, id",
                select_);
  }

  std::string begin(const AttemptRecord &r) override {
    sqlite3_stmt *s = insert_.get();
    sqlite3_reset(s);
    bind_text(s, 1, r.id, false);
    bind_text(s, 2, r.board, false);
    sqlite3_bind_int(s, 3, r.attempt);
    bind_text(s, 4, r.station, false);
    bind_text(s, 5, r.slot, false);
    bind_text(s, 6, r.port, false);
    bind_text(s, 7, r.device);
    bind_opt(s, 8, r.usb_serial);
    bind_opt(s, 9, r.usb_vendor);
    bind_opt(s, 10, r.usb_product);
    bind_text(s, 11, r.image_sha256);
    bind_text(s, 12, r.files);
    bind_text(s, 13, r.arguments, false);
    bind_text(s, 14, r.tool_version);
    bind_text(s, 15, r.started, false);
    bind_text(s, 16, r.log);
    return step(s);
  }

  std::string finish(const AttemptRecord &r) override {
    sqlite3_stmt *s = update_.get();
    sqlite3_reset(s);
    bind_text(s, 1, r.id, false);
    bind_opt(s, 2, r.ended);
    if (r.exit_status) sqlite3_bind_int(s, 3, *r.exit_status);
    else sqlite3_bind_null(s, 3);
    bind_text(s, 4, r.signal);
    bind_text(s, 5, r.result);
    bind_text(s, 6, r.reason);
    if (r.seconds) sqlite3_bind_double(s, 7, *r.seconds);
    else sqlite3_bind_null(s, 7);
    bind_text(s, 8, r.log);
    if (auto why = step(s); !why.empty()) return why;
    if (sqlite3_changes(db_.get()) != 1) return "no record " + r.id + " to complete";
    return {};
  }

  std::string attempts(const std::string &since, std::vector<AttemptRecord> &out) override {
    sqlite3_stmt *s = select_.get();
    sqlite3_reset(s);
    bind_text(s, 1, since, false);
    for (;;) {
      int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return sqlite3_errmsg(db_.get());
      AttemptRecord r;
      r.id = column_text(s, 0);
      r.board = column_text(s, 1);
      r.attempt = sqlite3_column_int(s, 2);
      r.station = column_text(s, 3);
      r.slot = column_text(s, 4);
      r.port = column_text(s, 5);
      r.device = column_text(s, 6);
      r.usb_serial = column_opt(s, 7);
      r.usb_vendor = column_opt(s, 8);
      r.usb_product = column_opt(s, 9);
      r.image_sha256 = column_text(s, 10);
      r.files = column_text(s, 11);
      r.arguments = column_text(s, 12);
      r.tool_version = column_text(s, 13);
      r.started = column_text(s, 14);
      r.ended = column_opt(s, 15);
      if (sqlite3_column_type(s, 16) != SQLITE_NULL) r.exit_status = sqlite3_column_int(s, 16);
      r.signal = column_text(s, 17);
      r.result = column_text(s, 18);
      r.reason = column_text(s, 19);
      if (sqlite3_column_type(s, 20) != SQLITE_NULL) r.seconds = sqlite3_column_double(s, 20);
      r.log = column_text(s, 21);
      out.push_back(std::move(r));
    }
    sqlite3_reset(s);
    return {};
  }

 private:
  std::string exec(const std::string &sql) {
    char *msg = nullptr;
    if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) return {};
    std::string why = msg ? msg : sqlite3_errmsg(db_.get());
    sqlite3_free(msg);
    return why;
  }
  std::string prep(const char *sql, Stmt &stmt) {
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql, -1, &s, nullptr) != SQLITE_OK) return sqlite3_errmsg(db_.get());
    stmt.reset(s);
    return {};
  }
  // One statement is its own transaction: committed when step returns.
  std::string step(sqlite3_stmt *s) {
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    return rc == SQLITE_DONE ? std::string() : std::string(sqlite3_errmsg(db_.get()));
  }

  std::unique_ptr<sqlite3, DbCloser> db_;
  Stmt insert_, update_, select_;
};

}  // namespace

std::unique_ptr<RecordStore> open_sqlite_store(const std::string &path, std::string &why) {
  sqlite3 *raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  auto store = std::make_unique<SqliteStore>(raw);  // owns raw, also on failure
  if (rc != SQLITE_OK) {
    why = path + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    return nullptr;
  }
  if (auto failed = store->prepare(); !failed.empty()) {
    why = path + ": " + failed;
    return nullptr;
  }
  return store;
}

}  // namespace station
