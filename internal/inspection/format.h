// The two printed forms of an inspection Report.
#pragma once

#include <string>

#include "internal/base/errors.h"
#include "internal/inspection/inspection.h"

namespace mizo::inspection {

// The fixed operator text: a title, then the sections Transport, Reader,
// Secure Element, Capabilities, Identity, Certificate, PIN Safety and
// Overall, each heading underlined with hyphens; every line ends with a
// line feed. Times print in UTC ("2024-01-15 08:30:00 +0000 UTC"). Error is
// not part of the text.
std::string Text(const Report& report);

// The report as one compact JSON object, members in declaration order;
// empty texts of "seVersion", "error" and the identity and certificate
// names are left out, as is an unknown "uidMatch" or "triesLeft".
base::Result<std::string> JSON(const Report& report);

}  // namespace mizo::inspection
