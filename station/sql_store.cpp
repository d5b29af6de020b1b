// The attempts table and its queries, the same on every database.
#include <charconv>
#include <cstdlib>

#include "station/sql.h"

namespace station {

namespace {

// prepare compares the version the link reports against this: equal is ready, lower means create,
// higher is refused.
constexpr int kLayoutVersion = 1;

// DOUBLE PRECISION: a real of 8 bytes on both databases.
constexpr const char *kLayout = R"(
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
  seconds DOUBLE PRECISION,
  log TEXT
);
CREATE INDEX IF NOT EXISTS attempts_started ON attempts(started);
)";

// Empty strings are stored as NULL, and or_empty reads NULL back as "", so such fields keep their
// value through a write and a read.
SqlValue text(const std::string &v) { return v.empty() ? SqlValue() : SqlValue(v); }
std::string or_empty(const SqlValue &v) { return v.value_or(""); }

// to_chars gives the shortest text that reads back as the same double, e.g. 1.5 gives "1.5"; if it
// fails, "0" is stored.
std::string real_text(double d) {
  char b[64];
  auto [p, ec] = std::to_chars(b, b + sizeof b, d);
  return ec == std::errc() ? std::string(b, p) : std::string("0");
}

class SqlStore final : public RecordStore {
 public:
  SqlStore(std::unique_ptr<SqlLink> link, Resent resent) : link_(std::move(link)), resent_(resent) {}

  std::string prepare() {
    int version = 0;
    if (auto why = link_->layout_version(version); !why.empty()) return why;
    if (version == kLayoutVersion) return {};
    if (version < kLayoutVersion) {
      // Several stations starting together: one creates, the others wait
      // and then find it made.
      if (auto why = link_->begin_layout(); !why.empty()) return why;
      // Read again inside the transaction: another station may have made the layout while this one
      // waited in begin_layout.
      std::string why = link_->layout_version(version);
      if (why.empty() && version < kLayoutVersion) {
        why = link_->exec(kLayout);
        if (why.empty()) why = link_->set_layout_version(kLayoutVersion);
      }
      // Any failure after begin_layout, the COMMIT's included, rolls the transaction back, so no
      // table is left without its version.
      if (why.empty()) why = link_->exec("COMMIT");
      if (!why.empty()) {
        link_->exec("ROLLBACK");
        return why;
      }
    }
    // After a creation, version still holds the lower value read before it, so this test only
    // refuses a newer layout.
    if (version > kLayoutVersion)
      return "the records are of a newer layout (" + std::to_string(version) + ") than this station knows (" +
             std::to_string(kLayoutVersion) + ")";
    return {};
  }

  // From a spool, an attempt sent twice (resent after a crash) stays one row.
  std::string begin(const AttemptRecord &r) override {
    // Parameter order follows kAttemptColumns and record_values. With ignored, a second insert of
    // the same id is a no-op; with refused, the primary key makes it fail with an error.
    return link_->run(std::string("INSERT INTO attempts (") + kAttemptColumns +
                          ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, "
                          "?18, ?19, ?20, ?21, ?22)" +
                          (resent_ == Resent::ignored ? " ON CONFLICT (id) DO NOTHING" : ""),
                      record_values(r));
  }

  std::string finish(const AttemptRecord &r) override {
    // Only the columns known at the end are set, numbered ?1 to ?8; the columns written by begin
    // stay as they were.
    std::vector<SqlValue> v = {r.id, r.ended, r.exit_status ? SqlValue(std::to_string(*r.exit_status)) : SqlValue(),
                               text(r.signal), text(r.result), text(r.reason),
                               r.seconds ? SqlValue(real_text(*r.seconds)) : SqlValue(), text(r.log)};
    long changed = 0;
    if (auto why = link_->run("UPDATE attempts SET ended = ?2, exit_status = ?3, signal = ?4, result = ?5, "
                              "reason = ?6, seconds = ?7, log = ?8 WHERE id = ?1",
                              v, nullptr, &changed);
        !why.empty())
      return why;
    // A finish with no begin row for its id changes nothing and is reported as a failure.
    if (changed != 1) return "no record " + r.id + " to complete";
    return {};
  }

  std::string attempts(const std::string &since, std::vector<AttemptRecord> &out) override {
    std::vector<SqlRow> rows;
    // started is compared as text, so since must use the same text form; the id breaks ties,
    // giving a fixed order.
    if (auto why = link_->run(std::string("SELECT ") + kAttemptColumns +
                                  " FROM attempts WHERE started >= ?1 ORDER BY started, id",
                              {since}, &rows);
        !why.empty())
      return why;
    for (const auto &row : rows) out.push_back(record_from(row));
    return {};
  }

 private:
  std::unique_ptr<SqlLink> link_;
  Resent resent_;
};

}  // namespace

// The order is shared by record_values and by record_from's indices 0 to 21; the count must stay
// kAttemptColumnCount.
const char *const kAttemptColumns =
    "id, board, attempt, station, slot, port, device, usb_serial, usb_vendor, usb_product, image_sha256, files, "
    "arguments, tool_version, started, ended, exit_status, signal, result, reason, seconds, log";

std::vector<SqlValue> record_values(const AttemptRecord &r) {
  return {r.id,
          r.board,
          std::to_string(r.attempt),
          r.station,
          r.slot,
          r.port,
          text(r.device),
          r.usb_serial,
          r.usb_vendor,
          r.usb_product,
          text(r.image_sha256),
          text(r.files),
          r.arguments,
          text(r.tool_version),
          r.started,
          r.ended,
          r.exit_status ? SqlValue(std::to_string(*r.exit_status)) : SqlValue(),
          text(r.signal),
          text(r.result),
          text(r.reason),
          r.seconds ? SqlValue(real_text(*r.seconds)) : SqlValue(),
          text(r.log)};
}

AttemptRecord record_from(const SqlRow &row, size_t first) {
  // first skips leading columns, e.g. 2 for spool rows that begin with seq and kind; an index past
  // the row's end reads as NULL.
  auto at = [&](size_t i) -> const SqlValue & {
    static const SqlValue none;
    return first + i < row.size() ? row[first + i] : none;
  };
  AttemptRecord r;
  r.id = or_empty(at(0));
  r.board = or_empty(at(1));
  // atoi yields 0 for NULL or for text that is not a number.
  r.attempt = std::atoi(or_empty(at(2)).c_str());
  r.station = or_empty(at(3));
  r.slot = or_empty(at(4));
  r.port = or_empty(at(5));
  r.device = or_empty(at(6));
  // The USB fields stay optional, so NULL stays apart from an empty string.
  r.usb_serial = at(7);
  r.usb_vendor = at(8);
  r.usb_product = at(9);
  r.image_sha256 = or_empty(at(10));
  r.files = or_empty(at(11));
  r.arguments = or_empty(at(12));
  r.tool_version = or_empty(at(13));
  r.started = or_empty(at(14));
  r.ended = at(15);
  if (at(16)) r.exit_status = std::atoi(at(16)->c_str());
  r.signal = or_empty(at(17));
  r.result = or_empty(at(18));
  r.reason = or_empty(at(19));
  if (at(20)) r.seconds = std::strtod(at(20)->c_str(), nullptr);
  r.log = or_empty(at(21));
  return r;
}

std::unique_ptr<RecordStore> sql_store(std::unique_ptr<SqlLink> link, Resent resent, std::string &why) {
  auto store = std::make_unique<SqlStore>(std::move(link), resent);
  // On failure the store, with its link, is destroyed and why holds prepare's message.
  if (why = store->prepare(); !why.empty()) return nullptr;
  return store;
}

}  // namespace station
