#include "station/status_server.h"

#include <cjson/cJSON.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "station/args.h"

namespace station {

namespace {

constexpr size_t kWorkers = 32;         // threads answering requests
constexpr int kMaxStreams = 16;         // event streams at once: the rest of the workers stay free
constexpr size_t kMaxFailures = 10;     // the board's list of the last failures
constexpr size_t kMaxAttemptRows = 5000;  // per answer of /api/attempts; ask again from the last row
constexpr auto kStreamLife = std::chrono::minutes(10);  // the browser reconnects on its own
constexpr auto kKeepAlive = std::chrono::seconds(15);   // a comment line, so proxies keep the stream

struct JsonDoc {
  cJSON *root;
  explicit JsonDoc(cJSON *r) : root(r) {}
  ~JsonDoc() { cJSON_Delete(root); }
  JsonDoc(const JsonDoc &) = delete;
  JsonDoc &operator=(const JsonDoc &) = delete;
  std::string text() const {
    char *t = cJSON_PrintUnformatted(root);
    std::string s = t ? t : "null";
    cJSON_free(t);
    return s;
  }
};

cJSON *optional_string(const std::optional<std::string> &s) {
  return s ? cJSON_CreateString(s->c_str()) : cJSON_CreateNull();
}

std::string utc_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string error_json(const std::string &why) {
  JsonDoc doc(cJSON_CreateObject());
  cJSON_AddStringToObject(doc.root, "error", why.c_str());
  return doc.text();
}

}  // namespace

std::string parse_http_address(const std::string &text, std::string &host, int &port) {
  std::string addr = "127.0.0.1", num = text;
  if (!text.empty() && text[0] == '[') {  // [IPv6]:PORT
    const auto close = text.find("]:");
    if (close == std::string::npos) return "--http wants [ADDR:]PORT, not \"" + text + "\"";
    addr = text.substr(1, close - 1);
    num = text.substr(close + 2);
  } else if (const auto colon = text.rfind(':'); colon != std::string::npos) {
    addr = text.substr(0, colon);
    num = text.substr(colon + 1);
  }
  int n = -1;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
  if (addr.empty() || num.empty() || ec != std::errc() || p != num.data() + num.size() || n < 0 || n > 65535)
    return "--http wants [ADDR:]PORT with a port from 0 to 65535, not \"" + text + "\"";
  host = addr;
  port = n;
  return {};
}

std::string status_json(const StationView &view, const std::vector<FailureNote> &failures,
                        const std::string &station) {
  JsonDoc doc(cJSON_CreateObject());
  cJSON_AddStringToObject(doc.root, "station", station.c_str());
  cJSON_AddStringToObject(doc.root, "time", utc_now().c_str());
  const ShiftCounters &c = view.counters;
  cJSON *counters = cJSON_AddObjectToObject(doc.root, "counters");
  cJSON_AddNumberToObject(counters, "boards", c.boards);
  cJSON_AddNumberToObject(counters, "ok", c.ok);
  cJSON_AddNumberToObject(counters, "failed", c.failed);
  cJSON_AddNumberToObject(counters, "unplugged", c.unplugged);
  cJSON_AddNumberToObject(counters, "first_pass_ok", c.first_pass_ok);
  cJSON_AddNumberToObject(counters, "attempts", c.attempts);
  cJSON_AddNumberToObject(counters, "running", c.running);
  cJSON_AddNumberToObject(counters, "hours", c.hours);
  if (c.boards > 0) cJSON_AddNumberToObject(counters, "first_pass_yield", 100.0 * c.first_pass_ok / c.boards);
  else cJSON_AddNullToObject(counters, "first_pass_yield");
  // Per hour only once a minute has passed: two boards in ten seconds are no rate.
  if (c.hours >= 1.0 / 60) cJSON_AddNumberToObject(counters, "boards_per_hour", c.boards / c.hours);
  else cJSON_AddNullToObject(counters, "boards_per_hour");
  cJSON *slots = cJSON_AddArrayToObject(doc.root, "slots");
  for (const auto &s : view.slots) {
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "slot", s.name.c_str());
    cJSON_AddStringToObject(o, "state", state_name(s.state));
    cJSON_AddBoolToObject(o, "present", s.present);
    // ok or failed with the board still in: the socket waits for its unplug.
    cJSON_AddBoolToObject(o, "waiting_for_unplug",
                          s.present && (s.state == State::ok || s.state == State::failed ||
                                        s.state == State::unplugged || s.state == State::interrupted));
    cJSON_AddNumberToObject(o, "attempt", s.attempt);
    if (s.percent >= 0) cJSON_AddNumberToObject(o, "percent", s.percent);
    else cJSON_AddNullToObject(o, "percent");
    cJSON_AddNumberToObject(o, "seconds", s.seconds);
    cJSON_AddStringToObject(o, "text", s.text.c_str());
    cJSON_AddItemToArray(slots, o);
  }
  cJSON *fails = cJSON_AddArrayToObject(doc.root, "failures");
  for (const auto &f : failures) {
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "time", f.time.c_str());
    cJSON_AddStringToObject(o, "slot", f.slot.c_str());
    cJSON_AddStringToObject(o, "reason", f.reason.c_str());
    cJSON_AddItemToArray(fails, o);
  }
  return doc.text();
}

