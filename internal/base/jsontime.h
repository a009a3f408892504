// Go's JSON form of a time instant (time.Time's MarshalJSON/UnmarshalJSON).
//
// Written (Writer::Time, declared in json.h): the RFC 3339 text with the
// fraction as needed (Time::FormatRFC3339Nano) as a JSON string; a year
// outside 0..9999 fails the writer, as Go's MarshalJSON does. Read: null
// leaves the target as it is; any other value must be a JSON string holding
// an RFC 3339 date-time. As in Go, the text between the quotes is taken as
// it stands, without unescaping.
#pragma once

#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace mizo::base::json {

// "Time.UnmarshalJSON: input is not a JSON string" for a value of another
// kind; Parse's error for a text that is not an RFC 3339 date-time.
Result<void> DecodeTime(const Value& v, Time* out);

}  // namespace mizo::base::json
