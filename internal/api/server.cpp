/*
 * Holds the state that the API's handlers share and the small functions they answer with. Server
 * only forwards to Impl, where the reader, card binding, profile, session PIN and last invoice
 * number are guarded by mu_; getters hand out copies, so callers work without holding the lock.
 * The session PIN is bound to one card session and is dropped once that session is over. The free
 * functions at the end write JSON answers, read bodies within the limit and restrict a request to
 * this machine.
 */
#include "internal/api/server_internal.h"

#include "internal/base/json.h"
#include "internal/base/url.h"
#include "internal/card/manager.h"

namespace mizo::api {

namespace json = base::json;

// ---- the face: each operation forwards to the inside.

Server::Server(Settings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}
// Defined here because unique_ptr needs the complete Impl to destroy it.
Server::~Server() = default;

httpserver::Handler Server::Routes() { return impl_->Routes(); }
void Server::SetReady(bool ready) { impl_->SetReady(ready); }
void Server::SetProfile(const secureelement::CapabilityProfile& profile) { impl_->SetProfile(profile); }
void Server::RecordReconciliation(base::Time at, int ambiguous) { impl_->RecordReconciliation(at, ambiguous); }
void Server::SetCardBinding(CardBinding runtime) { impl_->SetCardBinding(std::move(runtime)); }
bool Server::HasSessionPIN() { return impl_->HasSessionPIN(); }
void Server::ClearSessionPIN() { impl_->ClearSessionPIN(); }
void Server::UpdateReaderPresence(bool present, std::string name) {
  impl_->UpdateReaderPresence(present, std::move(name));
}
base::Result<void> Server::EnsureSEAuth(const base::Context& ctx, card::Session& session,
                                        const secureelement::CapabilityProfile& profile) {
  return impl_->EnsureSEAuth(ctx, session, profile);
}
void Server::SetVerificationURLPrefix(const std::string& prefix) { impl_->SetVerificationURLPrefix(prefix); }
void Server::SetRemoteMetrics(std::function<remote::Metrics()> metrics) {
  impl_->SetRemoteMetrics(std::move(metrics));
}
std::shared_ptr<card::Gate> Server::CardGate() const { return impl_->CardGate(); }
bool Server::DrainQueue(const base::Context& ctx) { return impl_->DrainQueue(ctx); }
fiscalqueue::Metrics Server::QueueMetrics() const { return impl_->QueueMetrics(); }
void Server::AddOperatorEvent(std::string_view kind, std::string_view message) {
  impl_->AddOperatorEvent(kind, message);
}
std::vector<OperatorEvent> Server::RecentEvents(int n) const { return impl_->RecentEvents(n); }
std::string Server::LastInvoiceNumber() const { return impl_->LastInvoiceNumber(); }
SDCStatus Server::SDCStatusDocument() { return impl_->SDCStatusDocument(); }
UIState Server::UIStateDocument() const { return impl_->UIStateDocument(); }

// ---- the inside.

Server::Impl::Impl(Settings settings)
    : settings_(std::move(settings)),
      gate_(settings_.Gate ? settings_.Gate : card::NewGate()),
      fiscal_(settings_.Fiscal) {}

Server::Impl::~Impl() {
  // The worker uses the members below; it must end before they go.
  queue_.reset();
}

void Server::Impl::RecordReconciliation(base::Time at, int ambiguous) {
  std::lock_guard lk(mu_);
  lastReconcile_ = at;
  ambiguousOps_ = ambiguous;
}

void Server::Impl::UpdateReaderPresence(bool present, std::string name) {
  std::lock_guard lk(mu_);
  readerPresent_ = present;
  readerName_ = std::move(name);
}

// One lock covers the whole copy, so the values belong to the same moment; separate getters could
// mix two states.
Server::Impl::Guarded Server::Impl::guarded() const {
  std::lock_guard lk(mu_);
  return {.reader_present = readerPresent_,
          .reader_name = readerName_,
          .runtime = cardBinding_,
          .last_reconcile = lastReconcile_,
          .ambiguous = ambiguousOps_,
          .last_invoice = lastInvoiceNumber_,
          .profile = profile_};
}

void Server::Impl::SetCardBinding(CardBinding runtime) {
  std::lock_guard lk(mu_);
  cardBinding_ = std::move(runtime);
}

// Changes one field of the binding. SetCardBinding replaces the binding whole, so calling it
// afterwards overwrites these metrics with those of its argument.
void Server::Impl::SetRemoteMetrics(std::function<remote::Metrics()> metrics) {
  std::lock_guard lk(mu_);
  cardBinding_.RemoteMetrics = std::move(metrics);
}

void Server::Impl::SetVerificationURLPrefix(const std::string& prefix) {
  std::lock_guard lk(mu_);
  // Only the fiscal_ copy changes, not settings_. A service already taken from fiscal() keeps the
  // prefix it was copied with.
  fiscal_.Config.VerificationURLPrefix = prefix;
}

base::Result<void> Server::Impl::EnsureSEAuth(const base::Context& ctx, card::Session& session,
                                        const secureelement::CapabilityProfile& profile) {
  // The secure element is selected first, and a failure returns before any PIN is looked up.
  MIZO_TRY_VOID(se_.SelectSecureElement(ctx, session));
  const std::string pin = sessionPIN(session.Snapshot());
  // Without a kept PIN this is still Ok: the element is selected but not verified, so success
  // alone does not tell the caller that a PIN was accepted.
  if (pin.empty()) return base::Ok();
  return se_.VerifyPIN(ctx, session, pin, profile);
}

CardBinding Server::Impl::cardBinding() const {
  std::lock_guard lk(mu_);
  return cardBinding_;
}

void Server::Impl::setSessionPIN(const card::SessionSnapshot& owner, std::string pin) {
  std::lock_guard lk(mu_);
  // Stored with the card's UID and the session number, both of which sessionPIN compares before it
  // gives the PIN out.
  sessionPIN_ = {owner.UID, owner.ID, std::move(pin)};
}

// A lookup that may also erase. With a PIN kept for session 7, asking for session 8, or for 7 once
// it is no longer connected, clears it.
std::string Server::Impl::sessionPIN(const card::SessionSnapshot& session) {
  std::lock_guard lk(mu_);
  if (sessionPIN_.pin.empty()) return {};
  // Session numbers only grow: a PIN of an earlier session, or of this one
  // after it ended, is never wanted again.
  const bool ended = session.ID == sessionPIN_.session && session.TransportState != card::TransportState::Connected;
  if (session.ID > sessionPIN_.session || ended) {
    sessionPIN_ = {};
    return {};
  }
  // An older snapshot or another card gets nothing, but the PIN stays for its owner: asking for
  // session 6 must not cost session 7 its PIN.
  if (session.ID != sessionPIN_.session || session.UID != sessionPIN_.uid) return {};
  return sessionPIN_.pin;
}

void Server::Impl::dropSessionPIN(const card::SessionSnapshot& owner) {
  std::lock_guard lk(mu_);
  // Cleared only for its owner, so a late call for an earlier session cannot remove the PIN of the
  // card now present.
  if (sessionPIN_.session == owner.ID && sessionPIN_.uid == owner.UID) sessionPIN_ = {};
}

bool Server::Impl::HasSessionPIN() {
  auto session = settings_.Manager ? settings_.Manager->Current() : nullptr;
  if (!session) return false;
  // Goes through sessionPIN, so merely asking can drop an outdated PIN.
  return !sessionPIN(session->Snapshot()).empty();
}

// Unlike dropSessionPIN, clears whatever is kept, whoever owns it.
void Server::Impl::ClearSessionPIN() {
  std::lock_guard lk(mu_);
  sessionPIN_ = {};
}

// An empty result means the 400 answer has been written, and the caller has to return without
// writing more. "1300" is sent when there is no session, "1500" when its PIN is not verified.
std::optional<card::SessionSnapshot> Server::Impl::verifiedCard(httpserver::ResponseWriter& w) const {
  auto session = settings_.Manager ? settings_.Manager->Current() : nullptr;
  if (!session) {
    writeCode(w, 400, "1300");
    return std::nullopt;
  }
  // The state is checked on the same snapshot that is returned, so the two cannot disagree if the
  // card changes meanwhile.
  card::SessionSnapshot snap = session->Snapshot();
  if (snap.PinState != card::PinState::Verified) {
    writeCode(w, 400, "1500");
    return std::nullopt;
  }
  return snap;
}

void Server::Impl::SetProfile(const secureelement::CapabilityProfile& profile) {
  std::lock_guard lk(mu_);
  profile_ = profile;
}

secureelement::CapabilityProfile Server::Impl::profile() const {
  std::lock_guard lk(mu_);
  return profile_;
}

fiscalization::Service Server::Impl::fiscal() const {
  std::lock_guard lk(mu_);
  return fiscal_;
}

base::Result<void> Server::Impl::onCard(const base::Context& ctx, std::string_view label,
                                  const std::function<base::Result<void>(const base::Context&)>& step) {
  // The caller's context goes to DoAtomic only. The step gets a background context, so cancelling
  // the request does not reach card work that has begun.
  return card::DoAtomic(gate_.get(), ctx, label, [&step] { return step(base::Background()); });
}

std::string Server::Impl::LastInvoiceNumber() const {
  std::lock_guard lk(mu_);
  return lastInvoiceNumber_;
}

void Server::Impl::addEvent(std::string_view kind, std::string_view message) {
  // There is no buffer until Routes makes one; earlier events are dropped, and RecentEvents then
  // returns an empty list.
  if (events_) events_->Add(kind, message);
}

std::vector<OperatorEvent> Server::Impl::RecentEvents(int n) const {
  if (events_) return events_->Recent(n);
  return {};
}

// Expects text that is already JSON; nothing is escaped here.
void writeJSON(httpserver::ResponseWriter& w, int status, std::string_view json) {
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string body(json);
  // The newline is part of the answer, and tests compare it.
  body += '\n';
  (void)w.Write(body);
}

void writeDocument(httpserver::ResponseWriter& w, const base::Result<std::string>& json) {
  if (json) writeJSON(w, 200, *json);
  else writeError(w, 500, "internal error");
}

void writeError(httpserver::ResponseWriter& w, int status, std::string_view message) {
  json::Writer jw;
  jw.BeginObject().Key("error").String(message).EndObject();
  auto out = jw.Finish();
  // Should the writer fail, "null" keeps the body valid JSON and the status is still sent.
  writeJSON(w, status, out ? *out : std::string_view("null"));
}

// The body is a bare JSON string such as "1300", quotes included, with no newline after it, unlike
// the objects of writeError.
void writeCode(httpserver::ResponseWriter& w, int status, std::string_view code) {
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(json::Quote(code));
}

// A request without a body gives an empty string; nullopt means that the 400 answer has been
// written.
std::optional<std::string> readBody(httpserver::ResponseWriter& w, httpserver::Request& r) {
  std::string out;
  bool ok = true;
  if (r.body) {
    char buf[16 * 1024];
    // One byte more than allowed tells an oversized body from a full one.
    while (out.size() <= static_cast<std::size_t>(kMaxBodyBytes)) {
      // Never asks for more than one byte past the limit. If the limit were 20000, the first read
      // could take 16384 and the next at most 3617.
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
  // A failed read and an oversized body get the same code, and the part already read is discarded.
  if (!ok || out.size() > static_cast<std::size_t>(kMaxBodyBytes)) {
    writeCode(w, 400, "2806");
    return std::nullopt;
  }
  return out;
}

bool fromLoopback(const httpserver::Request& r) {
  auto hp = base::SplitHostPort(r.remote_addr);
  // An address that cannot be split counts as not local, so loopbackOnly refuses it.
  if (!hp) return false;
  return base::IsLoopbackAddress(hp->host);
}

// False means the 403 is already written, so the handler has to stop there.
bool loopbackOnly(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  if (fromLoopback(r)) return true;
  writeError(w, 403, "allowed only from this machine");
  return false;
}

}  // namespace mizo::api
