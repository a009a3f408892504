/*
 * Percent-encodes and decodes URL parts, splits and joins host:port strings, and recognises
 * loopback addresses. Escaping and unescaping each have one worker, steered by a mode that says
 * which part of a URL the text belongs to; the public functions just choose the mode. Malformed
 * escapes and addresses come back as typed errors in a Result, with the offending text inside.
 */
#include "internal/base/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "internal/base/format.h"

namespace mizo::base {

namespace {

// The mode decides which reserved characters stay as they are, and whether a space and '+' stand
// for each other, which holds only in a query component.
enum class Mode { kQueryComponent, kPathSegment, kPath };

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Go's shouldEscape for the modes used here.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?':
    case '@':
      // A segment must not contain its own separators, so '/' is escaped here, while a whole path
      // keeps it and escapes only '?' from this group.
      if (mode == Mode::kPathSegment) return c == '/' || c == ';' || c == ',' || c == '?';
      if (mode == Mode::kPath) return c == '?';
      return true;
    default:
      // Everything else is escaped, including '%', control characters and bytes of 0x80 and above,
      // so UTF-8 text is encoded byte by byte.
      return true;
  }
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Where char is signed, a byte such as 0xC3 would be negative, and the shift below would index
    // before the start of the digit table.
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // The length test comes first so that both digits exist before they are read: "%4" has size
      // 2, and 0 + 2 >= 2 refuses it.
      if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0) {
        return Fail(Make<URLEscapeError>(std::string(s.substr(i, 3))));
      }
      // For "%2F" this is 2 << 4 | 15 = 47, the code of '/'.
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

Error AddrErr(std::string_view addr, std::string reason) {
  return Make<AddrError>(std::move(reason), std::string(addr));
}

}  // namespace

std::string URLEscapeError::Message() const { return "invalid URL escape " + Quote(escape); }

std::string AddrError::Message() const {
  if (addr.empty()) return reason;
  return "address " + addr + ": " + reason;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }

std::string EscapePath(std::string_view path) { return Escape(path, Mode::kPath); }

namespace {
// Go's validEncoded(s, encodePath): pchar, sub-delims, brackets and '%'.
bool ValidEncodedPath(std::string_view s) {
  // A '%' passes here without a look at its digits; EscapedPath decodes the text afterwards and so
  // catches a broken escape.
  for (char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), Mode::kPath)) return false;
    }
  }
  return true;
}
}  // namespace

// Keeps the caller's own encoding only while it still decodes to path. With path "/a/b" and raw
// "/a%2Fb" the raw form is returned, which encoding path again could not restore; a stale raw_path
// is ignored.
std::string EscapedPath(std::string_view path, std::string_view raw_path) {
  if (!raw_path.empty() && ValidEncodedPath(raw_path)) {
    auto p = Unescape(raw_path, Mode::kPath);
    if (p && *p == path) return std::string(raw_path);
  }
  // The general escaper would turn this into "%2A".
  if (path == "*") return "*";
  return EscapePath(path);
}

Result<HostPort> SplitHostPort(std::string_view hostport) {
  static constexpr const char* kMissingPort = "missing port in address";
  static constexpr const char* kTooManyColons = "too many colons in address";

  // The port starts after the last colon.
  const std::size_t i = hostport.rfind(':');
  // This also turns away empty input, so the first character read below exists.
  if (i == std::string_view::npos) return Fail(AddrErr(hostport, kMissingPort));

  std::string_view host;
  std::size_t j = 0, k = 0;  // no '[' before j, no ']' before k
  if (hostport[0] == '[') {
    // The first ']' must come just before the last ':'.
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return Fail(AddrErr(hostport, "missing ']' in address"));
    if (end + 1 == hostport.size()) return Fail(AddrErr(hostport, kMissingPort));
    // In "[::1]:80" the bracket is at 4 and the last colon at 5. In "[::1]:80:90" the last colon
    // is further on, and the colon right after the bracket selects the message.
    if (end + 1 != i) {
      return Fail(AddrErr(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort));
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    // An IPv6 host needs brackets: "::1:80" leaves "::1" as host and is refused, since the port
    // would be ambiguous.
    if (host.find(':') != std::string_view::npos) return Fail(AddrErr(hostport, kTooManyColons));
  }
  // j and k skip the one legal pair of brackets, so a bracket found from there on is a stray one.
  if (hostport.find('[', j) != std::string_view::npos) {
    return Fail(AddrErr(hostport, "unexpected '[' in address"));
  }
  if (hostport.find(']', k) != std::string_view::npos) {
    return Fail(AddrErr(hostport, "unexpected ']' in address"));
  }
  // Host and port may both be empty, as in ":", and the port is not checked to be a number.
  return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

// Accepts only literal addresses. No name is looked up, so "localhost" gives false.
bool IsLoopbackAddress(std::string_view host) {
  // inet_pton needs a terminated string; anything longer is no address.
  if (host.empty() || host.size() >= INET6_ADDRSTRLEN) return false;
  // inet_pton would stop at an embedded zero byte and judge only the text before it.
  if (host.find('\0') != std::string_view::npos) return false;
  char text[INET6_ADDRSTRLEN] = {};
  host.copy(text, host.size());

  in_addr v4;
  if (inet_pton(AF_INET, text, &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, text, &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace mizo::base
