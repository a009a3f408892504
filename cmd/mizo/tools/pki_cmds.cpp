/*
 * Shows what a card's PKI applet tells without a PIN: the certificate, the TaxCore details derived
 * from it, and the state of the PIN. The text is built by functions that return strings, and thin
 * wrappers print it, so wording and output stay apart. The inspection opens its own session,
 * selects the applet, reads the certificate and then the PIN status, and finally returns to the
 * secure element and closes the session. Failures up to the certificate end the program, while a
 * failed PIN query becomes a line of the report.
 */
#include "cmd/mizo/tools/pki_cmds.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "cmd/mizo/buildinfo.h"
#include "cmd/mizo/tools/cardtool.h"
#include "cmd/mizo/fatal.h"
#include "internal/base/format.h"
#include "internal/base/textcase.h"
#include "internal/card/manager.h"
#include "internal/pki/certurl.h"
#include "internal/secureelement/certificate.h"

namespace mizo::cmd {

// With several common names the last one counts: each search resumes after the previous hit, so
// for CN=A, O=X, CN=B the index goes 0, then 2, and the result is B. A name without one, or one
// that cannot be converted, gives an empty text.
std::string CommonName(const X509_NAME* name) {
  int last = -1;
  for (int i = -1; (i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) >= 0;) last = i;
  if (last < 0) return {};
  unsigned char* utf8 = nullptr;
  const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last)));
  // A negative length means no buffer was handed out; otherwise the buffer is ours and is freed
  // once copied.
  if (len < 0) return {};
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

// A guess from words in the issuer's common name and the URL, without regard to case. The words
// are tried before the empty URL, so an issuer "Demo CA" without a URL gives the sandbox, while
// "Main CA" without one gives unknown and with a plain URL production. The space between the two
// parts keeps a word from forming across the join.
std::string InferEnvironment(const X509& cert, std::string_view url) {
  const std::string hint = base::ToLower(CommonName(X509_get_issuer_name(&cert)) + " " + std::string(url));
  for (std::string_view word : {"sandbox", "demo", "test"}) {
    if (hint.find(word) != std::string::npos) return std::string(EnvironmentSandbox);
  }
  return std::string(url.empty() ? EnvironmentUnknown : EnvironmentProduction);
}

// info.Certificate must be set, as it is dereferenced at once. The UID match line appears only
// when both UIDs are known and equal, so its absence can mean a missing UID as well as a different
// one.
std::string CertificateSection(const pki::CertificateInfo& info, std::string_view card_uid) {
  const X509& cert = *info.Certificate;
  std::string out = fmt::format(
      "\n=== PKI CERTIFICATE (read-only, no PIN) ===\n"
      "subject        : {}\n"
      "issuer         : {}\n"
      "validity       : {} .. {}\n",
      secureelement::DistinguishedName(X509_get_subject_name(&cert)),
      secureelement::DistinguishedName(X509_get_issuer_name(&cert)), info.NotBefore.FormatRFC3339(),
      info.NotAfter.FormatRFC3339());
  // The key may be absent or of another type; the size line is then left out.
  if (info.PublicKey && EVP_PKEY_get_base_id(info.PublicKey.get()) == EVP_PKEY_RSA) {
    out += fmt::format("RSA key size   : {} bits\n", EVP_PKEY_get_bits(info.PublicKey.get()));
  }
  out += fmt::format("cert UID       : {}\n", info.UID);
  if (!info.UID.empty() && !card_uid.empty() && info.UID == card_uid) out += "UID match      : OK\n";
  const pki::TaxCoreEndpoint endpoint = pki::TaxCoreURLFromCertificate(cert);
  out += fmt::format(
      "TaxCore URL    : {}\n"
      "TIN            : {}\n"
      "environment    : {}\n",
      endpoint.URL, endpoint.TIN, InferEnvironment(cert, endpoint.URL));
  return out;
}

void PrintCertificate(const pki::CertificateInfo& info, std::string_view card_uid) {
  fmt::print(stdout, "{}", CertificateSection(info, card_uid));
}

std::string PINStatusLine(const base::Result<pki::PKIPINStatus>& status) {
  if (!status) return fmt::format("PIN status     : query error — {}\n", status.error().Message());
  // Authenticated is tested first, so a status with both flags set reads ALREADY_VERIFIED; the
  // flags themselves follow in brackets.
  const std::string_view word = status->Authenticated ? "ALREADY_VERIFIED" : status->Blocked ? "BLOCKED" : "PIN_REQUIRED";
  return fmt::format("PIN status     : {} (authenticated={} blocked={} triesLeft={})\n", word,
                     base::FormatValue(status->Authenticated), base::FormatValue(status->Blocked),
                     status->TriesLeft);
}

// After a failed query the caller gets a default status, and the error shows only in the printed
// line.
pki::PKIPINStatus PrintPINStatus(pki::Service& pki, const base::Context& ctx) {
  auto status = pki.PINStatus(ctx);
  fmt::print(stdout, "{}", PINStatusLine(status));
  return status.value_or(pki::PKIPINStatus{});
}

void PKIInspect() {
  // One limit of 20 seconds covers all card work below, not each command.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(20));
  card::Manager manager;
  auto opened = OpenRealCardSession(ctx, manager);
  if (!opened) fatal("pki inspect: " + opened.error().Message());
  const card::SessionSnapshot snap = opened->session->Snapshot();
  fmt::print(stdout,
             "=== BASELINE (read-only) ===\n"
             "mizo version   : {} (commit {})\n"
             "reader         : {}\n"
             "card UID       : {}\n"
             "SE version     : {}\n"
             "PKI applet AID : {}\n",
             Version, Commit, snap.Reader, snap.UID, snap.SEVersion, base::HexUpper(opened->profile.PKIAppletAID));

  // The profile alone: no PIN guard, gate, signing key or return to the
  // secure element after each command.
  pki::Config cfg;
  cfg.Profile = opened->profile;
  const std::shared_ptr<pki::Service> svc = pki::New(opened->session, cfg);
  // Opening the session left the secure element selected, so the PKI applet has to be selected
  // before its certificate and PIN status are read.
  if (auto selected = svc->Select(ctx); !selected) fatal("SELECT PKI: " + selected.error().Message());
  fmt::print(stdout, "SELECT PKI     : OK\n");
  auto info = svc->CertificateInfo(ctx);
  if (!info) fatal("read certificate: " + info.error().Message());
  PrintCertificate(*info, snap.UID);
  fmt::print(stdout, "\n=== PKI PIN STATUS (no PIN sent) ===\n");
  PrintPINStatus(*svc, ctx);
  (void)svc->ReturnToSecureElement(ctx);
  fmt::print(stdout, "\nRead-only inspection complete. No PIN, no signature, no network.\n");
  // Closing the session is left to the caller of OpenRealCardSession. It still uses ctx, so the
  // cancel comes after it.
  manager.Invalidate(ctx);
  cancel();
}

}  // namespace mizo::cmd
