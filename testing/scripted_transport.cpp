/*
 * Replays a queue of steps to Transmit callers while recording what they sent. The builder methods
 * all end in Push, so an answer, a failure or a long block is just a ScriptStep with different
 * fields set. One mutex guards the script, the records and the settings, but Transmit holds it
 * only to record the command and pick its step. The delay and the backing transport's work run
 * with the mutex released.
 */
#include "testing/scripted_transport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "internal/base/format.h"

namespace mizo::testing {

// A value of -1 in high means no digit is pending; nibble yields 0 to 15, so the two cannot be
// confused. Blanks are skipped even inside a pair: "3 B" and "3B" both give 0x3B.
Bytes Hex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    std::fprintf(stderr, "testing::Hex: bad digit %c\n", c);
    std::abort();
  };
  Bytes out;
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    if (high < 0) {
      high = nibble(c);
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | nibble(c)));
      high = -1;
    }
  }
  if (high >= 0) {
    std::fprintf(stderr, "testing::Hex: odd number of digits\n");
    std::abort();
  }
  return out;
}

ScriptedTransport::ScriptedTransport(std::string reader, Bytes atr) : reader_(std::move(reader)), atr_(std::move(atr)) {}

ScriptedTransport& ScriptedTransport::Push(ScriptStep step) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(step));
  return *this;
}

// The status word follows the data high byte first: 0x9000 adds 90 00. With empty data the answer
// is those two bytes alone.
ScriptedTransport& ScriptedTransport::Answer(Bytes data, std::uint16_t sw) {
  data.push_back(static_cast<std::uint8_t>(sw >> 8));
  data.push_back(static_cast<std::uint8_t>(sw));
  return Push(ScriptStep{.answer = std::move(data)});
}

ScriptedTransport& ScriptedTransport::Fail(base::Error err) { return Push(ScriptStep{.failure = std::move(err)}); }

ScriptedTransport& ScriptedTransport::ForwardThenFail(base::Error err) {
  return Push(ScriptStep{.failure = std::move(err), .forward = true});
}

// The stored failure shows up only if the full delay passes; a context that ends sooner makes
// Transmit return the context's error instead.
ScriptedTransport& ScriptedTransport::BlockUntilCanceled() {
  return Push(ScriptStep{.delay = kUntilCanceled, .failure = base::New("scripted transport: delay ran out")});
}

void ScriptedTransport::SetBacking(std::shared_ptr<card::Transport> backing) {
  std::lock_guard lock(mu_);
  backing_ = std::move(backing);
}

void ScriptedTransport::SetProtocol(std::string protocol) {
  std::lock_guard lock(mu_);
  protocol_ = std::move(protocol);
}

void ScriptedTransport::FailConnect(base::Error err) {
  std::lock_guard lock(mu_);
  connect_failure_ = std::move(err);
}

void ScriptedTransport::FailATR(base::Error err) {
  std::lock_guard lock(mu_);
  atr_failure_ = std::move(err);
}

std::vector<Bytes> ScriptedTransport::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

std::size_t ScriptedTransport::Remaining() const {
  std::lock_guard lock(mu_);
  return script_.size();
}

int ScriptedTransport::ConnectCalls() const {
  std::lock_guard lock(mu_);
  return connects_;
}

int ScriptedTransport::DisconnectCalls() const {
  std::lock_guard lock(mu_);
  return disconnects_;
}

// Counts commands since construction, so it returns at once if n were already recorded. The wait
// releases mu_, which lets Transmit add to sent_.
bool ScriptedTransport::WaitTransmits(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return sent_cv_.wait_for(lock, timeout, [&] { return sent_.size() >= n; });
}

base::Result<Bytes> ScriptedTransport::ATR(const base::Context&) {
  std::lock_guard lock(mu_);
  if (atr_failure_) return base::Fail(atr_failure_);
  return atr_;
}

base::Result<void> ScriptedTransport::Connect(const base::Context&) {
  std::lock_guard lock(mu_);
  // Counted before the failure check, so refused attempts are included.
  ++connects_;
  if (connect_failure_) return base::Fail(connect_failure_);
  return base::Ok();
}

base::Result<void> ScriptedTransport::Disconnect(const base::Context&, bool) {
  std::lock_guard lock(mu_);
  ++disconnects_;
  return base::Ok();
}

std::string ScriptedTransport::ReaderName() { return reader_; }

std::string ScriptedTransport::Protocol() {
  std::lock_guard lock(mu_);
  return protocol_;
}

base::Result<Bytes> ScriptedTransport::Transmit(const base::Context& ctx, std::span<const std::uint8_t> apdu) {
  std::optional<ScriptStep> step;
  std::shared_ptr<card::Transport> backing;
  {
    // Recording and popping share one critical section, so with concurrent callers the order in
    // sent_ matches the order in which steps are handed out.
    std::lock_guard lock(mu_);
    sent_.emplace_back(apdu.begin(), apdu.end());
    if (!script_.empty()) {
      step = std::move(script_.front());
      script_.pop_front();
    }
    // The copied pointer keeps this backing transport alive for the exchange even if SetBacking
    // replaces it meanwhile.
    backing = backing_;
  }
  // Must come before the delay, so that WaitTransmits can wake while this exchange is still
  // blocked.
  sent_cv_.notify_all();

  if (!step) {
    if (backing) return backing->Transmit(ctx, apdu);
    return base::Fail(base::Errorf("scripted transport: no step for APDU {}", base::HexUpper(apdu)));
  }
  // The four-iterator form also compares lengths, so a command that is only a prefix of the
  // expected one does not match. The step is used up either way.
  if (step->expect && !std::equal(apdu.begin(), apdu.end(), step->expect->begin(), step->expect->end())) {
    return base::Fail(base::Errorf("scripted transport: got APDU {}, want {}", base::HexUpper(apdu),
                                   base::HexUpper(*step->expect)));
  }
  if (step->delay > std::chrono::nanoseconds::zero() && ctx.WaitFor(step->delay)) return base::Fail(ctx.Err());
  if (step->forward) {
    if (!backing) return base::Fail(base::New("scripted transport: forward step without backing transport"));
    // The backing transport is called before failure is looked at; when failure is set, its result
    // is dropped, whether answer or error.
    auto answer = backing->Transmit(ctx, apdu);
    if (step->failure) return base::Fail(step->failure);
    return answer;
  }
  if (step->failure) return base::Fail(step->failure);
  return step->answer;
}

}  // namespace mizo::testing
