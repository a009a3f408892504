#include "internal/api/server.h"

#include "internal/base/json.h"
#include "internal/base/url.h"
#include "internal/card/manager.h"

namespace mizo::api {

namespace json = base::json;

std::string EncodeOperatorEvent(const OperatorEvent& e) {
  json::Writer w;
  w.BeginObject()
      .Key("seq").Uint(e.Seq)
      .Key("at").Time(e.At)
      .Key("kind").String(e.Kind)
      .Key("message").String(e.Message)
      .EndObject();
  auto out = w.Finish();
  return out ? *out : std::string("null");
}

eventBuffer::eventBuffer(std::size_t cap, std::function<base::Time()> now)
    : cap_(cap), now_(now ? std::move(now) : [] { return base::NowUTC(); }) {}

void eventBuffer::add(std::string_view kind, std::string_view message) {
  std::lock_guard lk(mu_);
  if (!items_.empty() && items_.back().Kind == kind) return;
  ++seq_;
  items_.push_back(OperatorEvent{seq_, now_().UTC(), std::string(kind), std::string(message)});
  if (items_.size() > cap_) items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(items_.size() - cap_));
}

std::vector<OperatorEvent> eventBuffer::recent(int n) const {
  std::lock_guard lk(mu_);
  std::size_t count = items_.size();
  if (n > 0 && static_cast<std::size_t>(n) < count) count = static_cast<std::size_t>(n);
  return std::vector<OperatorEvent>(items_.rbegin(), items_.rbegin() + static_cast<std::ptrdiff_t>(count));
}

Server::Server() = default;
Server::~Server() {
  // The worker uses the fields below; it must end before they go.
  Queue.reset();
}

void Server::UpdateReaderPresence(bool present, std::string name) {
  std::lock_guard lk(mu);
  readerPresent_ = present;
  readerName_ = std::move(name);
}

std::pair<bool, std::string> Server::ReaderStatus() const {
  std::lock_guard lk(mu);
  return {readerPresent_, readerName_};
}

void Server::RecordReconciliation(base::Time at, int ambiguous) {
  std::lock_guard lk(mu);
  lastReconcile_ = at;
  ambiguousOps_ = ambiguous;
}

void Server::setSessionPIN(const card::SessionSnapshot& owner, std::string pin) {
  std::lock_guard lk(mu);
  sessionPIN_ = SessionPIN{owner.UID, owner.ID, std::move(pin)};
}

std::string Server::getSessionPIN(const card::SessionSnapshot& session) {
  std::lock_guard lk(mu);
  if (sessionPIN_.pin.empty()) return {};
  // Session numbers only grow: a PIN of an earlier session, or of this one
  // after it ended, is never wanted again.
  const bool ended = session.ID == sessionPIN_.session && session.TransportState != card::TransportState::Connected;
  if (session.ID > sessionPIN_.session || ended) {
    sessionPIN_ = {};
    return {};
  }
  if (session.ID != sessionPIN_.session || session.UID != sessionPIN_.uid) return {};
  return sessionPIN_.pin;
}

bool Server::HasSessionPIN() {
  auto session = Manager ? Manager->Current() : nullptr;
  if (!session) return false;
  return !getSessionPIN(session->Snapshot()).empty();
}

void Server::ClearSessionPIN() {
  std::lock_guard lk(mu);
  sessionPIN_ = {};
}

void Server::SetProfile(const secureelement::CapabilityProfile& profile) {
  std::lock_guard lk(mu);
  profile_ = profile;
}

secureelement::CapabilityProfile Server::getProfile() const {
  std::lock_guard lk(mu);
  return profile_;
}

base::Result<void> Server::onCard(const base::Context& ctx, std::string_view label,
                                  const std::function<base::Result<void>(const base::Context&)>& step) {
  return card::DoAtomic(Gate.get(), ctx, label, [&step] { return step(base::Background()); });
}

std::string Server::getLastInvoiceNumber() const {
  std::lock_guard lk(mu);
  return lastInvoiceNumber_;
}

fiscallog::Logger Server::log() const { return Log; }

void Server::addEvent(std::string_view kind, std::string_view message) {
  if (auto ev = events_) ev->add(kind, message);
}

std::vector<OperatorEvent> Server::RecentEvents(int n) const {
  if (auto ev = events_) return ev->recent(n);
  return {};
}

void writeJSON(httpserver::ResponseWriter& w, int status, std::string_view json) {
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string body(json);
  body += '\n';
  (void)w.Write(body);
}

void writeError(httpserver::ResponseWriter& w, int status, std::string_view message) {
  json::Writer jw;
  jw.BeginObject().Key("error").String(message).EndObject();
  auto out = jw.Finish();
  writeJSON(w, status, out ? *out : std::string_view("null"));
}

void writeCode(httpserver::ResponseWriter& w, int status, std::string_view code) {
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(json::Quote(code));
}

std::optional<std::string> readBody(httpserver::ResponseWriter& w, httpserver::Request& r) {
  std::string out;
  bool ok = true;
  if (r.body) {
    char buf[16 * 1024];
    // One byte more than allowed tells an oversized body from a full one.
    while (out.size() <= static_cast<std::size_t>(kMaxBodyBytes)) {
      const std::size_t want = std::min(sizeof buf, static_cast<std::size_t>(kMaxBodyBytes) + 1 - out.size());
      auto n = r.body->Read(buf, want);
      if (!n) {
        ok = false;
        break;
      }
      if (*n == 0) break;
      out.append(buf, *n);
    }
  }
  if (!ok || out.size() > static_cast<std::size_t>(kMaxBodyBytes)) {
    writeCode(w, 400, "2806");
    return std::nullopt;
  }
  return out;
}

bool fromLoopback(const httpserver::Request& r) {
  auto hp = base::SplitHostPort(r.remote_addr);
  if (!hp) return false;
  return base::IsLoopbackAddress(hp->host);
}

}  // namespace mizo::api
