#include "internal/base/signal.h"

#include <pthread.h>
#include <signal.h>

namespace mizo::base {

namespace {

sigset_t SetOf(const std::vector<int>& sigs) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : sigs) sigaddset(&set, s);
  return set;
}

}  // namespace

Result<void> BlockSignals(std::initializer_list<int> sigs) {
  sigset_t set = SetOf(std::vector<int>(sigs));
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) return Fail(SyscallErr("pthread_sigmask", rc));
  return Ok();
}

void IgnoreSIGPIPE() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

SignalNotifier::SignalNotifier(std::vector<int> sigs) : sigs_(std::move(sigs)), ctx_(WithCancel(Background())) {
  if (!sigs_.empty()) thread_ = std::thread([this] { Loop(); });
}

SignalNotifier::~SignalNotifier() { Stop(); }

void SignalNotifier::Loop() {
  const sigset_t set = SetOf(sigs_);
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    if (stopping_.load()) return;
    int none = 0;
    if (received_.compare_exchange_strong(none, sig)) ctx_.cancel();
  }
}

void SignalNotifier::Stop() {
  if (!thread_.joinable()) return;
  stopping_.store(true);
  // Wakes the waiting thread with a signal directed at it alone; it sees the
  // flag and ends. A real signal arriving meanwhile is absorbed alike.
  ::pthread_kill(thread_.native_handle(), sigs_.front());
  thread_.join();
}

}  // namespace mizo::base
