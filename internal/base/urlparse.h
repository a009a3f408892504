// URL parsing with Go's net/url rules (url.Parse), for configured server
// addresses given as URLs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/url.h"

namespace mizo::base {

// Go's url.InvalidHostError: `invalid character " " in host name`.
class InvalidHostError : public ErrorRecord {
 public:
  explicit InvalidHostError(std::string ch) : ch(std::move(ch)) {}
  std::string Message() const override;
  std::string ch;  // the offending byte
};

// Go's *url.Error: `parse "1a:b": first path segment in URL cannot contain
// colon` (the URL quoted as %q); the cause stays reachable.
class URLError : public ErrorRecord {
 public:
  URLError(std::string op, std::string url, Error err)
      : op(std::move(op)), url(std::move(url)), err(std::move(err)) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return {err}; }
  std::string op;
  std::string url;
  Error err;
};

// Go's url.Userinfo.
struct Userinfo {
  std::string Username;
  std::optional<std::string> Password;
};

// Go's url.URL as Parse fills it: scheme lower-cased; user name, password,
// path and fragment unescaped; host as written (escapes of non-ASCII bytes
// and of an IPv6 zone decoded), with its port and brackets; query raw.
struct URL {
  std::string Scheme;
  std::string Opaque;  // the rest of "scheme:rest" when rest does not begin with "/"
  std::optional<Userinfo> User;
  std::string Host;  // "host", "host:port", "[ipv6]:port"
  std::string Path;
  std::string RawQuery;
  std::string Fragment;
  bool ForceQuery = false;  // a "?" with nothing after it
  bool OmitHost = false;    // "scheme:/path": no authority at all

  // Go's Hostname and Port: Host without a valid ":port" and without the
  // brackets of an IPv6 literal; the port digits or "".
  std::string Hostname() const;
  std::string Port() const;
};

// Go's url.Parse: an absolute or relative URL, with or without scheme.
// Failures are URLErrors wrapping Go's reasons ("missing protocol scheme",
// "net/url: invalid control character in URL", "first path segment in URL
// cannot contain colon", "missing ']' in host", `invalid port ":x" after
// host`, "net/url: invalid userinfo", InvalidHostError, URLEscapeError).
Result<URL> ParseURL(std::string_view raw);

}  // namespace mizo::base
