/*
 * Runs the TaxCore client against a local peer and checks what both sides saw: connections,
 * handshakes, card signatures, token fetches and requests. The usual path is StartPeer with a
 * function that makes the answers, NewClient with Options for the peer's address, then Do or
 * Token, and a look at the result and the counters. Tests of failures bend one thing, such as a
 * timeout, the PIN, the token status or the size of the headers. The last test stands outside the
 * fixture and decodes token answers without a network.
 */
#include "internal/taxcore/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "internal/base/strings.h"
#include "internal/pki/errors.h"
#include "internal/taxcore/fixture_test.h"

namespace mizo::taxcore {
namespace {

using testing::PeerAnswer;
using testing::PeerRequest;

// Answer functions like this one are not asked about token requests: a test whose function always
// gives 500 or 401 still obtains its token.
PeerAnswer OK(const PeerRequest&) { return {.Status = 200, .Body = "{}"}; }

// Takes the whole address and not just a path, because Do sends to the request's URL as it stands
// and does not join it to the base.
Request Post(const std::string& url, std::string body) {
  return {.Method = "POST", .URL = url, .Headers = {{"Content-Type", "application/json"}}, .Body = std::move(body)};
}

class TaxCoreClient : public TaxCoreFixture {};

TEST_F(TaxCoreClient, NewRefusesBadOptions) {
  struct Case {
    const char* name;
    // Edits options that are otherwise valid, so the expected error can come only from this one
    // change.
    std::function<void(ClientOptions&)> change;
    const char* want;  // "" accepted
  };
  const Case cases[] = {
      {"no base URL", [](ClientOptions& o) { o.BaseURL = ""; }, "TaxCore base URL is required"},
      {"http", [](ClientOptions& o) { o.BaseURL = "http://127.0.0.1:1/"; }, "invalid TaxCore HTTPS URL"},
      {"no host", [](ClientOptions& o) { o.BaseURL = "https:///api"; }, "invalid TaxCore HTTPS URL"},
      {"not a URL", [](ClientOptions& o) { o.BaseURL = "taxcore"; }, "invalid TaxCore HTTPS URL"},
      {"capital scheme", [](ClientOptions& o) { o.BaseURL = "HTTPS://127.0.0.1:1/"; }, ""},
      {"insecure", [](ClientOptions& o) { o.TLS->InsecureSkipVerify = true; }, "TaxCore forbids InsecureSkipVerify"},
      {"no certificate", [](ClientOptions& o) { o.Certificate = {}; }, "TaxCore client certificate is required"},
      {"certificate in TLS",
       [](ClientOptions& o) {
         // Moves the certificate into the TLS settings and clears its own option, so the merged
         // list in New has this entry as its only source.
         o.TLS->Certificates.push_back(o.Certificate);
         o.Certificate = {};
       },
       ""},
  };
  for (const Case& c : cases) {
    // Nothing has to listen on this port, because New opens no connection.
    ClientOptions o = Options("https://127.0.0.1:1/");
    c.change(o);
    auto client = Client::New(std::move(o));
    if (*c.want == '\0') {
      EXPECT_TRUE(client) << c.name << ": " << client.error().Message();
    } else {
      ASSERT_FALSE(client) << c.name;
      EXPECT_EQ(client.error().Message(), c.want) << c.name;
    }
  }
}

TEST_F(TaxCoreClient, WithoutOwnAnchorsNeedsEmbeddedRoots) {
  // With embedded roots RootPool would succeed and there would be no error to look at.
  if (!EmbeddedRoots().empty()) GTEST_SKIP() << "roots are embedded in this build";
  ClientOptions o = Options("https://127.0.0.1:1/");
  // Drops the whole TLS configuration and with it any trust anchors, so New has to ask RootPool.
  // The certificate stays in its own option, so the earlier certificate check still passes.
  o.TLS.reset();
  auto client = Client::New(std::move(o));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Message(), "taxcore trust roots: no SUF root CA embedded");
}

// The whole point of keeping connections and tokens: a card signature and a
// token fetch once, not per request.
TEST_F(TaxCoreClient, RequestsShareOneHandshakeAndOneToken) {
  StartPeer(OK);
  client_ = NewClient(Options(peer_->URL()));
  ASSERT_TRUE(client_);
  for (int i = 0; i < 3; ++i) {
    auto resp = client_->Do(base::Background(), kCardUID, kSession, Post(peer_->URL() + "/x", "{}"));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->StatusCode, 200);
  }
  EXPECT_EQ(peer_->Connections(), 1);
  EXPECT_EQ(peer_->Handshakes(), 1);
  EXPECT_EQ(card_->Signatures(), 1);
  EXPECT_EQ(peer_->TokenFetches(), 1);
  // Requests leaves the token fetch out, whereas Received below holds it too: 3 against 4.
  EXPECT_EQ(peer_->Requests(), 3);

