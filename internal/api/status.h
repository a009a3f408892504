// The SDC status document (GET /api/v3/status): what a POS asks before it
// fiscalizes, in the manner of TaxCore's SDC API. Every key is always
// written, in the order below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/tax/rates.h"

namespace mizo::api {

struct SDCStatus {
  bool IsPinRequired = true;   // "isPinRequired": false only with a VERIFIED card session
  bool AuditRequired = false;  // "auditRequired"
  std::string SDCDateTime{};   // "sdcDateTime": the service's time, whole seconds, UTC ("Z")
  std::string LastInvoiceNumber{};
  std::string ProtocolVersion{"1.0.0.0"};
  std::string SecureElementVersion{};
  std::string HardwareVersion{"1.0.0.0"};
  std::string SoftwareVersion{};
  std::string DeviceSerialNumber{};  // registration code + "-" + card UID
  std::string Make{};
  std::string Model{};
  std::vector<std::string> MSSC{};  // "mssc": always []
  std::vector<std::string> GSC{};   // "gsc": GeneralStatusCodes
  std::vector<std::string> SupportedLanguages{};
  std::string UID{};
  std::string TaxCoreAPI{};                      // "taxCoreApi"
  std::optional<tax::Group> CurrentTaxRates{};   // null when none is in force
  // "allTaxRates": null when the card has no tax-rate file, [] without a
  // session or when the file cannot be read.
  std::optional<std::vector<tax::Group>> AllTaxRates{std::vector<tax::Group>{}};
};

void WriteJSON(base::json::Writer& w, const SDCStatus& s);
base::Result<std::string> Encode(const SDCStatus& s);

// The general status codes: "1300" without a connected card; "0100" (then
// "1400" when an audit is required) for a verified one; "1500" for one that
// waits for its PIN; "1100" after any of them when the storage state is
// LOW, CRITICAL or NO_SPACE (storage_state is empty when unknown).
std::vector<std::string> GeneralStatusCodes(bool connected, bool verified, bool audit_required,
                                            std::string_view storage_state);

// An audit is required from 75 % of a positive limit on.
bool AuditDue(std::uint64_t sum, std::uint64_t limit);

}  // namespace mizo::api
