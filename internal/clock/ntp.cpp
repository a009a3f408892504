/*
 * Measures how far this computer's clock is from an NTP server's and keeps the latest result for
 * other threads. NTPChecker reduces the configured server text to a host name, runs its query
 * against port 123 of that host and stores the outcome, success or error, under a mutex. The
 * default query resolves the name, connects a UDP socket, sends one request and waits for one
 * reply, until the deadline passes or the context ends. The offset then comes from four
 * timestamps, two of each clock.
 */
#include "internal/clock/ntp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/strings.h"
#include "internal/base/url.h"

namespace mizo::clock {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kPacketSize = 48;
// Applies only when the context brings no deadline of its own.
constexpr base::Duration kDefaultExchangeLimit = 5 * base::Second;
// The limit itself is already too much: an offset of exactly 2 s either way is not OK.
constexpr base::Duration kTolerance = 2 * base::Second;
// Seconds from the NTP era (1900-01-01 UTC) to the Unix epoch.
constexpr int64_t kNTPEpochOffset = 2208988800;

using base::Fd;

uint32_t GetBE32(const uint8_t* p) {
  // Each byte is widened before the shift; as a plain int, a first byte of 0x80 or more would be
  // shifted into the sign bit.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// An NTP timestamp (era 0: 1900 to 2036) as a time.
base::Time NTPTime(const uint8_t* p) {
  const int64_t secs = GetBE32(p);
  const uint64_t frac = GetBE32(p + 4);
  // The fraction counts units of 1/2^32 s: 0x80000000 gives 500000000 ns. The product fits in 64
  // bits, since frac is below 2^32 and 10^9 is below 2^30.
  const auto nanos = static_cast<int64_t>((frac * 1000000000ULL) >> 32);
  return base::Unix(secs - kNTPEpochOffset, nanos).UTC();
}

void PutNTPTime(uint8_t* p, const base::Time& t) {
  PutBE32(p, static_cast<uint32_t>(static_cast<uint64_t>(t.Unix() + kNTPEpochOffset)));
  // The reverse scaling: 500000000 ns gives 0x80000000. Shifting first keeps the precision, and a
  // nanosecond count below 2^30 still fits after the shift.
  PutBE32(p + 4, static_cast<uint32_t>((static_cast<uint64_t>(t.Nanosecond()) << 32) / 1000000000ULL));
}

std::string SockaddrText(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &in.sin_addr, ip, sizeof ip);
    return base::JoinHostPort(ip, std::to_string(ntohs(in.sin_port)));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, ip, sizeof ip);
    return base::JoinHostPort(ip, std::to_string(ntohs(in6.sin6_port)));
  }
  // Also the result for a zeroed address, which is what ConnText passes when the socket call could
  // not fill it in.
  return "?";
}

struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = 0;
};

std::vector<Address> CopyAddresses(const addrinfo* list) {
  std::vector<Address> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Keeps the copy below within the bounds of sockaddr_storage.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address a;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    a.family = ai->ai_family;
    out.push_back(a);
  }
  return out;
}

std::string GaiText(int rc, int err_no) {
  // EAI_SYSTEM only says that the cause is in errno, which the caller must have saved on the
  // thread that ran getaddrinfo, as errno is per thread.
  if (rc == EAI_SYSTEM) return std::strerror(err_no);
  return ::gai_strerror(rc);
}

// Shared between a lookup and the thread that runs getaddrinfo, which may
// outlive the lookup when its context ends first.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;              // guarded by mu
  int rc = 0;                     // guarded by mu
  int err_no = 0;                 // guarded by mu
  std::vector<Address> addrs;     // guarded by mu
};

