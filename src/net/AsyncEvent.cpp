#include "net/AsyncEvent.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tvx::net {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct AsyncEvent::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  bool woken = false;
};

// Takes a waiter off the list on every way out of the wait, the coroutine frame being destroyed
// with its loop included, so that set() never reaches a timer that is gone.
class AsyncEvent::Registration {
 public:
  explicit Registration(AsyncEvent& event, Waiter& waiter) : event_(event), waiter_(waiter) {}
  ~Registration() {
    std::lock_guard lock(event_.mutex_);
    event_.waiters_.erase(&waiter_);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  AsyncEvent& event_;
  Waiter& waiter_;
};

void AsyncEvent::set() {
  std::lock_guard lock(mutex_);
  set_ = true;
  ++sets_;
  for (Waiter* waiter : waiters_) {
    waiter->woken = true;
    waiter->timer.cancel();
  }
  waiters_.clear();
  changed_.notify_all();
}

void AsyncEvent::clear() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool AsyncEvent::isSet() const {
  std::lock_guard lock(mutex_);
  return set_;
}

asio::awaitable<void> AsyncEvent::wait() { co_await waitUntil(Clock::time_point::max()); }

asio::awaitable<bool> AsyncEvent::wait(Clock::duration limit) {
  const auto now = Clock::now();
  const auto deadline = limit >= Clock::time_point::max() - now ? Clock::time_point::max() : now + limit;
  co_return co_await waitUntil(deadline);
}

asio::awaitable<bool> AsyncEvent::waitUntil(Clock::time_point deadline) {
  Waiter waiter(co_await asio::this_coro::executor);
  Registration registration(*this, waiter);
  boost::system::error_code ignored;
  auto token = asio::redirect_error(asio::use_awaitable, ignored);
  // The wait starts under the lock, so a set() on another thread lands either before (the timer
  // is made to expire at once) or after (it cancels the timer), never in between.
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [this, &waiter, deadline](auto handler) {
        std::lock_guard lock(mutex_);
        if (set_) {
          waiter.woken = true;
          waiter.timer.expires_at(Clock::time_point::min());
        } else {
          waiter.timer.expires_at(deadline);
          waiters_.insert(&waiter);
        }
        waiter.timer.async_wait(std::move(handler));
      },
      token);
  std::lock_guard lock(mutex_);
  co_return waiter.woken || set_;
}

bool AsyncEvent::waitBlocking(Clock::duration limit) {
  std::unique_lock lock(mutex_);
  const auto seen = sets_;
  const auto woken = [&] { return set_ || sets_ != seen; };
  const auto now = Clock::now();
  if (limit >= Clock::time_point::max() - now) {
    changed_.wait(lock, woken);
    return true;
  }
  return changed_.wait_until(lock, now + limit, woken);
}

}  // namespace tvx::net