  const std::vector<PeerRequest> got = peer_->Received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Target, "/api/v3/sdc/token");
  // The token request goes straight to the transport and not through doOnce, so it carries no
  // token header.
  EXPECT_EQ(got[0].Header("Taxcoreauthenticationtoken"), "");
  EXPECT_EQ(got[0].Header("Accept"), "application/json");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  for (std::size_t i = 1; i < got.size(); ++i) {
    const std::vector<std::string> names = got[i].HeaderNames();
    // std::find compares letter case as well, so the name has to go out exactly in this form.
    EXPECT_NE(std::find(names.begin(), names.end(), "Taxcoreauthenticationtoken"), names.end());
    EXPECT_EQ(got[i].Header("Taxcoreauthenticationtoken"), "tok-1");
  }
}

TEST_F(TaxCoreClient, TokenReusedUntilSkewBeforeExpiry) {
  StartPeer(OK);
  client_ = NewClient(Options(peer_->URL()));
  ASSERT_TRUE(client_);
  struct Case {
    std::chrono::seconds lifetime;
    int fetches_for_two_calls;
  };
  // The lifetimes lie on either side of the skew. A token good for 4 minutes already fails valid()
  // when it arrives, so both calls fetch; one good for 6 minutes is reused by the second call.
  const Case cases[] = {{std::chrono::minutes(4), 2}, {std::chrono::minutes(6), 1}};
  int before = 0;
  for (const Case& c : cases) {
    peer_->SetTokenLifetime(c.lifetime);
    // Each round starts without an entry, so its first call must fetch a token with the new
    // lifetime.
    client_->Invalidate(kCardUID, kSession);
    auto first = client_->Token(base::Background(), kCardUID, kSession);
    auto second = client_->Token(base::Background(), kCardUID, kSession);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(peer_->TokenFetches() - before, c.fetches_for_two_calls) << c.lifetime.count();
    // Status follows the same rule as Token: it says not valid exactly where the second call had
    // to fetch again.
    EXPECT_EQ(client_->Status(kCardUID, kSession).Valid, c.fetches_for_two_calls == 1);
    before = peer_->TokenFetches();
  }
}

TEST_F(TaxCoreClient, FetchLogsItsStages) {
  StartPeer([](const PeerRequest&) { return PeerAnswer{.Status = 500, .Body = "down"}; });
  std::vector<std::string> lines;
  // The base has a path of its own, which must not appear in the logged token URL checked below.
  ClientOptions o = Options(peer_->URL() + "/base");
  o.Log = std::make_shared<base::Logger>([&](std::string_view line) { lines.emplace_back(line); });
  client_ = NewClient(std::move(o));
  ASSERT_TRUE(client_);
  ASSERT_TRUE(client_->Token(base::Background(), kCardUID, kSession));
  // Uses the token cached by the line before, so it adds no log line, and its status 500 adds none
  // either.
  EXPECT_EQ(client_->Do(base::Background(), kCardUID, kSession, Post(peer_->URL() + "/x", "{}"))->StatusCode, 500);
  service_->ClearAuth();
  client_->Invalidate(kCardUID, kSession);
  // Dropping the client also drops its open connection, which would otherwise need no further
  // signature.
  client_ = nullptr;  // a new connection, whose handshake needs the PIN
  o = Options(peer_->URL());
  o.Log = std::make_shared<base::Logger>([&](std::string_view line) { lines.emplace_back(line); });
  client_ = NewClient(std::move(o));
  ASSERT_FALSE(client_->Token(base::Background(), kCardUID, kSession));

  // The first client logs a fetch and its success, the second a fetch and its failure. Both
  // loggers append to the same vector, in that order.
  ASSERT_EQ(lines.size(), 4u);
  const std::string url = peer_->URL() + "/api/v3/sdc/token";
  EXPECT_NE(lines[0].find(" INFO TAXCORE_TOKEN_FETCH endpoint=\"GET /api/v3/sdc/token\" url=" + url), std::string::npos)
      << lines[0];
  // Only the start of the year is compared, since the rest depends on when the test runs.
  EXPECT_NE(lines[1].find(" INFO TAXCORE_TOKEN_OK expiresAt=20"), std::string::npos) << lines[1];
  EXPECT_NE(lines[3].find(" WARN TAXCORE_TOKEN_FAILED stage=\"http/tls (card PKI handshake?)\" error="),
            std::string::npos)
      << lines[3];
  EXPECT_NE(lines[3].find("PKI_PIN_REQUIRED"), std::string::npos) << lines[3];
}

