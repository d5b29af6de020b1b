// The status board: one self-contained page, its Server-Sent Events and
// read-only JSON for other systems, served on threads of its own. The
// station's loop only publishes (a copy under a mutex); it never waits on a
// client, however slow or hostile.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "station/records.h"
#include "station/view.h"

namespace station {

// A failed attempt as the board lists it.
struct FailureNote {
  std::string time;  // UTC, ISO 8601
  std::string slot;
  std::string reason;
};

// "[ADDR:]PORT" ("8080", "0.0.0.0:8080", "[::1]:8080"); the address is
// 127.0.0.1 when not given. Empty on success, else why not.
std::string parse_http_address(const std::string &text, std::string &host, int &port);

// The JSON of /api/status and of each event: the slots, the shift's
// counters with the first-pass yield and boards per hour, the last failures.
std::string status_json(const StationView &view, const std::vector<FailureNote> &failures,
                        const std::string &station);
// The JSON of /api/attempts; more: the rows were cut at the limit.
std::string attempts_json(const std::vector<AttemptRecord> &rows, bool more);
// The page: inline style and script, nothing fetched from elsewhere.
const std::string &status_page_html();

class StatusServer {
 public:
  // records: where /api/attempts reads (null: the station keeps none).
  StatusServer(std::string station, RecordStore *records);
  ~StatusServer();
  StatusServer(const StatusServer &) = delete;
  StatusServer &operator=(const StatusServer &) = delete;

  // Binds and starts serving; returns the bound port, or -1 with why.
  int start(const std::string &host, int port, std::string &why);
  void stop();

  // From the station's loop: cheap, never blocks on a client.
  void publish(const StationView &view);
  void note(const SlotEvent &event);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace station
