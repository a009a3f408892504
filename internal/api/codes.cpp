// Error kinds to HTTP status and official code.
#include "internal/api/server_internal.h"
#include "internal/fiscalization/errors.h"
#include "internal/sdcerror/sdcerror.h"
#include "internal/secureelement/status.h"
#include "internal/tax/calc.h"

namespace mizo::api {

// Tests run from top to bottom and the first matching kind decides, so moving one changes the
// answer for an error that matches two kinds.
std::pair<int, std::string> officialCode(const base::Error& err) {
  namespace fz = fiscalization;
  if (!err) return {200, "0000"};
  if (const auto* state = base::As<fz::CardStateError>(err)) {
    // ReasonNoSession gives 1300; every other card state reason gives 2220.
    return {400, state->Reason == fz::ReasonNoSession ? "1300" : "2220"};
  }
  if (base::As<fz::PinNotVerifiedError>(err)) return {400, "1500"};
  if (base::As<fz::CertificateError>(err)) return {400, "2210"};
  if (base::As<fz::NoTaxGroupError>(err)) return {400, "2400"};
  if (base::As<fz::StorageError>(err)) return {400, "1100"};
  if (base::As<tax::UnknownLabelError>(err)) return {400, "2310"};
  if (const auto* apdu = base::As<secureelement::APDUError>(err)) {
    // FromStatusWord may return an empty string for a status word; 2220 then stands in, so the
    // answer still carries a code.
    std::string code = sdcerror::FromStatusWord(apdu->SW);
    return {400, code.empty() ? "2220" : code};
  }
  if (base::As<fz::SDCTimeError>(err)) return {400, "3000"};
  if (base::As<fz::RecoveryRequiredError>(err)) return {400, "2220"};
  if (base::As<fz::AmbiguousResultError>(err)) return {400, "2220"};
  if (base::As<fz::ValidationError>(err)) return {400, "2805"};
  // An error matching no kind above ends here, the one case answered with 500 instead of 400.
  return {500, "1999"};
}

}  // namespace mizo::api
