/*
 * Turns configuration text into a FileConfig by parsing it, tying member names to struct fields,
 * and then letting one read check and fill them.
 */
#include "internal/config/file.h"

#include "internal/base/json.h"

namespace mizo::config {

base::Result<FileConfig> DecodeFile(std::string_view content) {
  namespace json = base::json;
  json::Value doc = MIZO_TRY(json::Parse(content, {.first_value = true}));
  FileConfig f;
  json::ObjectReader reader("fileConfig");
  reader.DisallowUnknownFields()
      .Field("bindAddress", &f.bindAddress)
      .Field("dataDir", &f.dataDir)
      .Field("environment", &f.environment)
      .Field("registrationCode", &f.registrationCode)
      .Field("logRetentionDays", &f.logRetentionDays)
      .Field("poaThreshold", &f.poaThreshold)
      .Field("enableTestInvoiceUI", &f.enableTestInvoiceUI);
  // The reader holds pointers into f, so f must exist before the fields are registered.
  MIZO_TRY_VOID(reader.Read(doc));
  return f;
}

}  // namespace mizo::config
