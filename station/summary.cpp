/*
 * Turns stored attempt records into shift figures and two outputs. summarize folds the records
 * into per-board outcomes, per-slot counts, failure reasons and a time span. summary_text renders
 * that Summary as a fixed-width report, and attempts_csv writes the raw records as CSV. Times are
 * compared as epoch seconds parsed from the records' ISO text.
 */
#include "station/summary.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>

namespace station {

// Reads UTC text of the form YYYY-MM-DDTHH:MM:SS with optional milliseconds. It returns -1 when
// fewer than six fields parse, so a negative result means unknown.
double epoch_seconds(const std::string &iso) {
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(iso.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &ms) < 6)
    return -1;
  // struct tm counts years from 1900 and months from 0, and timegm reads the fields as UTC rather
  // than local time.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<double>(timegm(&tm)) + ms / 1000.0;
}

Summary summarize(std::span<const AttemptRecord> attempts) {
  Summary s;
  struct Board {
    std::string slot;
    bool first_ok = false, ok = false, finished = false;
    std::string last_result;
    int last_attempt = 0;
  };
  std::map<std::string, Board> boards;  // by station and board, so that records of two stations never merge
  std::map<std::string, int> reasons;
  double first = -1, last = -1;
  // Across stations, slot "A1" of one is not slot "A1" of another.
  const bool stations = std::any_of(attempts.begin(), attempts.end(),
                                    [&](const AttemptRecord &r) { return r.station != attempts.front().station; });
  for (const auto &r : attempts) {
    ++s.attempts;
    // Every record creates its board entry, even an unfinished one; boards with no finished
    // attempt are skipped when counting below.
    Board &b = boards[r.station + "\n" + r.board];
    // The "station/" prefix appears only when the records span several stations. An empty span
    // leaves stations false, because any_of never calls the lambda.
    b.slot = stations ? r.station + "/" + r.slot : r.slot;
    ++s.slots[b.slot].attempts;
    const double start = epoch_seconds(r.started);
    if (start >= 0 && (first < 0 || start < first)) first = start;
    // An attempt with no end or no result counts toward the attempt totals, and its start can open
    // the time span, but it decides nothing about its board.
    if (!r.ended || r.result.empty()) {
      ++s.unfinished;
      continue;
    }
    const double end = epoch_seconds(*r.ended);
    // The span runs from the earliest start to the latest finished end; an unparseable end (-1)
    // never moves it.
    if (end > last) last = end;
    b.finished = true;
    if (r.result == "ok") {
      b.ok = true;
      if (r.attempt == 1) b.first_ok = true;
    } else {
      // Reasons count failed attempts, not boards: a board that fails twice and then passes adds
      // two.
      ++reasons[r.reason.empty() ? r.result : r.reason];
    }
    // The highest attempt number sets last_result; on a tie, the later record wins.
    if (r.attempt >= b.last_attempt) {
      b.last_attempt = r.attempt;
      b.last_result = r.result;
    }
  }
  for (const auto &[key, b] : boards) {
    if (!b.finished) continue;
    ++s.boards;
    SlotCounts &c = s.slots[b.slot];
    ++c.boards;
    // A board is ok if any attempt was. With attempt 1 failed and attempt 2 ok, the board counts
    // as ok but not first pass.
    if (b.ok) {
      ++s.ok;
      ++c.ok;
    } else {
      ++c.failed;
      // Only a board that never passed and whose latest attempt ended unplugged counts here.
      if (b.last_result == "unplugged") ++s.unplugged;
    }
    if (b.first_ok) ++s.first_pass_ok;
  }
  for (const auto &kv : reasons) s.reasons.push_back(kv);
  // The sort is stable, so reasons with equal counts keep the map's alphabetical order.
  std::stable_sort(s.reasons.begin(), s.reasons.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
  // Without two distinct parseable times there is no span, and hours stays as Summary starts it.
  if (first >= 0 && last > first) s.hours = (last - first) / 3600.0;
  return s;
}

namespace {

// Gives one decimal place: 45 of 50 gives "90.0%". A zero whole gives "-" instead of a division.
std::string percent(int part, int whole) {
  if (whole == 0) return "-";
  char b[32];
  std::snprintf(b, sizeof b, "%.1f%%", 100.0 * part / whole);
  return b;
}

}  // namespace

std::string summary_text(const Summary &s, const std::string &since) {
  std::string t;
  char b[256];
  t += "records" + (since.empty() ? std::string() : " since " + since + " UTC") + ": " + std::to_string(s.attempts) +
       " attempts";
  if (s.unfinished > 0) t += " (" + std::to_string(s.unfinished) + " unfinished)";
  t += "\n";
  // "not ok" is boards minus ok, so it includes the unplugged boards listed after it.
  t += "boards:                " + std::to_string(s.boards) + " (" + std::to_string(s.ok) + " ok, " +
       std::to_string(s.boards - s.ok) + " not ok";
  if (s.unplugged > 0) t += ", " + std::to_string(s.unplugged) + " unplugged";
  t += ")\n";
  t += "first-pass yield:      " + percent(s.first_pass_ok, s.boards) + "\n";
  t += "yield after retries:   " + percent(s.ok, s.boards) + "\n";
  if (s.hours > 0) {
    std::snprintf(b, sizeof b, "boards per hour:       %.1f (over %.2f h)\n", s.boards / s.hours, s.hours);
    t += b;
  } else {
    t += "boards per hour:       -\n";
  }
  if (!s.slots.empty()) {
    t += "\nslot         boards      ok  failed  attempts\n";
    for (const auto &[name, c] : s.slots) {
      std::snprintf(b, sizeof b, "%-12s %6d  %6d  %6d  %8d\n", name.c_str(), c.boards, c.ok, c.failed, c.attempts);
      t += b;
    }
  }
  if (!s.reasons.empty()) {
    t += "\nfailed attempts by reason:\n";
    for (const auto &[reason, n] : s.reasons) {
      std::snprintf(b, sizeof b, "%6d  ", n);
      t += b + reason + "\n";
    }
  }
  return t;
}

namespace {

std::string csv_field(const std::string &v) {
  // A field holding a comma, quote, CR or LF is wrapped in quotes with each inner quote doubled,
  // so a"b becomes "a""b". Other fields go out as they are.
  if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
  std::string q = "\"";
  for (char c : v) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

}  // namespace

std::string attempts_csv(std::span<const AttemptRecord> attempts) {
  std::string t =
      "id,board,attempt,station,slot,port,device,usb_serial,usb_vendor,usb_product,image_sha256,files,arguments,"
      "tool_version,started,ended,exit_status,signal,result,reason,seconds,log\r\n";
  for (const auto &r : attempts) {
    char secs[32] = "";
    // Absent optionals become empty fields and seconds keep three decimals. This list's order must
    // match the header's columns.
    if (r.seconds) std::snprintf(secs, sizeof secs, "%.3f", *r.seconds);
    const std::vector<std::string> f = {r.id,
                                        r.board,
                                        std::to_string(r.attempt),
                                        r.station,
                                        r.slot,
                                        r.port,
                                        r.device,
                                        r.usb_serial.value_or(""),
                                        r.usb_vendor.value_or(""),
                                        r.usb_product.value_or(""),
                                        r.image_sha256,
                                        r.files,
                                        r.arguments,
                                        r.tool_version,
                                        r.started,
                                        r.ended.value_or(""),
                                        r.exit_status ? std::to_string(*r.exit_status) : "",
                                        r.signal,
                                        r.result,
                                        r.reason,
                                        secs,
                                        r.log};
    for (size_t i = 0; i < f.size(); ++i) t += (i ? "," : "") + csv_field(f[i]);
    t += "\r\n";
  }
  return t;
}

}  // namespace station
