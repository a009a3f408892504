// The steps of Sign (service.h) that recovery and tests use on their own.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/card/session.h"
#include "internal/fiscalization/intent.h"
#include "internal/fiscalization/request.h"
#include "internal/fiscalization/timing.h"
#include "internal/secureelement/capabilities.h"
#include "internal/secureelement/results.h"

namespace mizo::fiscalization {

// The one SIGN INVOICE exchange (the CRC form when profile.CRCEnabled).
// The builder's error unchanged; a transport failure, or an answer shorter
// than a status word, as AmbiguousResultError; on 9000 the parsed result
// or the parser's ProtocolError (the card has signed); on 6301 the
// session's PIN state becomes UNVERIFIED; any word but 9000 is APDUError
// "SIGN INVOICE". timing may be null.
base::Result<secureelement::SignInvoiceResult> transmitSign(const base::Context& ctx, card::Session& session,
                                                           std::span<const std::uint8_t> payload,
                                                           SignTiming* timing,
                                                           const secureelement::CapabilityProfile& profile);

// A fresh intent for the request: UID, session number, RequestId, the
// canonical request and its digest, built now (system clock, UTC). The
// request's encoding error, if any.
base::Result<Intent> requestIntent(std::string_view uid, std::uint64_t session_id, const Request& request);

}  // namespace mizo::fiscalization
