// Helpers of the report endpoints, exposed for tests.
#pragma once

#include <string>
#include <string_view>

#include "internal/fiscallog/fiscallog.h"

namespace mizo::api {

// Go's URL.Query().Get: the first value of key in a raw query; "" when
// absent. Pairs holding ";" or a malformed escape are skipped.
std::string queryValue(std::string_view raw_query, std::string_view key);

// A report's id: its file name with every "/" and ".." removed and blanks
// made "_", in one pass from the left.
std::string reportID(std::string_view name);

// The "limit" of the events view: 200 when missing, not a number or below
// 1; at most 2000.
int eventsLimit(std::string_view given);

// Whether the lower-case query occurs in the lower-cased event name,
// request id, invoice number, error code, message or category.
bool eventMatches(std::string_view query, const fiscallog::Event& e);

}  // namespace mizo::api
