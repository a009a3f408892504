#include "cmd/mizo/tools/taxcore_qualify.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>

#include "internal/taxcore/fixture_test.h"
#include "testing/tempdir.h"
#include "testing/test_ca.h"

namespace mizo::qualify_test {
namespace {

// What a call wrote to its output stream.
class Captured {
 public:
  Captured() : f_(open_memstream(&buf_, &len_)) {}
  ~Captured() {
    if (f_ != nullptr) std::fclose(f_);
    std::free(buf_);
  }
  std::FILE* file() { return f_; }
  std::string text() {
    std::fflush(f_);
    return std::string(buf_, len_);
  }

 private:
  char* buf_ = nullptr;
  std::size_t len_ = 0;
  std::FILE* f_;
};

class LocalMTLS : public taxcore::TaxCoreFixture {};

TEST_F(LocalMTLS, CardSignsTheHandshakeTheServerSeesTheCard) {
  Captured out;
  auto ok = cmd::LocalMTLS(*signer_->Certificate(), cmd::CardClientCertificate(signer_), out.file());
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(out.text(), "TLS handshake  : TLS1.2, client cert seen: \"TEST MIZO PKI\"\n");
  EXPECT_EQ(card_->Signatures(), 1);
  EXPECT_EQ(signer_->SignCalls(), 1u);
}

TEST_F(LocalMTLS, AnotherCommonNameIsNotTheCard) {
  auto key = testing::NewRSAKey(2048);
  ASSERT_TRUE(key);
  testing::IssueSpec spec;
  spec.subject = {{"CN", "SOMEONE ELSE"}};
  auto other = ca_->Issue(key->get(), spec);
  ASSERT_TRUE(other);
  Captured out;
  auto ok = cmd::LocalMTLS(**other, cmd::CardClientCertificate(signer_), out.file());
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Message(), "server did not observe the card client certificate");
  EXPECT_EQ(out.text(), "TLS handshake  : TLS1.2, client cert seen: \"TEST MIZO PKI\"\n");
}

TEST_F(LocalMTLS, RefusedCardSignatureFailsTheHandshake) {
  service_->ClearAuth();  // no PIN: the card refuses to sign
  Captured out;
  auto ok = cmd::LocalMTLS(*signer_->Certificate(), cmd::CardClientCertificate(signer_), out.file());
  ASSERT_FALSE(ok);
  EXPECT_NE(ok.error().Message().find("PKI_PIN_REQUIRED"), std::string::npos) << ok.error().Message();
  EXPECT_TRUE(ok.error().Message().starts_with("Get \"https://127.0.0.1:")) << ok.error().Message();
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(card_->Signatures(), 0);
}

class TokenCacheProof : public taxcore::TaxCoreFixture {};

TEST_F(TokenCacheProof, SecondTokenFromTheCacheOnlyWhileItIsValid) {
  struct Case {
    std::chrono::seconds lifetime;
    bool cached;
    int fetches;
  } cases[] = {
      {std::chrono::hours(1), true, 1},
      // Inside the five minutes' skew: fetched again (on the same connection).
      {std::chrono::seconds(60), false, 2},
  };
  StartPeer([](const testing::PeerRequest&) { return testing::PeerAnswer{.Status = 404}; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lifetime.count());
    peer_->SetTokenLifetime(c.lifetime);
    auto client = NewClient(Options(peer_->URL()));
    ASSERT_TRUE(client);
    const int fetched = peer_->TokenFetches();
    const int signed_before = card_->Signatures();
    auto proof = cmd::ProveTokenCache(base::Background(), *client, taxcore::kCardUID, taxcore::kSession,
                                      [&] { return signer_->SignCalls(); });
    ASSERT_TRUE(proof) << proof.error().Message();
    EXPECT_EQ(proof->first_signs, 1u);
    EXPECT_EQ(proof->second_signs, 0u);
    EXPECT_EQ(proof->cached, c.cached);
    EXPECT_EQ(peer_->TokenFetches() - fetched, c.fetches);
    EXPECT_EQ(card_->Signatures() - signed_before, 1);
    EXPECT_EQ(cmd::CacheLine(*proof), fmt::format("cache          : authenticated={}; extra card signs on 2nd Token()=0\n",
                                                  c.cached ? "true" : "false"));
  }
}

TEST_F(TokenCacheProof, FirstTokenErrorIsReturned) {
  StartPeer([](const testing::PeerRequest&) { return testing::PeerAnswer{.Status = 404}; });
  peer_->SetTokenStatus(500);
  auto client = NewClient(Options(peer_->URL()));
  ASSERT_TRUE(client);
  auto proof = cmd::ProveTokenCache(base::Background(), *client, taxcore::kCardUID, taxcore::kSession,
                                    [&] { return signer_->SignCalls(); });
  ASSERT_FALSE(proof);
  EXPECT_EQ(peer_->TokenFetches(), 1);
}

TEST(LoadRootPool, PEMBlocksOrOneDERCertificate) {
  testing::TempDir dir;
  auto ca1 = testing::TestCA::New("One");
  auto ca2 = testing::TestCA::New("Two");
  ASSERT_TRUE(ca1 && ca2);
  const std::vector<std::uint8_t> der = testing::DER(*ca1->Cert());
  struct Case {
    const char* name;
    std::string content;
    int certs;            // -1: refused
    std::string error{};  // its beginning
  } cases[] = {
      {"two PEM certificates among other blocks",
       "junk\n" + testing::PEM(*ca1->Cert()) + "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" +
           testing::PEM(*ca2->Cert()),
       2},
      {"one DER certificate", std::string(der.begin(), der.end()), 1},
      {"empty file", "", -1},
      {"PEM without a certificate", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "/roots";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    auto pool = cmd::LoadRootPool(path);
    if (c.certs < 0) {
      ASSERT_FALSE(pool);
      EXPECT_FALSE(pool.error().Message().empty());
      continue;
    }
    ASSERT_TRUE(pool) << pool.error().Message();
    EXPECT_FALSE(pool->System);
    ASSERT_EQ(pool->Certs.size(), static_cast<std::size_t>(c.certs));
    EXPECT_EQ(X509_cmp(pool->Certs[0].get(), ca1->Cert().get()), 0);
  }
  auto missing = cmd::LoadRootPool(dir.path() + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + dir.path() + "/none: no such file or directory");
}

}  // namespace
}  // namespace mizo::qualify_test
