// Tells whether the configured port is already taken by a program that is
// not this service, so that start-up can name the culprit to the operator
// instead of failing with a bare "address already in use".
#pragma once

#include <string>
#include <string_view>

namespace mizo::cmd {

// Looks at 127.0.0.1 on the port of bind_address (the host is not used).
// Returns "" when the address has no port, when nothing accepts a TCP
// connection there within 400 ms, or when the listener answers GET /health
// within 700 ms with the service's identity as its Server header.
// Otherwise returns the operator message
//   port P je zauzet (NAME); zatvorite taj proces ili postavite drugi bindAddress u config.json
// where NAME is the answer's Server header, or "drugi proces" when there was
// no answer or the header was empty. Never fails; blocks at most about 1.1 s.
std::string ForeignListener(std::string_view bind_address);

}  // namespace mizo::cmd
