// One connection to one card, and the card's state as the program knows it.
//
// A Session carries command APDUs through its Transport and keeps the state
// fields that the secure-element service and the signing pipeline fill; it
// never interprets a status word. Sessions are shared (std::shared_ptr):
// the manager keeps the current one, callers keep theirs as long as they work
// with it, and readers take Snapshot copies.
//
// A session is born open ("CONNECTED") and ends closed ("FAILED"), when an
// exchange fails in the transport or when Close runs; a closed session never
// sends anything again (ErrCardRemoved), and further card work needs a new
// session.
//
// Thread safety: every method may be called from any thread. One mutex (the
// session lock) guards every field; it is held for one exchange, or across
// all exchanges of a WithTransaction function. That function must not call
// the locking methods of its own session (Transmit, WithTransaction, Snapshot,
// the setters, Close): the lock is not reentrant. Lock order, outermost
// first: the card gate, the manager lock, the session lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/time.h"
#include "internal/card/transport.h"

namespace mizo::card {

// State types. Their texts are fixed upper-case words that state documents
// pass on unchanged; String gives the text.
enum class TransportState { Connected, Failed };
enum class IdentityState { Unresolved, Resolved, Mismatch };
enum class PinState { Unverified, Verifying, Verified, Rejected, Blocked, Ambiguous };
enum class CertificateState { Valid, Expired, NotYetValid };
enum class FiscalState { Ready };

std::string_view String(TransportState s);    // "CONNECTED", "FAILED"
std::string_view String(IdentityState s);     // "UNRESOLVED", "RESOLVED", "MISMATCH"
std::string_view String(PinState s);          // "UNVERIFIED", "VERIFYING", "VERIFIED", "REJECTED", "BLOCKED", "AMBIGUOUS"
std::string_view String(CertificateState s);  // "VALID", "EXPIRED", "NOT_YET_VALID"
std::string_view String(FiscalState s);       // "READY"

// A value copy of a session's public fields, consistent as of one moment.
struct SessionSnapshot {
  std::uint64_t ID = 0;
  std::string Reader;
  Bytes ATRBytes;
  card::TransportState TransportState = card::TransportState::Connected;
  card::IdentityState IdentityState = card::IdentityState::Unresolved;
  card::PinState PinState = card::PinState::Unverified;
  card::CertificateState CertificateState = card::CertificateState::Valid;
  card::FiscalState FiscalState = card::FiscalState::Ready;
  std::string UID;
  std::string TIN;
  std::string SEVersion;
  std::string BusinessName;
  std::string LocationName;
  std::string Address;
  std::string City;
  std::string District;
  std::string Country;
  base::Time CertificateNotBefore;  // zero until read
  base::Time CertificateNotAfter;   // zero until read
  std::optional<std::uint8_t> PinTriesLeft;  // absent until read
  base::Time LastSuccessfulAPDUAt;  // zero before the first exchange
};

// The fields that the card's certificate gives, written as one group.
struct CertificateFields {
  std::string UID{};
  std::string TIN{};
  std::string BusinessName{};
  std::string LocationName{};
  std::string Address{};
  std::string City{};
  std::string District{};
  std::string Country{};
  base::Time NotBefore{};  // UTC
  base::Time NotAfter{};   // UTC
  card::CertificateState CertificateState = card::CertificateState::Valid;
};

class Session;

// Connects the transport and reads its answer to reset (a failure is
// Error{"connect"} or, after disconnecting again, Error{"atr"}), then builds
// an open session with number id.
base::Result<std::shared_ptr<Session>> NewSession(const base::Context& ctx, std::uint64_t id,
                                                  std::shared_ptr<Transport> transport);

class Session {
 public:
  using TransactionFunc = std::function<base::Result<void>(Transaction&)>;

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One exchange. On a closed session ErrCardRemoved and nothing is sent.
  // A transport failure closes the session ("FAILED") and is returned
  // unchanged: callers decide that the outcome is ambiguous. The response is
  // returned exactly as received.
  base::Result<Bytes> Transmit(const base::Context& ctx, std::span<const std::uint8_t> apdu);

  // Runs fn with the session lock held throughout, so that no other exchange
  // of this session comes between its APDUs; ErrCardRemoved without calling
  // fn on a closed session. Returns fn's result.
  base::Result<void> WithTransaction(const base::Context& ctx, const TransactionFunc& fn);

  // Closes the session and releases the transport's connection. Idempotent:
  // a later Close returns at once without error. Waits for an exchange in
  // progress. A session that a transport failure already closed is still
  // disconnected here, once, and Close then reports no error, since the
  // failure was already reported.
  base::Result<void> Close(const base::Context& ctx, bool reset);

  SessionSnapshot Snapshot() const;

  // Setters of the state fields, each under the session lock.
  void SetPinState(card::PinState state);
  void SetIdentityState(card::IdentityState state);
  void SetSEVersion(std::string version);
  void SetPinTriesLeft(std::uint8_t tries);
  void SetCertificate(const CertificateFields& fields);

 private:
  friend base::Result<std::shared_ptr<Session>> NewSession(const base::Context&, std::uint64_t,
                                                           std::shared_ptr<Transport>);
  class LockedTransaction;

  Session(std::uint64_t id, std::string reader, Bytes atr, std::shared_ptr<Transport> transport);

  // Steps of one exchange; the caller holds mu_.
  base::Result<Bytes> TransmitLocked(const base::Context& ctx, std::span<const std::uint8_t> apdu);

  const std::shared_ptr<Transport> transport_;
  mutable std::mutex mu_;
  SessionSnapshot fields_;     // guarded by mu_
  bool closed_ = false;        // guarded by mu_; never cleared once set
  bool disconnected_ = false;  // guarded by mu_; Disconnect has been called
};

}  // namespace mizo::card

// fmt prints the state types as their texts.
template <typename T>
  requires requires(T t) {
    { mizo::card::String(t) } -> std::same_as<std::string_view>;
  }
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  auto format(T t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(mizo::card::String(t), ctx);
  }
};
