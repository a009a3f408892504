#include "internal/fiscalization/sign.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "internal/audit/package.h"
#include "internal/base/log.h"
#include "internal/fiscalization/payload.h"
#include "internal/fiscalization/service.h"
#include "internal/fiscalization/sidethread.h"
#include "internal/secureelement/apdu/apdu.h"

namespace mizo::fiscalization {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr secureelement::StatusWord kSWPinRequired = 0x6301;

// Stores the time since `start` into one field of the timing record, when
// the call carries one.
class StepTimer {
 public:
  explicit StepTimer(SignTiming* timing) : timing_(timing), start_(SteadyClock::now()) {}
  void Into(base::Duration SignTiming::*field) const {
    if (timing_) timing_->*field = base::Duration(SteadyClock::now() - start_);
  }

 private:
  SignTiming* timing_;
  SteadyClock::time_point start_;
};

// The save of the captured intent, on the service's side thread when that
// is free, else at once on the caller's. Its result and duration are read
// only after Wait; the destructor waits too, so that no return or exception
// leaves the task with an intent that is gone.
class CaptureSave {
 public:
  CaptureSave(SideThread* side, const IntentStore& store, const Intent& intent) : store_(store), intent_(intent) {
    if (side != nullptr && side->Begin([this] { run(); })) {
      side_ = side;
    } else {
      run();
    }
  }
  ~CaptureSave() {
    if (side_ != nullptr) side_->Wait();
  }
  CaptureSave(const CaptureSave&) = delete;
  CaptureSave& operator=(const CaptureSave&) = delete;

  base::Result<void> Wait() {
    if (side_ != nullptr) {
      side_->Wait();
      side_ = nullptr;
    }
    if (!saved_) return base::Fail(base::New("fiscalization: the captured intent's save did not finish"));
    return *saved_;
  }
  // How long the save took; zero when it did not finish.
  base::Duration Took() const { return took_; }

 private:
  void run() {
    const auto start = SteadyClock::now();
    try {
      saved_ = store_.SaveIntent(intent_);
    } catch (...) {
      saved_ = base::Fail(base::Errorf("fiscalization: saving the captured intent: {}",
                                       base::ExceptionText(std::current_exception())));
    }
    took_ = base::Duration(SteadyClock::now() - start);
  }

  const IntentStore& store_;
  const Intent& intent_;
  SideThread* side_ = nullptr;                // set while the side thread holds the task
  std::optional<base::Result<void>> saved_;  // written by the task, read after Wait
  base::Duration took_;                      // likewise
};

}  // namespace

base::Result<secureelement::SignInvoiceResult> transmitSign(const base::Context& ctx, card::Session& session,
                                                           std::span<const std::uint8_t> payload,
                                                           SignTiming* timing,
                                                           const secureelement::CapabilityProfile& profile) {
  StepTimer build(timing);
  auto command = secureelement::apdu::SignInvoice(payload, profile.CRCEnabled);
  build.Into(&SignTiming::APDUBuild);
  if (!command) return base::Fail(command.error());

  StepTimer transmit(timing);
  auto answer = session.Transmit(ctx, *command);
  transmit.Into(&SignTiming::APDUTransmit);
  if (!answer) return base::Fail(base::Make<AmbiguousResultError>(answer.error()));

  StepTimer envelope(timing);
  auto response = secureelement::ParseResponse(*answer);
  envelope.Into(&SignTiming::APDUEnvelopeParse);
  if (!response) return base::Fail(base::Make<AmbiguousResultError>(response.error()));

  if (response->SW == secureelement::SWSuccess) {
    StepTimer parse(timing);
    auto result = secureelement::ParseSignInvoiceResponse(response->Data, profile.CRCEnabled);
    parse.Into(&SignTiming::APDUResultParse);
    return result;
  }
  if (response->SW == kSWPinRequired) session.SetPinState(card::PinState::Unverified);
  return base::Fail(base::Make<secureelement::APDUError>("SIGN INVOICE", response->SW));
}

