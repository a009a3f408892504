// The analyzer trace layer and the analyzer-trace endpoints.
#include "internal/api/trace.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <span>
#include <system_error>

#include "internal/analyzertrace/recorder.h"
#include "internal/api/download.h"
#include "internal/api/server_internal.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/card/manager.h"
#include "internal/fiscalization/completed.h"
#include "internal/fiscalization/diagnose.h"
#include "internal/httpserver/mux.h"

namespace mizo::api {

namespace hs = httpserver;
namespace json = base::json;
namespace at = analyzertrace;

namespace {

// Of the answer body a trace keeps this much.
constexpr std::size_t kTraceResponseBytes = 64 * 1024;
// Stands in for the whole body in the trace, not just for the digits.
constexpr std::string_view kRedactedPIN = "[REDACTED_PIN]";
constexpr std::string_view kNotEnabled = "analyzer trace not enabled";

// The body a traced request's handler reads: the bytes the trace has read
// already, then the rest of the connection's body with its failures. Limits
// set on it (by the router) are kept by the connection's body too, so that
// the server sees an oversized body exactly as without the trace.
std::shared_ptr<hs::Body> ReplayBody(std::shared_ptr<hs::Body> rest, std::shared_ptr<const std::string> read,
                                     base::Error failure) {
  struct State {
    std::shared_ptr<hs::Body> rest;
    std::shared_ptr<const std::string> read;
    std::size_t pos = 0;
    base::Error failure;
    // A plain pointer on purpose: the body owns the reader, which owns this state, so a shared
    // pointer back to the body would form a cycle and never be freed.
    const hs::Body* self = nullptr;
  };
  auto st = std::make_shared<State>(State{std::move(rest), std::move(read), 0, std::move(failure), nullptr});
  auto body = std::make_shared<hs::Body>([st](char* buf, std::size_t n) -> base::Result<std::size_t> {
    if (st->pos < st->read->size()) {
      // Stored bytes are handed out in pieces of at most n. With 10 stored and n = 4, the reads
      // return 4, 4 and 2; the one after that goes on to the failure or the connection.
      const std::size_t k = std::min(n, st->read->size() - st->pos);
      st->read->copy(buf, k, st->pos);
      st->pos += k;
      return k;
    }
    // A failure met while reading ahead is repeated only after the stored bytes, so the handler
    // meets it at the same place in the body as without a trace.
    if (st->failure) return base::Fail(st->failure);
    // Copied at every read because the router may set the limit after this body was built.
    st->rest->SetLimit(st->self->Limit());
    return st->rest->Read(buf, n);
  });
  // Can only be set once the body exists, and must be set before the first read uses it.
  st->self = body.get();
  body->SetLimit(st->rest->Limit());
  return body;
}

std::string StatusJSON(const at::Status& s) {
  json::Writer w;
  at::WriteJSON(w, s);
  return w.Finish().value_or("null");
}

}  // namespace

bool shouldTrace(std::string_view path) {
  // The last prefix has no closing slash, so it excludes /api/v3/reports itself along with the
  // paths below it.
  return path.starts_with("/api/v3/") && !path.starts_with("/api/v3/diag/") && !path.starts_with("/api/v3/reports");
}

// Matching is deliberately broad, as a needless match costs only a body in the trace while a
// missed one would record a PIN. "/API/V3/PIN;x=1" is cut to "/API/V3/PIN" and matches because
// letter case is ignored.
bool isPINPath(std::string_view path) {
  // Whatever a server or a proxy might take for a parameter, a fragment or
  // a query ends the path here.
  path = path.substr(0, path.find_first_of(";#?"));
  return base::EqualFoldASCII(base::CleanPath(path), "/api/v3/pin");
}

namespace {

// Whether the object that body begins with names a "pin" member (in any
// letter case) at its top level, among the members met before the body
// ends. A body cut short or spoilt after such a member still shows it, so
// this skims the text rather than parsing it whole; only a name is decoded.
bool namesPINMember(std::string_view body) {
  std::size_t i = body.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || body[i] != '{') return false;
  // The depth is 1 between the members of the outer object. In {"a":{"pin":"1"}} the name stands
  // at depth 2 and is passed over.
  int depth = 0;
  for (; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // The outer object is closed; whatever follows it is not searched.
      if (--depth == 0) return false;
    } else if (c == '"') {
      const std::size_t open = i;
      for (++i; i < body.size() && body[i] != '"'; ++i) {
        // Skips the escaped character, so that an escaped quote does not end the string early.
        // Brackets inside strings are passed over by this loop too and can't upset the depth.
        if (body[i] == '\\') ++i;
      }
      // The text ends inside a string, so no complete name can follow.
      if (i >= body.size()) return false;
      if (depth != 1) continue;
      const std::size_t next = body.find_first_not_of(" \t\r\n", i + 1);
      // Only a string followed by a colon is a name. In {"a":"pin"} the string "pin" is followed
      // by a brace and does not count.
      if (next == std::string_view::npos || body[next] != ':') continue;
      // The slice includes both quotes and is therefore a JSON text of its own. Decoding it
      // resolves escapes, so a name spelled with them is still recognized.
      auto name = json::Parse(body.substr(open, i + 1 - open));
      if (name && name->IsString() && base::EqualFoldASCII(name->Str(), "pin")) return true;
    }
  }
  return false;
}

}  // namespace

