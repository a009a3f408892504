// URL escaping (Go's net/url) and host:port handling (Go's net).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace mizo::base {

// Go's url.EscapeError: `invalid URL escape "%zz"` (the text quoted as %q).
class URLEscapeError : public ErrorRecord {
 public:
  explicit URLEscapeError(std::string escape) : escape(std::move(escape)) {}
  std::string Message() const override;
  std::string escape;  // the malformed escape, at most three bytes
};

// Go's net.AddrError: "address <addr>: <reason>", or the reason alone when
// addr is empty.
class AddrError : public ErrorRecord {
 public:
  AddrError(std::string reason, std::string addr)
      : reason(std::move(reason)), addr(std::move(addr)) {}
  std::string Message() const override;
  std::string reason;
  std::string addr;
};

// Go's url.QueryEscape: A-Z a-z 0-9 - _ . ~ kept, space as "+", every other
// byte as %XX (upper-case hex).
std::string QueryEscape(std::string_view s);
// Go's url.PathEscape (one path segment): like QueryEscape, but space is
// "%20" and $ & + = : @ are kept.
std::string PathEscape(std::string_view s);
// Go's url.QueryUnescape: %XX decoded, "+" read as space; a malformed escape
// fails with URLEscapeError.
Result<std::string> QueryUnescape(std::string_view s);
// Go's url.PathUnescape: as QueryUnescape, but "+" stays "+".
Result<std::string> PathUnescape(std::string_view s);

// Go's escape(path, encodePath): a whole path, "/" kept; like PathEscape
// but also keeping "/", ";" and ",". The default encoding of url.URL.Path.
std::string EscapePath(std::string_view path);
// Go's url.URL.EscapedPath: raw_path (Go's RawPath, the path as sent) when
// it is a valid encoding of path, else EscapePath(path); "*" stays "*".
// Request routing cleans and compares this form, so a path that does not
// round-trip (a backslash, say) is routed by its escaped text.
std::string EscapedPath(std::string_view path, std::string_view raw_path);

struct HostPort {
  std::string host;
  std::string port;
};

// Go's net.SplitHostPort: "host:port", "[ipv6]:port" (the host without the
// brackets). Fails with AddrError: "missing port in address", "too many
// colons in address", "missing ']' in address", "unexpected '[' in address",
// "unexpected ']' in address". The port may be empty and is not checked.
Result<HostPort> SplitHostPort(std::string_view hostport);
// Go's net.JoinHostPort: brackets around a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// True when host is an IP address literal (dotted IPv4 or IPv6, no zone, no
// brackets) in 127.0.0.0/8, ::1, or ::ffff:127.0.0.0/104 (IPv4-mapped). Names,
// "localhost" included, are not resolved and give false: the check is about
// where a peer's address really is, and a name is not an address.
bool IsLoopbackAddress(std::string_view host);

}  // namespace mizo::base
