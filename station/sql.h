// The records' one code path over two databases: the store speaks plain SQL
// through SqlLink, and each database's link carries only what differs
// (placeholders, where the layout's version is kept, how schema creation
// waits for another station doing the same).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "station/records.h"

namespace station {

using SqlValue = std::optional<std::string>;  // every value travels as text; null as nullopt
using SqlRow = std::vector<SqlValue>;

class SqlLink {
 public:
  virtual ~SqlLink() = default;
  // Statements without parameters, one after another.
  virtual std::string exec(const std::string &sql) = 0;
  // One statement with parameters ?1 … ?N; its rows and the count of rows it
  // changed, when asked for.
  virtual std::string run(const std::string &sql, const std::vector<SqlValue> &params,
                          std::vector<SqlRow> *rows = nullptr, long *changed = nullptr) = 0;
  // Begins the transaction that creates the layout, holding off every other
  // writer doing the same until it commits.
  virtual std::string begin_layout() = 0;
  // 0 when there is no layout yet.
  virtual std::string layout_version(int &version) = 0;
  // Inside begin_layout's transaction.
  virtual std::string set_layout_version(int version) = 0;
};

// The columns of the attempts table in the order record_values gives them
// and record_from reads them.
extern const char *const kAttemptColumns;
constexpr size_t kAttemptColumnCount = 22;
std::vector<SqlValue> record_values(const AttemptRecord &r);
AttemptRecord record_from(const SqlRow &row, size_t first = 0);

// The attempts store over a link: creates or checks the layout. Null with
// why on failure. A store fed from a spool takes an attempt it already has
// (sent again after a crash) as done; a store written directly refuses it.
enum class Resent { refused, ignored };
std::unique_ptr<RecordStore> sql_store(std::unique_ptr<SqlLink> link, Resent resent, std::string &why);

// A SQLite file as a link (created when absent, WAL).
std::unique_ptr<SqlLink> open_sqlite_link(const std::string &path, std::string &why);

}  // namespace station
