// The report endpoints: the fiscal log's files listed, downloaded and
// viewed as filtered events.
#include <charconv>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/analyzertrace/recorder.h"
#include "internal/api/download.h"
#include "internal/api/reports.h"
#include "internal/api/server_internal.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/base/textcase.h"
#include "internal/base/url.h"
#include "internal/fiscallog/fiscallog.h"

namespace mizo::api {

namespace hs = httpserver;
namespace json = base::json;

namespace {

// One text serves for an unacceptable ID, an unknown one and a file that cannot be opened, so the
// client cannot tell them apart.
constexpr std::string_view kReportNotFound = "report not found";
// Limits the list alone; resolveReport searches without a limit, so an older report can still be
// fetched by its ID.
constexpr std::size_t kReportsListed = 50;
// The events view reads the last MiB of a report, and 64 bytes more for
// lines appended while it reads.
constexpr int64_t kEventsTailBytes = 1 << 20;
// 1048576 + 64 = 1048640 bytes at most, which bounds the memory one request takes for the text.
constexpr std::size_t kEventsReadBytes = kEventsTailBytes + 64;
constexpr int kDefaultEvents = 200;
constexpr int kMaxEvents = 2000;

// One event as the events view shows it; a line that is no event is
// `malformed` with only `raw` set.
struct EventView {
  std::string time{};
  std::string level{};
  std::string category{};
  std::string event{};
  std::string request_id{};
  std::string invoice_number{};
  std::string error_code{};
  int64_t duration_ms = 0;
  std::string message{};
  bool malformed = false;
  std::string raw{};
};

// The first four keys are written unconditionally, so a malformed line shows them as empty
// strings.
void WriteView(json::Writer& w, const EventView& v) {
  w.BeginObject()
      .Key("time").String(v.time)
      .Key("level").String(v.level)
      .Key("category").String(v.category)
      .Key("event").String(v.event)
      .OptString("requestId", v.request_id)
      .OptString("invoiceNumber", v.invoice_number)
      .OptString("errorCode", v.error_code)
      .OptInt("durationMs", v.duration_ms)
      .OptString("message", v.message)
      .OptBool("malformed", v.malformed)
      .OptString("raw", v.raw)
      .EndObject();
}

// Changes a to z and nothing else, independent of the locale; bytes of multibyte characters pass
// unchanged.
std::string ASCIIUpper(std::string s) {
  for (char& c : s) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return s;
}

// Go's strconv.Atoi.
std::optional<int64_t> Atoi(std::string_view s) {
  // std::from_chars takes a minus but no plus, so one leading plus is removed by hand: "+5" gives
  // 5, "++5" gives nothing.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be used: "12x" is refused, as is a number too large for 64 bits.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

std::string logsDir(const std::string& data_dir) { return base::JoinPath({data_dir, "logs"}); }

}  // namespace

// Returns the first value of the key that decodes, and an empty string when there is none. A
// missing key and an empty value therefore look alike to the caller.
std::string queryValue(std::string_view raw_query, std::string_view key) {
  while (!raw_query.empty()) {
    std::string_view pair = raw_query.substr(0, raw_query.find('&'));
    // The last pair has no '&' after it. For "a=1" the pair's size plus one is 4 but only 3 bytes
    // remain, and removing more than remain is undefined.
    raw_query.remove_prefix(std::min(raw_query.size(), pair.size() + 1));
    // A pair with a raw semicolon is skipped whole, as Go's query parser does.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    auto k = base::QueryUnescape(pair.substr(0, eq));
    if (!k || *k != key) continue;
    auto v = base::QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // If the value does not decode, the search goes on to a later pair with the same key.
    if (v) return *v;
  }
  return {};
}

// Makes a URL-friendly ID from a file name by dropping slashes and double dots and turning blanks
// into underscores: "a b/..c.log" becomes "a_bc.log". The change cannot be undone, so
// resolveReport finds the file by comparing IDs.
std::string reportID(std::string_view name) {
  std::string id;
  for (std::size_t i = 0; i < name.size();) {
    if (name[i] == '/') {
      ++i;
    } else if (name.substr(i, 2) == "..") {
      i += 2;
    } else {
      id += name[i] == ' ' ? '_' : name[i];
      ++i;
    }
  }
  return id;
}

// Missing, unreadable, zero and negative limits give 200, and 5000 is cut to 2000. The smaller
// value is chosen in 64 bits, before the cast could lose digits.
int eventsLimit(std::string_view given) {
  const std::optional<int64_t> n = Atoi(given);
  if (!n || *n < 1) return kDefaultEvents;
  return static_cast<int>(std::min<int64_t>(*n, kMaxEvents));
}

// Expects a query already in lower case, as reportEvents prepares it; only the fields are lowered
// here. The level is not searched.
bool eventMatches(std::string_view query, const fiscallog::Event& e) {
  for (const std::string* field : {&e.Event, &e.RequestID, &e.InvoiceNumber, &e.ErrorCode, &e.Message, &e.Category}) {
    if (base::ToLower(*field).find(query) != std::string::npos) return true;
  }
  return false;
}

std::vector<analyzertrace::FileInfo> Server::Impl::listReports(std::size_t limit) const {
  std::vector<analyzertrace::FileInfo> reports = analyzertrace::ListFiles(logsDir(settings_.DataDir), "mizo.log");
  // The ID is replaced with the one made from the name, so the list and resolveReport agree on it.
  for (auto& r : reports) r.ID = reportID(r.Name);
  // A limit of 0 means no limit.
  if (limit > 0 && reports.size() > limit) reports.resize(limit);
  return reports;
}

// The given ID never becomes a path. It is compared with the IDs of the files present, and the
// path is built from the matching file's own name.
std::optional<Server::Impl::Report> Server::Impl::resolveReport(std::string_view id) const {
  if (!analyzertrace::SafeID(id)) return std::nullopt;
  for (const analyzertrace::FileInfo& r : listReports(0)) {
    if (r.ID != id) continue;
    auto path = analyzertrace::JoinWithin(logsDir(settings_.DataDir), r.Name);
    if (!path) return std::nullopt;
    return Report{*path, r.Name};
  }
  return std::nullopt;
}

void Server::Impl::reportsList(hs::ResponseWriter& w, hs::Request& r) {
  if (!loopbackOnly(w, r)) return;
  w.Headers().Set("Cache-Control", "no-store");
  // The number of days is mentioned only when a positive retention is set.
  const std::string retention =
      settings_.LogRetentionDays > 0
          ? fmt::format("Izveštaji se čuvaju u skladu sa politikom čuvanja ({} dana).", settings_.LogRetentionDays)
          : std::string("Izveštaji se čuvaju u skladu sa politikom čuvanja.");
  json::Writer jw;
  jw.BeginObject().Key("reports");
  analyzertrace::WriteJSON(jw, listReports(kReportsListed));
  jw.Key("retention").String(retention).EndObject();
  writeJSON(w, 200, jw.Finish().value_or("null"));
}

void Server::Impl::reportDownload(hs::ResponseWriter& w, hs::Request& r) {
  if (!loopbackOnly(w, r)) return;
  const std::optional<Report> report = resolveReport(r.PathValue("id"));
  if (!report) return writeError(w, 404, kReportNotFound);
  // The file is opened before any header is written, so a failure can still be answered with 404.
  // After WriteHeader the status is fixed.
  auto file = ServedFile::Open(report->path);
  if (!file) return writeError(w, 404, kReportNotFound);
  w.Headers().Set("Content-Type", "application/octet-stream");
  w.Headers().Set("Content-Disposition", attachment(report->name));
  w.Headers().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  // A copy that breaks off leaves no download event.
  if (file->CopyTo(w)) addEvent("REPORT_DOWNLOADED", "Preuzet izveštaj: " + report->name);
}

// Reads the end of the report, turns its lines into views, filters them and returns the last ones
// up to the limit, in file order.
void Server::Impl::reportEvents(hs::ResponseWriter& w, hs::Request& r) {
  if (!loopbackOnly(w, r)) return;
  const std::optional<Report> report = resolveReport(r.PathValue("id"));
  if (!report) return writeError(w, 404, kReportNotFound);
  auto file = ServedFile::Open(report->path);
  if (!file) return writeError(w, 404, kReportNotFound);
  auto size = file->Size();
  if (!size) return writeError(w, 500, "stat failed");
  // A file of 1500000 bytes is read from 1500000 - 1048576 = 451424; one of up to 1 MiB is read
  // from its beginning.
  const int64_t start = *size > kEventsTailBytes ? *size - kEventsTailBytes : 0;
  if (!file->Seek(start)) return writeError(w, 500, "seek failed");
  auto text = file->Read(kEventsReadBytes);
  if (!text) return writeError(w, 500, "read failed");

  // Level and category are compared exactly, so the given values are put into the upper case that
  // the log uses. An empty value or ALL switches that filter off.
  const std::string level = ASCIIUpper(queryValue(r.raw_query, "level"));
  const std::string category = ASCIIUpper(queryValue(r.raw_query, "category"));
  const std::string query = base::ToLower(base::TrimSpace(queryValue(r.raw_query, "q")));
  const bool raw = queryValue(r.raw_query, "raw") == "1";
  const int limit = eventsLimit(queryValue(r.raw_query, "limit"));
  const bool by_level = !level.empty() && level != "ALL";
  const bool by_category = !category.empty() && category != "ALL";
  // A line that cannot be decoded has no fields to test, so it is shown only when no filter is
  // set.
  const bool unfiltered = !by_level && !by_category && query.empty();

  std::vector<EventView> views;
  std::string_view rest = *text;
  for (bool first = true; ; first = false) {
    // Without a newline the whole rest is the piece, so a last line that is not terminated is
    // still handled before the loop ends. A final newline leaves an empty piece, which is skipped.
    const std::size_t nl = rest.find('\n');
    const std::string_view piece = rest.substr(0, nl);
    // A tail read from inside the file begins with part of a line.
    if (!(first && start > 0)) {
      const std::string_view line = base::TrimSpace(piece);
      if (!line.empty()) {
        if (auto e = fiscallog::Decode(line)) {
          const bool skip = (by_level && e->Level != level) || (by_category && e->Category != category) ||
                            (!query.empty() && !eventMatches(query, *e));
          if (!skip) {
            views.push_back({.time = e->Timestamp.FormatRFC3339(),
                             .level = e->Level,
                             .category = e->Category,
                             .event = e->Event,
                             .request_id = e->RequestID,
                             .invoice_number = e->InvoiceNumber,
                             .error_code = e->ErrorCode,
                             .duration_ms = e->DurationMS,
                             .message = e->Message,
                             .raw = raw ? std::string(line) : std::string()});
          }
        } else if (unfiltered) {
          // The text is included even without raw=1, as it is all there is to show.
          views.push_back({.malformed = true, .raw = std::string(line)});
        }
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // Lines are in file order, so cutting at the front keeps the latest: of 350 views with a limit
  // of 200, the first 150 go.
  if (views.size() > static_cast<std::size_t>(limit)) {
    views.erase(views.begin(), views.end() - limit);
  }

  json::Writer jw;
  // The count is taken after the cut. truncated says that the file's beginning was not read, not
  // that the limit removed events.
  jw.BeginObject()
      .Key("count").Int(static_cast<int64_t>(views.size()))
      .Key("events").Array(views, WriteView)
      .Key("name").String(report->name)
      .Key("truncated").Bool(start > 0)
      .EndObject();
  w.Headers().Set("Cache-Control", "no-store");
  writeJSON(w, 200, jw.Finish().value_or("null"));
}

}  // namespace mizo::api