TEST_F(TaxCoreClient, RefusedTokenLeavesCacheAsItWas) {
  StartPeer(OK);
  client_ = NewClient(Options(peer_->URL()));
  ASSERT_TRUE(client_);
  peer_->SetTokenLifetime(std::chrono::minutes(4));  // fetched again at once
  auto first = client_->Token(base::Background(), kCardUID, kSession);
  ASSERT_TRUE(first);
  peer_->SetTokenStatus(403);
  auto refused = client_->Token(base::Background(), kCardUID, kSession);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "TaxCore token response: HTTP 403");
  const TokenStatus status = client_->Status(kCardUID, kSession);
  // Token overwrites the entry only after a successful fetch, so the 403 leaves the first expiry
  // readable although that token is no longer used.
  EXPECT_EQ(status.ExpiresAt, first->ExpiresAt);
}

TEST_F(TaxCoreClient, TokenFetchedAtHostRoot) {
  StartPeer(OK);
  // Both the path and the query of this base must be gone from the token request.
  client_ = NewClient(Options(peer_->URL() + "/tenant/base/?q=1"));
  ASSERT_TRUE(client_);
  ASSERT_TRUE(client_->Token(base::Background(), kCardUID, kSession));
  ASSERT_EQ(peer_->Received().size(), 1u);
  EXPECT_EQ(peer_->Received()[0].Target, "/api/v3/sdc/token");
}

TEST_F(TaxCoreClient, UnauthorizedRetriedOnceWithFreshTokenAndSameBody) {
  // Refuses the second attempt as well, which shows that Do stops after two.
  StartPeer([](const PeerRequest&) { return PeerAnswer{.Status = 401, .Body = "no"}; });
  client_ = NewClient(Options(peer_->URL()));
  ASSERT_TRUE(client_);
  const std::string body = R"({"payload":"A+/=","key":"k","iv":"i"})";
  auto resp = client_->Do(base::Background(), kCardUID, kSession, Post(peer_->URL() + "/api/v3/sdc/audit", body));
  ASSERT_TRUE(resp) << resp.error().Message();
  // The second 401 comes back as an ordinary answer and not as an error.
  EXPECT_EQ(resp->StatusCode, 401);
  const std::vector<PeerRequest> got = peer_->Received();
  ASSERT_EQ(got.size(), 4u);  // token, request, token, request
  EXPECT_EQ(got[0].Target, "/api/v3/sdc/token");
  EXPECT_EQ(got[1].Body, body);
  EXPECT_EQ(got[1].Header("Taxcoreauthenticationtoken"), "tok-1");
  EXPECT_EQ(got[2].Target, "/api/v3/sdc/token");
  EXPECT_EQ(got[3].Body, body);
  // A second token proves that the refused one was erased first; by its lifetime alone it could
  // have been used again.
  EXPECT_EQ(got[3].Header("Taxcoreauthenticationtoken"), "tok-2");
  // All four exchanges went over one connection, so the retry cost no further signature.
  EXPECT_EQ(card_->Signatures(), 1);
}

