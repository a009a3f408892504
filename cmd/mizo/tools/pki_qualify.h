// `pki qualify`: the operator's step-by-step proof, on a sandbox card, that
// the card's PKI applet can be the private key of the TLS client that talks
// to TaxCore. It shows the certificate, stops on a production one, verifies
// the PKI PIN exactly once, has the service's own card signer sign a fixed
// text and checks the signature locally, checks that the signer refuses the
// forms the card cannot make without touching the card, signs again after a
// switch to the secure element and back, and with `--taxcore` goes on with
// the mutual-TLS checks. It signs no invoice and runs no audit; without
// `--taxcore` it sends nothing over the network.
//
// Its own card session in the first PC/SC reader, no card gate and no
// instance lock: it does not coordinate with a running service.
#pragma once

#include <string>
#include <string_view>

namespace mizo::cmd {

// The text whose SHA-256 digest every signature of the command is over.
inline constexpr std::string_view QualificationText = "MIZO REAL PKI QUALIFICATION";

// The command. Returns after its last line or after the PIN_REQUIRED line
// (standard input not a terminal and no pin_stdin); every other stop is
// fatal. root_path (the `--suf-root` file) is used by the TaxCore step only.
void PKIQualify(bool taxcore_step, bool pin_stdin, const std::string& root_path);

}  // namespace mizo::cmd
