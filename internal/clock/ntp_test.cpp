/*
 * Runs QueryOffset over real UDP against a scripted responder that answers each request with a
 * prepared packet or stays silent, so the bytes sent, the offset arithmetic and the error texts
 * are checked end to end. The local clock is injected, which makes the expected offsets exact; the
 * silent-server tests use real time instead. NTPChecker is driven with a fake query that records
 * the address asked, and NTPHost, OK and WriteJSON are checked through tables.
 */
#include "internal/clock/ntp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/sntp_responder.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace mizo::clock {
namespace {

using Bytes = testing::Bytes;
using testing::Reply;
using FakeSNTPServer = testing::SNTPResponder;

// A whole second, so the fraction half of an NTP timestamp made from it is zero; the tests derive
// the other times from it.
const base::Time kT0 = base::Date(2026, 12, 16, 9, 30, 0, 0, base::Location::UTC());

// T1 on the first reading, T4 on every later one.
Clock TwoReadings(base::Time t1, base::Time t4) {
  // The counter sits behind a shared_ptr because std::function copies its closure: all copies must
  // count the same readings, or a copy would hand out T1 again.
  auto calls = std::make_shared<int>(0);
  return [=] { return (*calls)++ == 0 ? t1 : t4; };
}

TEST(QueryOffset, SendsAClientRequestStampedWithT1) {
  FakeSNTPServer server([](const Bytes&) { return Reply(4, 2, kT0, kT0); });
  const base::Time t1 = kT0.Add(500 * base::Millisecond);
  // T1 equals T4 here because the test looks at the request, not at the offset.
  ASSERT_TRUE(QueryOffset(base::Background(), server.Address(), TwoReadings(t1, t1)).has_value());

  // The request is a bare 48-byte header. In 0x23 (binary 00 100 011) the fields are leap 0,
  // version 4 and mode 3, a client; all bytes but this one and the transmit timestamp must stay
  // zero.
  Bytes want(48, 0);
  want[0] = 0x23;
  const auto secs = static_cast<uint32_t>(kT0.Unix() + testing::kNTPEpochOffset);
  // The transmit timestamp begins at byte 40 with the seconds in network order: shifts of 24, 16,
  // 8 and 0 put the highest byte first. Bytes 44 to 47 hold the fraction in units of 1/2^32 s, so
  // 0x80000000 is one half.
  for (int i = 0; i < 4; ++i) want[40 + i] = static_cast<uint8_t>(secs >> (24 - 8 * i));
  want[44] = 0x80;  // half a second
  EXPECT_EQ(server.Request(), want);
}

TEST(QueryOffset, OffsetIsServerMinusLocal) {
  // T1 0 s, T2 1.000 s, T3 1.001 s, T4 0.005 s: ((1 - 0) + (1.001 - 0.005)) / 2.
  FakeSNTPServer server([](const Bytes&) {
    return Reply(4, 2, kT0.Add(base::Second), kT0.Add(1001 * base::Millisecond));
  });
  auto offset = QueryOffset(base::Background(), server.Address(),
                            TwoReadings(kT0, kT0.Add(5 * base::Millisecond)));
  ASSERT_TRUE(offset.has_value()) << offset.error().Message();
  // (1.000 + 0.996) / 2 = 0.998 s. Using the outward leg alone would give 1 s, so this value shows
  // that both legs are averaged.
  EXPECT_EQ(*offset, 998 * base::Millisecond);

  // A local clock ahead of the server gives a negative offset.
  FakeSNTPServer behind([](const Bytes&) { return Reply(5, 1, kT0, kT0); });
  // With both local readings 3 s after the server's time, the sum is (-3 + -3) / 2 = -3 s. The
  // reply also shows that mode 5 is accepted besides mode 4.
  offset = QueryOffset(base::Background(), behind.Address(),
                       TwoReadings(kT0.Add(3 * base::Second), kT0.Add(3 * base::Second)));
  ASSERT_TRUE(offset.has_value()) << offset.error().Message();
  EXPECT_EQ(*offset, -3 * base::Second);
}

TEST(QueryOffset, RefusesMalformedReplies) {
  struct Case {
    Bytes reply;
    std::string want;
  };
  // Each reply has a single defect, so the message tells which check refused it. 47 bytes is one
  // short of the header, and 0 bytes is an empty datagram, which must count as short and not as
  // silence.
  const Case cases[] = {
      {Reply(4, 2, kT0, kT0, 47), "ntp: short response"},
      {Reply(4, 2, kT0, kT0, 0), "ntp: short response"},
      {Reply(3, 2, kT0, kT0), "ntp: unexpected mode 3"},
      {Reply(0, 2, kT0, kT0), "ntp: unexpected mode 0"},
      {Reply(4, 0, kT0, kT0), "ntp: server refused (stratum 0)"},
  };
  for (const Case& c : cases) {
    FakeSNTPServer server([&](const Bytes&) { return c.reply; });
    auto offset = QueryOffset(base::Background(), server.Address(), TwoReadings(kT0, kT0));
    ASSERT_FALSE(offset.has_value()) << c.want;
    EXPECT_EQ(offset.error().Message(), c.want);
  }
}

TEST(QueryOffset, SilentServerEndsAtTheContextDeadline) {
  FakeSNTPServer server([](const Bytes&) { return std::nullopt; });
  // The clock starts before the deadline is set, so a slow machine can only
  // lengthen the measured wait; the upper bound only proves it did not run
  // on to the query's own time limit.
  const auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(200));
  // No clock is passed, so the system clock stamps the request; no reply comes, and no offset
  // depends on it.
  auto offset = QueryOffset(ctx, server.Address());
  const auto took = std::chrono::steady_clock::now() - start;
  // Called only after the query has returned, so the error can come from the deadline alone and
  // not from a cancellation.
  cancel();
  ASSERT_FALSE(offset.has_value());
  // The lower bound shows that the query really waited and did not fail at once for some other
  // reason.
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  // Go's form: "read udp LOCAL->REMOTE: ...", ended by the deadline.
  const std::string msg = offset.error().Message();
  EXPECT_TRUE(msg.starts_with("read udp 127.0.0.1:")) << msg;
  EXPECT_NE(msg.find("->" + server.Address() + ": "), std::string::npos) << msg;
  // The context's deadline and the socket's time-out fall together, so either one may be named as
  // the cause.
  EXPECT_TRUE(base::Is(offset.error(), base::DeadlineExceeded) || msg.ends_with(": i/o timeout")) << msg;
}