TEST_F(TaxCoreClient, HandshakeWithoutPINFailsAsPINRequired) {
  StartPeer(OK);
  service_->ClearAuth();
  // Building the client succeeds without the PIN, because the card is first asked to sign during a
  // handshake.
  client_ = NewClient(Options(peer_->URL()));
  ASSERT_TRUE(client_);
  auto resp = client_->Do(base::Background(), kCardUID, kSession, Post(peer_->URL() + "/x", "{}"));
  ASSERT_FALSE(resp);
  // Looks for the card's error inside the wrapped one, so the wrapping on the way up must keep its
  // cause and not only its text.
  const auto* kind = base::As<pki::Error>(resp.error());
  ASSERT_NE(kind, nullptr) << resp.error().Message();
  EXPECT_EQ(kind->Kind, pki::ErrorKind::PinRequired) << resp.error().Message();
  // The handshake belongs to the token request's connection, so it fails before the peer can read
  // any request.
  EXPECT_EQ(peer_->TokenFetches(), 0);
}

TEST_F(TaxCoreClient, InvalidCardSessionMeansNoTraffic) {
  StartPeer(OK);
  client_ = NewClient(Options(peer_->URL()));
  ASSERT_TRUE(client_);
  // Each pair breaks one half of the rule in Client::key: an empty UID, then session number 0.
  const std::pair<std::string, std::uint64_t> bad[] = {{"", kSession}, {std::string(kCardUID), 0}};
  for (const auto& [uid, session] : bad) {
    auto token = client_->Token(base::Background(), uid, session);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().Message(), "TaxCore token requires resolved card UID and active session");
    const TokenStatus status = client_->Status(uid, session);
    EXPECT_FALSE(status.Valid);
    EXPECT_TRUE(status.ExpiresAt.IsZero());
    // Has no result to check; it must simply accept the bad pair and do nothing.
    client_->Invalidate(uid, session);
  }
  // Not even a TCP connection was opened, so the pair is refused before the transport is used.
  EXPECT_EQ(peer_->Connections(), 0);
}

TEST_F(TaxCoreClient, ExpiredEntryReportsOldExpiry) {
  StartPeer(OK);
  client_ = NewClient(Options(peer_->URL()));
  ASSERT_TRUE(client_);
  auto token = client_->Token(base::Background(), kCardUID, kSession);
  ASSERT_TRUE(token);
  // Stops the clock exactly at the expiry. The token must end before that moment, by the skew, so
  // it is no longer valid.
  client_->SetClockForTest([t = token->ExpiresAt] { return t; });
  const TokenStatus status = client_->Status(kCardUID, kSession);
  EXPECT_FALSE(status.Valid);
  EXPECT_EQ(status.ExpiresAt, token->ExpiresAt);
  client_->Invalidate(kCardUID, kSession);
  // After Invalidate the zero time comes back, which tells a forgotten token from one that has
  // merely run out.
  EXPECT_TRUE(client_->Status(kCardUID, kSession).ExpiresAt.IsZero());
}

TEST_F(TaxCoreClient, SlowHeadEndsAtResponseHeaderTimeout) {
  StartPeer([](const PeerRequest&) {
    return PeerAnswer{.Status = 200, .Body = "{}", .HeadDelay = std::chrono::seconds(20)};
  });
  ClientOptions o = Options(peer_->URL());
  // Only this limit is shortened, and the peer holds its answer back for 20 seconds.
  o.ResponseHeaderTimeout = std::chrono::milliseconds(300);
  client_ = NewClient(std::move(o));
  ASSERT_TRUE(client_);
  const auto start = std::chrono::steady_clock::now();
  auto resp = client_->Do(base::Background(), kCardUID, kSession, Post(peer_->URL() + "/x", "{}"));
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().Message().find("timeout awaiting response headers"), std::string::npos)
      << resp.error().Message();
  // The bound lies below both the peer's delay and the default limit of 15 seconds, so only the
  // 300 ms limit can have ended the call.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A server that takes the connection and never speaks TLS: the kernel
