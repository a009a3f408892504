// The memory that the request bodies in flight may take, all connections of
// a server together (Options::max_body_bytes_in_flight). Internal to the
// server.
//
// Handlers buffer what they read of a body, so a request takes its share
// (BodyShare) before any body byte reaches its handler: the declared length
// within the body's limit at the first read, or, for a chunked body, what
// each read may bring. The share goes back once the handler has returned,
// with whatever it buffered. A request that cannot have its share is
// answered 503 and its connection closed: nothing beyond the budget is
// ever read.
//
// No deadlock: only a request that holds nothing yet may wait for room, and
// only for a bounded time; one that holds a share and needs more fails at
// once, so a waiter never holds what another waits for.
//
// Thread safety: BodyBudget may be used from any thread; a BodyShare
// belongs to one connection's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "internal/base/context.h"

namespace mizo::httpserver {

// Answers refused for the budget carry Retry-After with this many seconds:
// room comes back as soon as requests in progress end.
inline constexpr int kBodyBudgetRetryAfterSeconds = 1;
// How long a request that holds no share waits for room before it is
// refused: enough for other uploads in progress on a quick link to end.
inline constexpr std::chrono::seconds kBodyBudgetWait{2};

class BodyBudget {
 public:
  // capacity 0 or less: no bound (shares are still counted).
  explicit BodyBudget(int64_t capacity) : capacity_(capacity) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes n bytes, waiting until they fit or ctx ends (false then). More
  // than the whole capacity never fits and fails at once.
  bool Take(const base::Context& ctx, int64_t n);
  // Takes n bytes only when they fit now.
  bool TryTake(int64_t n);
  // Gives back n bytes taken before.
  void Give(int64_t n);

  int64_t Capacity() const { return capacity_; }
  int64_t InUse() const;

 private:
  bool Fits(int64_t n) const;  // mu_ held

  const int64_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t used_ = 0;  // guarded by mu_
};

// One request's share of a budget. budget must outlive it.
class BodyShare {
 public:
  explicit BodyShare(BodyBudget& budget) : budget_(budget) {}
  ~BodyShare() { Release(); }
  BodyShare(const BodyShare&) = delete;
  BodyShare& operator=(const BodyShare&) = delete;

  // Grows the share to at least n bytes. Holding nothing yet, it may wait
  // for room while ctx lasts; holding some, it never waits. False when the
  // share could not grow; what it held is kept.
  bool GrowTo(const base::Context& ctx, int64_t n);
  // GrowTo without waiting.
  bool TryGrowTo(int64_t n);
  // Gives the whole share back.
  void Release();
  int64_t Held() const { return held_; }

 private:
  BodyBudget& budget_;
  int64_t held_ = 0;
};

}  // namespace mizo::httpserver
