// Sign intents: the on-disk record of one sign in progress, which makes a
// crash or a failed step in the middle of a sign recoverable.
//
// The signing pipeline saves the intent just before SIGN INVOICE reaches
// the card, adds the card's answer as soon as it has one, and removes the
// file once the response, the audit package and the last-invoice record are
// stored. An intent left behind blocks signing on that card until recovery
// settles it. Each card has at most one intent file, ROOT/intents/UID.json:
// one compact JSON object with the keys of Intent in field order, times in
// UTC ("2024-03-05T10:20:30.12Z"), the five sign-result keys left out while
// empty, and the canonical request embedded as an object.
//
// Lifecycle: absent -> SIGN_STARTED -> SIGN_RESULT_CAPTURED ->
// AUDIT_PERSISTED -> removed. Recovery removes a leftover file or rewrites
// it as AMBIGUOUS, which only an operator removes. FAILED_TERMINAL is only
// read: it blocks nothing.
//
// The store keeps no state and takes no lock: its writers (the signing
// pipeline and recovery) run one at a time under the card gate, and the
// atomic write lets readers see only whole files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/errors.h"
#include "internal/base/time.h"
#include "internal/secureelement/results.h"
#include "internal/storage/layout.h"

namespace mizo::fiscalization {

using IntentState = std::string;
inline constexpr std::string_view IntentSignStarted = "SIGN_STARTED";
inline constexpr std::string_view IntentSignResultCaptured = "SIGN_RESULT_CAPTURED";
inline constexpr std::string_view IntentAuditPersisted = "AUDIT_PERSISTED";
inline constexpr std::string_view IntentAmbiguous = "AMBIGUOUS";
inline constexpr std::string_view IntentFailedTerminal = "FAILED_TERMINAL";

struct Intent {
  std::string UID{};                 // "uid"
  uint64_t SessionID = 0;            // "sessionId": the card session that signed
  std::string RequestID{};           // "requestId": may be empty
  std::string RequestHash{};         // "requestHash": CanonicalDigest of the request
  base::Time Timestamp{};            // "timestamp": when the intent was built
  IntentState State{};               // "state"
  base::Time SDCTime{};              // "sdcTime": whole milliseconds
  uint32_t PreSignTotalCounter = 0;  // "preSignTotalCounter": last recorded total counter, 0 for none
  std::string Request{};             // "request": the canonical request JSON, embedded as is

  // The sign result, from captureResult; each key left out while empty.
  uint32_t TotalCounter = 0;            // "totalCounter"
  uint32_t TransactionCounter = 0;      // "transactionCounter"
  std::string EncryptedInternalData{};  // "encryptedInternalData": standard base64
  std::string Signature{};              // "signature": standard base64
  int InternalDataLength = 0;           // "internalDataLength": 256 or 512

  // Records the card's answer: state SIGN_RESULT_CAPTURED, counters, length,
  // and the data and signature in standard base64.
  void captureResult(const secureelement::SignInvoiceResult& r);
  // The captured answer back. Bytes that do not decode as base64 are cut at
  // the first bad quantum, without error: recovery judges what is left.
  secureelement::SignInvoiceResult signResult() const;

  friend bool operator==(const Intent&, const Intent&) = default;
};

// The file's JSON form. Fails only when Request is not valid JSON.
base::Result<std::string> EncodeIntent(const Intent& intent);
// Go's Unmarshal into an Intent: member names in any letter case, unknown
// members ignored. On a failure the fields read before it are kept in *out.
base::Result<void> DecodeIntent(std::string_view json, Intent* out);

// Where the signing pipeline and recovery keep their intents.
class IntentStore {
 public:
  virtual ~IntentStore() = default;
  // Deletes the card's intent; a missing file is no error.
  virtual base::Result<void> ClearIntent(std::string_view uid) const = 0;
  // The card's intent. A read failure comes back as the file system gave it,
  // so base::IsNotExist tells "no intent" from everything else; a file that
  // does not decode gives the decoding error.
  virtual base::Result<Intent> LoadIntent(std::string_view uid) const = 0;
  // Writes the intent to the file of its UID.
  virtual base::Result<void> SaveIntent(const Intent& intent) const = 0;
};

// The intent files under a data directory, written through
// storage::WriteAtomic with mode 0600.
class FileIntentStore final : public IntentStore {
 public:
  FileIntentStore() = default;
  explicit FileIntentStore(storage::Layout layout) : Layout(std::move(layout)) {}

  base::Result<void> ClearIntent(std::string_view uid) const override;
  base::Result<Intent> LoadIntent(std::string_view uid) const override;
  base::Result<void> SaveIntent(const Intent& intent) const override;

  storage::Layout Layout;
};

}  // namespace mizo::fiscalization