base::Result<Intent> requestIntent(std::string_view uid, std::uint64_t session_id, const Request& request) {
  auto canonical = EncodeRequest(request);
  if (!canonical) return base::Fail(canonical.error());
  Intent intent;
  intent.UID = std::string(uid);
  intent.SessionID = session_id;
  intent.RequestID = request.ID;
  intent.RequestHash = DigestOfCanonical(*canonical);
  intent.Timestamp = base::NowUTC();
  intent.Request = std::move(*canonical);
  return intent;
}

base::Result<SignedInvoice> Service::Sign(const base::Context& ctx, const std::shared_ptr<card::Session>& session,
                                           const secureelement::CapabilityProfile& profile,
                                           const Request& request) const {
  SignTiming* timing = TimingFor(ctx);
  const StepTimer since_start(timing);

  if (!session) return base::Fail(base::Make<CardStateError>(std::string(ReasonNoSession)));
  // Every card fact below comes from this one snapshot.
  const card::SessionSnapshot snap = session->Snapshot();
  const std::string& uid = snap.UID;

  if (!SignIntents) return base::Fail(base::New("fiscalization: no sign intent store"));
  if (auto pending = SignIntents->LoadIntent(uid); !pending) {
    if (!base::IsNotExist(pending.error())) return base::Fail(base::Make<RecoveryRequiredError>(uid, "", ""));
  } else if (pending->State != IntentFailedTerminal) {
    return base::Fail(base::Make<RecoveryRequiredError>(uid, pending->RequestID, pending->State));
  }

  if (snap.IdentityState != card::IdentityState::Resolved) {
    return base::Fail(base::Make<CardStateError>(std::string(ReasonIdentityUnresolved)));
  }
  if (snap.CertificateState != card::CertificateState::Valid) {
    return base::Fail(base::Make<CertificateError>(std::string(ReasonCertificateInvalid)));
  }
  // VERIFYING counts as not verified, like every state but VERIFIED.
  if (snap.PinState != card::PinState::Verified) return base::Fail(base::Make<PinNotVerifiedError>());
  if (auto valid = request.Validate(); !valid) return base::Fail(base::Make<ValidationError>(valid.error()));

  const base::Time sdc_time = CurrentTime().Truncate(base::Duration(std::chrono::milliseconds(1)));
  const bool completed_on = !Completed.Layout.Root.empty();
  if (completed_on) {
    if (auto last = Completed.Last(uid)) {
      if (auto previous = base::ParseRFC3339(last->Response.SDCDateTime); previous && sdc_time.Before(*previous)) {
        return base::Fail(base::Make<SDCTimeError>(sdc_time, *previous));
      }
    }
  }
  if (profile.Version.AtLeast(3, 2, 8) &&
      (sdc_time.Before(snap.CertificateNotBefore) || sdc_time.After(snap.CertificateNotAfter))) {
    return base::Fail(base::Make<CertificateError>(std::string(ReasonOutsideCertificateValidity)));
  }
  if (auto room = AuditDiskGuard.Check(); !room) return base::Fail(base::Make<StorageError>(room.error()));
  since_start.Into(&SignTiming::Preflight);

  StepTimer taxing(timing);
  auto taxes = ResolveTaxes(uid, sdc_time, request);
  taxing.Into(&SignTiming::TaxCalculation);
  if (!taxes) return base::Fail(taxes.error());

  StepTimer payload_build(timing);
  auto payload = Payload(request, sdc_time, snap.TIN, *taxes);
  payload_build.Into(&SignTiming::PayloadBuild);
  if (!payload) return base::Fail(base::Make<ValidationError>(payload.error()));

  StepTimer intent_build(timing);
  auto built = requestIntent(uid, snap.ID, request);
  intent_build.Into(&SignTiming::IntentBuild);
  if (!built) return base::Fail(built.error());
  fiscalization::Intent intent = std::move(*built);
  intent.State = IntentSignStarted;
  intent.SDCTime = sdc_time;
  intent.PreSignTotalCounter = completed_on ? Completed.LastTotalCounter(uid) : 0;

  // From here on the intent is on disk before the card can act.
  StepTimer pre_save(timing);
  if (auto saved = SignIntents->SaveIntent(intent); !saved) return base::Fail(base::Make<StorageError>(saved.error()));
  pre_save.Into(&SignTiming::IntentPreSave);

  auto result = transmitSign(ctx, *session, *payload, timing, profile);
  if (!result) {
    // Only a refusal by the card proves that nothing was signed.
    if (base::As<secureelement::APDUError>(result.error())) (void)SignIntents->ClearIntent(uid);
    return base::Fail(result.error());
  }

  // The card has signed: from here on a failure is a PersistenceError and
  // the intent keeps what recovery needs.
  StepTimer capture(timing);
  intent.captureResult(*result);
  capture.Into(&SignTiming::ResultCapture);

  // The captured answer is made durable while the response and the package
  // are built: those are pure CPU and read nothing the save writes. Nothing
  // is stored before that save has ended well, and a failed save discards
  // what was built, so the durable steps keep their order and a crash leaves
  // SIGN_STARTED or SIGN_RESULT_CAPTURED as before.
  CaptureSave capture_save(Side.get(), *SignIntents, intent);

  StepTimer response_build(timing);
  auto response = BuildFiscalResponse(sdc_time, Config,
                                      ResponseInput{.Snapshot = snap,
                                                    .Request = request,
                                                    .SignResult = *result,
                                                    .TaxResult = *taxes,
                                                    .Timing = timing});
  response_build.Into(&SignTiming::ResponseBuild);

  // The response is encoded once: the package, the last-invoice record and
  // the POS's answer carry these bytes.
  std::optional<SignedInvoice> invoice;
  std::optional<base::Result<audit::Package>> package;
  if (response) {
    StepTimer audit_build(timing);
    package = [&]() -> base::Result<audit::Package> {
      auto request_json = EncodeRequest(response->AuditRequest);
      if (!request_json) return base::Fail(request_json.error());
      auto encoded = EncodeSignedInvoice(std::move(*response));
      if (!encoded) return base::Fail(encoded.error());
      invoice = std::move(*encoded);
      return audit::Build(uid, audit::Encoded{*request_json}, audit::Encoded{invoice->JSON},
                          TaxCorePublicKey.get(), audit::SecureRandom, sdc_time);
    }();
    audit_build.Into(&SignTiming::AuditBuild);
  }

  auto captured = capture_save.Wait();
  if (timing) timing->IntentCaptureSave = capture_save.Took();
  if (!captured) return base::Fail(base::Make<PersistenceError>(captured.error()));
  if (!response) return base::Fail(base::Make<PersistenceError>(response.error()));
  if (!*package) return base::Fail(base::Make<PersistenceError>(package->error()));

  // Never over another file of the name: that one is kept and this sign
  // fails, the intent keeping the result for recovery.
  StepTimer audit_save(timing);
  if (auto stored = AuditStore.Save(**package, invoice->Response.TotalCounter); !stored) {
    return base::Fail(base::Make<PersistenceError>(stored.error()));
  }
  audit_save.Into(&SignTiming::AuditSave);

  // Best effort: recovery rebuilds from SIGN_RESULT_CAPTURED just as well.
  StepTimer final_save(timing);
  intent.State = IntentAuditPersisted;
  (void)SignIntents->SaveIntent(intent);
  final_save.Into(&SignTiming::IntentFinalSave);

  if (completed_on) {
    StepTimer record(timing);
    if (auto saved = Completed.Record(uid, request.ID, intent.RequestHash, *invoice); !saved) {
      return base::Fail(base::Make<PersistenceError>(saved.error()));
    }
    record.Into(&SignTiming::CompletedSave);
  }

  // While the intent is still there: a crash from here on leaves recovery
  // to find what the hook recorded.
  if (OnStored) {
    try {
      OnStored(*invoice);
    } catch (...) {
      return base::Fail(base::Make<PersistenceError>(
          base::Errorf("fiscalization: after storing the invoice: {}", base::ExceptionText(std::current_exception()))));
    }
  }

  StepTimer clear(timing);
  if (auto cleared = SignIntents->ClearIntent(uid); !cleared) {
    return base::Fail(base::Make<PersistenceError>(cleared.error()));
  }
  clear.Into(&SignTiming::IntentClear);
  return std::move(*invoice);
}

}  // namespace mizo::fiscalization