TEST(QueryOffset, CancellationEndsTheWait) {
  FakeSNTPServer server([](const Bytes&) { return std::nullopt; });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The thread gets its own copy of cancel; the pause lets the query normally reach its wait
  // before the cancellation comes.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto offset = QueryOffset(ctx, server.Address());
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT: a failed ASSERT leaves the test at once, and destroying a
  // thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(offset.has_value());
  EXPECT_TRUE(base::Is(offset.error(), base::Canceled)) << offset.error().Message();
  EXPECT_LT(took, std::chrono::seconds(1));

  // An ended context makes no exchange, not even a name lookup.
  auto ended = QueryOffset(ctx, "time.invalid:123");
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(base::Is(ended.error(), base::Canceled)) << ended.error().Message();
}

TEST(QueryOffset, BadAddressFails) {
  auto offset = QueryOffset(base::Background(), "no-port");
  ASSERT_FALSE(offset.has_value());
  EXPECT_EQ(offset.error().Message(), "dial udp: address no-port: missing port in address");
}

TEST(NTPHost, ReducesServerTextToAHost) {
  // Text without a scheme loses blanks, one trailing slash and a port, but several colons without
  // brackets are an IPv6 address and stay whole. A URL gives its host in the letter case written,
  // without user info, port, path, query or fragment. A bad port, an open bracket, a blank in the
  // host, a control character or a scheme starting with a digit gives an empty host.
  const std::pair<std::string, std::string> cases[] = {
      {"  time.example \t", "time.example"},
      {"time.example/", "time.example"},
      {"time.example:123", "time.example"},
      {"[2001:db8::1]:123", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"ntp://time.example:4123/path?x=1", "time.example"},
      {"udp://[2001:db8::1]:123", "2001:db8::1"},
      {"ntp://bad host/", ""},
      {"NTP://user:pw@Time.Example/", "Time.Example"},
      {"ntp://time.example:/", "time.example"},
      {"ntp://time.example:12x/", ""},
      {"ntp://[2001:db8::1/", ""},
      {"ntp://time.example#frag", "time.example"},
      {"ntp://time.example?q", "time.example"},
      {"ntp:///path", ""},
      {"1ntp://time.example", ""},
      {"://time.example", ""},
      {"ntp://time.example/\x01", ""},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NTPHost(in), want) << "[" << in << "]";
}

