// Error kinds to HTTP status and official code.
#include "internal/api/server.h"
#include "internal/sdcerror/sdcerror.h"
#include "internal/secureelement/status.h"
#include "internal/tax/calc.h"

namespace mizo::api {

std::pair<int, std::string> officialCode(const base::Error& err) {
  if (!err) return {200, "0000"};
  // PENDING(signing engine error kinds): before the tax label row come, in
  // this order, CardStateError with reason "no active card session" (400
  // "1300"), CardStateError with any other reason (400 "2220"),
  // PinNotVerifiedError (400 "1500"), CertificateError (400 "2210"),
  // NoTaxGroupError (400 "2400") and StorageError (400 "1100"); after the
  // status-word row, SDCTimeError (400 "3000"), RecoveryRequiredError (400
  // "2220"), AmbiguousResultError (400 "2220") and ValidationError (400
  // "2805"). They are tested here once those kinds exist.
  if (base::As<tax::UnknownLabelError>(err)) return {400, "2310"};
  if (const auto* apdu = base::As<secureelement::APDUError>(err)) {
    std::string code = sdcerror::FromStatusWord(apdu->SW);
    return {400, code.empty() ? "2220" : code};
  }
  return {500, "1999"};
}

}  // namespace mizo::api