// Resolves host for UDP. Address literals need no lookup; names are looked
// up on a helper thread, because getaddrinfo cannot be interrupted: when
// ctx ends first the caller returns and the thread finishes on its own.
base::Result<std::vector<Address>> Resolve(const base::Context& ctx, const std::string& host,
                                           const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // AI_NUMERICHOST makes this call fail at once for a name instead of looking it up, so it can run
  // on the caller's thread.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) == 0) {
    auto addrs = CopyAddresses(list);
    ::freeaddrinfo(list);
    return addrs;
  }

  auto lookup = std::make_shared<Lookup>();
  // Everything is captured by value: the thread may still run after Resolve has returned, and its
  // share of lookup keeps the result's place alive.
  auto run = [lookup, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    // Saved at once, before a later call can overwrite it.
    const int err_no = errno;
    std::vector<Address> addrs;
    if (rc == 0) {
      // The thread's one fault: the waiter gets it as a lookup error.
      try {
        addrs = CopyAddresses(list);
      } catch (...) {
        // An exception that left the thread would end the process, so it becomes a result code.
        rc = EAI_MEMORY;
      }
      ::freeaddrinfo(list);
    }
    std::lock_guard lock(lookup->mu);
    // Set under the same lock as the results, so a waiter that sees done also sees all of them.
    lookup->done = true;
    lookup->rc = rc;
    lookup->err_no = err_no;
    lookup->addrs = std::move(addrs);
    lookup->cv.notify_all();
  };
  try {
    std::thread(std::move(run)).detach();
  } catch (const std::system_error& e) {  // no thread to be had
    return base::Fail(base::Errorf("dial udp: lookup {}: {}", host, e.what()));
  }

  std::unique_lock lock(lookup->mu);
  if (!base::WaitCond(ctx, lock, lookup->cv, [&] { return lookup->done; })) {
    return base::Fail(base::Wrapf("dial udp: lookup {}: {}", host, ctx.Err()));
  }
  if (lookup->rc != 0) {
    return base::Fail(base::Errorf("dial udp: lookup {}: {}", host, GaiText(lookup->rc, lookup->err_no)));
  }
  // Reached when the lookup worked but CopyAddresses kept no entry.
  if (lookup->addrs.empty()) return base::Fail(base::Errorf("dial udp: lookup {}: no such host", host));
  return std::move(lookup->addrs);
}

// A UDP socket connected to the first address that takes it.
base::Result<int> Dial(const base::Context& ctx, std::string_view address) {
  if (base::Error err = ctx.Err()) return base::Fail(base::Wrapf("dial udp {}: {}", address, err));
  auto hp = base::SplitHostPort(address);
  if (!hp) return base::Fail(base::Wrapf("dial udp: {}", hp.error()));
  auto addrs = MIZO_TRY(Resolve(ctx, hp->host, hp->port));
  base::Error last;
  for (const Address& a : addrs) {
    const int fd = ::socket(a.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = base::Wrapf("dial udp {}: {}", address, base::SyscallErr("socket"));
      continue;
    }
    // Connecting a UDP socket sends nothing. It fixes the peer, so that only datagrams from that
    // address are received, and it fails when there is no route, in which case the next address
    // gets its turn.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
      // The error text is built before the close, which may change errno.
      last = base::Wrapf("dial udp {}: {}", address, base::SyscallErr("connect"));
      ::close(fd);
      continue;
    }
    // The caller owns the descriptor from here on.
    return fd;
  }
  return base::Fail(last);
}

// "udp 127.0.0.1:40000->127.0.0.1:123", as Go names a connection in errors.
std::string ConnText(int fd) {
  sockaddr_storage local{}, remote{};
  socklen_t llen = sizeof local, rlen = sizeof remote;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rlen);
  return "udp " + SockaddrText(local) + "->" + SockaddrText(remote);
}

}  // namespace

bool NTPCheck::OK() const {
  // A zero CheckedAt means that no check was made, so a blank result is not OK even though it has
  // no error.
  return Error.empty() && !CheckedAt.IsZero() && Offset > -kTolerance && Offset < kTolerance;
}

