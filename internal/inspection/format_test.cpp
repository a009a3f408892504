/*
 * Checks both printed forms of hand-built reports, without a card or a transport. Two golden tests
 * pin the whole output for a filled report and for a nearly empty one. A table test then changes
 * one value at a time in the filled report and looks for the line and the member that must follow
 * from it.
 */
#include "internal/inspection/format.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "testing/golden.h"

namespace mizo::inspection {
namespace {

// Compares with testdata/NAME.
void ExpectGolden(const std::string& name, const std::string& got) {
  mizo::testing::ExpectGolden(MIZO_INSPECTION_TESTDATA, name, got);
}

// A complete report with fixed instants, one of them with a fraction.
Report Full() {
  Report r;
  r.Transport = "REAL PC/SC";
  r.Reader = "Mizo Test PCD 00 00";
  r.ATR = "3b80800101";
  r.Protocol = "T=1";
  r.SEVersion = "3.2.8";
  r.Capabilities = {.PINEncoding = "ASCII",
                    .PINTriesLeft = true,
                    .LastSignedInvoice = true,
                    .CertParams = true,
                    .CRC = true,
                    .PKIAppletAID = "a000000397425446590009",
                    .SignResponseVariants = std::vector<int>{256, 512}};
  r.Identity = {.Resolved = true,
                .UID = "TEST0001",
                .UIDSource = "certificate SERIALNUMBER",
                .CertParamsUID = "TEST0001",
                .UIDMatch = true};
  // The subject's <, > and & and its Cyrillic letters pass through both forms, so the golden files
  // fix how each writes them. NotBefore carries a quarter of a second, and NotAfter is 09:30 at an
  // offset of 3600 seconds, which the text must print as 08:30 UTC.
  r.Certificate = {.Subject = "CN=Prodavnica <1> & Co,O=Тест доо,C=RS",
                   .Issuer = "CN=Test CA,C=RS",
                   .SerialNumber = "5373003642731685151011",
                   .NotBefore = base::Date(2024, 1, 15, 8, 30, 0, 250000000, base::Location::UTC()),
                   .NotAfter = base::Date(2029, 1, 15, 9, 30, 0, 0, base::Location::Fixed("CET", 3600)),
                   .State = "VALID",
                   .TIN = std::string(NotYetResolved),
                   .TaxCoreConfiguration = std::string(NotYetResolved)};
  r.PIN.TriesLeft = 5;
  r.ReadOnly = true;
  r.Success = true;
  return r;
}

TEST(InspectionFormat, FullReportGolden) {
  const Report r = Full();
  ExpectGolden("full_report.txt", Text(r));
  // If JSON fails, "?" is compared with the golden file, so the failure shows as a mismatch.
  ExpectGolden("full_report.json", JSON(r).value_or("?"));
}

// What `card inspect --json` writes when there is no card: zero values.
TEST(InspectionFormat, ZeroReportGolden) {
  // SignResponseVariants stays unset, so the JSON has null while the text still lists both
  // lengths. The error appears in the JSON only.
  Report r;
  r.Transport = "REAL PC/SC";
  r.ReadOnly = true;
  r.Error = "REAL HARDWARE NOT AVAILABLE: no PC/SC readers";
  ExpectGolden("zero_report.txt", Text(r));
  ExpectGolden("zero_report.json", JSON(r).value_or("?"));
}

// Each case changes a fresh full report, so the cases do not affect one another.
TEST(InspectionFormat, OptionalValues) {
  struct Case {
    const char* name;
    void (*change)(Report&);
    std::string_view line;    // in the text
    std::string_view member;  // in the JSON ("" when left out)
    std::string_view absent;  // member name that must not appear
  };
  const Case cases[] = {
      {"no tries", [](Report& r) { r.PIN.TriesLeft.reset(); }, "Tries left: NOT SUPPORTED\n", "", "triesLeft"},
      {"zero tries", [](Report& r) { r.PIN.TriesLeft = 0; }, "Tries left: 0\n", R"("pin":{"triesLeft":0,)", ""},
      {"no match test", [](Report& r) { r.Identity.UIDMatch.reset(); }, "UID match: NOT APPLICABLE\n", "",
       "uidMatch"},
      {"mismatch", [](Report& r) { r.Identity.UIDMatch = false; }, "UID match: NO\n", R"("uidMatch":false)", ""},
      {"failed", [](Report& r) { r.Success = false; }, "Overall\n-------\nREAD-ONLY INSPECTION FAILED\n",
       R"("success":false)", ""},
      {"whole second", [](Report& r) { r.Certificate.NotBefore = base::Date(2024, 1, 15, 8, 30, 0, 0, base::Location::UTC()); },
       "Not Before: 2024-01-15 08:30:00 +0000 UTC\n", R"("notBefore":"2024-01-15T08:30:00Z")", ""},
      {"error not in text", [](Report& r) { r.Error = "card: APDU outcome ambiguous"; }, "", R"("error":"card: APDU outcome ambiguous")", ""},
  };
  for (const Case& c : cases) {
    Report r = Full();
    c.change(r);
    const std::string text = Text(r);
    const std::string json = JSON(r).value_or("?");
    // An empty line or member is found at position 0, so a case that leaves one blank passes this
    // check.
    EXPECT_NE(text.find(c.line), std::string::npos) << c.name << "\n" << text;
    EXPECT_NE(json.find(c.member), std::string::npos) << c.name << "\n" << json;
    // The guard is needed because an empty name would be found at position 0 and fail the check.
    if (!c.absent.empty()) {
      EXPECT_EQ(json.find(c.absent), std::string::npos) << c.name << "\n" << json;
    }
    // Only the last case puts this word into the report, in Error; finding it would mean that the
    // text prints Error.
    EXPECT_EQ(text.find("ambiguous"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace mizo::inspection