// completes the TCP handshake from the listen queue.
TEST_F(TaxCoreClient, SilentServerEndsAtHandshakeTimeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port was left at zero, so the kernel picks a free one, and getsockname below reads it back
  // into addr.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ClientOptions o = Options("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  o.TLSHandshakeTimeout = std::chrono::milliseconds(300);
  client_ = NewClient(std::move(o));
  ASSERT_TRUE(client_);
  const auto start = std::chrono::steady_clock::now();
  // The socket is closed only after this call has returned; closing it earlier would end the
  // connection instead of leaving it silent.
  auto token = client_->Token(base::Background(), kCardUID, kSession);
  ::close(fd);
  ASSERT_FALSE(token);
  EXPECT_NE(token.error().Message().find("TLS handshake timeout"), std::string::npos) << token.error().Message();
  // Less than the default handshake limit of 10 seconds, so the shortened one must have applied.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The client signs only after the server's part of the handshake, and here that never came.
  EXPECT_EQ(card_->Signatures(), 0);
}

TEST_F(TaxCoreClient, CanceledContextEndsExchange) {
  StartPeer([](const PeerRequest&) {
    return PeerAnswer{.Status = 200, .Body = "{}", .HeadDelay = std::chrono::seconds(20)};
  });
  client_ = NewClient(Options(peer_->URL()));
  ASSERT_TRUE(client_);
  // Fetching the token beforehand makes the canceled context fall on the request itself and not on
  // a token fetch.
  ASSERT_TRUE(client_->Token(base::Background(), kCardUID, kSession));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceler([&, cancel = cancel] {
    // Cancel once the request has reached the peer.
    while (peer_->Requests() == 0) std::this_thread::yield();
    cancel();
  });
  auto resp = client_->Do(ctx, kCardUID, kSession, Post(peer_->URL() + "/x", "{}"));
  // Joined before the checks because ASSERT returns from the test on failure, and destroying a
  // thread that is still joinable ends the program.
  canceler.join();
  ASSERT_FALSE(resp);
  // Checks the cause and not the text, so the cancellation must survive any wrapping.
  EXPECT_TRUE(base::Is(resp.error(), base::Canceled)) << resp.error().Message();
}

TEST_F(TaxCoreClient, OneServerRenegotiationAcceptedSecondRefused) {
  // The answer function captures this by reference, so the assignment further down changes what
  // the running peer does.
  int renegotiations = 1;
  StartPeer(
      [&](const PeerRequest&) { return PeerAnswer{.Status = 200, .Body = "{}", .Renegotiations = renegotiations}; });
  client_ = NewClient(Options(peer_->URL()));
  ASSERT_TRUE(client_);
  // Opens the connection first, so that its handshake is out of the way before the renegotiation.
  ASSERT_TRUE(client_->Token(base::Background(), kCardUID, kSession));
  auto once = client_->Do(base::Background(), kCardUID, kSession, Post(peer_->URL() + "/x", "{}"));
  ASSERT_TRUE(once) << once.error().Message();
  EXPECT_EQ(once->StatusCode, 200);
  // The first handshake and the one renegotiation.
  EXPECT_EQ(peer_->Handshakes(), 2);

  // A new connection, renegotiated twice: the first is accepted, the second
  // fails the exchange before the card is asked again.
  client_ = NewClient(Options(peer_->URL()));
  renegotiations = 2;
  const int signatures = card_->Signatures();
  // The new client has no token yet, so this call fetches one first. That adds no signature, since
  // both exchanges share the new connection.
  auto twice = client_->Do(base::Background(), kCardUID, kSession, Post(peer_->URL() + "/x", "{}"));
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().Message().find("renegotiated more than once"), std::string::npos) << twice.error().Message();
  EXPECT_EQ(card_->Signatures() - signatures, 2);  // the new connection and its one renegotiation
}

