/*
 * Builds everything the service needs to work with one inserted card, ties it to the API server,
 * and takes it apart again on removal. buildCardRuntime reads the certificate, takes the TaxCore
 * URL from it and makes the signer and client; bind publishes the result to the server and starts
 * the remote worker on a thread of its own; unbind cancels that worker and clears the card's
 * traces. RuntimeHolder passes the current runtime between callers under a lock. The order is
 * build, bind, unbind, and the PIN directory lives from the first step to the last.
 */
#include "cmd/mizo/card_runtime.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "cmd/mizo/runtime.h"
#include "internal/base/log.h"
#include "internal/base/textcase.h"
#include "internal/pki/certurl.h"
#include "internal/remote/worker.h"

namespace mizo::cmd {

namespace {

constexpr std::uint16_t kRSAPKCS1SHA256 = 0x0401;

// Errors are swallowed: this runs during clean-up, where there is nobody to hand them to and the
// remaining steps must go on.
void removeDir(const std::string& dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// An empty TMPDIR counts as unset. mkdtemp replaces the X's inside tmpl itself, so the returned
// string is the name of the new directory, which only the current user can enter.
base::Result<std::string> makePINDir() {
  const char* env = std::getenv("TMPDIR");
  std::string tmpl = std::string(env != nullptr && *env != '\0' ? env : "/tmp") + "/mizo-pki-pin-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail(base::Errorf("mkdtemp {}: {}", tmpl, std::strerror(errno)));
  return tmpl;
}

}  // namespace

std::string environmentName(std::string_view url) {
  const std::string lower = base::ToLower(url);
  if (lower.empty()) return "UNKNOWN";
  if (lower.find("sandbox") != std::string::npos || lower.find("demo") != std::string::npos) return "SANDBOX";
  return "PRODUCTION";
}

base::Result<std::shared_ptr<CardRuntime>> buildCardRuntime(const base::Context& ctx,
                                                            const std::shared_ptr<card::Session>& session,
                                                            const std::shared_ptr<card::Gate>& gate,
                                                            const secureelement::CapabilityProfile& profile,
                                                            std::optional<taxcore::CertPool> roots) {
  auto dir = makePINDir();
  if (!dir) return base::Fail(dir.error());
  // Once the directory exists, each error must leave through here, or the directory stays behind.
  // On success it belongs to the runtime, and unbind removes it.
  const auto fail = [&](base::Error err) -> base::Result<std::shared_ptr<CardRuntime>> {
    removeDir(*dir);
    return base::Fail(std::move(err));
  };
  auto policy = std::make_shared<pin::Policy>();
  policy->Store.Dir = *dir;
  policy->MinimumTries = 2;
  pki::Config pcfg;
  pcfg.Profile = profile;
  pcfg.SigningKeyRef = 0x81;
  pcfg.SigningKeyBits = 2048;
  pcfg.PinPolicy = policy;
  pcfg.SEAuthSurvivesAppletSwitch = false;
  pcfg.RestoreSEAfter = true;
  pcfg.Gate = gate;
  auto service = pki::New(session, pcfg);
  auto info = service->CertificateInfo(ctx);
  if (!info) return fail(base::Wrapf("read PKI certificate: {}", info.error()));
  const std::string url = pki::TaxCoreURLFromCertificate(*info->Certificate).URL;
  // Checked before the signer and client are made, since the client has no other source for its
  // address.
  if (url.empty()) return fail(base::New("certificate carries no TaxCore URL"));
  auto signer = pki::NewCardSigner(service, info->Certificate, 8 * base::Second);
  if (!signer) return fail(signer.error());
  taxcore::ClientOptions opts;
  opts.BaseURL = url;
  // Without roots the TLS options keep the client's defaults.
  if (roots) opts.TLS = taxcore::TLSConfig{.RootCAs = std::move(*roots)};
  opts.Certificate = {.Chain = {info->DER},
                      .PrivateKey = *signer,
                      .SupportedSignatureAlgorithms = {kRSAPKCS1SHA256},
                      .Leaf = info->Certificate};
  auto client = taxcore::Client::New(std::move(opts));
  if (!client) return fail(client.error());
  auto rt = std::make_shared<CardRuntime>();
  rt->pki = service;
  rt->signer = *signer;
  rt->client = *client;
  rt->api = std::make_shared<remote::APIClient>(*client);
  rt->env = environmentName(url);
  rt->url = url;
  rt->uid = info->UID;
  // Together with the uid this names the client's state that unbind invalidates, so it must come
  // from the session the runtime was built on.
  rt->sessionID = session->Snapshot().ID;
  rt->pinDir = *dir;
  return rt;
}

void CardRuntime::bind(const std::shared_ptr<api::Server>& server, const std::shared_ptr<card::Session>& session,
                       const std::shared_ptr<LocalAuditRunner>& runner,
                       const secureelement::CapabilityProfile& profile, const config::Config& cfg) {
  const auto diag = base::DefaultLogger();
  // Applied by card uid, so a card seen before gets its stored prefix at once, before the worker
  // starts.
  if (auto stored = server->Configured().Config.Load(uid); stored && !stored->VerificationURLPrefix.empty()) {
    server->SetVerificationURLPrefix(stored->VerificationURLPrefix);
    diag->Info("verification URL applied from stored config", {{"prefix", stored->VerificationURLPrefix}});
  }
  // Rooted in the background context, not a caller's: the worker is stopped through cancel, which
  // unbind calls.
  base::CancelableContext worker_ctx = base::WithCancel(base::Background());
  cancel = worker_ctx.cancel;
  api::CardRuntime bound{.CardMode = "REAL", .TaxCoreMode = "REAL", .Environment = env, .TaxCoreURL = url};
  const char* hold = std::getenv("MIZO_HOLD_REMOTE_WORKER");
  // Only the exact value "1" holds the worker. The PIN still reaches the card service, but
  // RequestAudit and RemoteMetrics stay unset and the runner gets no card.
  if (hold != nullptr && std::string_view(hold) == "1") {
    bound.OnPINVerified = [p = pki](const std::string& pin) { p->SetSessionPIN(pin); };
    server->SetCardRuntime(std::move(bound));
    diag->Warn("remote worker HELD (MIZO_HOLD_REMOTE_WORKER=1); no command/audit processing");
  } else {
    std::shared_ptr<remote::Worker> worker = newRemoteWorker(server, session, uid, api, profile, cfg);
    // Weak, so that the callbacks kept by the server do not prolong the worker's life; once it is
    // gone they do nothing. The PIN is stored before Trigger, so the woken worker can already use
    // it.
    bound.OnPINVerified = [p = pki, w = std::weak_ptr<remote::Worker>(worker)](const std::string& pin) {
      p->SetSessionPIN(pin);
      if (auto live = w.lock()) live->Trigger();
    };
    bound.RequestAudit = [w = std::weak_ptr<remote::Worker>(worker)] {
      if (auto live = w.lock()) live->RequestAudit();
    };
    bound.RemoteMetrics = [w = std::weak_ptr<remote::Worker>(worker)] {
      auto live = w.lock();
      return live ? live->Metrics() : remote::Metrics{};
    };
    server->SetCardRuntime(std::move(bound));
    if (runner) {
      runner->SetCard(worker->Commands(), worker->POA(),
                      {.Session = session, .Profile = profile, .Identity = {uid, sessionID}, .OK = true});
      // Remembered only when the card was handed over, which tells unbind whether there is one to
      // clear.
      la = runner;
    }
    // The thread owns the worker: it may finish its last step after unbind.
    base::CancelableContext ended = base::WithCancel(base::Background());
    workerEnded = ended.ctx;
    // Captures no this: the detached thread may outlive the CardRuntime. It signals workerEnded
    // after the catch, so a waiter is released after a failure too.
    std::thread([worker, ctx = worker_ctx.ctx, done = ended.cancel] {
      // An exception leaving a thread function would terminate the whole process.
      try {
        worker->Run(ctx);
      } catch (...) {
        base::LogPanic("card worker failed", std::current_exception(), {}, base::DefaultLogger().get());
      }
      done();
    }).detach();
  }
  diag->Info("card runtime bound", {{"uid", uid}, {"env", env}, {"taxcore", url}});
}

// Cancels first, so the worker is told to stop before its credentials are cleared, but does not
// wait for it; whoever needs that waits on workerEnded. The null checks let it run on a runtime
// that was only partly filled or never bound.
void CardRuntime::unbind(api::Server& server) {
  if (cancel) cancel();
  if (la) la->ClearCard();
  if (pki) pki->ClearAuth();
  if (client) client->Invalidate(uid, sessionID);
  // The empty value replaces the callbacks as well as the mode, environment and URL shown in the
  // status documents.
  server.SetCardRuntime({});
  server.ClearSessionPIN();
  removeDir(pinDir);
  base::DefaultLogger()->Info("card runtime unbound", {{"uid", uid}});
}

// Just swaps the pointer and does not unbind the runtime it replaces; that is up to the caller.
void RuntimeHolder::set(std::shared_ptr<CardRuntime> rt) {
  std::lock_guard lk(mu_);
  rt_ = std::move(rt);
}

// Reads and empties in one locked step, so of two callers racing on a removal just one gets the
// runtime and unbinds it.
std::shared_ptr<CardRuntime> RuntimeHolder::take() {
  std::lock_guard lk(mu_);
  return std::exchange(rt_, nullptr);
}

}  // namespace mizo::cmd
