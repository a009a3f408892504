// The `--taxcore` continuation of `pki qualify`: proves what the service's
// TaxCore connection depends on. First, in a closed loop on the loopback
// interface, that a TLS 1.2 handshake with client authentication succeeds
// when the client's key is the card; then that the production TaxCore
// client, built as the service builds it, fetches a real token over mutual
// TLS and answers a second request from its cache without the card. It
// sends no invoice, no audit and no command report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/card/session.h"
#include "internal/pki/signer.h"
#include "internal/taxcore/client.h"
#include "internal/taxcore/roots.h"

namespace mizo::cmd {

// The trust anchors of a file: every PEM certificate in it or, when it holds
// none, the whole file as one DER certificate. The platform's trust store is
// not part of the pool: the file replaces every other anchor.
base::Result<taxcore::CertPool> LoadRootPool(const std::string& path);

// The TLS client certificate whose key is the card: the signer's certificate
// alone, RSA PKCS#1 v1.5 with SHA-256 as the only scheme.
taxcore::ClientCertificate CardClientCertificate(std::shared_ptr<pki::CardSigner> signer);

// The loopback self-test: a throw-away server identity (fresh RSA-2048 key,
// self-signed for 127.0.0.1 and ::1, valid for an hour either side of now)
// on a TLS 1.2 server that requires a client certificate but checks it
// against no anchor (its CertificateVerify is still checked), and a TLS 1.2
// client that trusts only that identity and presents client. Writes the
// handshake line to out. No error when the server saw a client certificate
// whose subject common name is card_cert's; "server did not observe the
// card client certificate" when it saw another or none; handshake and
// transport errors as they are (a refused card signature as its pki error).
// Every socket is bounded, so a stalled peer cannot hold the test for long;
// the server is gone when this returns.
base::Result<void> LocalMTLS(const X509& card_cert, const taxcore::ClientCertificate& client,
                             std::FILE* out = stdout);

// Two tokens for one card session through client, the second expected from
// the token cache, with the card signatures each cost (sign_count reads the
// signer's count). The first Token's error is returned; the second's is
// not looked at: the cache's state after it is the answer.
struct TokenCacheProof {
  taxcore::AuthToken token;         // the first
  std::uint64_t first_signs = 0;    // card signatures of the first Token
  bool cached = false;              // a valid token is cached after the second
  std::uint64_t second_signs = 0;   // card signatures of the second Token
};
base::Result<TokenCacheProof> ProveTokenCache(const base::Context& ctx, taxcore::Client& client, std::string_view uid,
                                              std::uint64_t session_id,
                                              const std::function<std::uint64_t()>& sign_count);
// "token          : present=true length=N", "expiresAt      : <RFC 3339>",
// "<signs_label>: N for first Token()" (the supervised tools name the count
// differently), each with a line feed; the token itself is never printed.
std::string TokenLines(const TokenCacheProof& proof, std::string_view signs_label);
// "cache          : authenticated=true; extra card signs on 2nd Token()=0\n".
std::string CacheLine(const TokenCacheProof& proof);

// The whole step: the self-test, then two tokens through the production
// client (trust anchors from root_path when not empty, else the bundled
// ones), with the card signatures each cost. Every failure is fatal.
void QualifyTaxCore(const base::Context& ctx, const std::shared_ptr<pki::CardSigner>& signer,
                    std::string_view taxcore_url, const std::string& root_path,
                    const card::SessionSnapshot& snapshot);

}  // namespace mizo::cmd
