/*
 * Opens a session over a transport and runs every later use of it under one mutex. NewSession
 * connects and reads the answer to reset before a Session exists. Transmit and transactions both
 * end in TransmitLocked, where a transport error closes the session for good. Close is still
 * needed after such an error, because only it disconnects the transport. The setters and Snapshot
 * share the same mutex, so they wait while an exchange or transaction runs.
 */
#include "internal/card/session.h"

#include "internal/card/errors.h"

namespace mizo::card {

std::string_view String(TransportState s) {
  switch (s) {
    case TransportState::Connected: return "CONNECTED";
    case TransportState::Failed: return "FAILED";
  }
  return "";
}

std::string_view String(IdentityState s) {
  switch (s) {
    case IdentityState::Unresolved: return "UNRESOLVED";
    case IdentityState::Resolved: return "RESOLVED";
    case IdentityState::Mismatch: return "MISMATCH";
  }
  return "";
}

std::string_view String(PinState s) {
  switch (s) {
    case PinState::Unverified: return "UNVERIFIED";
    case PinState::Verifying: return "VERIFYING";
    case PinState::Verified: return "VERIFIED";
    case PinState::Rejected: return "REJECTED";
    case PinState::Blocked: return "BLOCKED";
    case PinState::Ambiguous: return "AMBIGUOUS";
  }
  return "";
}

std::string_view String(CertificateState s) {
  switch (s) {
    case CertificateState::Valid: return "VALID";
    case CertificateState::Expired: return "EXPIRED";
    case CertificateState::NotYetValid: return "NOT_YET_VALID";
  }
  return "";
}

std::string_view String(FiscalState s) {
  switch (s) {
    case FiscalState::Ready: return "READY";
  }
  return "";
}

base::Result<std::shared_ptr<Session>> NewSession(const base::Context& ctx, std::uint64_t id,
                                                  std::shared_ptr<Transport> transport) {
  if (auto r = transport->Connect(ctx); !r) return base::Fail(base::Make<Error>("connect", r.error()));
  auto atr = transport->ATR(ctx);
  // The transport is connected by now and no Session will exist to close it, so it is released
  // here. The result of Disconnect is dropped so that the caller gets the ATR error.
  if (!atr) {
    (void)transport->Disconnect(ctx, false);
    return base::Fail(base::Make<Error>("atr", atr.error()));
  }
  std::string reader = transport->ReaderName();
  return std::shared_ptr<Session>(new Session(id, std::move(reader), std::move(*atr), std::move(transport)));
}

Session::Session(std::uint64_t id, std::string reader, Bytes atr, std::shared_ptr<Transport> transport)
    : transport_(std::move(transport)) {
  fields_.ID = id;
  fields_.Reader = std::move(reader);
  fields_.ATRBytes = std::move(atr);
}

// Every answer counts as success here, whatever its status word: 69 82 updates the time just as 90
// 00 does. Only an error from the transport closes the session, since the card may or may not have
// executed the command.
base::Result<Bytes> Session::TransmitLocked(const base::Context& ctx, std::span<const std::uint8_t> apdu) {
  if (closed_) return base::Fail(ErrCardRemoved);
  auto resp = transport_->Transmit(ctx, apdu);
  if (!resp) {
    fields_.TransportState = TransportState::Failed;
    closed_ = true;
    return resp;
  }
  fields_.LastSuccessfulAPDUAt = base::Now();
  return resp;
}

base::Result<Bytes> Session::Transmit(const base::Context& ctx, std::span<const std::uint8_t> apdu) {
  std::lock_guard lock(mu_);
  return TransmitLocked(ctx, apdu);
}

// Goes straight to TransmitLocked because WithTransaction already holds the mutex, and locking it
// again would deadlock. It refers to the session and lives on WithTransaction's stack, so fn must
// not keep it.
class Session::LockedTransaction final : public Transaction {
 public:
  explicit LockedTransaction(Session& s) : s_(s) {}
  base::Result<Bytes> Transmit(const base::Context& ctx, std::span<const std::uint8_t> apdu) override {
    return s_.TransmitLocked(ctx, apdu);
  }

 private:
  Session& s_;
};

base::Result<void> Session::WithTransaction(const base::Context& ctx, const TransactionFunc& fn) {
  (void)ctx;  // the function passes its own context to each Transmit
  std::lock_guard lock(mu_);
  // Checked once before fn; if an exchange fails midway, TransmitLocked refuses the later ones. An
  // error that fn returns for its own reasons leaves the session open.
  if (closed_) return base::Fail(ErrCardRemoved);
  LockedTransaction tx(*this);
  return fn(tx);
}

base::Result<void> Session::Close(const base::Context& ctx, bool reset) {
  std::lock_guard lock(mu_);
  if (disconnected_) return base::Ok();
  // Tells a session that a failed exchange closed from one that was open until now; only the
  // latter reports a Disconnect error. Both flags are set before Disconnect, so a failed
  // Disconnect is not tried again.
  const bool failed_before = closed_;
  closed_ = true;
  disconnected_ = true;
  fields_.TransportState = TransportState::Failed;
  // Release the connection even after a transport failure, so that a long
  // run does not leak reader handles; that failure was reported already.
  auto r = transport_->Disconnect(ctx, reset);
  if (failed_before) return base::Ok();
  return r;
}

SessionSnapshot Session::Snapshot() const {
  std::lock_guard lock(mu_);
  return fields_;
}

// Like the other setters, this works on a closed session too, so an outcome can still be recorded
// after the exchange failed.
void Session::SetPinState(card::PinState state) {
  std::lock_guard lock(mu_);
  fields_.PinState = state;
}

void Session::SetIdentityState(card::IdentityState state) {
  std::lock_guard lock(mu_);
  fields_.IdentityState = state;
}

void Session::SetSEVersion(std::string version) {
  std::lock_guard lock(mu_);
  fields_.SEVersion = std::move(version);
}

void Session::SetPinTriesLeft(std::uint8_t tries) {
  std::lock_guard lock(mu_);
  fields_.PinTriesLeft = tries;
}

// One lock covers the whole group, so a Snapshot never mixes two certificates. Empty fields in f
// overwrite earlier values.
void Session::SetCertificate(const CertificateFields& f) {
  std::lock_guard lock(mu_);
  fields_.UID = f.UID;
  fields_.TIN = f.TIN;
  fields_.BusinessName = f.BusinessName;
  fields_.LocationName = f.LocationName;
  fields_.Address = f.Address;
  fields_.City = f.City;
  fields_.District = f.District;
  fields_.Country = f.Country;
  fields_.CertificateNotBefore = f.NotBefore;
  fields_.CertificateNotAfter = f.NotAfter;
  fields_.CertificateState = f.CertificateState;
}

}  // namespace mizo::card
