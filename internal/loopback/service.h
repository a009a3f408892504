// How a program on this machine finds and recognises the service: the
// identity that every answer of the service carries, and the URL of the
// service listening on a bind address.
#pragma once

#include <string>
#include <string_view>

namespace mizo::loopback {

// Every answer of the service carries a Server header beginning with it.
inline constexpr std::string_view kServerIdentity = "TamrikOrvexMIZO";

// The Server header of an answer is the service's identity, perhaps
// followed by more ("TamrikOrvexMIZO/2.0.0").
bool IsServiceIdentity(std::string_view server_header);

// "http://" + bind_address + path, where a host that listens on every
// interface is reached on the loopback address of its family: an empty
// host and 0.0.0.0 become 127.0.0.1, :: becomes [::1]. An address that
// cannot be split into host and port is used as it is.
std::string URL(std::string_view bind_address, std::string_view path);

}  // namespace mizo::loopback
