// POST /api/v3/invoices: an invoice checked in a fixed order, replayed from
// the card's last invoice, or signed through the fiscal queue.
#include <vector>

#include "internal/api/server_internal.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/card/manager.h"
#include "internal/fiscalization/model.h"
#include "internal/sdcerror/sdcerror.h"

namespace mizo::api {

namespace hs = httpserver;

// RequestIds longer than this are refused ("2803").
inline constexpr std::size_t kMaxRequestIDBytes = 32;

// Takes the raw text rather than a parsed document, so the check can run before anything is
// parsed.
bool hasCaseCollision(std::string_view body) { return base::json::HasCaseCollision(body); }

namespace {

// The model-errors body of one finding about the whole request.
void writeModelCode(hs::ResponseWriter& w, int status, std::string_view code) {
  // The empty property name marks the finding as one about the request itself. Code "2806" becomes
  // a modelState entry with property "" and errors ["2806"].
  fiscalization::ModelErrors errors;
  errors.Add("", std::string(code));
  writeJSON(w, status, fiscalization::EncodeModelErrors(errors));
}

}  // namespace

// Writes the log entry and nothing to the client; the caller still has to answer.
void Server::Impl::logInvoiceFailure(const std::string& request_id, const std::string& code) {
  log().Log({.Level = std::string(fiscallog::LevelWarn),
             .Category = std::string(fiscallog::CategoryFiscal),
             .Event = "INVOICE_REJECTED",
             .RequestID = request_id,
             .ErrorCode = code,
             .Message = "invoice could not be processed: " + sdcerror::Description(code)});
}

// Serves both places a reused RequestId can be found out: the stored invoice and the queue. It
// leaves no INVOICE_REJECTED entry.
void Server::Impl::writeDuplicateConflict(hs::ResponseWriter& w, const std::string& request_id) {
  log().Log({.Level = std::string(fiscallog::LevelWarn),
             .Category = std::string(fiscallog::CategoryFiscal),
             .Event = "FISCAL_DUPLICATE_CONFLICT",
             .RequestID = request_id,
             .Message = "RequestId reused with a different request body"});
  writeError(w, 409, "RequestId reused with a different request");
}

void Server::Impl::logRecoveryBlocking(const fiscalization::RecoveryRequiredError& blocked) {
  // The state is part of the key, so the same request is reported again once it moves on, for
  // instance from SIGN_STARTED to another state.
  const std::string key = blocked.UID + "/" + blocked.RequestID + "/" + blocked.State;
  {
    // The lock covers the compare and the swap together, so of two threads with the same key one
    // reports. Logging happens after it is released. A single key is remembered: blocks A, B, A
    // give three reports.
    std::lock_guard lk(mu_);
    const bool seen = key == recoveryBlockLogged_;
    recoveryBlockLogged_ = key;
    if (seen) return;
  }
  base::DefaultLogger()->Error("RECOVERY_BLOCKING_FISCALIZATION", {{"uid", blocked.UID},
                                                                    {"requestId", blocked.RequestID},
                                                                    {"state", blocked.State}});
  log().Log({.Level = std::string(fiscallog::LevelError),
             .Category = std::string(fiscallog::CategoryFiscal),
             .Event = "RECOVERY_BLOCKING_FISCALIZATION",
             .CardUID = blocked.UID,
             .Message = "fiskalizacija blokirana: nerazrešen prethodni potpis (" + blocked.State + ", zahtev " +
                        blocked.RequestID + ")"});
  addEvent("RECOVERY_BLOCKING_FISCALIZATION", "Fiskalizacija blokirana: neizvestan ishod prethodnog potpisa");
}

void Server::Impl::invoice(hs::ResponseWriter& w, hs::Request& r) {
  const std::string request_id = r.header.Get("RequestId");
  // Comes before the id is used anywhere: an overlong one is neither logged nor echoed. 32 bytes
  // pass, 33 do not.
  if (request_id.size() > kMaxRequestIDBytes) {
    writeCode(w, 400, "2803");
    return;
  }
  // For refusals answered with the bare code. The paths that answer with a model-errors body log
  // for themselves.
  const auto refuse = [&](int status, const std::string& code) {
    logInvoiceFailure(request_id, code);
    writeCode(w, status, code);
  };

  auto session = settings_.Manager ? settings_.Manager->Current() : nullptr;
  if (!session) return refuse(400, "1300");
  const card::SessionSnapshot snap = session->Snapshot();
  // Tested before the session PIN, so a blocked card answers "2110" even while a PIN is still
  // held.
  if (snap.PinState == card::PinState::Blocked) return refuse(400, "2110");
  if (sessionPIN(snap).empty()) return refuse(400, "1500");

  auto body = readBody(w, r);
  // readBody has already answered when it returns nothing, so this branch must log without writing
  // a second response.
  if (!body) {
    logInvoiceFailure(request_id, "2806");
    return;
  }
  // Refusals above this line carry no RequestId header; answers below it do.
  if (!request_id.empty()) w.Headers().SetExact("RequestId", request_id);

  if (hasCaseCollision(*body)) {
    logInvoiceFailure(request_id, "2806");
    writeModelCode(w, 400, "2806");
    return;
  }

  // The uid travels with the job, since the card may be replaced while the job waits in the queue.
  const std::string uid = session->Snapshot().UID;
  const fiscalization::Service engine = fiscal();
  auto groups = engine.Rates.Shared(uid, engine.Environment);
  // A failed lookup and an empty list of groups are refused alike.
  if (!groups || (*groups)->empty()) return refuse(400, "2400");

  // Parsed once, for the model checks and the decoding alike.
  const auto doc = base::json::Parse(*body);
  // An unparsable body always yields findings, and these return below. That is what makes
  // dereferencing doc at the decoding step valid.
  auto findings = doc ? fiscalization::ValidateModel(*doc, **groups, engine.CurrentTime())
                      : std::optional(fiscalization::BodyFormatErrors());
  if (findings) {
    logInvoiceFailure(request_id, findings->FirstCode());
    writeJSON(w, 400, fiscalization::EncodeModelErrors(*findings));
    return;
  }

  auto decoded = fiscalization::DecodeRequest(*doc);
  if (!decoded) {
    logInvoiceFailure(request_id, "2806");
    writeModelCode(w, 400, "2806");
    return;
  }
  fiscalization::Request req = std::move(*decoded);
  // The id comes from the header, not from the body.
  req.ID = request_id;
  auto digest = fiscalization::CanonicalDigest(req);
  if (!digest) return refuse(400, "2806");

  // Must precede the queue, or a finished invoice would be signed a second time. Without a
  // RequestId or a storage root there is nothing to look up. A stored entry with an empty digest
  // is replayed without comparison.
  if (!request_id.empty() && !engine.Completed.Layout.Root.empty()) {
    if (auto stored = engine.Completed.LookupDetailed(uid, request_id)) {
      if (!stored->Digest.empty() && stored->Digest != *digest) return writeDuplicateConflict(w, request_id);
      return replayResponse(w, request_id, std::move(stored->Response));
    }
  }

  // A missing queue is treated as a closed one and ends in the 503 below. The request is moved
  // into the job and must not be read afterwards; the digest goes along to compare requests in
  // flight.
  fiscalqueue::Outcome outcome =
      queue_ ? queue_->Submit(r.ctx, request_id, *digest, InvoiceJob{std::move(req), uid})
            : fiscalqueue::Outcome{{}, fiscalqueue::ErrQueueClosed, false};
  const base::Error& err = outcome.Err;
  if (!err) {
    std::shared_ptr<const fiscalization::SignedInvoice> invoice;
    // The pointer form of any_cast gives null on another type instead of throwing.
    if (const auto* got = std::any_cast<std::shared_ptr<const fiscalization::SignedInvoice>>(&outcome.Response)) {
      invoice = *got;
    }
    if (!invoice) return writeError(w, 500, "internal error");  // never: the worker always sets one
    recordLastInvoice(request_id, *invoice);
    return writeJSON(w, 200, invoice->JSON);
  }
  if (base::Is(err, fiscalqueue::ErrQueueFull) || base::Is(err, fiscalqueue::ErrQueueClosed)) {
    logInvoiceFailure(request_id, "1999");
    writeError(w, 503, "fiscal queue full, retry");
    return;
  }
  if (base::Is(err, fiscalqueue::ErrDuplicateConflict)) return writeDuplicateConflict(w, request_id);
  // Nobody is left to answer, so nothing is written. The job is not withdrawn.
  if (base::Is(err, base::Canceled) || base::Is(err, base::DeadlineExceeded)) {
    log().Log({.Level = std::string(fiscallog::LevelWarn),
               .Category = std::string(fiscallog::CategoryOperational),
               .Event = "FISCAL_CLIENT_ABANDONED",
               .RequestID = request_id,
               .Message = "client stopped waiting; job retained and processed"});
    return;
  }
  const auto [status, code] = officialCode(err);
  logInvoiceFailure(request_id, code);
  // Comes on top of the ordinary rejection entry, which is written for each refused request.
  if (const auto* blocked = base::As<fiscalization::RecoveryRequiredError>(err)) logRecoveryBlocking(*blocked);
  if (base::As<fiscalization::ValidationError>(err)) return writeModelCode(w, status, code);
  writeCode(w, status, code);
}

void Server::Impl::replayResponse(hs::ResponseWriter& w, const std::string& request_id,
                            fiscalization::FiscalResponse response) {
  // Encodes the stored response afresh; neither the queue nor the card is involved.
  auto invoice = fiscalization::EncodeSignedInvoice(std::move(response));
  if (!invoice) {
    writeError(w, 500, "internal error");
    return;
  }
  recordLastInvoice(request_id, *invoice);
  writeJSON(w, 200, invoice->JSON);
}

}  // namespace mizo::api