void WriteJSON(base::json::Writer& w, const NTPCheck& check) {
  w.BeginObject();
  w.OptString("server", check.Server);
  // Written for failed checks too, so a reader of the JSON has to look at the error first.
  w.Key("offsetNs").Int(check.Offset.Nanoseconds());
  w.Key("checkedAt").Time(check.CheckedAt);
  w.OptString("error", check.Error);
  w.EndObject();
}

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The ASCII bytes a URL's host may hold as Go's url.Parse reads it; bytes
// from 0x80 on pass as they are.
bool IsHostByte(char c) {
  // char may be signed, so without the cast a byte from 0x80 on could compare as negative.
  return IsAlpha(c) || IsDigit(c) || static_cast<unsigned char>(c) >= 0x80 ||
         std::string_view("-._~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

// The host name of "scheme://[user@]host[:port][/path][?query][#fragment]"
// as Go's url.Parse and URL.Hostname give it: without the port and without
// the brackets of an IPv6 literal. Empty when the text is not such a URL
// (a bad scheme, a control character, a port that is not digits, a byte no
// host may hold).
std::string URLHostname(std::string_view url) {
  // The text must contain "://", as NTPHost has made sure; the sep + 3 below depends on it.
  const std::size_t sep = url.find("://");
  const std::string_view scheme = url.substr(0, sep);
  if (scheme.empty() || !IsAlpha(scheme.front())) return {};
  for (char c : scheme) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return {};
  }
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
  }
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The last '@' ends the user part, so one inside the user part does no harm.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;  // with its ':'
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    host = authority.substr(1, close - 1);
    port = authority.substr(close + 1);
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon);
  }
  // A lone ':' passes as an empty port; after a closing bracket anything but a port is refused.
  if (!port.empty() && (port.front() != ':' || !std::all_of(port.begin() + 1, port.end(), IsDigit))) return {};
  if (!std::all_of(host.begin(), host.end(), IsHostByte)) return {};
  return std::string(host);
}

}  // namespace

// Accepts a bare host, host:port or a URL. A port is dropped in each form: "ntp.example:1123"
// gives "ntp.example", and Check asks port 123 regardless.
std::string NTPHost(std::string_view server) {
  const std::string_view s = base::TrimSpace(server);
  if (s.empty()) return {};
  if (s.find("://") == std::string_view::npos) {
    if (auto hp = base::SplitHostPort(s)) return hp->host;
    std::string_view host = s;
    if (host.ends_with('/')) host.remove_suffix(1);
    return std::string(host);
  }
  return URLHostname(s);
}

