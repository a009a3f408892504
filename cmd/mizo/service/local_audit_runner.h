// The local audit runner of `mizo serve`: exports to every usable removable
// medium that gets mounted, and runs the console's folder exports, one
// export at a time, telling operators what happened.
//
// Locks: export_mu_ guards only the exporting_ flag. An export waits on
// export_cv_ until the flag is clear, sets it and lets go of the lock
// before it begins, and takes the lock again only to clear the flag at its
// end: the flag, not the lock, keeps exports one at a time. mu_ guards only
// the bound card; the two locks are never held together.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/localaudit/export.h"
#include "internal/localaudit/media.h"
#include "internal/remote/cardwork.h"

namespace mizo::cmd {

// What the runner tells and asks the operator's side (the API server in the
// service). Either may be empty; both must be safe from any thread.
struct LocalAuditHooks {
  // Tells operators of kind with message (an operator event).
  std::function<void(std::string_view kind, std::string_view message)> OperatorEvent{};
  // Whether a PIN verified through the API in the current card session is
  // held; card work is used only then. Empty: never.
  std::function<bool()> SessionPINPresent{};
};

class LocalAuditRunner {
 public:
  // service: the data directory, its audit store (with its corruption
  // callback), the environment and the fiscal log; no card collaborators.
  LocalAuditRunner(const localaudit::Service& service, LocalAuditHooks hooks, std::shared_ptr<base::Logger> diag);
  // Ends the removable-media task and joins it.
  ~LocalAuditRunner();
  LocalAuditRunner(const LocalAuditRunner&) = delete;
  LocalAuditRunner& operator=(const LocalAuditRunner&) = delete;

  // The bound card grants exports its work (copies of its synchronisation
  // worker's command engine and proof-of-audit orchestrator) and its
  // session; they are used only while the hooks report a PIN verified in
  // that card session. ClearCard when the card is unbound.
  void SetCard(const remote::CardWork& work, const localaudit::SessionRef& ref);
  void ClearCard();

  // Starts the removable-media task: every medium that candidates reports
  // (the mount table's removable volumes in the service) is exported, one
  // after the other. Call once; the task ends with the runner.
  void Start(std::function<std::vector<localaudit::MediaPtr>()> candidates, base::Duration interval = {});

  // One export of media, after any export under way. ctx ends only the wait
  // for that one: once begun, the export runs to its end, so no card
  // exchange is abandoned halfway. Reported to operators and the logs.
  localaudit::ExportResult Export(const base::Context& ctx, localaudit::Media& media);

  // The service's progress (the API's status documents).
  localaudit::Snapshot Snapshot() const { return svc_.Snapshot(); }

 private:
  void report(const localaudit::Media& media, const localaudit::ExportResult& r) const;
  void tell(std::string_view kind, std::string_view message) const;

  const LocalAuditHooks hooks_;
  std::mutex export_mu_;
  std::condition_variable export_cv_;
  bool exporting_ = false;  // guarded by export_mu_: an export holds the runner
  localaudit::Service svc_;  // exports only by the export holding the runner

  // What a bound card grants an export.
  struct Card {
    remote::CardWork work;
    localaudit::SessionRef ref;
  };

  mutable std::mutex mu_;
  std::shared_ptr<const Card> card_;  // guarded by mu_; null while none is bound

  std::shared_ptr<base::Logger> diag_;
  base::CancelableContext task_ctx_ = base::WithCancel(base::Background());
  std::thread task_;
};

}  // namespace mizo::cmd
