// A cancellation flag that one thread sets and the thread doing the work watches, with wake-up
// callbacks so that work blocked in a poll learns of it at once rather than at its next tick.
//
// Every member may be called from any thread. Copies share one flag: hand a copy to the work
// and keep one to cancel with. A default-made token is never cancelled unless cancel() is called
// on it or on one of its copies.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace tvx {

class CancelToken {
 public:
  CancelToken();

  // Sets the flag and runs every registered wake-up once. Idempotent.
  void cancel() const;
  bool cancelled() const;

  // While a Subscription lives, cancel() calls `wake` (on the cancelling thread). When the token
  // is already cancelled, `wake` runs at once, on the subscribing thread. The destructor waits
  // for a wake-up that is running, so whatever `wake` touches may be destroyed right after.
  // `wake` runs under the token's lock: it must be short and must not call back into the token.
  class Subscription {
   public:
    Subscription() = default;
    ~Subscription();
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

   private:
    friend class CancelToken;
    struct State;
    Subscription(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    void reset();
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Subscription subscribe(std::function<void()> wake) const;

 private:
  std::shared_ptr<Subscription::State> state_;
};

}  // namespace tvx