// Two tests complement each other: the first catches a PIN that parsePIN can read and that
// consists of digits, the second a body too damaged to parse. {"PIN": "12 without its end is
// caught by the second, since the name and its colon are intact.
bool isPINBody(std::string_view body) {
  const std::string pin = parsePIN(body);
  if (!pin.empty() && std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  return namesPINMember(body);
}

// Eight random bytes become 16 lowercase hex digits. Failure is reported by an exception, which
// the caller must catch.
std::string traceID() {
  unsigned char bytes[8];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may deliver fewer bytes than asked for, so the loop continues behind those already
    // received. An interruption by a signal is simply retried.
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  return base::HexLower(std::span<const std::uint8_t>(bytes, sizeof bytes));
}

// A fixed list of names rather than a filter: headers outside it, such as cookies or
// authorization, are not copied. Absent and empty headers are left out.
std::map<std::string, std::string> safeHeaders(const hs::Request& r) {
  std::map<std::string, std::string> out;
  for (const char* name : {"Content-Type", "Content-Length", "RequestId", "Accept", "User-Agent"}) {
    std::string v = r.header.Get(name);
    if (!v.empty()) out.emplace(name, std::move(v));
  }
  return out;
}

// Reads the code from either form of error answer: a bare JSON string, as in "1500", or an object
// with modelState. From {"modelState":[{"errors":[]},{"errors":["2800"]}]} it takes 2800, passing
// over the entry without errors. Text that isn't JSON gives an empty code.
std::string officialCodeFromBody(std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return {};
  if (v->IsString()) return v->Str();
  const json::Value* model_state = v->Find("modelState");
  if (model_state == nullptr || !model_state->IsArray()) return {};
  for (const json::Value& entry : model_state->Items()) {
    const json::Value* errors = entry.Find("errors");
    if (errors == nullptr || !errors->IsArray() || errors->Items().empty()) continue;
    const json::Value& first = errors->Items().front();
    // The first entry with errors decides; if its first error is not a string, later entries are
    // not tried.
    return first.IsString() ? first.Str() : std::string();
  }
  return {};
}

void CaptureWriter::WriteHeader(int status) {
  // The first status is kept for the trace, though every call is passed on.
  if (status_ == 0) status_ = status;
  w_.WriteHeader(status);
}

base::Result<void> CaptureWriter::Write(std::string_view data) {
  // A body written without a status is sent as 200, so the trace records the same.
  if (status_ == 0) status_ = 200;
  // The limit applies to the copy alone; the client gets all the data. With 65,000 bytes kept and
  // 1,000 more written, 536 are added to reach 65,536.
  if (buf_.size() < cap_) buf_.append(data.substr(0, cap_ - buf_.size()));
  return w_.Write(data);
}

// An empty optional means that the labels are unknown, not that none is valid. No session, a
// failed load and a list without labels all end that way, so an invoice isn't judged against an
// empty set.
std::optional<std::set<std::string>> Server::Impl::activeTaxLabels() const {
  auto session = settings_.Manager ? settings_.Manager->Current() : nullptr;
  if (!session) return std::nullopt;
  // The tax-rate store and its environment are settings: no lock.
  auto groups = settings_.Fiscal.Rates.Load(session->Snapshot().UID, settings_.Fiscal.Environment);
  if (!groups) return std::nullopt;
  std::set<std::string> labels;
  // Labels are gathered from all stored groups, whether or not they are in force now; the set
  // removes duplicates.
  for (const tax::Group& g : *groups) {
    for (const tax::Category& c : g.Categories) {
      for (const tax::TaxRate& rate : c.Rates) labels.insert(rate.Label);
    }
  }
  if (labels.empty()) return std::nullopt;
  return labels;
}

at::InvoiceAnalysis Server::Impl::analyzeInvoice(std::string_view body, std::string_view request_id,
                                           const CaptureWriter& answer) const {
  at::InvoiceAnalysis a;
  a.Diagnosis = fiscalization::DiagnoseInvoice(body, activeTaxLabels(), request_id);
  a.DuplicateCaseCollision = hasCaseCollision(body);
  // Only a refusal carries a code. The captured body may be cut at its limit, and a cut JSON text
  // yields an empty code.
  if (answer.status() != 200) a.OfficialErrorCode = officialCodeFromBody(answer.body());
  return a;
}

hs::Middleware Server::Impl::traceMiddleware() {
  return [this](hs::Handler next) -> hs::Handler {
    return [this, next](hs::ResponseWriter& w, hs::Request& r) {
      const std::shared_ptr<at::Recorder>& recorder = settings_.Trace;
      // Decided anew for each request, since a trace can be started and stopped while the server
      // runs. Requests that are not traced keep their own writer and body.
      if (!recorder || !recorder->Active() || !shouldTrace(r.path)) {
        next(w, r);
        return;
      }
      traceExchange(*recorder, next, w, r);
    };
  };
}

void Server::Impl::traceExchange(at::Recorder& recorder, const hs::Handler& next, hs::ResponseWriter& w,
                                 hs::Request& r) {
  std::string id;
  try {
    // The id comes first, while the body is still unread, so that on failure the handler can be
    // given the original request untouched.
    id = traceID();
  } catch (...) {
    // No id, no line: the request goes on as if no session recorded.
    base::LogPanic("analyzer trace: no trace id", std::current_exception());
    next(w, r);
    return;
  }
  // Set before the handler runs, because headers can no longer be added once it has written the
  // status.
  w.Headers().Set("X-MIZO-Trace-Id", id);

  // One byte more than kept tells a cut body from a full one.
  auto body_read = std::make_shared<std::string>();
  std::string& read = *body_read;
  base::Error failure;
  if (r.body) {
    char buf[16 * 1024];
    while (read.size() <= static_cast<std::size_t>(kMaxBodyBytes)) {
      // Never asks for more than is needed to reach the limit plus one byte, so the rest of an
      // oversized body stays with the connection.
      const std::size_t want = std::min(sizeof buf, static_cast<std::size_t>(kMaxBodyBytes) + 1 - read.size());
      auto n = r.body->Read(buf, want);
      if (!n) {
        // Not reported here: ReplayBody passes the error on, so that the handler answers it in its
        // usual way.
        failure = n.error();
        break;
      }
      if (*n == 0) break;
      read.append(buf, *n);
    }
  }
  const bool truncated = read.size() > static_cast<std::size_t>(kMaxBodyBytes);
  // A view into the shared buffer, which must not change from here on: the replay and the record
  // below both read it. A body of exactly the limit is kept whole; one byte more is dropped and
  // sets truncated.
  const std::string_view kept = std::string_view(read).substr(0, static_cast<std::size_t>(kMaxBodyBytes));

  // The handler gets a copy whose body replays what was read; the server
  // keeps reading the connection's body after the handler, as always.
  hs::Request inner = r;
  if (r.body) inner.body = ReplayBody(r.body, body_read, failure);
  CaptureWriter capture(w, kTraceResponseBytes);
  const base::Time started = base::NowUTC();
  // The wall clock dates the record, but the duration is taken from the steady clock, which a time
  // adjustment can't turn backwards.
  const auto t0 = std::chrono::steady_clock::now();
  // The handler runs outside the try block, so its exceptions reach the caller as they would
  // without a trace.
  next(capture, inner);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);

  // The answer is written: nothing below may disturb the connection.
  try {
    at::Transaction tx;
    tx.Timestamp = started;
    tx.TraceID = id;
    tx.Method = r.method;
    tx.Path = r.path;
    tx.Query = r.raw_query;
    tx.RemoteAddr = r.remote_addr;
    tx.ContentType = r.header.Get("Content-Type");
    tx.ContentLength = r.content_length;
    tx.RequestID = r.header.Get("RequestId");
    // Counts the bytes kept, while ContentLength is what the request declared; the two differ for
    // a cut or failed body.
    tx.BodyLength = static_cast<int64_t>(kept.size());
    tx.BodyTruncated = truncated;
    tx.Headers = safeHeaders(r);
    tx.Response = {.Status = capture.status(),
                   .ContentType = w.Headers().Get("Content-Type"),
                   .Body = capture.body(),
                   .DurationMs = took.count()};
    // Either sign is enough, since a PIN may be sent to a wrong path or in a damaged body. The
    // digest is left out as well, because trying all short numbers would reveal the digits behind
    // it.
    if (isPINPath(r.path) || isPINBody(kept)) {
      tx.RawBody = kRedactedPIN;
    } else {
      if (!kept.empty()) tx.RawBodySha256 = fiscalization::DigestOfCanonical(kept);
      tx.RawBody = std::string(kept);
    }
    // The analysis needs the handler's answer for the official code, so it can't be made before
    // the handler has run.
    if (r.method == "POST" && r.path == "/api/v3/invoices") tx.Analysis = analyzeInvoice(kept, tx.RequestID, capture);
    // The record is moved away here, so the warning below uses the separate id. The client already
    // has its answer and learns nothing of the failure.
    if (auto written = recorder.Write(std::move(tx)); !written) {
      log().Log({.Level = std::string(fiscallog::LevelWarn),
                 .Category = std::string(fiscallog::CategoryOperational),
                 .Event = "ANALYZER_TRACE_WRITE_FAILED",
                 .CorrelationID = id,
                 .Message = written.error().Message()});
    }
  } catch (...) {
    base::LogPanic("analyzer trace: recording an exchange failed", std::current_exception());
  }
}

