/*
 * Turns a finished sign into one JSON file per card and answers later lookups from it. Both public
 * Record overloads meet in the private record, which encodes, drops the remembered copy, writes
 * the file and only then remembers the new one. The readers meet in last, which asks Memory for
 * the decoded file. The path text is the key to that memory, so writing and reading must both
 * build it with path.
 */
#include "internal/fiscalization/completed.h"

#include <openssl/sha.h>

#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/jsonrecord.h"
#include "internal/base/path.h"
#include "internal/storage/atomic.h"

namespace mizo::fiscalization {
namespace {

namespace json = base::json;

// A record as its file holds it: the response as JSON text.
struct StoredRecord {
  std::string RequestID;
  std::string Digest;
  std::string Response;
};

// The members of the file, in file order. The response is embedded as
// written: a raw value would be scanned once more.
constexpr auto kRecordFields = [](auto& c, auto& rec) {
  // One list serves both writing and reading, so renaming a member here also stops files already
  // on disk from giving it back.
  c.Field("requestId", rec.RequestID);
  c.Opt("digest", rec.Digest);
  c.Encoded("response", rec.Response);
};

// Works in two steps: the outer record first, with the response kept as text, then
// DecodeFiscalResponse on that text. An error in either step fails the whole record; an empty
// response text leaves the response at its defaults.
base::Result<CompletedRecord> DecodeRecord(std::string_view data) {
  StoredRecord stored;
  auto read = json::ParseRecord(data, "completedRecord", &stored, kRecordFields);
  if (!read) return base::Fail(read.error());
  CompletedRecord rec{.RequestID = std::move(stored.RequestID), .Digest = std::move(stored.Digest), .Response = {}};
  if (!stored.Response.empty()) {
    auto decoded = DecodeFiscalResponse(stored.Response);
    if (!decoded) return base::Fail(decoded.error());
    rec.Response = std::move(*decoded);
  }
  return rec;
}

}  // namespace

std::string DigestOfCanonical(std::string_view canonical) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), sum);
  // The raw sum may contain zero bytes, so its length is passed explicitly: 32 bytes become 64
  // digits.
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
  // Encoding comes first, so a response that cannot be encoded returns here with file and memory
  // untouched.
  const std::string json = MIZO_TRY(EncodeFiscalResponse(response));
  return record(uid, request_id, digest, response, json);
}

base::Result<void> CompletedStore::Record(std::string_view uid, std::string_view request_id,
                                          std::string_view digest, const SignedInvoice& invoice) const {
  // The invoice's JSON goes to disk while its Response goes to memory, so the two must describe
  // the same invoice or readers would see a change after a reload.
  return record(uid, request_id, digest, invoice.Response, invoice.JSON);
}

base::Result<void> CompletedStore::record(std::string_view uid, std::string_view request_id,
                                          std::string_view digest, const FiscalResponse& response,
                                          std::string_view response_json) const {
  const StoredRecord stored{
      .RequestID = std::string(request_id), .Digest = std::string(digest), .Response = std::string(response_json)};
  const std::string data = MIZO_TRY(json::EncodeRecord(stored, kRecordFields));
  const std::string file = path(uid);
  // Whatever happens below, the old copy no longer tells what is on disk.
  Memory->Forget(file);
  // A failure returns before the Put below, so the next reader has to load the file.
  MIZO_TRY_VOID(storage::WriteAtomic(file, data, 0600, WriteFault));
  // The record as reading the file back would give it: the in-memory-only
  // members of the response are not written.
  auto rec = std::make_shared<CompletedRecord>(
      CompletedRecord{.RequestID = std::string(request_id), .Digest = std::string(digest), .Response = {}});
  FiscalResponse& copy = rec->Response;
  // Copied whole, then cleared: another member kept out of the JSON must be reset here too, or
  // Last would differ from a fresh read.
  copy = response;
  copy.AuditRequest = Request{};
  copy.sdcTime = base::Time{};
  copy.taxResult = tax::Result{};
  Memory->Put(file, std::move(rec));
  return base::Ok();
}

std::shared_ptr<const CompletedRecord> CompletedStore::last(std::string_view uid) const {
  auto rec = Memory->Get(path(uid), DecodeRecord);
  return rec ? *rec : nullptr;
}

std::optional<CompletedRecord> CompletedStore::Last(std::string_view uid) const {
  auto rec = last(uid);
  if (!rec) return std::nullopt;
  // Hands out a copy, so a caller can change it without touching the shared record.
  return *rec;
}

uint32_t CompletedStore::LastTotalCounter(std::string_view uid) const {
  auto rec = last(uid);
  return rec ? rec->Response.TotalCounter : 0;
}

std::optional<CompletedRecord> CompletedStore::LookupDetailed(std::string_view uid,
                                                              std::string_view request_id) const {
  // A record may be stored with an empty RequestID, and without this check an empty request_id
  // would match it.
  if (request_id.empty()) return std::nullopt;
  auto rec = last(uid);
  if (!rec || rec->RequestID != request_id) return std::nullopt;
  return *rec;
}

std::optional<FiscalResponse> CompletedStore::Lookup(std::string_view uid, std::string_view request_id) const {
  auto rec = LookupDetailed(uid, request_id);
  if (!rec) return std::nullopt;
  // rec is this call's own copy, so moving out of it leaves the shared record intact.
  return std::move(rec->Response);
}

}  // namespace mizo::fiscalization
