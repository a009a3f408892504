/*
 * Opens an inserted card and connects it to TaxCore for as long as it stays in. openRealCard
 * inspects the card inside the card gate, builds a runtime from the card's own certificate, puts
 * it in the holder and binds it to the API server, which also starts the worker thread unless that
 * is held back. Whoever takes the runtime out of the holder unbinds it. The worker may outlast
 * both the unbinding and the runtime, so its thread works on copies and shared pointers.
 */
#include "cmd/mizo/service/card_runtime.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

#include "cmd/mizo/service/card_worker.h"
#include "internal/base/log.h"
#include "internal/base/textcase.h"
#include "internal/card/pcsc/transport.h"
#include "internal/pki/certurl.h"
#include "internal/secureelement/service.h"
#include "internal/remote/worker.h"

namespace mizo::cmd {

namespace {

// The TLS code of the rsa_pkcs1_sha256 signature scheme. The client certificate lists it alone, so
// a handshake cannot ask the card for another scheme.
constexpr std::uint16_t kRSAPKCS1SHA256 = 0x0401;

}  // namespace

// The match ignores case and looks anywhere in the URL, so "Demo" in a host name gives SANDBOX. An
// empty URL gives UNKNOWN, and whatever else is not recognized counts as PRODUCTION.
std::string environmentName(std::string_view url) {
  const std::string lower = base::ToLower(url);
  if (lower.empty()) return "UNKNOWN";
  if (lower.find("sandbox") != std::string::npos || lower.find("demo") != std::string::npos) return "SANDBOX";
  return "PRODUCTION";
}

// The certificate read from the card decides the rest: its TaxCore URL becomes the client's base
// URL and, later, the environment name. Neither the server nor the holder is touched here, so a
// failure at any step leaves nothing to unbind.
base::Result<std::shared_ptr<CardRuntime>> buildCardRuntime(const base::Context& ctx,
                                                            const std::shared_ptr<card::Session>& session,
                                                            const std::shared_ptr<card::Gate>& gate,
                                                            const secureelement::CapabilityProfile& profile,
                                                            std::optional<taxcore::CertPool> roots) {
  // The guard's history is the runtime's own and ends with it; held in
  // memory, a refused PIN's hash never reaches a disk, whatever way the
  // process ends.
  auto policy = std::make_shared<pin::Policy>(pin::Policy{.Store = pin::Store::InMemory(), .MinimumTries = 2});
  pki::Config pcfg;
  pcfg.Profile = profile;
  pcfg.SigningKeyRef = 0x81;
  pcfg.SigningKeyBits = 2048;
  pcfg.PinPolicy = policy;
  pcfg.SEAuthSurvivesAppletSwitch = false;
  pcfg.RestoreSEAfter = true;
  // The server's own gate, so the PKI service shares it with the other users of the card.
  pcfg.Gate = gate;
  auto service = pki::New(session, pcfg);
  auto info = service->CertificateInfo(ctx);
  if (!info) return base::Fail(base::Wrapf("read PKI certificate: {}", info.error()));
  const std::string url = pki::TaxCoreURLFromCertificate(*info->Certificate).URL;
  if (url.empty()) return base::Fail(base::New("certificate carries no TaxCore URL"));
  auto signer = pki::NewCardSigner(service, info->Certificate, 8 * base::Second);
  if (!signer) return base::Fail(signer.error());
  taxcore::ClientOptions opts;
  opts.BaseURL = url;
  // Without roots the client keeps its default TLS settings.
  if (roots) opts.TLS = taxcore::TLSConfig{.RootCAs = std::move(*roots)};
  // The private key is given as a signer backed by the PKI service, so the handshake's signature
  // is made through the card.
  opts.Certificate = {.Chain = {info->DER},
                      .PrivateKey = *signer,
                      .SupportedSignatureAlgorithms = {kRSAPKCS1SHA256},
                      .Leaf = info->Certificate};
  auto client = taxcore::Client::New(std::move(opts));
  if (!client) return base::Fail(client.error());
  auto rt = std::make_shared<CardRuntime>();
  rt->PKI = service;
  rt->Signer = *signer;
  rt->Client = *client;
  rt->TaxCoreAPI = std::make_shared<remote::APIClient>(*client);
  rt->Environment = environmentName(url);
  rt->TaxCoreURL = url;
  rt->UID = info->UID;
  // Kept as a copy because unbind needs the ID to invalidate the client's tokens, when the session
  // may be about to close.
  rt->SessionID = session->Snapshot().ID;
  return rt;
}

// The server gets its binding before the worker thread starts, so the first cycle already finds
// the card bound. The local audit runner, if there is one, is given the card between the two.
void CardRuntime::bind(const std::shared_ptr<api::Server>& server, const std::shared_ptr<card::Session>& session,
                       const std::shared_ptr<LocalAuditRunner>& runner,
                       const secureelement::CapabilityProfile& profile, const config::Config& cfg,
                       const ProcessStores& stores, const std::shared_ptr<commands::CorruptReports>& reported_corrupt) {
  const auto diag = base::DefaultLogger();
  // A failed load or an empty stored prefix leaves the server's current prefix in place.
  if (auto stored = stores.Config.Load(UID); stored && !stored->VerificationURLPrefix.empty()) {
    server->SetVerificationURLPrefix(stored->VerificationURLPrefix);
    diag->Info("verification URL applied from stored config", {{"prefix", stored->VerificationURLPrefix}});
  }
  base::CancelableContext worker_ctx = base::WithCancel(base::Background());
  Cancel = worker_ctx.cancel;
  api::CardBinding bound{.CardMode = "REAL", .TaxCoreMode = "REAL", .Environment = Environment, .TaxCoreURL = TaxCoreURL};
  const char* hold = std::getenv("MIZO_HOLD_REMOTE_WORKER");
  // Only the exact value "1" holds the worker; "true" or "01" does not.
  if (hold != nullptr && std::string_view(hold) == "1") {
    // The PIN still reaches the PKI service, but with no worker there is nothing to trigger, and
    // no audit request or metrics callback is set.
    bound.OnPINVerified = [p = PKI](const std::string& pin) { p->SetSessionPIN(pin); };
    server->SetCardBinding(std::move(bound));
    diag->Warn("remote worker HELD (MIZO_HOLD_REMOTE_WORKER=1); no command/audit processing");
  } else {
    std::shared_ptr<remote::Worker> worker =
        newRemoteWorker(server, session, UID, TaxCoreAPI, profile, cfg, stores, reported_corrupt);
    // Weak, so that the server's callbacks do not keep a finished worker alive. The PIN is stored
    // before the trigger, so the cycle it wakes can already use it.
    bound.OnPINVerified = [p = PKI, w = std::weak_ptr<remote::Worker>(worker)](const std::string& pin) {
      p->SetSessionPIN(pin);
      if (auto live = w.lock()) live->Trigger();
    };
    bound.RequestAudit = [w = std::weak_ptr<remote::Worker>(worker)] {
      if (auto live = w.lock()) live->RequestAudit();
    };
    bound.RemoteMetrics = [w = std::weak_ptr<remote::Worker>(worker)] {
      auto live = w.lock();
      // Once the worker is gone, the metrics read as default values, not as an error.
      return live ? live->Metrics() : remote::Metrics{};
    };
    server->SetCardBinding(std::move(bound));
    if (runner) {
      runner->SetCard(worker->Work(),
                      {.Session = session, .Profile = profile, .Identity = {UID, SessionID}, .OK = true});
      // Set only when the runner was given this card, so unbind does not clear a runner that this
      // runtime never used.
      LocalAudit = runner;
    }
    // The thread owns the worker: it may finish its last step after unbind.
    base::CancelableContext ended = base::WithCancel(base::Background());
    // Separate from worker_ctx: that one asks the worker to stop, this one tells that it has
    // stopped.
    WorkerEnded = ended.ctx;
    // Everything is captured by value and nothing through this, because the destructor may detach
    // the thread and leave it running after the runtime is gone.
    worker_ = std::thread([worker, client = Client, uid = UID, id = SessionID, ctx = worker_ctx.ctx,
                           done = ended.cancel] {
      // An exception that left the thread function would end the whole process through
      // std::terminate.
      try {
        worker->Run(ctx);
        // A token fetch in flight at unbind lands after its Invalidate.
        client->Invalidate(uid, id);
      } catch (...) {
        base::LogPanic("card worker failed", std::current_exception(), {}, base::DefaultLogger().get());
      }
      // Comes after the catch, so the end is also signalled when the worker failed.
      done();
    });
  }
  diag->Info("card runtime bound", {{"uid", UID}, {"env", Environment}, {"taxcore", TaxCoreURL}});
}

// Destroying a joinable std::thread terminates the process, so it is either joined or detached.
// Once WorkerEnded is done the join is brief; otherwise the thread is let go, so that destruction
// does not wait for a step still under way.
CardRuntime::~CardRuntime() {
  if (!worker_.joinable()) return;
  if (WorkerEnded.Done()) {
    worker_.join();
  } else {
    worker_.detach();
  }
}

// The worker is told to stop first, then the credentials it could use are dropped. This does not
// wait for the thread, which invalidates the client once more when it ends. Each member is tested
// because a runtime that was never fully bound may lack it.
void CardRuntime::unbind(api::Server& server) {
  if (Cancel) Cancel();
  if (LocalAudit) LocalAudit->ClearCard();
  if (PKI) PKI->ClearAuth();
  if (Client) Client->Invalidate(UID, SessionID);
  // The empty binding also releases the callbacks, one of which holds the PKI service by a shared
  // pointer.
  server.SetCardBinding({});
  server.ClearSessionPIN();
  base::DefaultLogger()->Info("card runtime unbound", {{"uid", UID}});
}

void RuntimeHolder::Set(std::shared_ptr<CardRuntime> rt) {
  std::lock_guard lk(mu_);
  rt_ = std::move(rt);
}

// Empties the holder in the same locked step, so of two callers only one gets the runtime to
// unbind and the other gets null.
std::shared_ptr<CardRuntime> RuntimeHolder::Take() {
  std::lock_guard lk(mu_);
  return std::exchange(rt_, nullptr);
}

namespace {

struct Opened {
  std::shared_ptr<card::Session> session;
  secureelement::CapabilityProfile profile;
};

// Inside the card gate: a working session in reader, or none.
std::optional<Opened> openInGate(const base::Context& ctx, card::Manager& manager, api::Server& server,
                                 const std::string& reader, const ProcessStores& stores,
                                 const TransportFactory& transport) {
  const auto diag = base::DefaultLogger();
  // Asked again inside the gate: a card may have been opened while openRealCard waited to enter.
  if (manager.Current()) return std::nullopt;
  const secureelement::Service se;
  std::optional<Opened> opened;
  // Three attempts with 300 ms after the first and the second, so the pauses add up to at most 600
  // ms.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto session = manager.Open(ctx, transport ? transport(reader) : card::pcsc::New(reader));
    if (!session) {
      diag->Info("no usable card", {{"reader", reader}, {"attempt", attempt}, {"error", session.error()}});
    } else if (auto profile = se.SelectAndVersion(ctx, **session); !profile) {
      diag->Warn("Secure Element inspection failed", {{"attempt", attempt}, {"error", profile.error()}});
      // The session did open, so it is closed before the next attempt; otherwise the manager would
      // still hold a card that failed inspection.
      manager.Invalidate(ctx);
    } else {
      opened = Opened{*session, *profile};
      break;
    }
    // Leaving here with none means that opened is set whenever the code after the loop is reached.
    if (attempt == 3 || ctx.Done()) return std::nullopt;
    // Not cut short by ctx: the card gets its settling time.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  server.SetProfile(opened->profile);
  // Not a reason to refuse the card: the failure is logged and the session is still handed on.
  if (auto id = se.ResolveIdentity(ctx, *opened->session, opened->profile); !id) {
    diag->Warn("card identity is not usable", {{"error", id.error()}});
  }
  // Still inside the gate and before the runtime is built, so an interrupted sign is dealt with
  // before the card is bound. An error here is logged and does not stop the opening.
  if (auto settled = stores.Fiscal.Reconcile(ctx, opened->session, opened->profile, diag, stores.Log); !settled) {
    diag->Warn("card reconciliation error", {{"error", settled.error()}});
  } else if (settled->Ambiguous) {
    server.RecordReconciliation(base::NowUTC(), 1);
  }
  diag->Info("card ready", {{"reader", reader}, {"uid", opened->session->Snapshot().UID}});
  return opened;
}

}  // namespace

void openRealCard(const base::Context& ctx, card::Manager& manager, const std::shared_ptr<api::Server>& server,
                  const std::string& reader, RuntimeHolder& holder, const config::Config& cfg,
                  const ProcessStores& stores, const TransportFactory& transport,
                  std::optional<taxcore::CertPool> roots) {
  // A quick way out that does not wait for the gate; openInGate repeats the test where it counts.
  if (manager.Current()) return;
  std::optional<Opened> opened;
  (void)card::DoAtomic(server->CardGate().get(), ctx, "CARD INSPECT", [&]() -> base::Result<void> {
    // The result leaves through the captured variable because the outcome of DoAtomic is
    // discarded. If the gate does not run this function, opened stays empty and the caller returns
    // below.
    opened = openInGate(ctx, manager, *server, reader, stores, transport);
    return {};
  });
  if (!opened) return;
  auto rt = buildCardRuntime(ctx, opened->session, server->CardGate(), opened->profile, std::move(roots));
  if (!rt) {
    base::DefaultLogger()->Warn("card runtime unavailable (TaxCore/PKI not bound)", {{"error", rt.error()}});
    // The session stays open and the server keeps its profile; only the TaxCore binding and its
    // worker are absent.
    return;
  }
  // Stored before bind, so that the runtime can be found and unbound from the moment its worker
  // starts.
  holder.Set(*rt);
  (*rt)->bind(server, opened->session, holder.LocalAudit, opened->profile, cfg, stores, holder.ReportedCorrupt);
}

}  // namespace mizo::cmd