void Server::Impl::analyzerTraceStart(hs::ResponseWriter& w, hs::Request& r) {
  // loopbackOnly sends the refusal itself, so the handler just returns. It is asked before the
  // recorder, which means a remote caller can't learn whether tracing is set up.
  if (!loopbackOnly(w, r)) return;
  if (!settings_.Trace) return writeError(w, 404, kNotEnabled);
  auto status = settings_.Trace->Start();
  if (!status) return writeError(w, 500, status.error().Message());
  addEvent("ANALYZER_TRACE_START", "SDC Analyzer trace pokrenut: " + status->SessionID);
  log().Log({.Level = std::string(fiscallog::LevelInfo),
             .Category = std::string(fiscallog::CategoryOperational),
             .Event = "ANALYZER_TRACE_STARTED",
             .Message = status->SessionID});
  writeJSON(w, 200, StatusJSON(*status));
}

void Server::Impl::analyzerTraceStop(hs::ResponseWriter& w, hs::Request& r) {
  if (!loopbackOnly(w, r)) return;
  if (!settings_.Trace) return writeError(w, 404, kNotEnabled);
  // The returned status is kept because both the log entry and the answer refer to it.
  const at::Status before = settings_.Trace->Stop();
  addEvent("ANALYZER_TRACE_STOP", "SDC Analyzer trace zaustavljen");
  log().Log({.Level = std::string(fiscallog::LevelInfo),
             .Category = std::string(fiscallog::CategoryOperational),
             .Event = "ANALYZER_TRACE_STOPPED",
             .Message = before.SessionID});
  writeJSON(w, 200, StatusJSON(before));
}

