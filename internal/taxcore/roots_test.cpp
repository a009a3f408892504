#include "internal/taxcore/roots.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "internal/base/fs.h"
#include "internal/storage/atomic.h"
#include "testing/tempdir.h"
#include "testing/test_ca.h"

namespace mizo::taxcore {
namespace {

std::string PEM(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

void Write(const std::string& path, const std::string& content) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

TEST(TaxCoreRootPool, EmptyFolderHasNoRoot) {
  testing::TempDir dir("mizo-roots");
  Write(dir / "README.md", "no certificates here\n");
  Write(dir / "empty.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  auto pool = RootPoolFromFolder(dir.path());
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().Message(), "no SUF root CA embedded");
}

TEST(TaxCoreRootPool, FolderCertificatesJoinThePlatformStore) {
  auto ca = testing::TestCA::New("Mizo Roots Test CA");
  ASSERT_TRUE(ca);
  testing::TempDir dir("mizo-roots");
  Write(dir / "test-root.pem", "comment before\n" + PEM(ca->Cert().get()));
  auto pool = RootPoolFromFolder(dir.path());
  ASSERT_TRUE(pool) << pool.error().Message();
  EXPECT_TRUE(pool->System);
  ASSERT_EQ(pool->Certs.size(), 1u);
  EXPECT_EQ(X509_cmp(pool->Certs[0].get(), ca->Cert().get()), 0);
}

TEST(TaxCoreRootPool, MissingFolderIsAnError) {
  auto pool = RootPoolFromFolder("/nonexistent/mizo-sufroots");
  ASSERT_FALSE(pool);
  EXPECT_TRUE(base::IsNotExist(pool.error())) << pool.error().Message();
}

TEST(TaxCoreRootPool, ProcessPoolIsTheEmbeddedFolders) {
  auto first = RootPool();
  auto again = RootPool();
  EXPECT_EQ(first.has_value(), again.has_value());
  if (EmbeddedRoots().empty()) {
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().Message(), "no SUF root CA embedded");
    EXPECT_EQ(first.error(), again.error());  // one computation per process
  }
}

}  // namespace
}  // namespace mizo::taxcore
