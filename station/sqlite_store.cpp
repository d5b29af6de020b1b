// Attempts in SQLite: WAL, so the summary can read while the station writes;
// one transaction per write, so a killed station leaves every finished row
// and at most its running attempts unfinished.
#include <sqlite3.h>

#include <charconv>
#include <cstdlib>
#include <map>

#include "station/sql.h"

namespace station {

namespace {

struct DbCloser {
  void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

class SqliteLink final : public SqlLink {
 public:
  explicit SqliteLink(sqlite3 *db) : db_(db) {}

  std::string prepare() {
    // A reader (the summary, a status page) waits a little for the writer
    // instead of failing at once.
    sqlite3_busy_timeout(db_.get(), 5000);
    if (auto why = exec("PRAGMA journal_mode=WAL"); !why.empty()) return why;
    // In WAL, NORMAL loses at most the last commits on a power cut, never the
    // file's integrity; a killed process loses nothing committed.
    return exec("PRAGMA synchronous=NORMAL");
  }

  std::string exec(const std::string &sql) override {
    char *msg = nullptr;
    if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) return {};
    std::string why = msg ? msg : sqlite3_errmsg(db_.get());
    sqlite3_free(msg);
    return why;
  }

  // One statement is its own transaction: committed when it returns.
  std::string run(const std::string &sql, const std::vector<SqlValue> &params, std::vector<SqlRow> *rows,
                  long *changed) override {
    auto &stmt = statements_[sql];
    if (!stmt) {
      sqlite3_stmt *s = nullptr;
      if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
        statements_.erase(sql);
        return sqlite3_errmsg(db_.get());
      }
      stmt.reset(s);
    }
    sqlite3_stmt *s = stmt.get();
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    for (size_t i = 0; i < params.size(); ++i) {
      const int at = static_cast<int>(i + 1);
      if (params[i]) sqlite3_bind_text(s, at, params[i]->c_str(), static_cast<int>(params[i]->size()), SQLITE_TRANSIENT);
      else sqlite3_bind_null(s, at);
    }
    for (;;) {
      const int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        std::string why = sqlite3_errmsg(db_.get());
        sqlite3_reset(s);
        return why;
      }
      if (!rows) continue;
      SqlRow row;
      for (int c = 0; c < sqlite3_column_count(s); ++c) row.push_back(column(s, c));
      rows->push_back(std::move(row));
    }
    sqlite3_reset(s);
    if (changed) *changed = sqlite3_changes(db_.get());
    return {};
  }

  std::string begin_layout() override { return exec("BEGIN IMMEDIATE"); }

  std::string layout_version(int &version) override {
    std::vector<SqlRow> rows;
    if (auto why = run("PRAGMA user_version", {}, &rows, nullptr); !why.empty()) return why;
    version = !rows.empty() && !rows[0].empty() && rows[0][0] ? std::atoi(rows[0][0]->c_str()) : 0;
    return {};
  }

  std::string set_layout_version(int version) override {
    return exec("PRAGMA user_version=" + std::to_string(version));
  }

 private:
  static SqlValue column(sqlite3_stmt *s, int c) {
    switch (sqlite3_column_type(s, c)) {
      case SQLITE_NULL:
        return std::nullopt;
      case SQLITE_FLOAT: {
        // Shortest text that reads back as the same double.
        char b[64];
        auto [p, ec] = std::to_chars(b, b + sizeof b, sqlite3_column_double(s, c));
        if (ec == std::errc()) return std::string(b, p);
        [[fallthrough]];
      }
      default: {
        const unsigned char *t = sqlite3_column_text(s, c);
        return std::string(t ? reinterpret_cast<const char *>(t) : "",
                           static_cast<size_t>(sqlite3_column_bytes(s, c)));
      }
    }
  }

  // Declared after the database, so the statements are finalized before it closes.
  std::unique_ptr<sqlite3, DbCloser> db_;
  std::map<std::string, Stmt> statements_;
};

}  // namespace

std::unique_ptr<SqlLink> open_sqlite_link(const std::string &path, std::string &why) {
  sqlite3 *raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  auto link = std::make_unique<SqliteLink>(raw);  // owns raw, also on failure
  if (rc != SQLITE_OK) {
    why = path + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    return nullptr;
  }
  if (auto failed = link->prepare(); !failed.empty()) {
    why = path + ": " + failed;
    return nullptr;
  }
  return link;
}

std::unique_ptr<RecordStore> open_sqlite_store(const std::string &path, std::string &why) {
  auto link = open_sqlite_link(path, why);
  if (!link) return nullptr;
  auto store = sql_store(std::move(link), Resent::refused, why);
  if (!store) why = path + ": " + why;
  return store;
}

}  // namespace station
