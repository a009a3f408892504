// `taxcore poa`: one proof-of-audit cycle driven by hand on a sandbox card,
// with an operator watching. It reads the secure element's amount status,
// announces the device online, then, by the card's stored cycle, starts the
// audit and submits the audit request (ARP), submits a stored ARP again, or
// goes straight to the proof; it ends the audit with the ForwardProofOfAudit
// command TaxCore queues and insists that the cycle ends CLOSED. `--dry-run`
// stops after the online announcement, having written nothing.
//
// The cycle file is durable between runs: a run that stops after the ARP
// was accepted leaves AWAITING_PROOF, and the next one fetches the proof.
// An AMBIGUOUS cycle is never touched: the operator decides.
//
// Its own card session, card gate and card runtime (taxcore_tool.h); no
// instance lock: it shares the cycle file and the journal with a running
// service through their atomic writes only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/remote/cardwork.h"
#include "internal/remote/orchestrator.h"
#include "internal/remote/sdc.h"

namespace mizo::cmd {

// SELECT of the secure element, then its VERIFY PIN with pin in the given
// profile's encoding; the first error. Runs inside every gated card step.
remote::EnsureSEAuthFunc poaSEAuth(std::string pin);

// The run's card work from the tool's settings (stores on the data
// directory, the card's SDC client, the run's gate): an audit due as soon
// as any amount is signed (threshold 1e-9), the default spacing of starts,
// and auth inside every gated card step, the engine's included.
remote::CardWorkSettings poaWorkSettings(remote::CardWorkSettings settings, remote::EnsureSEAuthFunc auth);

// "sum=S limit=L usage=U% auditRequired(0.75)=B" and a line feed; U the
// orchestrator's usage times 100 with six decimals, B whether 4 × sum ≥
// 3 × limit (true for a limit of 0). Shown only; the orchestrator decides.
std::string amountLine(const remote::AmountUsage& u);

// The available commands listed once per id, in order, and the proof to
// apply: the last ForwardProofOfAudit. A ForwardProofOfAudit owned by
// another card ends the listing after its line with Err set.
struct ProofChoice {
  std::string lines;
  std::optional<remote::Command> proof;
  base::Error Err;
};
ProofChoice chooseProof(const std::vector<remote::Command>& available, std::string_view uid);

// The command. Returns after its last line, after the dry run's line, or
// when TaxCore has not queued the proof yet; every other stop is fatal, "no
// PIN entered" included.
void TaxCorePOA(bool pin_stdin, bool dry_run);

}  // namespace mizo::cmd
