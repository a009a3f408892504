/*
 * Runs local audit exports from two directions, the background media task and direct calls to
 * Export, which both pass through the same one-at-a-time gate. Each export takes a copy of the
 * bound card's grant, uses it only if the PIN hook agrees, and otherwise runs without card work.
 * The outcome then goes to the diagnostic log and the operator hook, and a failure also to the
 * fiscal log.
 */
#include "cmd/mizo/service/local_audit_runner.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "internal/localaudit/watcher.h"

namespace mizo::cmd {

// Copies the service member by member, leaving out anything to do with a card: card work reaches
// an export only as arguments of the call. The diagnostic logger is the runner's own, not that of
// the given service.
LocalAuditRunner::LocalAuditRunner(const localaudit::Service& service, LocalAuditHooks hooks,
                                   std::shared_ptr<base::Logger> diag)
    : hooks_(std::move(hooks)), diag_(base::OrDefault(diag)) {
  svc_.Layout = service.Layout;
  svc_.AuditStore = service.AuditStore;
  svc_.Environment = service.Environment;
  svc_.Log = service.Log;
  svc_.Now = service.Now;
  svc_.Diag = diag_;
}

// Cancelling first wakes the task from its wait for media; joining first could block forever. An
// export already begun is still waited for, since it does not see this cancellation. Without Start
// there is no thread, and joining would throw.
LocalAuditRunner::~LocalAuditRunner() {
  task_ctx_.cancel();
  if (task_.joinable()) task_.join();
}

// The grant is built before the lock is taken and is never changed afterwards, only replaced as a
// whole. An export that already holds the previous one keeps it alive and finishes with it.
void LocalAuditRunner::SetCard(const remote::CardWork& work, const localaudit::SessionRef& ref) {
  auto card = std::make_shared<const Card>(Card{.work = work, .ref = ref});
  std::lock_guard lk(mu_);
  card_ = std::move(card);
}

void LocalAuditRunner::ClearCard() {
  std::lock_guard lk(mu_);
  card_.reset();
}

// A second call while the thread is joinable would end the process, because std::thread terminates
// when such an object is assigned to.
void LocalAuditRunner::Start(std::function<std::vector<localaudit::MediaPtr>()> candidates, base::Duration interval) {
  localaudit::MountPollWatcher watcher{.Candidates = std::move(candidates), .Interval = interval};
  task_ = std::thread([this, watcher = std::move(watcher), ctx = task_ctx_.ctx] {
    // An exception leaving a thread function terminates the process. The inner handler drops one
    // medium and continues, while this outer one ends the task when watching itself fails.
    try {
      const std::unique_ptr<localaudit::MediaWatch> watch = watcher.Watch(ctx);
      while (auto ev = watch->Receive(ctx)) {
        // One medium's failure is reported by the export; the task goes on.
        try {
          (void)Export(ctx, *ev->Media);
        } catch (...) {
          base::LogPanic("local audit export failed", std::current_exception(), {}, diag_.get());
        }
      }
    } catch (...) {
      base::LogPanic("removable media task failed", std::current_exception(), {}, diag_.get());
    }
  });
}

localaudit::ExportResult LocalAuditRunner::Export(const base::Context& ctx, localaudit::Media& media) {
  {
    std::unique_lock lk(export_mu_);
    // A cancelled wait returns before the flag is set and before the guard below exists, so it
    // cannot clear the flag of the export still running. Nothing is reported for it either.
    if (!base::WaitCond(ctx, lk, export_cv_, [&] { return !exporting_; })) {
      return {svc_.Snapshot(), ctx.Err()};
    }
    exporting_ = true;
  }
  // Clears the flag on each way out, exceptions included; otherwise later exports would wait
  // forever. Waking one waiter is enough, as only one can proceed.
  struct Release {
    LocalAuditRunner& r;
    ~Release() {
      std::lock_guard lk(r.export_mu_);
      r.exporting_ = false;
      r.export_cv_.notify_one();
    }
  } release{*this};

  std::shared_ptr<const Card> card;
  {
    std::lock_guard lk(mu_);
    // Copying the pointer keeps the lock short, so binding or clearing a card does not wait for a
    // whole export.
    card = card_;
  }
  // Without a bound card whose PIN was verified through the API in this
  // card session, the export copies the packages only.
  const bool granted = card && hooks_.SessionPINPresent && hooks_.SessionPINPresent();
  // A named const object lets the choice below refer to either operand without copying the card's
  // work.
  const remote::CardWork no_card{};
  if (!granted) tell("LOCAL_AUDIT_NO_CARD", "Lokalno iščitavanje bez kartice/PIN-a: izvoze se samo paketi");
  tell("LOCAL_AUDIT_STARTED", "Lokalno iščitavanje: " + media.Root());
  // Never the caller's context: a client that goes away must not stop a
  // card exchange halfway.
  localaudit::ExportResult r = svc_.Export(base::Background(), media, granted ? card->ref : localaudit::SessionRef{},
                                           granted ? card->work : no_card);
  // Still inside the guarded stretch, so the next export cannot start until this one has been
  // reported.
  report(media, r);
  return r;
}

void LocalAuditRunner::tell(std::string_view kind, std::string_view message) const {
  if (hooks_.OperatorEvent) hooks_.OperatorEvent(kind, message);
}

void LocalAuditRunner::report(const localaudit::Media& media, const localaudit::ExportResult& r) const {
  if (r.Err) {
    diag_->Warn("local audit failed", {{"media", media.Root()}, {"error", r.Err}});
    tell("LOCAL_AUDIT_FAILED", "Lokalno iščitavanje nije uspelo: " + r.Err.Message());
    svc_.Log.Log({.Level = std::string(fiscallog::LevelError),
                  .Category = std::string(fiscallog::CategoryOperational),
                  .Event = "LOCAL_AUDIT_FAILED",
                  .Message = media.Root() + ": " + r.Err.Message()});
    return;
  }
  diag_->Info("local audit done", {{"media", media.Root()},
                                   {"state", r.Snapshot.State},
                                   {"packages", r.Snapshot.PackagesCopied},
                                   {"commands", r.Snapshot.CommandsRun}});
  // A cast to another kind of medium gives null. A folder export ends with a ZIP to download, so
  // its operators get a different next step from those with a removable medium.
  const bool folder = dynamic_cast<const localaudit::FolderMedia*>(&media) != nullptr;
  tell("LOCAL_AUDIT_DONE", fmt::format("Lokalno iščitavanje završeno: {} paketa, {} komandi — {}",
                                       r.Snapshot.PackagesCopied, r.Snapshot.CommandsRun,
                                       folder ? "preuzmite ZIP i predajte ga na portalu" : "medij se može izvaditi"));
}

}  // namespace mizo::cmd