TEST_F(TaxCoreClient, HostileHeadsRefused) {
  StartPeer([](const PeerRequest&) {
    PeerAnswer a{.Status = 200, .Body = "{}"};
    // 300 values of 1000 bytes make at least 300000 bytes, which is over the limit of 262144 named
    // in the error.
    for (int i = 0; i < 300; ++i) a.Headers.emplace_back("X-Filler-" + std::to_string(i), std::string(1000, 'f'));
    return a;
  });
  client_ = NewClient(Options(peer_->URL()));
  ASSERT_TRUE(client_);
  auto big = client_->Do(base::Background(), kCardUID, kSession, Post(peer_->URL() + "/x", "{}"));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Message().find("server response headers exceeded 262144 bytes"), std::string::npos)
      << big.error().Message();

  // A value that would end its line early never leaves.
  Request split = Post(peer_->URL() + "/x", "{}");
  // Sent as it is, the line break would turn the rest of the value into a header of its own.
  split.Headers.push_back({"X-Note", "a\r\nX-Injected: 1"});
  const int before = peer_->Requests();
  auto refused = client_->Do(base::Background(), kCardUID, kSession, split);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find(R"(invalid header field value for "X-Note")"), std::string::npos)
      << refused.error().Message();
  // The count has not moved, so the request was refused before anything of it was sent.
  EXPECT_EQ(peer_->Requests(), before);
}

// Run under ThreadSanitizer in CI: one client, two threads.
TEST_F(TaxCoreClient, SharedByTwoThreads) {
  StartPeer(OK);
  client_ = NewClient(Options(peer_->URL()));
  ASSERT_TRUE(client_);
  // Atomic because both threads add to it; the checks wait until the threads are joined.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto resp = client_->Do(base::Background(), kCardUID, kSession, Post(peer_->URL() + "/x", "{}"));
        if (resp && resp->StatusCode == 200) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 10);
  // One connection for each thread at most. The number of token fetches is left unchecked, since
  // both threads may miss the cache together and both fetch.
  EXPECT_LE(peer_->Connections(), 2);
}

TEST(TaxCoreToken, DecodesAnswer) {
  struct Case {
    std::string body;
    std::string want_error;  // "" success
  };
  // The accepted bodies vary the case of the names, the text after the first value and the blank
  // for the "T". The long token of 70000 characters passes the limit of 64 KiB, so its JSON is cut
  // off in the middle and reads as unfinished.
  const Case cases[] = {
      {R"({"token":"abc","expiresAt":"2030-01-02T03:04:05Z"})", ""},
      {R"({"TOKEN":" abc ","EXPIRESAT":"2030-01-02T03:04:05.123456789+01:00"} trailing)", ""},
      {R"({"token":"abc","expiresAt":"2030-01-02 03:04:05Z"})", ""},
      {R"({"token":"abc","expiresAt":"2030-01-02T03:04:05Z","extra":1})",
       "TaxCore token response: json: unknown field \"extra\""},
      {R"({"token":"abc","expiresAt":1893553445})", "TaxCore token response: "},
      {R"({"token":"  ","expiresAt":"2030-01-02T03:04:05Z"})", "TaxCore token response missing token"},
      {R"({"token":"abc","expiresAt":"tomorrow"})", "TaxCore token response invalid expiresAt"},
      {R"({"token":")" + std::string(70000, 'a') + R"(","expiresAt":"2030-01-02T03:04:05Z"})",
       "TaxCore token response: unexpected EOF"},
  };
  for (const Case& c : cases) {
    auto got = DecodeTokenAnswer(c.body);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << c.body << ": " << got.error().Message();
      // Trimmed so that the body with blanks around its token can share this check.
      EXPECT_EQ(base::TrimSpace(got->Value), "abc");
      EXPECT_EQ(got->ExpiresAt.Year(), 2030);
    } else {
      // Shows at most 80 characters, or a failure would print the whole body of over 70000.
      ASSERT_FALSE(got) << c.body.substr(0, 80);
      // Compares only the beginning, because the case with a number for expiresAt gives just the
      // prefix.
      EXPECT_TRUE(got.error().Message().starts_with(c.want_error)) << got.error().Message();
    }
  }
  // The token's text is kept as sent, blanks included.
  EXPECT_EQ(DecodeTokenAnswer(cases[1].body)->Value, " abc ");
}

}  // namespace
}  // namespace mizo::taxcore
