// Trust anchors for TaxCore's server certificate: the platform's trust
// store plus the tax administration's root certificates built into the
// program from the `sufroots` folder (see its README).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/pki/signer.h"

namespace mizo::taxcore {

// A set of trust anchors. Certificates are shared and never modified.
struct CertPool {
  // The platform's trust store is part of the pool.
  bool System{false};
  std::vector<pki::X509Certificate> Certs{};
};

// One file of the embedded folder.
struct RootFile {
  std::string Name;
  std::string Content;
};

// The platform's store and the embedded roots, computed once per process;
// every caller gets the outcome of that one computation. Fails with "no
// SUF root CA embedded" when no embedded file holds a certificate.
base::Result<CertPool> RootPool();

// RootPool's computation over the given files, in ascending name order.
base::Result<CertPool> BuildRootPool(std::vector<RootFile> files);
// Test seam: RootPool's computation over the *.pem files of a folder, as
// if they had been embedded.
base::Result<CertPool> RootPoolFromFolder(const std::string& dir);

// The files of `sufroots` as built into the program (generated).
std::vector<RootFile> EmbeddedRoots();

}  // namespace mizo::taxcore