base::Result<base::Duration> QueryOffset(const base::Context& ctx, std::string_view address,
                                         const Clock& now_fn) {
  const Clock now = now_fn ? now_fn : Clock([] { return base::NowUTC(); });
  const int raw_fd = MIZO_TRY(Dial(ctx, address));
  // Takes ownership right away, so every return below closes the socket.
  const Fd sock(raw_fd);
  // Taken after Dial, so the default limit covers the exchange and not the name lookup.
  const auto deadline = ctx.Deadline().value_or(SteadyClock::now() + kDefaultExchangeLimit);

  // Cancellation wakes the wait below through this descriptor. The
  // registration is declared after it, so it is gone before the close.
  const Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return base::Fail(base::SyscallErr("eventfd"));
  const base::DoneRegistration on_done = ctx.OnDone([fd = wake.get()] {
    // An eventfd takes writes of exactly eight bytes, a number to add to its counter.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
  });

  std::array<uint8_t, kPacketSize> packet{};
  packet[0] = 0x23;  // leap indicator 0, version 4, mode 3 (client)
  const base::Time t1 = now();
  // Bytes 40 to 47 are the transmit timestamp; the other fields a client may leave zero stay zero.
  PutNTPTime(packet.data() + 40, t1);
  for (;;) {
    if (::send(sock.get(), packet.data(), packet.size(), MSG_NOSIGNAL) >= 0) break;
    if (errno == EINTR) continue;
    return base::Fail(base::SyscallErr("write " + ConnText(sock.get())));
  }

  std::array<uint8_t, kPacketSize> reply{};
  ssize_t n = -1;
  for (;;) {
    // Worked out anew on every round, so interrupted or empty waits do not extend the deadline.
    const auto left = deadline - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) {
      return base::Fail(base::Errorf("read {}: i/o timeout", ConnText(sock.get())));
    }
    // Rounded up: with 0.4 ms left, rounding down would make poll return at once and the loop spin
    // until the deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd fds[2] = {{sock.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    const int rc = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(ms, INT32_MAX)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::SyscallErr("poll"));
    }
    // Looked at before the socket, so an ended context wins over a reply that arrived at the same
    // moment.
    if (fds[1].revents != 0) {
      if (base::Error err = ctx.Err()) {
        return base::Fail(base::Wrapf("read {}: {}", ConnText(sock.get()), err));
      }
    }
    if (fds[0].revents == 0) continue;
    // Must not block: poll can report a datagram that the kernel then discards, and a blocking
    // read would miss both deadline and cancellation. EAGAIN leads back to the wait.
    n = ::recv(sock.get(), reply.data(), reply.size(), MSG_DONTWAIT);
    if (n >= 0) break;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return base::Fail(base::SyscallErr("read " + ConnText(sock.get())));
  }
  // Read before the reply is examined, so that this work does not count as travel time.
  const base::Time t4 = now();

  if (static_cast<std::size_t>(n) < kPacketSize) return base::Fail(base::New("ntp: short response"));
  // The low three bits hold the mode: 4 is a server's reply, 5 a broadcast.
  const int mode = reply[0] & 7;
  if (mode != 4 && mode != 5) return base::Fail(base::Errorf("ntp: unexpected mode {}", mode));
  if (reply[1] == 0) return base::Fail(base::New("ntp: server refused (stratum 0)"));
  const base::Time t2 = NTPTime(reply.data() + 32);
  const base::Time t3 = NTPTime(reply.data() + 40);
  // Positive when this computer is behind. With t1 = 100.000, t2 = 110.040, t3 = 110.041 and t4 =
  // 100.081 s the differences are 10.040 and 9.960, so the offset is 10 s: equal travel times
  // cancel out, unequal ones leave half their difference as error.
  return (t2.Sub(t1) + t3.Sub(t4)) / 2;
}

NTPChecker::NTPChecker()
    : NTPChecker([](const base::Context& ctx, const std::string& address) {
                   return QueryOffset(ctx, address);
                 },
                 {}) {}

NTPChecker::NTPChecker(Query query, Clock now) : query_(std::move(query)), now_(std::move(now)) {
  if (!now_) now_ = [] { return base::NowUTC(); };
}

NTPCheck NTPChecker::Check(const base::Context& ctx, std::string_view server) {
  NTPCheck result;
  result.Server = NTPHost(server);
  // Taken before the query and set for failures as well, so it tells when the check began.
  result.CheckedAt = now_().UTC();
  if (result.Server.empty()) {
    result.Error = "server vremena nije podešen";
  } else if (auto offset = query_(ctx, base::JoinHostPort(result.Server, "123"))) {
    result.Offset = *offset;
  } else {
    result.Error = offset.error().Message();
  }
  // Locked only now, so Last never waits for the network. When checks overlap, the one that
  // finishes last is the one kept.
  std::lock_guard lock(mu_);
  last_ = result;
  return result;
}

NTPCheck NTPChecker::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

// Without a checker the result is a blank check, the same as before a first one.
NTPCheck Last(const NTPChecker* checker) { return checker != nullptr ? checker->Last() : NTPCheck{}; }

std::shared_ptr<NTPChecker> NewNTPChecker() { return std::make_shared<NTPChecker>(); }

}  // namespace mizo::clock
