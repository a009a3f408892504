/*
 * Renders one Report twice: as a fixed operator text built line by line in a Lines buffer, and as
 * a JSON object built through a json::Writer. The two treat gaps differently. The text keeps each
 * line and puts words such as "NOT SUPPORTED" or nothing after the colon, while the JSON drops
 * some members altogether. Both only read the report, so either can be called on one that a failed
 * inspection left half filled.
 */
#include "internal/inspection/format.h"

#include <fmt/format.h>

#include <string_view>

#include "internal/base/format.h"
#include "internal/base/json.h"

namespace mizo::inspection {

namespace {

// Collects the text; each Line call ends its own line, so callers pass no line feed.
class Lines {
 public:
  void Heading(std::string_view title) {
    Line(title);
    // One hyphen for each byte of the title, so "Overall" gets seven. A title with multi-byte
    // letters would be underlined too long.
    Line(std::string(title.size(), '-'));
  }
  template <typename... Args>
  void Line(fmt::format_string<Args...> f, Args&&... args) {
    fmt::format_to(std::back_inserter(out_), f, std::forward<Args>(args)...);
    out_ += '\n';
  }
  // A lone string comes here and not to the format overload, so braces in it print as they stand.
  void Line(std::string_view text) {
    out_ += text;
    out_ += '\n';
  }
  void Blank() { out_ += '\n'; }
  // Moves the buffer out; call it last.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

std::string_view Bool(bool b) { return b ? "true" : "false"; }

// Converts first, so a time held in another zone prints its UTC hour: 09:30 at one hour east
// prints as 08:30:00 +0000 UTC.
std::string UTCText(const base::Time& t) { return t.UTC().String(); }

// Three outcomes: absent means that no comparison was made, which must not read as a mismatch.
std::string_view UIDMatchText(const std::optional<bool>& match) {
  if (!match) return "NOT APPLICABLE";
  return *match ? "YES" : "NO";
}

std::string TriesText(const std::optional<std::uint8_t>& tries) {
  // Tests for presence, not for the value: a card with 0 tries left prints "0". The cast makes it
  // print as a number.
  return tries ? fmt::format("{}", static_cast<unsigned>(*tries)) : std::string("NOT SUPPORTED");
}


}  // namespace

std::string Text(const Report& r) {
  Lines l;
  l.Line("MIZO Smart Card Inspection");
  l.Blank();
  l.Heading("Transport");
  l.Line("Type: {}", r.Transport);
  l.Blank();
  l.Heading("Reader");
  l.Line("Name: {}", r.Reader);
  l.Line("ATR: {}", r.ATR);
  l.Line("Protocol: {}", r.Protocol);
  l.Blank();
  l.Heading("Secure Element");
  l.Line("Version: {}", r.SEVersion);
  l.Blank();
  const inspection::Capabilities& c = r.Capabilities;
  l.Heading("Capabilities");
  l.Line("PIN encoding: {}", c.PINEncoding);
  l.Line("Get PIN Tries Left: {}", Bool(c.PINTriesLeft));
  l.Line("Get Last Signed Invoice: {}", Bool(c.LastSignedInvoice));
  l.Line("Get Cert Params: {}", Bool(c.CertParams));
  l.Line("CRC variants: {}", Bool(c.CRC));
  l.Line("PKI AID: {}", c.PKIAppletAID);
  // The same line whether or not the section was filled.
  l.Line("Expected Sign response variants: {} bytes", base::FormatList(EncryptedDataLengths));
  l.Blank();
  const inspection::Identity& id = r.Identity;
  l.Heading("Identity");
  l.Line("UID: {}", id.UID);
  l.Line("UID source: {}", id.UIDSource);
  l.Line("CertParams UID: {}", id.CertParamsUID);
  l.Line("UID match: {}", UIDMatchText(id.UIDMatch));
  l.Blank();
  const inspection::Certificate& cert = r.Certificate;
  l.Heading("Certificate");
  l.Line("Subject: {}", cert.Subject);
  l.Line("Issuer: {}", cert.Issuer);
  l.Line("Serial number: {}", cert.SerialNumber);
  l.Line("Not Before: {}", UTCText(cert.NotBefore));
  l.Line("Not After: {}", UTCText(cert.NotAfter));
  l.Line("State: {}", cert.State);
  l.Line("TIN: {}", cert.TIN);
  l.Line("TaxCore host/config: {}", cert.TaxCoreConfiguration);
  l.Blank();
  l.Heading("PIN Safety");
  l.Line("Tries left: {}", TriesText(r.PIN.TriesLeft));
  // Fixed words here and on the next line, not read from r.PIN: an inspection sends no PIN, and
  // its flags stay false.
  l.Line("PIN verified: NO");
  l.Line("PIN command sent: NO");
  l.Blank();
  l.Heading("Overall");
  l.Line(r.Success ? "READ-ONLY INSPECTION SUCCESSFUL" : "READ-ONLY INSPECTION FAILED");
  return l.Take();
}

base::Result<std::string> JSON(const Report& r) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("transport").String(r.Transport);
  w.Key("reader").String(r.Reader);
  w.Key("atr").String(r.ATR);
  w.Key("protocol").String(r.Protocol);
  w.OptString("seVersion", r.SEVersion);

