#include "internal/taxcore/roots.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <mutex>

#include "internal/base/fs.h"

namespace mizo::taxcore {

namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Every PEM certificate in text; other PEM blocks and text between are
// passed over, as Go's AppendCertsFromPEM does.
std::vector<pki::X509Certificate> ParsePEM(std::string_view text) {
  std::vector<pki::X509Certificate> out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                BIO_free);
  if (!bio) return out;
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, len)) out.emplace_back(cert, X509_free);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of the input reads as an error
  return out;
}

}  // namespace

base::Result<CertPool> BuildRootPool(std::vector<RootFile> files) {
  // The platform's store is loaded into each TLS context by OpenSSL's
  // default paths; when it cannot be, the pool holds only the roots below.
  CertPool pool{.System = true};
  std::sort(files.begin(), files.end(), [](const RootFile& a, const RootFile& b) { return a.Name < b.Name; });
  bool contributed = false;
  for (const RootFile& f : files) {
    std::vector<pki::X509Certificate> certs = ParsePEM(f.Content);
    contributed = contributed || !certs.empty();
    pool.Certs.insert(pool.Certs.end(), certs.begin(), certs.end());
  }
  if (!contributed) return base::Fail(base::New("no SUF root CA embedded"));
  return pool;
}

base::Result<CertPool> RootPoolFromFolder(const std::string& dir) {
  auto entries = MIZO_TRY(base::ReadDir(dir));
  std::vector<RootFile> files;
  for (const base::DirEntry& e : entries) {
    if (!EndsWith(e.name, ".pem")) continue;
    std::string content = MIZO_TRY(base::ReadFile(dir + "/" + e.name));
    files.push_back({.Name = e.name, .Content = std::move(content)});
  }
  return BuildRootPool(std::move(files));
}

base::Result<CertPool> RootPool() {
  static const base::Result<CertPool> outcome = BuildRootPool(EmbeddedRoots());
  return outcome;
}

}  // namespace mizo::taxcore