std::string attempts_json(const std::vector<AttemptRecord> &rows, bool more) {
  JsonDoc doc(cJSON_CreateObject());
  cJSON *list = cJSON_AddArrayToObject(doc.root, "attempts");
  for (const auto &r : rows) {
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "id", r.id.c_str());
    cJSON_AddStringToObject(o, "board", r.board.c_str());
    cJSON_AddNumberToObject(o, "attempt", r.attempt);
    cJSON_AddStringToObject(o, "station", r.station.c_str());
    cJSON_AddStringToObject(o, "slot", r.slot.c_str());
    cJSON_AddStringToObject(o, "port", r.port.c_str());
    cJSON_AddStringToObject(o, "device", r.device.c_str());
    cJSON_AddItemToObject(o, "usb_serial", optional_string(r.usb_serial));
    cJSON_AddItemToObject(o, "usb_vendor", optional_string(r.usb_vendor));
    cJSON_AddItemToObject(o, "usb_product", optional_string(r.usb_product));
    cJSON_AddStringToObject(o, "image_sha256", r.image_sha256.c_str());
    cJSON_AddStringToObject(o, "files", r.files.c_str());
    cJSON_AddStringToObject(o, "arguments", r.arguments.c_str());
    cJSON_AddStringToObject(o, "tool_version", r.tool_version.c_str());
    cJSON_AddStringToObject(o, "started", r.started.c_str());
    cJSON_AddItemToObject(o, "ended", optional_string(r.ended));
    if (r.exit_status) cJSON_AddNumberToObject(o, "exit_status", *r.exit_status);
    else cJSON_AddNullToObject(o, "exit_status");
    cJSON_AddStringToObject(o, "signal", r.signal.c_str());
    cJSON_AddStringToObject(o, "result", r.result.c_str());
    cJSON_AddStringToObject(o, "reason", r.reason.c_str());
    if (r.seconds) cJSON_AddNumberToObject(o, "seconds", *r.seconds);
    else cJSON_AddNullToObject(o, "seconds");
    cJSON_AddStringToObject(o, "log", r.log.c_str());
    cJSON_AddItemToArray(list, o);
  }
  cJSON_AddBoolToObject(doc.root, "more", more);
  return doc.text();
}

struct StatusServer::Impl {
  std::string station;
  RecordStore *records;
  httplib::Server server;
  std::thread thread;

  // What the station's loop publishes; readers copy it out.
  std::mutex mutex;
  std::condition_variable changed;
  StationView view;
  std::deque<FailureNote> failures;  // newest first
  uint64_t version = 1;
  bool stopping = false;

  std::mutex records_mutex;  // one query at a time: the store is the station's, not the crowd's
  std::atomic<int> streams{0};
  int listener = -1;  // the listening socket, once made

  uint64_t snapshot(std::string &json) {
    StationView v;
    std::vector<FailureNote> f;
    uint64_t ver = 0;
    {
      std::lock_guard lock(mutex);
      v = view;
      f.assign(failures.begin(), failures.end());
      ver = version;
    }
    json = status_json(v, f, station);
    return ver;
  }

