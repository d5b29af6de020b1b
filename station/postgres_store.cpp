// Attempts on a PostgreSQL server, through libpq: the same table and
// queries as the SQLite file, for many stations at once.
#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>

#include "station/postgres.h"
#include "station/sql.h"

namespace station {

namespace {

// Deleters for std::unique_ptr, so that connections, results and parsed options are released by
// libpq on every return path.
struct ConnCloser {
  void operator()(PGconn *c) const { PQfinish(c); }
};
struct ResultClearer {
  void operator()(PGresult *r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultClearer>;

struct OptionsFreer {
  void operator()(PQconninfoOption *o) const { PQconninfoFree(o); }
};
using Options = std::unique_ptr<PQconninfoOption, OptionsFreer>;

// The first line of libpq's message: its others are hints and context.
std::string message_of(const char *text) {
  // A null text counts as empty. Example: "ERROR:  relation t does not exist\nHINT: …" loses its
  // 8-character prefix and its second line, leaving "relation t does not exist".
  std::string s = text ? text : "";
  if (s.rfind("ERROR:  ", 0) == 0) s = s.substr(8);
  if (auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
  return s.empty() ? "the server gave no reason" : s;
}

// ?N as the server's $N.
std::string dollar_params(const std::string &sql) {
  std::string out = sql;
  // Only a '?' directly followed by a digit changes, so "?12" becomes "$12" while a lone "?"
  // stays; the bound i + 1 < size keeps out[i + 1] inside the string.
  for (size_t i = 0; i + 1 < out.size(); ++i)
    if (out[i] == '?' && out[i + 1] >= '0' && out[i + 1] <= '9') out[i] = '$';
  return out;
}

class PostgresLink final : public SqlLink {
 public:
  explicit PostgresLink(PGconn *c) : conn_(c) {}

  std::string exec(const std::string &sql) override {
    Result r(PQexec(conn_.get(), sql.c_str()));
    return failure(r.get());
  }

  std::string run(const std::string &sql, const std::vector<SqlValue> &params, std::vector<SqlRow> *rows,
                  long *changed) override {
    std::vector<const char *> values;
    // An empty SqlValue becomes a null pointer, which PQexecParams sends as SQL NULL; the null
    // types, lengths and formats and the final 0 make every parameter and column text.
    for (const auto &p : params) values.push_back(p ? p->c_str() : nullptr);
    Result r(PQexecParams(conn_.get(), dollar_params(sql).c_str(), static_cast<int>(values.size()), nullptr,
                          values.data(), nullptr, nullptr, 0));
    if (auto why = failure(r.get()); !why.empty()) return why;
    if (rows) {
      for (int i = 0; i < PQntuples(r.get()); ++i) {
        SqlRow row;
        for (int c = 0; c < PQnfields(r.get()); ++c)
          row.push_back(PQgetisnull(r.get(), i, c) ? SqlValue() : SqlValue(PQgetvalue(r.get(), i, c)));
        rows->push_back(std::move(row));
      }
    }
    // PQcmdTuples gives an empty string for commands with no row count, which atol reads as 0.
    if (changed) *changed = std::atol(PQcmdTuples(r.get()));
    return {};
  }

  // A transaction-scoped advisory lock: stations starting together create
  // the table one after another.
  std::string begin_layout() override {
    // The lock is released only when this transaction commits or rolls back, so a second station
    // waits here until the first has finished the layout.
    if (auto why = exec("BEGIN"); !why.empty()) return why;
    return exec("SELECT pg_advisory_xact_lock(7420124)");
  }

  std::string layout_version(int &version) override {
    std::vector<SqlRow> rows;
    // to_regclass yields NULL rather than failing when the table is missing, so a first start does
    // not abort the open transaction; "t" is the text form of true, and version stays 0 then.
    if (auto why = run("SELECT to_regclass('station_layout') IS NOT NULL", {}, &rows, nullptr); !why.empty()) return why;
    version = 0;
    if (rows.empty() || !rows[0][0] || *rows[0][0] != "t") return {};
    rows.clear();
    if (auto why = run("SELECT max(version) FROM station_layout", {}, &rows, nullptr); !why.empty()) return why;
    // max over an empty table is NULL, which also leaves version at 0.
    if (!rows.empty() && rows[0][0]) version = std::atoi(rows[0][0]->c_str());
    return {};
  }

  std::string set_layout_version(int version) override {
    // PQexec runs all three statements in one call; the delete before the insert keeps exactly one
    // row.
    return exec("CREATE TABLE IF NOT EXISTS station_layout (version INTEGER NOT NULL); DELETE FROM station_layout; "
                "INSERT INTO station_layout VALUES (" +
                std::to_string(version) + ")");
  }

 private:
  std::string failure(PGresult *r) {
    // A null result (no memory, or a lost connection) counts as fatal, and its reason comes from
    // the connection instead.
    const auto st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return {};
    return message_of(r ? PQresultErrorMessage(r) : PQerrorMessage(conn_.get()));
  }

  std::unique_ptr<PGconn, ConnCloser> conn_;
};

std::string option(const PQconninfoOption *opts, const char *name) {
  // The option array ends with a null keyword; an option with no value reads as empty.
  for (auto *o = opts; o && o->keyword; ++o)
    if (std::strcmp(o->keyword, name) == 0 && o->val) return o->val;
  return {};
}

}  // namespace

std::string refused_postgres_uri(const std::string &uri) {
  char *err = nullptr;
  Options opts(PQconninfoParse(uri.c_str(), &err));
  // On a parse failure libpq allocates err, which must be freed with PQfreemem; message_of copes
  // with a null err.
  if (!opts) {
    std::string why = message_of(err);
    PQfreemem(err);
    return "not a connection URI: " + why;
  }
  if (!option(opts.get(), "password").empty())
    return "the URI holds a password: give it through ~/.pgpass (or PGPASSFILE) or PGPASSWORD instead, so that it "
           "shows in no process list or log";
  return {};
}

std::string redacted_uri(const std::string &uri) {
  Options opts(PQconninfoParse(uri.c_str(), nullptr));
  if (!opts) return "postgresql://(unreadable)";
  const std::string user = option(opts.get(), "user"), host = option(opts.get(), "host"),
                    port = option(opts.get(), "port"), db = option(opts.get(), "dbname");
  std::string s = "postgresql://" + (user.empty() ? "" : user + "@");
  if (host.find('/') == std::string::npos) return s + host + (port.empty() ? "" : ":" + port) + "/" + db;
  // A socket folder does not fit the authority part.
  return s + "/" + db + "?host=" + host + (port.empty() ? "" : "&port=" + port);
}

std::unique_ptr<RecordStore> open_postgres_store(const std::string &uri, std::string &why) {
  if (why = refused_postgres_uri(uri); !why.empty()) return nullptr;
  // Bounded waits, the URI's own values winning: a server that is away costs
  // the writer a few seconds, never a hang; a link that dies unseen is
  // noticed by the keepalives.
  std::vector<const char *> keys, values;
  auto set = [&](const char *k, const char *v) {
    keys.push_back(k);
    values.push_back(v);
  };
  // When PGCONNECT_TIMEOUT is set, the key is left out so that the environment's value applies.
  if (!std::getenv("PGCONNECT_TIMEOUT")) set("connect_timeout", "5");
  set("keepalives_idle", "10");
  set("keepalives_interval", "5");
  set("keepalives_count", "3");
  set("application_name", "tidewrite-station");
  set("dbname", uri.c_str());
  keys.push_back(nullptr);
  values.push_back(nullptr);
  std::unique_ptr<PGconn, ConnCloser> conn(PQconnectdbParams(keys.data(), values.data(), 1));
  // PQconnectdbParams returns null only when it could not allocate.
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
    why = redacted_uri(uri) + ": " + message_of(conn ? PQerrorMessage(conn.get()) : "out of memory");
    return nullptr;
  }
  // release hands the connection to PostgresLink, whose ConnCloser finishes it; every reason is
  // prefixed with the redacted URI, never the raw one.
  auto store = sql_store(std::make_unique<PostgresLink>(conn.release()), Resent::ignored, why);
  if (!store) why = redacted_uri(uri) + ": " + why;
  return store;
}

}  // namespace station
