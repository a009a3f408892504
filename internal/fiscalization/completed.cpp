#include "internal/fiscalization/completed.h"

#include <openssl/sha.h>

#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/storage/atomic.h"

namespace mizo::fiscalization {
namespace {

namespace json = base::json;

std::optional<CompletedRecord> ReadRecord(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return std::nullopt;
  auto v = json::Parse(*data);
  if (!v) return std::nullopt;
  CompletedRecord rec;
  std::string response;
  auto read = json::ObjectReader("completedRecord")
                  .Field("requestId", &rec.RequestID)
                  .Field("digest", &rec.Digest)
                  .Raw("response", &response)
                  .Read(*v);
  if (!read) return std::nullopt;
  if (!response.empty()) {
    auto decoded = DecodeFiscalResponse(response);
    if (!decoded) return std::nullopt;
    rec.Response = std::move(*decoded);
  }
  return rec;
}

}  // namespace

std::string DigestOfCanonical(std::string_view canonical) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), sum);
  return base::HexLower(std::string_view(reinterpret_cast<const char*>(sum), sizeof sum));
}

base::Result<std::string> CanonicalDigest(const Request& request) {
  const std::string canonical = MIZO_TRY(EncodeRequest(request));
  return DigestOfCanonical(canonical);
}

std::string CompletedStore::path(std::string_view uid) const {
  return base::JoinPath({Layout.State(uid), "last-invoice.json"});
}

base::Result<void> CompletedStore::Record(std::string_view uid, std::string_view request_id,
                                          std::string_view digest, const FiscalResponse& response) const {
  const std::string encoded = MIZO_TRY(EncodeFiscalResponse(response));
  json::Writer w;
  w.BeginObject();
  w.Key("requestId").String(request_id);
  w.OptString("digest", digest);
  w.Key("response").Raw(encoded);
  w.EndObject();
  const std::string data = MIZO_TRY(w.Finish());
  return storage::WriteAtomic(path(uid), data, 0600);
}

std::optional<CompletedRecord> CompletedStore::Last(std::string_view uid) const { return ReadRecord(path(uid)); }

uint32_t CompletedStore::LastTotalCounter(std::string_view uid) const {
  auto rec = Last(uid);
  return rec ? rec->Response.TotalCounter : 0;
}

std::optional<CompletedRecord> CompletedStore::LookupDetailed(std::string_view uid,
                                                              std::string_view request_id) const {
  if (request_id.empty()) return std::nullopt;
  auto rec = Last(uid);
  if (!rec || rec->RequestID != request_id) return std::nullopt;
  return rec;
}

std::optional<FiscalResponse> CompletedStore::Lookup(std::string_view uid, std::string_view request_id) const {
  auto rec = LookupDetailed(uid, request_id);
  if (!rec) return std::nullopt;
  return std::move(rec->Response);
}

}  // namespace mizo::fiscalization
