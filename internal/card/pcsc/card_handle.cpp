/*
 * Runs the calls on one connected card on a worker thread and hands their results back to the
 * callers. A public method wraps its work in a job with a shared Call record, queues it with Post
 * and blocks in Wait; Loop takes the jobs in order, and Finish wakes the waiter. Close queues the
 * last job, waits for it, then stops and joins the worker. The context and the connection are made
 * on the caller's thread, before the worker exists.
 */
#include "internal/card/pcsc/card_handle.h"

#include <exception>
#include <utility>

#include "internal/base/log.h"

namespace mizo::card::pcsc::detail {

namespace {

using namespace native;

// 65,536 data bytes of an extended-length response and the status word.
constexpr std::size_t kReceiveBufferSize = 65538;

// The outcome of one call made on the worker, which may outlive its caller.
template <typename T>
struct Call {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;      // guarded by mu
  base::Result<T> result;  // guarded by mu

  void Finish(base::Result<T> r) {
    std::lock_guard lk(mu);
    result = std::move(r);
    done = true;
    cv.notify_all();
  }
  // The result, or nullopt-like failure with ctx's error when ctx ends first.
  base::Result<T> Wait(const base::Context& ctx) {
    std::unique_lock lk(mu);
    // Leaving early is possible because the job holds its own reference to this record and can
    // still finish it later.
    if (!base::WaitCond(ctx, lk, cv, [&] { return done; })) return base::Fail(ctx.Err());
    // The result is moved out, so a call can be waited for only once.
    return std::move(result);
  }
};

// The worker's job for one call: runs body and always finishes the call, so
// that a body that throws gives its caller an error, not a wait without end.
template <typename T, typename F>
std::function<void()> Job(std::shared_ptr<Call<T>> call, F body) {
  return [call = std::move(call), body = std::move(body)]() mutable {
    try {
      call->Finish(body());
    } catch (const std::exception& e) {
      call->Finish(base::Fail(base::Errorf("PC/SC worker: {}", e.what())));
    } catch (...) {
      call->Finish(base::Fail(base::New("PC/SC worker: unknown exception")));
    }
  };
}

}  // namespace

base::Result<std::unique_ptr<CardHandle>> CardHandle::Connect(std::shared_ptr<const Library> lib,
                                                              const std::string& reader) {
  SCARDCONTEXT ctx = 0;
  if (base::Error err = Check("SCardEstablishContext", lib->EstablishContext(kScopeSystem, nullptr, nullptr, &ctx))) {
    return base::Fail(err);
  }
  SCARDHANDLE card = 0;
  DWORD active = 0;
  if (base::Error err = Check("SCardConnect", lib->Connect(ctx, reader.c_str(), kShareShared,
                                                          kProtocolT0 | kProtocolT1, &card, &active))) {
    // No object owns ctx yet, so it has to be released here; an error of the release is joined to
    // the first, not put in its place.
    base::Error release = Check("SCardReleaseContext", lib->ReleaseContext(ctx));
    return base::Fail(base::Join({err, release}));
  }
  // The constructor is private, so std::make_unique cannot be used.
  return std::unique_ptr<CardHandle>(new CardHandle(std::move(lib), ctx, card));
}

// worker_ is the last member declared, so the mutex, queue and flags that Loop reads exist before
// the thread starts.
CardHandle::CardHandle(std::shared_ptr<const Library> lib, SCARDCONTEXT ctx, SCARDHANDLE card)
    : lib_(std::move(lib)), ctx_(ctx), card_(card), worker_([this] { Loop(); }) {}

CardHandle::~CardHandle() { (void)Close(); }

void CardHandle::Loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
      // stopping_ alone does not end the loop: jobs still queued are run first.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Jobs finish their own calls; this only keeps the worker, which every
    // later call and Close need, alive.
    try {
      // Runs without mu_, so that other threads can queue jobs during a slow card call.
      job();
    } catch (...) {
      base::LogPanic("PC/SC worker panic; serving on", std::current_exception());
    }
  }
}

bool CardHandle::Post(std::function<void()> fn, bool closing) {
  std::lock_guard lk(mu_);
  // Tested under the lock that guards the queue, so no job can be queued behind the closing one.
  if (closed_ && !closing) return false;
  jobs_.push_back(std::move(fn));
  cv_.notify_all();
  return true;
}

base::Result<CardHandle::Status> CardHandle::GetStatus() {
  auto call = std::make_shared<Call<Status>>();
  bool posted = Post(Job(call, [this]() -> base::Result<Status> {
    char reader[512];
    DWORD reader_len = sizeof reader;
    Status st;
    unsigned char atr[64];
    DWORD atr_len = sizeof atr;
    LONG rc = lib_->Status(card_, reader, &reader_len, &st.state, &st.protocol, atr, &atr_len);
    if (base::Error err = Check("SCardStatus", rc)) return base::Fail(err);
    // The reported length is capped at the 64 bytes of the buffer, so the copy cannot read past
    // it.
    st.atr.assign(atr, atr + std::min<DWORD>(atr_len, sizeof atr));
    return st;
  }));
  if (!posted) return base::Fail(ErrNotConnected);
  return call->Wait(base::Background());
}

base::Result<Bytes> CardHandle::Transmit(const base::Context& ctx, std::span<const std::uint8_t> command,
                                         DWORD protocol) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  auto call = std::make_shared<Call<Bytes>>();
  // The command is copied into the job, since the caller's span may be gone by the time an
  // abandoned job runs.
  bool posted = Post(Job(call, [this, protocol, cmd = Bytes(command.begin(), command.end())]() -> base::Result<Bytes> {
    IORequest send_pci{protocol, sizeof(IORequest)};
    Bytes buf(kReceiveBufferSize);
    DWORD len = static_cast<DWORD>(buf.size());
    LONG rc = lib_->Transmit(card_, &send_pci, cmd.data(), static_cast<DWORD>(cmd.size()), nullptr, buf.data(), &len);
    if (base::Error err = Check("SCardTransmit", rc)) return base::Fail(err);
    // Cuts the buffer to what was received, for example from 65,538 bytes to 2 for a bare status
    // word.
    buf.resize(std::min<std::size_t>(len, buf.size()));
    return buf;
  }));
  if (!posted) return base::Fail(ErrNotConnected);
  return call->Wait(ctx);
}

base::Result<void> CardHandle::Close() {
  {
    std::lock_guard lk(mu_);
    // A repeated Close succeeds at once; it neither waits for the first one nor returns its error.
    if (closed_) return base::Ok();
    closed_ = true;
  }
  auto call = std::make_shared<Call<void>>();
  Post(Job(call, [this]() -> base::Result<void> {
    // The release is attempted even when the disconnect fails.
    base::Error disconnect = Check("SCardDisconnect", lib_->Disconnect(card_, kLeaveCard));
    base::Error release = Check("SCardReleaseContext", lib_->ReleaseContext(ctx_));
    if (base::Error err = base::Join({disconnect, release})) return base::Fail(err);
    return base::Ok();
  }), /*closing=*/true);
  base::Result<void> r = call->Wait(base::Background());
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
  return r;
}

}  // namespace mizo::card::pcsc::detail
