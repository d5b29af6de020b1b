// Attempts for a server that may be away: each is first committed to a local
// SQLite spool, then sent in the spool's order and removed once the server
// has it. The server keeps one row per attempt id, so a spool resent after a
// crash (sent, but killed before the removal) adds nothing twice.
#include <algorithm>
#include <chrono>

#include "station/records.h"
#include "station/sql.h"

namespace station {

namespace {

using Clock = std::chrono::steady_clock;

std::string spool_layout() {
  std::string typed = kAttemptColumns;
  for (size_t at = 0; (at = typed.find(", ", at)) != std::string::npos; at += 7) typed.replace(at, 2, " TEXT, ");
  return std::string("CREATE TABLE IF NOT EXISTS spool (seq INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, ") +
         typed + " TEXT)";
}

class SpooledStore final : public RecordStore {
 public:
  SpooledStore(std::unique_ptr<SqlLink> spool, std::string spool_path, ServerOpener open, Notice notice)
      : spool_(std::move(spool)), path_(std::move(spool_path)), open_(std::move(open)), notice_(std::move(notice)) {}

  std::string prepare() {
    if (auto why = spool_->exec(spool_layout()); !why.empty()) return why;
    std::vector<SqlRow> rows;
    if (auto why = spool_->run("SELECT count(*) FROM spool", {}, &rows); !why.empty()) return why;
    pending_ = rows.empty() || !rows[0][0] ? 0 : std::stol(*rows[0][0]);
    // Sent by the writer thread (retry), so that a server that is away
    // never delays the line's start.
    if (pending_ > 0) tell(std::to_string(pending_) + " attempts left in the spool " + path_ + " by an earlier run");
    return {};
  }

  std::string begin(const AttemptRecord &r) override { return keep("begin", r); }
  std::string finish(const AttemptRecord &r) override { return keep("finish", r); }

  std::string attempts(const std::string &since, std::vector<AttemptRecord> &out) override {
    send(false);
    if (!server_) return "the records server is away (" + away_ + ")";
    return server_->attempts(since, out);
  }

  // At the end of a run: one more try, whatever the wait since the last.
  std::string flush() override {
    send(true);
    if (pending_ > 0)
      tell(std::to_string(pending_) + " attempts wait in the spool " + path_ +
           " for the records server; the next start sends them");
    return {};
  }

  bool backlog() const override { return pending_ > 0; }
  void retry() override { send(false); }

 private:
  std::string keep(const char *kind, const AttemptRecord &r) {
    std::vector<SqlValue> v = record_values(r);
    v.insert(v.begin(), SqlValue(kind));
    std::string marks = "?1";
    for (size_t i = 2; i <= v.size(); ++i) marks += ", ?" + std::to_string(i);
    if (auto why = spool_->run(std::string("INSERT INTO spool (kind, ") + kAttemptColumns + ") VALUES (" + marks + ")",
                               v);
        !why.empty())
      return "spool " + path_ + ": " + why;
    ++pending_;
    send(false);
    return {};
  }

  // Sends the spool in order until it is empty or the server fails; a
  // failure drops the connection and waits a while before the next try.
  void send(bool now) {
    if (pending_ == 0) return;
    if (!now && Clock::now() < next_try_) return;
    const long before = pending_;
    while (pending_ > 0) {
      if (!server_) {
        std::string why;
        server_ = open_(why);
        if (!server_) {
          away(why);
          return;
        }
      }
      std::vector<SqlRow> rows;
      if (auto why = spool_->run(std::string("SELECT seq, kind, ") + kAttemptColumns + " FROM spool ORDER BY seq LIMIT 64",
                                 {}, &rows);
          !why.empty()) {
        tell("spool " + path_ + ": " + why);
        return;
      }
      if (rows.empty()) {
        pending_ = 0;
        break;
      }
      for (const auto &row : rows) {
        const AttemptRecord r = record_from(row, 2);
        const std::string why = row[1] == "begin" ? server_->begin(r) : server_->finish(r);
        if (!why.empty()) {
          server_.reset();
          away(why);
          return;
        }
        spool_->run("DELETE FROM spool WHERE seq = ?1", {row[0]});
        --pending_;
      }
    }
    pending_ = std::max(pending_, 0L);
    backoff_ = std::chrono::seconds(1);
    next_try_ = {};
    if (!away_.empty()) {
      tell("the records server is back: " + std::to_string(before) + " spooled attempts sent");
      away_.clear();
    }
  }

  void away(const std::string &why) {
    if (away_.empty() || why != away_)
      tell("the records server is away (" + why + "); attempts are kept in the spool " + path_ +
           " and sent when it is back");
    away_ = why;
    next_try_ = Clock::now() + backoff_;
    backoff_ = std::min(backoff_ * 2, std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(8)));
  }

  void tell(const std::string &text) {
    if (notice_) notice_(text);
  }

  std::unique_ptr<SqlLink> spool_;
  std::string path_;
  ServerOpener open_;
  Notice notice_;
  std::unique_ptr<RecordStore> server_;
  long pending_ = 0;
  std::string away_;
  Clock::time_point next_try_{};
  Clock::duration backoff_ = std::chrono::seconds(1);
};

}  // namespace

std::unique_ptr<RecordStore> spooled_store(const std::string &spool_path, ServerOpener open, Notice notice,
                                           std::string &why) {
  auto link = open_sqlite_link(spool_path, why);
  if (!link) return nullptr;
  auto store = std::make_unique<SpooledStore>(std::move(link), spool_path, std::move(open), std::move(notice));
  if (auto failed = store->prepare(); !failed.empty()) {
    why = spool_path + ": " + failed;
    return nullptr;
  }
  return store;
}

}  // namespace station
