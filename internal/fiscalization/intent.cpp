/*
 * Turns sign intents into JSON and back, and keeps them as files named by card UID. One field
 * table drives both directions, so the writer and the reader share the same keys. Saving encodes
 * the whole intent before it touches the disk, and loading reads the whole file before it decodes.
 */
#include "internal/fiscalization/intent.h"

#include <unistd.h>

#include <cerrno>

#include "internal/base/base64.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/jsonrecord.h"
#include "internal/storage/atomic.h"
#include "internal/storage/regular.h"

namespace mizo::fiscalization {

namespace json = base::json;

// Changes only the object in memory; the answer is on disk once the caller passes the intent to
// SaveIntent.
void Intent::captureResult(const secureelement::SignInvoiceResult& r) {
  State = IntentState(IntentSignResultCaptured);
  TotalCounter = r.TotalCounter;
  TransactionCounter = r.TransactionCounter;
  InternalDataLength = r.InternalDataLength;
  EncryptedInternalData = base::Base64Encode(r.EncryptedInternalData);
  Signature = base::Base64Encode(r.Signature);
}

secureelement::SignInvoiceResult Intent::signResult() const {
  const std::string data = base::Base64DecodePartial(EncryptedInternalData).bytes;
  const std::string signature = base::Base64DecodePartial(Signature).bytes;
  secureelement::SignInvoiceResult r;
  r.TransactionCounter = TransactionCounter;
  r.TotalCounter = TotalCounter;
  r.EncryptedInternalData.assign(data.begin(), data.end());
  r.Signature.assign(signature.begin(), signature.end());
  r.InternalDataLength = InternalDataLength;
  return r;
}

namespace {

// The members of an intent file, in file order.
constexpr auto kIntentFields = [](auto& c, auto& in) {
  // The order of these calls is the key order in the file, and a renamed key would no longer match
  // files already written.
  c.Field("uid", in.UID);
  c.Field("sessionId", in.SessionID);
  c.Field("requestId", in.RequestID);
  c.Field("requestHash", in.RequestHash);
  c.UTCTime("timestamp", in.Timestamp);
  c.Field("state", in.State);
  c.UTCTime("sdcTime", in.SDCTime);
  c.Field("preSignTotalCounter", in.PreSignTotalCounter);
  c.Raw("request", in.Request);
  c.Opt("totalCounter", in.TotalCounter);
  c.Opt("transactionCounter", in.TransactionCounter);
  c.Opt("encryptedInternalData", in.EncryptedInternalData);
  c.Opt("signature", in.Signature);
  c.Opt("internalDataLength", in.InternalDataLength);
};

}  // namespace

base::Result<std::string> EncodeIntent(const Intent& in) { return json::EncodeRecord(in, kIntentFields); }

base::Result<void> DecodeIntent(std::string_view text, Intent* out) {
  return json::ParseRecord(text, "Intent", out, kIntentFields);
}

base::Result<void> FileIntentStore::ClearIntent(std::string_view uid) const {
  const std::string path = Layout.Intent(uid);
  if (::unlink(path.c_str()) != 0) {
    // Copied at once, because a later library call may overwrite errno.
    const int err = errno;
    // A file that is already gone counts as cleared, so clearing twice succeeds.
    if (err != ENOENT) return base::Fail(base::PathErr("remove", path, err));
  }
  return base::Ok();
}

base::Result<Intent> FileIntentStore::LoadIntent(std::string_view uid) const {
  // It embeds a request of at most 1 MiB, whose escapes may grow it sixfold.
  const std::string data = MIZO_TRY(storage::ReadRegular(Layout.Intent(uid), 16 << 20));
  // A decoding failure drops this partly filled intent, so callers of LoadIntent get a whole
  // record or an error.
  Intent intent;
  MIZO_TRY_VOID(DecodeIntent(data, &intent));
  return intent;
}

base::Result<void> FileIntentStore::SaveIntent(const Intent& intent) const {
  // When the request is not valid JSON this returns before the write, and an earlier intent file
  // stays as it was.
  const std::string data = MIZO_TRY(EncodeIntent(intent));
  return storage::WriteAtomic(Layout.Intent(intent.UID), data, 0600);
}

}  // namespace mizo::fiscalization