  void routes() {
    server.Get("/", [](const httplib::Request &, httplib::Response &res) {
      res.set_header("Cache-Control", "no-store");
      res.set_content(status_page_html(), "text/html; charset=utf-8");
    });
    server.Get("/api/status", [this](const httplib::Request &, httplib::Response &res) {
      std::string json;
      snapshot(json);
      res.set_header("Cache-Control", "no-store");
      res.set_content(json, "application/json");
    });
    server.Get("/api/attempts", [this](const httplib::Request &req, httplib::Response &res) { attempts(req, res); });
    server.Get("/events", [this](const httplib::Request &, httplib::Response &res) { events(res); });
    // Everything else: a JSON reason, and 405 for a method that is not GET.
    server.set_error_handler([](const httplib::Request &req, httplib::Response &res) {
      if (!res.body.empty()) return;  // a route's own reason
      if (res.status == 404 && req.method != "GET" && req.method != "HEAD") res.status = 405;
      const char *why = res.status == 404   ? "no such page"
                        : res.status == 405 ? "read-only: only GET"
                        : res.status == 414 ? "address too long"
                                            : "refused request";
      res.set_content(error_json(why), "application/json");
    });
    server.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
      res.status = 500;
      res.set_content(error_json("internal error"), "application/json");
    });
  }

  void attempts(const httplib::Request &req, httplib::Response &res) {
    if (records == nullptr) {
      res.status = 404;
      res.set_content(error_json("no records: the station runs without --db"), "application/json");
      return;
    }
    std::string since;
    if (req.has_param("since")) {
      since = normalized_time(req.get_param_value("since"));
      if (since.empty()) {
        res.status = 400;
        res.set_content(error_json("since wants a UTC time such as 2024-05-17 or 2024-05-17T08:00"),
                        "application/json");
        return;
      }
    }
    std::vector<AttemptRecord> rows;
    std::string why;
    {
      std::lock_guard lock(records_mutex);
      why = records->attempts(since, rows);
    }
    if (!why.empty()) {
      res.status = 503;
      res.set_content(error_json("records not readable: " + why), "application/json");
      return;
    }
    const bool more = rows.size() > kMaxAttemptRows;
    if (more) rows.resize(kMaxAttemptRows);
    res.set_header("Cache-Control", "no-store");
    res.set_content(attempts_json(rows, more), "application/json");
  }

  // One stream holds one worker; each event is the latest state, so a slow
  // reader skips the ones it could not take in time.
  void events(httplib::Response &res) {
    if (++streams > kMaxStreams) {
      --streams;
      res.status = 503;
      res.set_header("Retry-After", "5");
      res.set_content(error_json("too many status pages open"), "application/json");
      return;
    }
    res.set_header("Cache-Control", "no-store");
    const auto end = std::chrono::steady_clock::now() + kStreamLife;
    auto sent = std::make_shared<uint64_t>(0);
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, end, sent](size_t, httplib::DataSink &sink) {
          {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, kKeepAlive, [&] { return stopping || version != *sent; });
            if (stopping || std::chrono::steady_clock::now() > end) {
              lock.unlock();
              sink.done();
              return true;
            }
          }
          std::string msg;
          if (*sent == 0) msg = "retry: 1000\n";
          std::string json;
          const uint64_t ver = snapshot(json);
          if (ver != *sent) {
            *sent = ver;
            msg += "data: " + json + "\n\n";
          } else {
            msg += ": still here\n\n";
          }
          return sink.write(msg.data(), msg.size());
        },
        [this](bool) { --streams; });
  }
};

StatusServer::StatusServer(std::string station, RecordStore *records) : impl_(std::make_unique<Impl>()) {
  impl_->station = std::move(station);
  impl_->records = records;
  auto &s = impl_->server;
  // A fixed set of workers; a client that stalls costs one of them for a
  // few seconds at most, never the station's loop.
  s.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  s.set_read_timeout(5, 0);
  s.set_write_timeout(5, 0);
  // One request per connection, and a connection whose request has not
  // begun when it reaches a worker is dropped at once (within 10 ms): the
  // listener defers each connection until its first bytes (below), so only
  // a silent one is cut, and a crowd of them costs each worker milliseconds.
  s.set_keep_alive_timeout(0);
  s.set_keep_alive_max_count(1);
  s.set_socket_options([this](int sock) {
    impl_->listener = sock;
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // A connection reaches a worker once its request has begun, or after
    // 3 s of silence (to be dropped then).
    int wait_s = 3;
    ::setsockopt(sock, IPPROTO_TCP, TCP_DEFER_ACCEPT, &wait_s, sizeof wait_s);
  });
  s.set_payload_max_length(4096);  // every route is a GET
  impl_->routes();
}

StatusServer::~StatusServer() { stop(); }

int StatusServer::start(const std::string &host, int port, std::string &why) {
  auto &s = impl_->server;
  int bound = port;
  if (port == 0) bound = s.bind_to_any_port(host);
  else if (!s.bind_to_port(host, port)) bound = -1;
  if (bound <= 0) {
    why = "cannot listen on " + host + ":" + std::to_string(port);
    return -1;
  }
  // The library's queue of five waiting connections would turn a burst of
  // clients into refused ones; the kernel holds more at no cost to us.
  if (impl_->listener >= 0) ::listen(impl_->listener, 1024);
  impl_->thread = std::thread([&s] { s.listen_after_bind(); });
  return bound;
}

void StatusServer::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void StatusServer::publish(const StationView &view) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->view = view;
    ++impl_->version;
  }
  impl_->changed.notify_all();
}

void StatusServer::note(const SlotEvent &event) {
  if (event.kind != SlotEvent::Kind::ended) return;
  if (event.state != State::failed && event.state != State::unplugged) return;
  std::lock_guard lock(impl_->mutex);
  impl_->failures.push_front({utc_now(), event.slot, event.text.empty() ? state_name(event.state) : event.text});
  if (impl_->failures.size() > kMaxFailures) impl_->failures.pop_back();
  // Shown with the next published view.
}

}  // namespace station
