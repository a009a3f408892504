// The fiscal queue of the API: its process function signs one invoice job
// inside the card gate; its event callback writes the fiscal log and the
// operator events.
#include <chrono>
#include <vector>

#include "internal/api/server_internal.h"
#include "internal/base/duration.h"
#include "internal/base/log.h"
#include "internal/card/manager.h"

namespace mizo::api {

namespace {

using Clock = std::chrono::steady_clock;

// Gives the reason a type of its own, so callers can tell a card problem from other errors.
base::Error CardState(std::string_view reason) {
  return base::Make<fiscalization::CardStateError>(std::string(reason));
}

fiscalqueue::Outcome Failed(base::Error err) { return {{}, std::move(err), false}; }

// The diagnostic line with the duration of every step of one signing.
void LogSignTiming(const std::string& invoice_number, base::Duration total, const fiscalization::SignTiming& s,
                   base::Duration gate_wait, base::Duration select_se, base::Duration pubkey,
                   base::Duration verify_pin, base::Duration fiscal_sign) {
  const auto ms = [](base::Duration d) { return d.Milliseconds(); };
  // Goes to the process's default logger, not to the fiscal log. The first values are measured in
  // this file, those from SignTiming by the signing engine.
  base::DefaultLogger()->Info(
      "SIGN_TIMING",
      std::vector<base::Attr>{
          {"invoice", invoice_number},
          {"totalMs", ms(total)},
          {"gateWaitMs", ms(gate_wait)},
          {"selectSeMs", ms(select_se)},
          {"pubkeyMs", ms(pubkey)},
          {"verifyPinMs", ms(verify_pin)},
          {"fiscalSignMs", ms(fiscal_sign)},
          {"preflightMs", ms(s.Preflight)},
          {"taxCalcMs", ms(s.TaxCalculation)},
          {"payloadBuildMs", ms(s.PayloadBuild)},
          {"intentBuildMs", ms(s.IntentBuild)},
          {"intentPreSaveMs", ms(s.IntentPreSave)},
          {"signAPDUBuildMs", ms(s.APDUBuild)},
          {"signAPDUTransmitMs", ms(s.APDUTransmit)},
          {"signAPDUEnvelopeParseMs", ms(s.APDUEnvelopeParse)},
          {"signAPDUResultParseMs", ms(s.APDUResultParse)},
          {"resultCaptureMs", ms(s.ResultCapture)},
          {"intentCaptureSaveMs", ms(s.IntentCaptureSave)},
          {"responseBuildMs", ms(s.ResponseBuild)},
          {"responseBaseBuildMs", ms(s.ResponseBaseBuild)},
          {"verificationURLMs", ms(s.VerificationURL)},
          {"qrCodeBuildMs", ms(s.QRCodeBuild)},
          {"qrCodePNGEncodeMs", ms(s.QRCodePNGEncode)},
          {"qrCodeMatrixBuildMs", ms(s.QRCodeMatrixBuild)},
          {"qrCodeRasterBuildMs", ms(s.QRCodeRasterBuild)},
          {"qrCodePNGCompressMs", ms(s.QRCodePNGCompress)},
          {"qrCodePNGDecodeMs", ms(s.QRCodePNGDecode)},
          {"qrCodeGIFEncodeMs", ms(s.QRCodeGIFEncode)},
          {"qrCodeBase64Ms", ms(s.QRCodeBase64)},
          {"journalBuildMs", ms(s.JournalBuild)},
          {"auditBuildMs", ms(s.AuditBuild)},
          {"auditSaveMs", ms(s.AuditSave)},
          {"intentFinalSaveMs", ms(s.IntentFinalSave)},
          {"completedSaveMs", ms(s.CompletedSave)},
          {"intentClearMs", ms(s.IntentClear)},
      });
}

}  // namespace

void Server::Impl::startFiscalQueue() {
  // Zero or a negative setting means 256 places.
  const int capacity = settings_.FiscalQueueCapacity > 0 ? settings_.FiscalQueueCapacity : 256;
  // Both callbacks capture this, so the queue must not run them after the server object is gone.
  queue_ = fiscalqueue::New(
      capacity, [this](const base::Context& ctx, const fiscalqueue::Job& job) { return processInvoice(ctx, job); },
      base::Background(), nullptr, [this](const fiscalqueue::Event& e) { onQueueEvent(e); });
}

// The queue is closed before the wait, as newly accepted jobs could otherwise prolong it. With no
// queue started there is nothing to wait for, and the answer is true.
bool Server::Impl::DrainQueue(const base::Context& ctx) {
  if (!queue_) return true;
  queue_->Close();
  return queue_->Drained(ctx);
}

fiscalqueue::Metrics Server::Impl::QueueMetrics() const { return queue_ ? queue_->Metrics() : fiscalqueue::Metrics{}; }

// Runs one job: checks the payload and the session, signs inside the card gate, then logs the
// timings. A failure at any step becomes the job's outcome, and no timing line is written for it.
fiscalqueue::Outcome Server::Impl::processInvoice(const base::Context& ctx, const fiscalqueue::Job& job) {
  // The pointer form of any_cast gives null for another payload type instead of throwing.
  const auto* in = std::any_cast<InvoiceJob>(&job.Payload);
  if (!in) return Failed(CardState("invalid job payload"));
  auto session = sessionForJob(*in);
  if (!session) return Failed(session.error());

  const auto start = Clock::now();
  CardTiming card;
  fiscalization::SignTiming sign;
  auto invoice = signInGate(ctx, *session, in->req, card, sign);
  if (!invoice) return Failed(invoice.error());
  // Must come before the move below, which empties the invoice whose number is read here. The
  // total includes the wait for the gate.
  LogSignTiming(invoice->Response.InvoiceNumber, base::Since(start), sign, card.gate_wait, card.select_se,
                card.pubkey, card.verify_pin, card.fiscal_sign);
  return {std::make_shared<const fiscalization::SignedInvoice>(std::move(*invoice)), base::Error(), false};
}

// Checks the card when the job's turn comes, not when it was accepted, because the card may have
// been changed while the job waited in the queue.
base::Result<std::shared_ptr<card::Session>> Server::Impl::sessionForJob(const InvoiceJob& job) {
  auto session = settings_.Manager ? settings_.Manager->Current() : nullptr;
  if (!session) return base::Fail(CardState(fiscalization::ReasonNoSession));
  const card::SessionSnapshot snap = session->Snapshot();
  // A job accepted for one UID is refused when another card is present. An empty UID ties the job
  // to no card, and the current one is taken.
  if (!job.uid.empty() && job.uid != snap.UID) {
    return base::Fail(CardState("card changed since request was accepted"));
  }
  // A PIN held for an earlier session does not count; it must belong to this snapshot's session.
  if (sessionPIN(snap).empty()) return base::Fail(base::Make<fiscalization::PinNotVerifiedError>());
  return session;
}

base::Result<fiscalization::SignedInvoice> Server::Impl::signInGate(const base::Context& ctx,
                                                               const std::shared_ptr<card::Session>& session,
                                                               const fiscalization::Request& req, CardTiming& card,
                                                               fiscalization::SignTiming& sign) {
  // Taken before the gate is requested, so that the first measurement inside it is the time spent
  // waiting.
  const auto start = Clock::now();
  const card::SessionSnapshot snap = session->Snapshot();
  fiscalization::SignedInvoice signed_invoice;
  // Select, key, PIN and signature share one hold of the gate, so no other operation that uses the
  // gate can come between them and change what is selected or verified.
  auto result = card::DoAtomic(gate_.get(), ctx, "SIGN INVOICE", [&]() -> base::Result<void> {
    card.gate_wait = base::Since(start);
    auto t = Clock::now();
    // The order matters: the secure element has to be selected before the key is read, the PIN
    // verified or the invoice signed. The first step that fails ends the operation before anything
    // is signed.
    MIZO_TRY_VOID(se_.SelectSecureElement(ctx, *session));
    card.select_se = base::Since(t);
    MIZO_TRY_VOID(ensureTaxCoreKey(ctx, *session, snap, card.pubkey));
    MIZO_TRY_VOID(reverifySessionPIN(ctx, *session, snap, card.verify_pin));

    // The engine and profile are copied only now: the key may just have
    // been read.
    fiscalization::Service engine = fiscal();
    // Once per signature (a request that joined the job, or none left
    // waiting for it, changes nothing), while the intent is still on disk:
    // after a crash recovery finds this line, or writes its own when the
    // crash came first.
    engine.OnStored = [this, &req](const fiscalization::SignedInvoice& stored) {
      // The callback holds req by reference, which is enough because the engine it is attached to
      // is local and Sign is called below in the same scope.
      log().Log({.Level = std::string(fiscallog::LevelInfo),
                 .Category = std::string(fiscallog::CategoryFiscal),
                 .Event = std::string(fiscalization::EventInvoiceSigned),
                 .RequestID = req.ID,
                 .CardUID = stored.Response.SignedBy,
                 .InvoiceNumber = stored.Response.InvoiceNumber});
    };
    const secureelement::CapabilityProfile card_profile = profile();
    t = Clock::now();
    // The context carries a pointer to sign, which the engine fills step by step; the caller's
    // object must therefore outlive this call.
    auto signed_response = engine.Sign(fiscalization::WithSignTiming(ctx, &sign), session, card_profile, req);
    // Measured before the result is checked, so a failed signature has its duration too.
    card.fiscal_sign = base::Since(t);
    if (!signed_response) return base::Fail(signed_response.error());
    // The gated operation returns no value of its own, so the invoice leaves it through this
    // captured variable.
    signed_invoice = std::move(*signed_response);
    return base::Ok();
  });
  if (!result) return base::Fail(result.error());
  return signed_invoice;
}

// Reads the key from the card unless the one in memory came from this same session and UID.
// Reopening the same card gives a new session ID and so a new read.
base::Result<void> Server::Impl::ensureTaxCoreKey(const base::Context& ctx, card::Session& session,
                                            const card::SessionSnapshot& snap, base::Duration& took) {
  {
    // Held just for the check. The lock is given up before the card exchange, so users of mu_ do
    // not wait for the card.
    std::lock_guard lk(mu_);
    if (fiscal_.TaxCorePublicKey && taxCoreKeyOwner_.session == snap.ID && taxCoreKeyOwner_.uid == snap.UID) {
      return base::Ok();
    }
  }
  const auto t = Clock::now();
  // A failed read returns here and leaves the previous key and its owner unchanged.
  auto key = MIZO_TRY(se_.TaxCorePublicKey(ctx, session));
  std::lock_guard lk(mu_);
  // Key and owner change under one lock, so no reader of both can pair a key with the wrong card.
  fiscal_.TaxCorePublicKey = std::move(key);
  taxCoreKeyOwner_ = {snap.UID, snap.ID};
  took = base::Since(t);
  return base::Ok();
}

// Sends the kept PIN to the card again before each signature, within the caller's hold of the
// gate.
base::Result<void> Server::Impl::reverifySessionPIN(const base::Context& ctx, card::Session& session,
                                              const card::SessionSnapshot& snap, base::Duration& took) {
  const std::string pin = sessionPIN(snap);
  // The PIN was present in sessionForJob but may have been cleared during the wait for the gate.
  // No VERIFY PIN is sent then, and signing goes on to give its own answer.
  if (pin.empty()) return base::Ok();
  const auto t = Clock::now();
  auto verified = se_.VerifyPIN(ctx, session, pin, profile());
  took = base::Since(t);
  // After a failure the PIN is forgotten, so the next job stops in sessionForJob with
  // PinNotVerifiedError instead of spending another try on the card.
  if (!verified) dropSessionPIN(snap);
  return verified;
}

void Server::Impl::onQueueEvent(const fiscalqueue::Event& event) {
  const std::string_view type = event.Type;
  // These three types are logged as warnings and the rest as information.
  const bool warn = type == fiscalqueue::EventJobFailed || type == fiscalqueue::EventQueueFull ||
                    type == fiscalqueue::EventDuplicateConflict;
  // Sequence number 12 becomes the correlation ID "q-12"; zero stands for an event without one and
  // leaves it empty.
  log().Log({.Level = std::string(warn ? fiscallog::LevelWarn : fiscallog::LevelInfo),
             .Category = std::string(fiscallog::CategoryOperational),
             .Event = event.Type,
             .CorrelationID = event.Seq != 0 ? "q-" + std::to_string(event.Seq) : std::string(),
             .RequestID = event.RequestID,
             .DurationMS = event.ProcessMs,
             .Message = event.Detail});
  // Operators see three kinds of event. A failed job is written to the log above but adds no
  // operator event here.
  if (type == fiscalqueue::EventJobCompleted) addEvent("INVOICE_COMPLETED", "Račun izdat");
  else if (type == fiscalqueue::EventDuplicateConflict) addEvent("DUPLICATE_CONFLICT", "Isti RequestId sa drugačijim računom");
  else if (type == fiscalqueue::EventQueueFull) addEvent("QUEUE_FULL", "Red za fiskalizaciju je pun");
}

}  // namespace mizo::api
