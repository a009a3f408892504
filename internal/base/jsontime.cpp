/*
 * Writes a time as a JSON string and reads one back, with Go's error texts. The object reader's
 * time field goes through the same decoder as a direct call.
 */
#include "internal/base/jsontime.h"

namespace mizo::base::json {

Writer& Writer::Time(const base::Time& t) {
  if (int y = t.Year(); y < 0 || y > 9999) {
    SetError(New(
        "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]"));
    return *this;
  }
  return String(t.FormatRFC3339Nano());
}

Result<void> DecodeTime(const Value& v, Time* out) {
  if (v.IsNull()) return Ok();
  if (!v.IsString()) return Fail(New("Time.UnmarshalJSON: input is not a JSON string"));
  // The raw text still has its quotes, so one character is dropped at each end before parsing.
  std::string_view raw = v.Raw();
  raw.remove_prefix(1);
  raw.remove_suffix(1);
  *out = MIZO_TRY(ParseRFC3339(raw));
  return Ok();
}

ObjectReader& ObjectReader::Time(std::string name, base::Time* out) {
  // The lambda keeps only the pointer, so the target must live until the object is read.
  return Field(std::move(name), [out](const Value& v) { return DecodeTime(v, out); });
}

}  // namespace mizo::base::json
