/*
 * Authenticates the card, then runs two steps over the one runtime: the token cache proof, which
 * is fatal when it fails, and the command listing, whose fetch result goes straight to the
 * printer, errors included.
 */
#include "cmd/mizo/tools/taxcore_inspect.h"

#include <cstdio>

#include <fmt/format.h>

#include "cmd/mizo/fatal.h"
#include "cmd/mizo/tools/taxcore_qualify.h"
#include "cmd/mizo/tools/taxcore_tool.h"

namespace mizo::cmd {

void TaxCoreInspect(bool pin_stdin) {
  TaxCoreTool tool(InspectOpening);
  if (!tool.Authenticate(pin_stdin)) return;
  const base::Context& ctx = tool.Deadline();
  CardRuntime& rt = tool.Runtime();

  // The counter is passed as a callback so that the proof can read its current value whenever it
  // needs to, not one fixed beforehand.
  auto proof = ProveTokenCache(ctx, *rt.Client, rt.UID, rt.SessionID, [&rt] { return rt.Signer->SignCalls(); });
  if (!proof) fatal("daemon-path GET /api/v3/sdc/token FAILED: " + proof.error().Message());
  fmt::print(stdout, "\n=== TOKEN (production graph) ===\n{}{}", TokenLines(*proof, "PKI sign calls "),
             CacheLine(*proof));

  fmt::print(stdout, "\n=== COMMAND DISCOVERY (GET /api/v3/sdc/commands, fetch only) ===\n");
  PrintFetchedCommands(rt.TaxCoreAPI->GetInitializationCommands(ctx, tool.Identity()), "command        ",
                       "commands       : none (clean empty set)", "commands       : fetch error — ");
  fmt::print(stdout, "\nNo command executed, no invoice signed, no audit run.\n");
}

}  // namespace mizo::cmd
