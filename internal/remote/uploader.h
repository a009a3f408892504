// The audit uploader: carries a card's pending audit packages to TaxCore, a
// bounded batch per Drain, and settles each by TaxCore's answer.
//
//   status 4            accepted: the package and its state file are deleted
//   status 1, or no     temporary: it stays pending; its state file counts
//   usable answer       the attempt and keeps the first and last failure time
//                       (a 2xx answer without an integer "status" is also
//                       logged, with the HTTP status and the body's start)
//   any other status    rejected: moved to the card's quarantine
//
// Packages are offered in ascending file-name order (as text: counter 10
// before 9); quarantined and permanently rejected ones are passed over, and
// files that no longer decode are quarantined by the store's walk itself.
// Commands that TaxCore attaches to its answers are handed back in the
// order received, for the caller to execute.
//
// An Uploader is a plain value with no state between calls. Only one drain
// per card should run at a time; the store's atomic writes are the only
// coordination with other writers of the same state files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/audit/store.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/remote/sdc.h"

namespace mizo::remote {

struct UploadResult {
  int Accepted{0};
  int Temporary{0};
  int Quarantined{0};
  base::Time LastSuccess{};  // UTC; zero when nothing was accepted

  friend bool operator==(const UploadResult&, const UploadResult&) = default;
};

// What one Drain did: the counts and commands are valid also with Err set.
struct DrainResult {
  UploadResult Result{};
  std::vector<Command> Commands{};
  base::Error Err{};
};

// The reason stored for a package TaxCore rejected with status.
std::string AuditStatusReason(std::int64_t status);

struct Uploader {
  audit::Store Store;
  std::shared_ptr<RemoteClient> Client;
  // Most packages submitted by one Drain; 50 when not positive.
  int BatchSize{0};
  // Time source, read in UTC; the current time when empty.
  std::function<base::Time()> Now;
  // The default logger when null.
  std::shared_ptr<base::Logger> Log;

  // Submits up to BatchSize of the card's pending packages on behalf of its
  // card session. Transport failures and temporary answers cost the package
  // one attempt and the walk goes on; a store error, or the caller's
  // context ending, ends it with that error.
  DrainResult Drain(const base::Context& ctx, std::string_view uid, std::uint64_t session_id) const;
  // The packages a Drain would offer (all but quarantined and permanently
  // rejected), and the walk's error.
  base::Result<int> PendingCount(std::string_view uid) const;

  base::Time now() const;
  base::Result<void> markTemporary(const audit::PendingPackage& p, std::string reason) const;
};

}  // namespace mizo::remote