  const inspection::Capabilities& c = r.Capabilities;
  w.Key("capabilities").BeginObject();
  w.Key("pinEncoding").String(c.PINEncoding);
  w.Key("pinTriesLeft").Bool(c.PINTriesLeft);
  w.Key("lastSignedInvoice").Bool(c.LastSignedInvoice);
  w.Key("certParams").Bool(c.CertParams);
  w.Key("crc").Bool(c.CRC);
  w.Key("pkiAppletAid").String(c.PKIAppletAID);
  // An absent list is written as null, not as an empty array. The text form prints the constant
  // lengths in either case.
  w.Key("signResponseVariants").Array(c.SignResponseVariants, [](base::json::Writer& wr, int n) { wr.Int(n); });
  w.EndObject();

  const inspection::Identity& id = r.Identity;
  w.Key("identity").BeginObject();
  w.Key("resolved").Bool(id.Resolved);
  w.OptString("uid", id.UID);
  w.OptString("uidSource", id.UIDSource);
  w.OptString("certParamsUid", id.CertParamsUID);
  // Left out only when no comparison was made; a mismatch is written as false.
  if (id.UIDMatch) w.Key("uidMatch").Bool(*id.UIDMatch);
  w.EndObject();

  const inspection::Certificate& cert = r.Certificate;
  w.Key("certificate").BeginObject();
  w.OptString("subject", cert.Subject);
  w.OptString("issuer", cert.Issuer);
  w.OptString("serialNumber", cert.SerialNumber);
  // Both times are written even when unset: a zero time appears as 0001-01-01T00:00:00Z.
  w.Key("notBefore").Time(cert.NotBefore);
  w.Key("notAfter").Time(cert.NotAfter);
  w.Key("state").String(cert.State);
  w.Key("tin").String(cert.TIN);
  w.Key("taxCoreConfiguration").String(cert.TaxCoreConfiguration);
  w.EndObject();

  w.Key("pin").BeginObject();
  // As with uidMatch, presence decides, so 0 tries is written.
  if (r.PIN.TriesLeft) w.Key("triesLeft").Uint(*r.PIN.TriesLeft);
  w.Key("verified").Bool(r.PIN.Verified);
  w.Key("commandSent").Bool(r.PIN.CommandSent);
  w.EndObject();

  w.Key("readOnly").Bool(r.ReadOnly);
  w.Key("success").Bool(r.Success);
  w.OptString("error", r.Error);
  w.EndObject();
  return w.Finish();
}

}  // namespace mizo::inspection
