// `taxcore inspect`: a read-only look at what TaxCore holds for the card in
// the first PC/SC reader, through the same card runtime the service builds.
// It verifies the PKI PIN once, fetches a token twice to show that the
// second comes from the cache without a card signature, and lists the
// commands TaxCore has queued without executing any. It refuses a
// production card and writes nothing to the data directory.
#pragma once

namespace mizo::cmd {

// Returns after its last line or after the PIN_REQUIRED line; every other
// stop is fatal.
void TaxCoreInspect(bool pin_stdin);

}  // namespace mizo::cmd
