/*
 * Submits one card's pending audit packages to TaxCore and settles each in the store while the
 * store's walk is still under way. Drain does its work inside the callback it hands to
 * Store.Pending, so an error returned there, from the context or from a store call, ends the walk.
 * Reaching the batch limit uses the same path and is sorted out from real errors afterwards.
 * PendingCount makes the same walk without submitting anything.
 */
#include "internal/remote/uploader.h"

#include <fmt/format.h>

#include <string>

namespace mizo::remote {

namespace {

constexpr int kDefaultBatch = 50;

// Ends the walk at the batch limit; Drain turns it back into success.
const base::Error& BatchLimitReached() {
  // Made once on first use and never destroyed, so the callback in Drain and the comparison after
  // the walk work with the same error value.
  static const base::Error* err = new base::Error(base::New("remote audit: batch limit reached"));
  return *err;
}

}  // namespace

// Drain settles 4 and 1 itself and does not ask for them here. A status without a text of its own
// keeps its number: 7 gives "TaxCore permanent rejection status 7".
std::string AuditStatusReason(std::int64_t status) {
  switch (status) {
    case 0:
      return "TaxCore status 0: invalid/undecryptable audit package";
    case 2:
      return "TaxCore status 2: invalid signature";
    case 3:
      return "TaxCore status 3: internal data encrypted incorrectly";
    case 5:
      return "TaxCore status 5: obsolete or unknown tax rate group";
    case 6:
      return "TaxCore status 6: certificate was revoked at signing time";
    case 8:
      return "TaxCore status 8: certificate was not officially issued";
    case 24:
      return "TaxCore status 24: malformed Manufacturer Registration Code";
    case 69:
      return "TaxCore status 69: tax label absent from the named tax rate group";
    case 70:
      return "TaxCore status 70: category order id absent from the named tax rate group";
    case 72:
      return "TaxCore status 72: wrong TIN/SignedBy/RequestedBy at signing time";
    default:
      return fmt::format("TaxCore permanent rejection status {}", status);
  }
}

base::Time Uploader::now() const { return (Now ? Now() : base::Now()).UTC(); }

base::Result<void> Uploader::markTemporary(const audit::PendingPackage& p, std::string reason) const {
  audit::Metadata m = p.Metadata;
  // One reading serves both time fields, so a first failure has equal first and last times. A new
  // package failing at 10:00 and again at 10:02 ends with AttemptCount 2, first 10:00 and last
  // 10:02.
  const base::Time t = now();
  m.State = std::string(audit::StateTemporaryFailure);
  m.AttemptCount += 1;
  if (m.FirstFailureAt.IsZero()) m.FirstFailureAt = t;
  m.LastFailureAt = t;
  m.Reason = std::move(reason);
  return Store.SaveMetadata(p.Path, m);
}

DrainResult Uploader::Drain(const base::Context& ctx, std::string_view uid, std::uint64_t session_id) const {
  DrainResult out;
  if (!Client) {
    out.Err = base::New("remote audit: client is required");
    return out;
  }
  if (uid.empty()) {
    out.Err = base::New("remote audit: owner UID is required");
    return out;
  }
  const int limit = BatchSize > 0 ? BatchSize : kDefaultBatch;
  const std::shared_ptr<base::Logger> log = base::OrDefault(Log);
  const taxcore::Identity id{.UID = std::string(uid), .SessionID = session_id};
  UploadResult& r = out.Result;

  auto walked = Store.Pending(uid, [&](const audit::PendingPackage& p) -> base::Result<void> {
    if (auto err = ctx.Err()) return base::Fail(err);
    // Tested before submitting: with a limit of 50, the 51st package ends the walk untouched.
    // Temporary failures and rejections use up the batch just as acceptances do.
    if (r.Accepted + r.Temporary + r.Quarantined >= limit) return base::Fail(BatchLimitReached());
    log->Info("AUDIT_UPLOAD_STARTED", {{"uid", uid}, {"package", p.Path}});
    auto answer = Client->SubmitAuditPackage(ctx, id, p.Package);
    if (!answer) {
      if (const auto* unusable = base::As<AuditAnswerError>(answer.error())) {
        // Nothing else records what TaxCore sent instead of a verdict.
        log->Warn("AUDIT_ANSWER_UNUSABLE", {{"uid", uid},
                                             {"package", p.Path},
                                             {"httpStatus", unusable->HTTPStatus},
                                             {"body", unusable->BodyStart},
                                             {"error", unusable->Err}});
      }
      // Counted before the state file is written, so the figure holds even when that write fails
      // and its error ends the walk.
      ++r.Temporary;
      return markTemporary(p, "transport or temporary TaxCore failure: " + answer.error().Message());
    }
    // Taken before the status is looked at, because an answer that rejects or postpones the
    // package can carry commands too.
    out.Commands.insert(out.Commands.end(), answer->Commands.begin(), answer->Commands.end());
    switch (answer->Status) {
      case 4:
        ++r.Accepted;
        r.LastSuccess = now();
        log->Info("AUDIT_ACCEPTED", {{"uid", uid}, {"package", p.Path}});
        return Store.Accepted(p.Path);
      case 1:
        ++r.Temporary;
        return markTemporary(p, "TaxCore status 1: temporary failure, package kept for retry");
      default: {
        ++r.Quarantined;
        const std::string reason = AuditStatusReason(answer->Status);
        log->Warn("AUDIT_QUARANTINED", {{"uid", uid}, {"package", p.Path}, {"reason", reason}});
        return Store.Quarantine(p.Path, uid, reason);
      }
    }
  });
  if (!walked && walked.error() != BatchLimitReached()) out.Err = walked.error();
  return out;
}

base::Result<int> Uploader::PendingCount(std::string_view uid) const {
  int n = 0;
  // The callback never fails, so no batch limit applies: 51 waiting packages give 51.
  MIZO_TRY_VOID(Store.Pending(uid, [&](const audit::PendingPackage&) -> base::Result<void> {
    ++n;
    return base::Ok();
  }));
  return n;
}

}  // namespace mizo::remote
