#include "internal/fiscalization/intent.h"

#include <unistd.h>

#include <cerrno>

#include "internal/base/base64.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/jsontime.h"
#include "internal/storage/atomic.h"

namespace mizo::fiscalization {

namespace json = base::json;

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

base::Result<std::string> EncodeIntent(const Intent& in) {
  json::Writer w;
  w.BeginObject();
  w.Key("uid").String(in.UID);
  w.Key("sessionId").Uint(in.SessionID);
  w.Key("requestId").String(in.RequestID);
  w.Key("requestHash").String(in.RequestHash);
  w.Key("timestamp").Time(in.Timestamp.UTC());
  w.Key("state").String(in.State);
  w.Key("sdcTime").Time(in.SDCTime.UTC());
  w.Key("preSignTotalCounter").Uint(in.PreSignTotalCounter);
  w.Key("request").Raw(in.Request);
  w.OptUint("totalCounter", in.TotalCounter);
  w.OptUint("transactionCounter", in.TransactionCounter);
  w.OptString("encryptedInternalData", in.EncryptedInternalData);
  w.OptString("signature", in.Signature);
  w.OptInt("internalDataLength", in.InternalDataLength);
  w.EndObject();
  return w.Finish();
}

base::Result<void> DecodeIntent(std::string_view text, Intent* out) {
  const json::Value v = MIZO_TRY(json::Parse(text));
  return json::ObjectReader("Intent")
      .Field("uid", &out->UID)
      .Field("sessionId", &out->SessionID)
      .Field("requestId", &out->RequestID)
      .Field("requestHash", &out->RequestHash)
      .Time("timestamp", &out->Timestamp)
      .Field("state", &out->State)
      .Time("sdcTime", &out->SDCTime)
      .Field("preSignTotalCounter", &out->PreSignTotalCounter)
      .Raw("request", &out->Request)
      .Field("totalCounter", &out->TotalCounter)
      .Field("transactionCounter", &out->TransactionCounter)
      .Field("encryptedInternalData", &out->EncryptedInternalData)
      .Field("signature", &out->Signature)
      .Field("internalDataLength", &out->InternalDataLength)
      .Read(v);
}

base::Result<void> FileIntentStore::ClearIntent(std::string_view uid) const {
  const std::string path = Layout.Intent(uid);
  if (::unlink(path.c_str()) != 0) {
    const int err = errno;
    if (err != ENOENT) return base::Fail(base::PathErr("remove", path, err));
  }
  return base::Ok();
}

base::Result<Intent> FileIntentStore::LoadIntent(std::string_view uid) const {
  const std::string data = MIZO_TRY(base::ReadFile(Layout.Intent(uid)));
  Intent intent;
  MIZO_TRY_VOID(DecodeIntent(data, &intent));
  return intent;
}

base::Result<void> FileIntentStore::SaveIntent(const Intent& intent) const {
  const std::string data = MIZO_TRY(EncodeIntent(intent));
  return storage::WriteAtomic(Layout.Intent(intent.UID), data, 0600);
}

}  // namespace mizo::fiscalization
