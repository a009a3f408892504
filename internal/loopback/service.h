// How a program on this machine finds and recognises the service: the
// identity that every answer of the service carries, which answers are the
// service's own, and the URL of the service listening on a bind address.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/loopback/client.h"

namespace mizo::loopback {

// Every answer of the service carries a Server header beginning with it.
inline constexpr std::string_view kServerIdentity = "TamrikOrvexMIZO";

// The Server header of an answer is the service's identity, perhaps
// followed by more ("TamrikOrvexMIZO/2.0.0").
bool IsServiceIdentity(std::string_view server_header);

// Whether an answer may be believed as the service's own success: status 200
// and the identity header. Any other program can hold the port and answer a
// document that looks right, so the tray and the tools act on a body only
// after this check. Otherwise the error says who answered, for an operator:
//   <where> is held by another program, not the MIZO service: it answered
//     HTTP 200 with Server "nginx" | with no Server header
//   the MIZO service at <where> answered HTTP 503
// a 3xx being named "a redirect (HTTP 302)". where: the address as the
// caller names it to the operator.
base::Result<void> CheckServiceAnswer(std::string_view where, const Response& r);

// "http://" + bind_address + path, where a host that listens on every
// interface is reached on the loopback address of its family: an empty
// host and 0.0.0.0 become 127.0.0.1, :: becomes [::1]. An address that
// cannot be split into host and port is used as it is.
std::string URL(std::string_view bind_address, std::string_view path);

}  // namespace mizo::loopback
