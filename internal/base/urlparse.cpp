#include "internal/base/urlparse.h"

#include "internal/base/format.h"

namespace mizo::base {

namespace {

// Go's encoding modes met while parsing.
enum class Mode { kPath, kHost, kZone, kUserPassword, kFragment };

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Go's shouldEscape for these modes.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?':
    case '@':
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kFragment: return false;
        default: break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

// Go's unescape: every escape (and, in a host, every byte) is checked
// before anything is decoded.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Fail(Make<URLEscapeError>(std::string(s.substr(i, 3))));
      }
      const std::string_view esc = s.substr(i, 3);
      // In a host, escapes stand only for non-ASCII bytes (RFC 3986 3.2.2);
      // "%25" introduces an IPv6 zone.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && esc != "%25") {
        return Fail(Make<URLEscapeError>(std::string(esc)));
      }
      if (mode == Mode::kZone) {
        const auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (esc != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) {
          return Fail(Make<URLEscapeError>(std::string(esc)));
        }
      }
      i += 3;
      continue;
    }
    const auto u = static_cast<unsigned char>(c);
    if ((mode == Mode::kHost || mode == Mode::kZone) && u < 0x80 && ShouldEscape(u, mode)) {
      return Fail(Make<InvalidHostError>(std::string(1, c)));
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ":digits" or nothing.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Go's lenient splitHostPort of net/url, behind Hostname and Port.
HostPort SplitURLHostPort(std::string_view host_port) {
  std::string_view host = host_port, port;
  const std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return HostPort{std::string(host), std::string(port)};
}

struct SchemeSplit {
  std::string_view scheme;
  std::string_view rest;
};

Result<SchemeSplit> GetScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return SchemeSplit{{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(New("missing protocol scheme"));
      return SchemeSplit{raw.substr(0, i), raw.substr(i + 1)};
    }
    return SchemeSplit{{}, raw};  // a character no scheme has: no scheme
  }
  return SchemeSplit{{}, raw};
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const std::size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Fail(New("missing ']' in host"));
    const std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Fail(Errorf("invalid port {} after host", Quote(colon_port)));
    }
    const std::size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = MIZO_TRY(Unescape(host.substr(0, zone), Mode::kHost));
      auto h2 = MIZO_TRY(Unescape(host.substr(zone, i - zone), Mode::kZone));
      auto h3 = MIZO_TRY(Unescape(host.substr(i), Mode::kHost));
      return h1 + h2 + h3;
    }
  } else if (const std::size_t i = host.rfind(':'); i != std::string_view::npos) {
    const std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) {
      return Fail(Errorf("invalid port {} after host", Quote(colon_port)));
    }
  }
  return Unescape(host, Mode::kHost);
}

bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;  // non-ASCII too, as Go's rune test refuses it
    }
  }
  return true;
}

Result<void> ParseAuthority(std::string_view authority, URL& u) {
  const std::size_t at = authority.rfind('@');
  u.Host = MIZO_TRY(ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1)));
  if (at == std::string_view::npos) return Ok();
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Fail(New("net/url: invalid userinfo"));
  Userinfo user;
  const std::size_t colon = userinfo.find(':');
  user.Username = MIZO_TRY(Unescape(userinfo.substr(0, colon), Mode::kUserPassword));
  if (colon != std::string_view::npos) {
    user.Password = MIZO_TRY(Unescape(userinfo.substr(colon + 1), Mode::kUserPassword));
  }
  u.User = std::move(user);
  return Ok();
}

Result<URL> ParseWithoutFragment(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(New("net/url: invalid control character in URL"));
    }
  }
  URL u;
  if (raw == "*") {
    u.Path = "*";
    return u;
  }
  const SchemeSplit s = MIZO_TRY(GetScheme(raw));
  for (char c : s.scheme) u.Scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  std::string_view rest = s.rest;
  if (!rest.empty() && rest.find('?') == rest.size() - 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);  // rootless paths are opaque (RFC 3986)
      return u;
    }
    // "host:port/x" without a scheme would read as scheme "host"; refuse it.
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Fail(New("first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    MIZO_TRY_VOID(ParseAuthority(authority, u));
  } else if (!u.Scheme.empty() && rest.starts_with("/")) {
    u.OmitHost = true;
  }
  u.Path = MIZO_TRY(Unescape(rest, Mode::kPath));
  return u;
}

}  // namespace

std::string InvalidHostError::Message() const { return "invalid character " + Quote(ch) + " in host name"; }

std::string URLError::Message() const { return op + " " + Quote(url) + ": " + err.Message(); }

std::string URL::Hostname() const { return SplitURLHostPort(Host).host; }
std::string URL::Port() const { return SplitURLHostPort(Host).port; }

Result<URL> ParseURL(std::string_view raw) {
  const std::size_t hash = raw.find('#');
  const std::string_view without = raw.substr(0, hash);
  auto u = ParseWithoutFragment(without);
  if (!u) return Fail(Make<URLError>("parse", std::string(without), u.error()));
  if (hash == std::string_view::npos || hash + 1 == raw.size()) return u;
  auto frag = Unescape(raw.substr(hash + 1), Mode::kFragment);
  if (!frag) return Fail(Make<URLError>("parse", std::string(raw), frag.error()));
  u->Fragment = std::move(*frag);
  return u;
}

}  // namespace mizo::base