TEST(NTPChecker, ChecksPort123OfTheHostAndKeepsTheResult) {
  struct Case {
    std::string server;
    std::string address;  // asked; empty: no query
    base::Result<base::Duration> answer;
    NTPCheck want;
  };
  // The same instant as kT0 but in a zone one hour ahead (10:30), so the checker is fed a clock
  // that is not in UTC.
  const base::Time now = kT0.In(base::Location::Fixed("CET", 3600));
  // The IPv6 host gets its brackets back before the port is added, and the URL's own port 8443
  // gives way to 123. The answer in the last row is a success, so its error can only come from the
  // empty host.
  const Case cases[] = {
      {"2001:db8::1", "[2001:db8::1]:123", 250 * base::Millisecond,
       {.Server = "2001:db8::1", .Offset = 250 * base::Millisecond, .CheckedAt = kT0, .Error = ""}},
      {"https://time.example:8443/x", "time.example:123", base::Fail(base::New("read udp: i/o timeout")),
       {.Server = "time.example", .Offset = {}, .CheckedAt = kT0, .Error = "read udp: i/o timeout"}},
      {" ", "", base::Duration{},
       {.Server = "", .Offset = {}, .CheckedAt = kT0, .Error = "server vremena nije podešen"}},
  };
  for (const Case& c : cases) {
    // Declared anew for each case, so an empty value afterwards proves that no query was made.
    std::string asked;
    NTPChecker checker(
        [&](const base::Context&, const std::string& address) {
          asked = address;
          return c.answer;
        },
        [&] { return now; });
    EXPECT_TRUE(checker.Last().CheckedAt.IsZero());
    const NTPCheck got = checker.Check(base::Background(), c.server);
    EXPECT_EQ(asked, c.address) << c.server;
    // The returned result, the stored one and the one read through the free function must agree,
    // failures included.
    for (const NTPCheck& r : {got, checker.Last(), Last(&checker)}) {
      EXPECT_EQ(r.Server, c.want.Server) << c.server;
      EXPECT_EQ(r.Offset, c.want.Offset) << c.server;
      EXPECT_EQ(r.CheckedAt, c.want.CheckedAt) << c.server;  // same instant, in UTC
      EXPECT_EQ(r.Error, c.want.Error) << c.server;
    }
  }
  EXPECT_TRUE(Last(nullptr).CheckedAt.IsZero());
  EXPECT_FALSE(Last(nullptr).OK());
}

TEST(NTPCheck, OKOnlyWithinTwoSecondsWithoutError) {
  struct Case {
    base::Duration offset;
    std::string error;
    bool checked;
    bool want;
  };
  // The limit is strict and holds for both signs: 1 ns below 2 s passes, 2 s exactly does not. The
  // last row has a perfect offset and no error but was never checked, so it is not OK either.
  const Case cases[] = {
      {2 * base::Second - base::Nanosecond, "", true, true},
      {-(2 * base::Second - base::Nanosecond), "", true, true},
      {2 * base::Second, "", true, false},
      {-2 * base::Second, "", true, false},
      {base::Duration{}, "ntp: short response", true, false},
      {base::Duration{}, "", false, false},
  };
  for (const Case& c : cases) {
    NTPCheck check{.Server = "x", .Offset = c.offset, .CheckedAt = c.checked ? kT0 : base::Time{}, .Error = c.error};
    EXPECT_EQ(check.OK(), c.want) << c.offset << " " << c.error << " " << c.checked;
  }
}

TEST(NTPCheck, JSONForm) {
  const NTPCheck cases[] = {
      {.Server = "time.example", .Offset = -1500 * base::Millisecond,
       .CheckedAt = kT0.Add(250 * base::Millisecond), .Error = ""},
      {.Server = "", .Offset = {}, .CheckedAt = {}, .Error = "server vremena nije podešen"},
  };
  // The offset is a signed count of nanoseconds (-1.5 s is -1500000000) and stays even when zero,
  // as does the zero time. Empty server and error members vanish, and 250 ms prints as .25 without
  // trailing zeros.
  const std::string want[] = {
      R"({"server":"time.example","offsetNs":-1500000000,"checkedAt":"2026-12-16T09:30:00.25Z"})",
      R"({"offsetNs":0,"checkedAt":"0001-01-01T00:00:00Z","error":"server vremena nije podešen"})",
  };
  for (int i = 0; i < 2; ++i) {
    base::json::Writer w;
    WriteJSON(w, cases[i]);
    auto text = w.Finish();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, want[i]);
  }
}

}  // namespace
}  // namespace mizo::clock
