// The fiscal queue of the API: its process function signs one invoice job
// inside the card gate; its event callback writes the fiscal log and the
// operator events.
#include <chrono>
#include <vector>

#include "internal/api/server.h"
#include "internal/base/duration.h"
#include "internal/base/log.h"
#include "internal/card/manager.h"

namespace mizo::api {

namespace {

base::Error CardState(std::string_view reason) {
  return base::Make<fiscalization::CardStateError>(std::string(reason));
}

}  // namespace

void Server::startFiscalQueue() {
  const int capacity = settings_.FiscalQueueCapacity > 0 ? settings_.FiscalQueueCapacity : 256;
  queue_ = fiscalqueue::New(
      capacity, [this](const base::Context& ctx, const fiscalqueue::Job& job) { return processInvoice(ctx, job); },
      base::Background(), nullptr, [this](const fiscalqueue::Event& e) { onQueueEvent(e); });
}

bool Server::DrainQueue(const base::Context& ctx) {
  if (!queue_) return true;
  queue_->Close();
  return queue_->Drained(ctx);
}

fiscalqueue::Metrics Server::QueueMetrics() const { return queue_ ? queue_->Metrics() : fiscalqueue::Metrics{}; }

fiscalqueue::Outcome Server::processInvoice(const base::Context& ctx, const fiscalqueue::Job& job) {
  const auto* in = std::any_cast<InvoiceJob>(&job.Payload);
  if (!in) return {{}, CardState("invalid job payload"), false};
  auto session = settings_.Manager ? settings_.Manager->Current() : nullptr;
  if (!session) return {{}, CardState(fiscalization::ReasonNoSession), false};
  const card::SessionSnapshot snap = session->Snapshot();
  if (!in->uid.empty() && in->uid != snap.UID) {
    return {{}, CardState("card changed since request was accepted"), false};
  }
  if (sessionPIN(snap).empty()) return {{}, base::Make<fiscalization::PinNotVerifiedError>(), false};

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  fiscalization::SignTiming timing;
  base::Duration gate_wait, select_se, pubkey, verify_pin, fiscal_sign;
  fiscalization::FiscalResponse response;
  auto result = card::DoAtomic(gate_.get(), ctx, "SIGN INVOICE", [&]() -> base::Result<void> {
    gate_wait = base::Since(start);
    auto t = Clock::now();
    MIZO_TRY_VOID(se_.SelectSecureElement(ctx, *session));
    select_se = base::Since(t);

    // TaxCore's key belongs to the card's environment: read once per card
    // session, never reused for another card.
    bool have_key = false;
    {
      std::lock_guard lk(mu_);
      have_key = fiscal_.TaxCorePublicKey && taxCoreKeyOwner_.session == snap.ID && taxCoreKeyOwner_.uid == snap.UID;
    }
    if (!have_key) {
      t = Clock::now();
      auto key = MIZO_TRY(se_.TaxCorePublicKey(ctx, *session));
      std::lock_guard lk(mu_);
      fiscal_.TaxCorePublicKey = std::move(key);
      taxCoreKeyOwner_ = {snap.UID, snap.ID};
      pubkey = base::Since(t);
    }

    if (const std::string pin = sessionPIN(snap); !pin.empty()) {
      t = Clock::now();
      auto verified = se_.VerifyPIN(ctx, *session, pin, profile());
      verify_pin = base::Since(t);
      if (!verified) {
        dropSessionPIN(snap);
        return verified;
      }
    }

    const fiscalization::Service engine = fiscal();
    const secureelement::CapabilityProfile card_profile = profile();
    t = Clock::now();
    auto signed_response = engine.Sign(fiscalization::WithSignTiming(ctx, &timing), session, card_profile, in->req);
    fiscal_sign = base::Since(t);
    if (!signed_response) return base::Fail(signed_response.error());
    response = std::move(*signed_response);
    return base::Ok();
  });
  if (!result) return {{}, result.error(), false};

  const auto ms = [](base::Duration d) { return d.Milliseconds(); };
  const fiscalization::SignTiming& s = timing;
  base::DefaultLogger()->Info(
      "SIGN_TIMING",
      std::vector<base::Attr>{
          {"invoice", response.InvoiceNumber},
          {"totalMs", ms(base::Since(start))},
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
  return {std::move(response), base::Error(), false};
}

void Server::onQueueEvent(const fiscalqueue::Event& event) {
  const std::string_view type = event.Type;
  const bool warn = type == fiscalqueue::EventJobFailed || type == fiscalqueue::EventQueueFull ||
                    type == fiscalqueue::EventDuplicateConflict;
  log().Log({.Level = std::string(warn ? fiscallog::LevelWarn : fiscallog::LevelInfo),
             .Category = std::string(fiscallog::CategoryOperational),
             .Event = event.Type,
             .CorrelationID = event.Seq != 0 ? "q-" + std::to_string(event.Seq) : std::string(),
             .RequestID = event.RequestID,
             .DurationMS = event.ProcessMs,
             .Message = event.Detail});
  if (type == fiscalqueue::EventJobCompleted) addEvent("INVOICE_COMPLETED", "Račun izdat");
  else if (type == fiscalqueue::EventDuplicateConflict) addEvent("DUPLICATE_CONFLICT", "Isti RequestId sa drugačijim računom");
  else if (type == fiscalqueue::EventQueueFull) addEvent("QUEUE_FULL", "Red za fiskalizaciju je pun");
}

}  // namespace mizo::api
