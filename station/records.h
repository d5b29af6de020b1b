// The record of every attempt: one row each, written when the attempt starts
// and completed when it ends. RecordStore is what the station writes and
// the summary reads through; SQLite is its first implementation.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace station {

struct AttemptRecord {
  std::string id;     // unique across stations: host, station start and a sequence
  std::string board;  // one plug-in of a board (one port in a fixed list); its attempts share it
  int attempt = 1;    // 1 = first attempt on that board
  std::string station;  // host name
  std::string slot, port, device;
  std::optional<std::string> usb_serial, usb_vendor, usb_product;
  std::string image_sha256;  // of -f's file; empty when none was given or it could not be read
  std::string files;         // "<sha256>  <path>" per file the run sends, one a line
  std::string arguments;     // the whole command, quoted for a shell
  std::string tool_version;  // as "tidewrite --version" prints it
  std::string started;       // UTC, ISO 8601 with milliseconds
  // Filled when the attempt ends:
  std::optional<std::string> ended;
  std::optional<int> exit_status;
  std::string signal;  // "SIGTERM" when one ended the run
  std::string result;  // "ok", "failed", "interrupted", "unplugged"; empty while it runs
  std::string reason;  // the failure's reason line
  std::optional<double> seconds;
  std::string log;
};

class RecordStore {
 public:
  virtual ~RecordStore() = default;
  // Both return an empty string, or why the row could not be written.
  virtual std::string begin(const AttemptRecord &r) = 0;
  virtual std::string finish(const AttemptRecord &r) = 0;
  // Every attempt started at or after since (all when empty), in order of start.
  virtual std::string attempts(const std::string &since, std::vector<AttemptRecord> &out) = 0;
  // Returns once everything handed over is written, with the faults not yet
  // told (empty when none).
  virtual std::string flush() { return {}; }
  // A store that keeps attempts for a server that is away: whether some
  // wait, and a try to send them (called now and then by the writer).
  virtual bool backlog() const { return false; }
  virtual void retry() {}
};

// Writes through another store from a thread of its own, in order, so that
// a slow disk (a checkpoint's sync) or a far server never holds up the
// station's loop and a board's start. begin and finish only queue; a fault
// is told by the next call (or flush).
std::unique_ptr<RecordStore> queued_store(std::unique_ptr<RecordStore> inner);

// Every attempt committed first to a local SQLite spool, then sent through
// the store open() gives (again after a failure, at widening intervals) in
// order, each once. notice tells the operator when the server goes away and
// comes back. Null with why when the spool cannot be opened.
using ServerOpener = std::function<std::unique_ptr<RecordStore>(std::string &why)>;
using Notice = std::function<void(const std::string &)>;
std::unique_ptr<RecordStore> spooled_store(const std::string &spool_path, ServerOpener open, Notice notice,
                                           std::string &why);

// Opens (creating when absent) a SQLite database. Null with why on failure.
std::unique_ptr<RecordStore> open_sqlite_store(const std::string &path, std::string &why);

}  // namespace station
