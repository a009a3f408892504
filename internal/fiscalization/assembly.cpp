/*
 * Builds the fiscal response in steps that feed each other: the plain fields come first, then the
 * verification URL, then the QR code drawn from that URL, and last the journal, which is made from
 * the response filled so far. A failing step returns only its error, so no half-built response
 * gets out. When the caller passes a timing record, each step writes its duration there.
 */
#include "internal/fiscalization/assembly.h"

#include <chrono>

#include <fmt/format.h>

#include "internal/base/base64.h"
#include "internal/base/duration.h"
#include "internal/fiscalization/counters.h"
#include "internal/fiscalization/journal.h"
#include "internal/fiscalization/money.h"
#include "internal/fiscalization/qr.h"
#include "internal/fiscalization/verification.h"

namespace mizo::fiscalization {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kUIDSize = 8;

// Exactly three digits of milliseconds, cut, not rounded; "Z" for a zero
// offset, else "+01:00".
constexpr std::string_view kSDCDateTimeLayout = "2006-01-02T15:04:05.000Z07:00";

}  // namespace

base::Result<FiscalResponse> BuildFiscalResponse(const base::Time& sdc_time, const ResponseConfig& config,
                                                 const ResponseInput& input) {
  const auto start = Clock::now();
  const card::SessionSnapshot& snap = input.Snapshot;
  const Request& request = input.Request;
  const secureelement::SignInvoiceResult& sign = input.SignResult;
  const tax::Result& taxes = input.TaxResult;
  SignTiming* timing = input.Timing;

  // size() counts bytes, not characters. Checking first keeps a malformed UID out of the invoice
  // number, the MRC and the URL.
  if (snap.UID.size() != kUIDSize) {
    return base::Fail(base::New("card UID is not the canonical 8-character form"));
  }

  FiscalResponse r;
  r.Messages = "Success";
  r.RequestedBy = snap.UID;
  r.SignedBy = snap.UID;
  r.SDCDateTime = sdc_time.Format(kSDCDateTimeLayout);
  // With transaction counter 14 and total counter 18, a normal sale gives "14/18ПП".
  r.InvoiceCounter =
      InvoiceCounter(sign.TransactionCounter, sign.TotalCounter, request.InvoiceType, request.TransactionType);
  r.InvoiceCounterExtension = InvoiceCounterLetters(request.InvoiceType, request.TransactionType);
  // The UID stands twice because the same card is both requester and signer, as in
  // "ABCD1234-ABCD1234-18".
  r.InvoiceNumber = fmt::format("{}-{}-{}", snap.UID, snap.UID, sign.TotalCounter);
  r.TaxItems.reserve(taxes.Labels.size());
  for (const tax::LabelResult& l : taxes.Labels) {
    r.TaxItems.push_back(TaxItem{
        .CategoryType = l.CategoryType,
        .Label = l.Label,
        .CategoryName = l.CategoryName,
        .Rate = JSONRate(l.Rate.value),
        .Amount = JSONAmount4(l.Amount.value),
    });
  }
  r.TotalCounter = sign.TotalCounter;
  r.TransactionTypeCounter = sign.TransactionCounter;
  r.TotalAmount = JSONAmount2(taxes.Total.value);
  r.TaxGroupRevision = taxes.GroupID;
  r.EncryptedInternalData = base::Base64Encode(sign.EncryptedInternalData);
  r.Signature = base::Base64Encode(sign.Signature);
  r.BusinessName = snap.BusinessName;
  r.TIN = snap.TIN;
  r.LocationName = snap.LocationName;
  r.Address = snap.Address;
  r.District = snap.District;
  // An empty registration code still leaves the hyphen, as in "-ABCD1234".
  r.MRC = config.RegistrationCode + "-" + snap.UID;
  r.AuditRequest = request;
  r.sdcTime = sdc_time;
  r.taxResult = taxes;
  if (timing) timing->ResponseBaseBuild = base::Since(start);

  auto step = Clock::now();
  auto url = VerificationURL(config.VerificationURLPrefix, snap.UID, snap.UID, sdc_time, request, sign, taxes);
  // Recorded before the error check, so a failed attempt also shows its duration.
  if (timing) timing->VerificationURL = base::Since(step);
  if (!url) return base::Fail(url.error());
  r.VerificationURL = std::move(*url);

  if (!request.Options.OmitQRCode) {
    step = Clock::now();
    // Needs the URL stored in the response above; the local result has been moved from.
    auto qr = VerificationQRGIF(r.VerificationURL, timing);
    if (timing) timing->QRCodeBuild = base::Since(step);
    if (!qr) return base::Fail(qr.error());
    r.VerificationQRCode = std::move(*qr);
  }

  if (!request.Options.OmitTextualRepresentation) {
    step = Clock::now();
    // Must stay last: the journal is given the response with all other fields set and its own
    // Journal still empty.
    r.Journal = Journal(r, request);
    if (timing) timing->JournalBuild = base::Since(step);
  }
  return r;
}

}  // namespace mizo::fiscalization
