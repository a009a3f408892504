// The proof-of-audit orchestrator: decides when a card needs a proof-of-audit
// cycle and drives the cycle (proofofaudit/engine.h) online.
//
// In each synchronisation cycle the worker calls ResumePending (submit an ARP
// that never reached TaxCore), ResubmitAwaiting (submit again an ARP that
// TaxCore left unanswered) and, with a card session, BeginIfRequired (start a
// cycle when the signed amount reached the threshold share of the limit, or
// when an operator asked; the starts of two cycles are spaced). TaxCore's
// ForwardProofOfAudit command reaches ApplyPOA through the command engine.
//
// Every card step ("AMOUNT STATUS", "START AUDIT", "END AUDIT") is one holder
// of the card gate and authenticates the secure element first (EnsureSEAuth).
// An AMBIGUOUS cycle, or a card latched by the engine, is left alone for good.
//
// POAOrchestrator is a value record without memory state or lock of its own;
// copy it into the worker, the command engine and the local audit. Calls may
// come from several threads; Client must be safe for that.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/errors.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/card/gate.h"
#include "internal/card/session.h"
#include "internal/proofofaudit/engine.h"
#include "internal/remote/sdc.h"
#include "internal/secureelement/capabilities.h"
#include "internal/secureelement/service.h"

namespace mizo::remote {

// Selects the secure element and verifies the session PIN with the profile's
// PIN encoding; called inside the card gate before each card step.
using EnsureSEAuthFunc = std::function<base::Result<void>(const base::Context&, card::Session&,
                                                          const secureelement::CapabilityProfile&)>;

// The secure element's amount status as the orchestrator judges it.
struct AmountUsage {
  std::uint64_t Sum{0};
  std::uint64_t Limit{0};
  bool Required{false};  // Limit > 0 and Usage at least the threshold
  double Usage{0};       // Sum / Limit; 0 when Limit is 0
};

// What a submission step did. The commands of TaxCore's answer come back
// also together with an error that followed the submission.
struct POAOutcome {
  std::vector<Command> Commands{};
  bool Attempted{false};  // ResumePending, ResubmitAwaiting: a submission was made
  bool Started{false};    // BeginIfRequired: a new cycle was started
  base::Error Err{};
};

struct POAOrchestrator {
  proofofaudit::Engine Engine{};
  secureelement::Service SE{};
  std::shared_ptr<RemoteClient> Client{};
  double Threshold{0};              // share of the limit; 0.75 when not positive
  base::Duration MinInterval{};     // spacing of cycle starts; 30 minutes when not positive
  base::Duration NearLimit{};       // the spacing from usage 0.9 on; 10 minutes when not positive
  std::function<base::Time()> Now{};  // the system clock when empty
  std::shared_ptr<base::Logger> Log{};  // the default logger when null
  std::shared_ptr<card::Gate> Gate{};   // card steps run without a gate when null
  EnsureSEAuthFunc EnsureSEAuth{};      // optional

  // AMOUNT STATUS under the gate. On an error every value is zero.
  base::Result<AmountUsage> Status(const base::Context& ctx, card::Session* session,
                                   const secureelement::CapabilityProfile& profile) const;
  // Submits the stored ARP of a cycle left ARP_PENDING.
  POAOutcome ResumePending(const base::Context& ctx, std::string_view uid, std::uint64_t session_id) const;
  // Starts a cycle when due (or manual) and the spacing allows, and submits
  // its ARP; submits a pending ARP instead when there is one.
  POAOutcome BeginIfRequired(const base::Context& ctx, card::Session* session, std::string_view uid,
                             std::uint64_t session_id, bool manual,
                             const secureelement::CapabilityProfile& profile) const;
  // Submits again the ARP of a cycle AWAITING_PROOF whose last submission
  // (or start) is at least `age` ago.
  POAOutcome ResubmitAwaiting(const base::Context& ctx, std::string_view uid, std::uint64_t session_id,
                              base::Duration age) const;
  // Applies TaxCore's proof (standard base64) with END AUDIT. A proof for a
  // CLOSED cycle is acknowledged without touching the card.
  base::Result<void> ApplyPOA(const base::Context& ctx, card::Session* session, std::string_view uid,
                              std::string_view proof, const secureelement::CapabilityProfile& profile) const;

 private:
  base::Time now() const;
  std::shared_ptr<base::Logger> log() const;
  // Runs step under the gate as label; a step that throws fails.
  base::Result<void> doCard(const base::Context& ctx, std::string_view label,
                            const std::function<base::Result<void>()>& step) const;
  proofofaudit::CycleResult guarded(std::string_view uid, std::string_view command,
                                    const std::function<proofofaudit::CycleResult()>& step) const;
  POAOutcome submitARP(const base::Context& ctx, std::string_view uid, std::uint64_t session_id,
                       const std::string& arp, std::uint64_t sum, std::uint64_t limit) const;
};

}  // namespace mizo::remote