void Server::Impl::analyzerTraceStatus(hs::ResponseWriter& w, hs::Request& r) {
  if (!loopbackOnly(w, r)) return;
  if (!settings_.Trace) return writeError(w, 404, kNotEnabled);
  json::Writer jw;
  jw.BeginObject().Key("files");
  // The list and the status come from two separate calls, so a trace started or stopped between
  // them can show in one and not the other.
  at::WriteJSON(jw, settings_.Trace->List());
  jw.Key("status");
  at::WriteJSON(jw, settings_.Trace->Status());
  jw.EndObject();
  // The list and the status change while a trace runs, so a cached answer would mislead.
  w.Headers().Set("Cache-Control", "no-store");
  writeJSON(w, 200, jw.Finish().value_or("null"));
}

void Server::Impl::analyzerTraceFiles(hs::ResponseWriter& w, hs::Request& r) {
  if (!loopbackOnly(w, r)) return;
  if (!settings_.Trace) return writeError(w, 404, kNotEnabled);
  json::Writer jw;
  jw.BeginObject().Key("files");
  at::WriteJSON(jw, settings_.Trace->List());
  jw.EndObject();
  writeJSON(w, 200, jw.Finish().value_or("null"));
}

void Server::Impl::analyzerTraceDownload(hs::ResponseWriter& w, hs::Request& r) {
  if (!loopbackOnly(w, r)) return;
  if (!settings_.Trace) return writeError(w, 404, kNotEnabled);
  // The id from the URL is not used as a path; only what Resolve returns is opened. An unknown id
  // and a file that can't be opened get the same 404.
  const std::optional<std::string> path = settings_.Trace->Resolve(r.PathValue("id"));
  if (!path) return writeError(w, 404, "trace not found");
  // Opened before any header is set, as a 404 is no longer possible once the status 200 has been
  // sent.
  auto file = ServedFile::Open(*path);
  if (!file) return writeError(w, 404, "trace not found");
  w.Headers().Set("Content-Type", "application/x-ndjson");
  w.Headers().Set("Content-Disposition", attachment(base::BaseName(*path)));
  w.Headers().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)file->CopyTo(w);
}

}  // namespace mizo::api
