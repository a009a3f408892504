// The last-invoice record of each card, and the request digest that ties a
// POS retry to the invoice it already produced.
//
// One record per card, ROOT/state/UID/last-invoice.json, replaced whole by
// every completed sign (or rebuild after recovery); there is no history:
//   {"requestId":"...","digest":"<64 hex>","response":{...fiscal response...}}
// "requestId" is always written (empty when the POS sent none), "digest" is
// left out when empty. A response read back carries only the JSON fields of
// FiscalResponse.
//
// Readers never fail: a missing, unreadable or undecodable file counts as no
// record. Copies of a store share one in-memory copy of each record, made
// when it is written or first read and used only while the file is still
// the one it was made from (storage::FileMemo): a failed write drops it, so
// the disk decides what is there. Writers run one at a time under the card
// gate, and the atomic write lets readers run at any time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/fiscalization/request.h"
#include "internal/fiscalization/response.h"
#include "internal/storage/atomic.h"
#include "internal/storage/layout.h"
#include "internal/storage/memo.h"

namespace mizo::fiscalization {

// The SHA-256 of the request's canonical written form (EncodeRequest), as 64
// lower-case hexadecimal digits. It covers the decoded request, not the
// bytes sent: white space, member order, number notation, ignored members
// and the RequestId make no difference. The encoding's error, if any.
base::Result<std::string> CanonicalDigest(const Request& request);
// The same digest of bytes already in canonical form.
std::string DigestOfCanonical(std::string_view canonical);

struct CompletedRecord {
  std::string RequestID{};  // as the POS sent it; may be empty
  std::string Digest{};     // may be empty in a record written elsewhere
  FiscalResponse Response{};

  friend bool operator==(const CompletedRecord&, const CompletedRecord&) = default;
};

// A value whose copies share the record copies. A store whose root is empty counts as switched off for the
// signing pipeline and recovery (they then record nothing).
struct CompletedStore {
  storage::Layout Layout;
  // Shared by the copies of this store; never null.
  std::shared_ptr<storage::FileMemo<CompletedRecord>> Memory = std::make_shared<storage::FileMemo<CompletedRecord>>();
  // Fault seam of Record's write, for tests; empty: none.
  storage::WriteFault WriteFault{};

  // Replaces the card's record (mode 0600). On failure the previous record
  // stays whole and the error is returned.
  base::Result<void> Record(std::string_view uid, std::string_view request_id, std::string_view digest,
                            const FiscalResponse& response) const;
  // The same with the response's JSON form already made: invoice.JSON is
  // written as it is.
  base::Result<void> Record(std::string_view uid, std::string_view request_id, std::string_view digest,
                            const SignedInvoice& invoice) const;
  // The card's record, if one can be read.
  std::optional<CompletedRecord> Last(std::string_view uid) const;
  // The TotalCounter of Last's response; 0 without a record.
  uint32_t LastTotalCounter(std::string_view uid) const;
  // The record when request_id is not empty and equals the stored one byte
  // for byte (letter case counts).
  std::optional<CompletedRecord> LookupDetailed(std::string_view uid, std::string_view request_id) const;
  // LookupDetailed's response alone.
  std::optional<FiscalResponse> Lookup(std::string_view uid, std::string_view request_id) const;

  // ROOT/state/UID/last-invoice.json
  std::string path(std::string_view uid) const;

 private:
  base::Result<void> record(std::string_view uid, std::string_view request_id, std::string_view digest,
                            const FiscalResponse& response, std::string_view response_json) const;
  // The shared copy of the card's record; null without one.
  std::shared_ptr<const CompletedRecord> last(std::string_view uid) const;
};

}  // namespace mizo::fiscalization
