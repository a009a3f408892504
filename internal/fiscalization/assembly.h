// Assembly of the fiscal response of a signed invoice.
//
// BuildFiscalResponse is a pure function of its inputs: the same inputs give
// the same response, apart from the step durations written into the
// caller's timing record. It is called by the signing pipeline right after
// the sign result is captured, and by recovery to rebuild the response of an
// invoice the card signed before a crash.
#pragma once

#include <string>

#include "internal/base/errors.h"
#include "internal/base/time.h"
#include "internal/card/session.h"
#include "internal/fiscalization/request.h"
#include "internal/fiscalization/response.h"
#include "internal/fiscalization/timing.h"
#include "internal/secureelement/results.h"
#include "internal/tax/calc.h"

namespace mizo::fiscalization {

struct ResponseConfig {
  // The verification portal's address up to the query value, e.g. ending in
  // "/v/?vl="; used unchanged.
  std::string VerificationURLPrefix;
  std::string RegistrationCode;
};

// The inputs after the SDC time and the settings. They are borrowed for the
// call only.
struct ResponseInput {
  // UID, TIN, BusinessName, LocationName, Address and District are read.
  const card::SessionSnapshot& Snapshot;
  const fiscalization::Request& Request;
  const secureelement::SignInvoiceResult& SignResult;
  const tax::Result& TaxResult;
  // Receives ResponseBaseBuild, VerificationURL, QRCodeBuild, the four QR
  // code durations and JournalBuild; null measures nothing.
  SignTiming* Timing = nullptr;
};

// The fiscal response of the invoice signed at sdc_time (the signing
// pipeline gives UTC cut to whole milliseconds). Fails with an entirely
// empty response for a UID that is not 8 bytes ("card UID is not the
// canonical 8-character form", before any other work) and with the error of
// the verification URL or QR code unchanged. The request's options leave
// out the QR code ("omitQRCodeGen") and the journal
// ("omitTextualRepresentation").
base::Result<FiscalResponse> BuildFiscalResponse(const base::Time& sdc_time, const ResponseConfig& config,
                                                 const ResponseInput& input);

}  // namespace mizo::fiscalization
