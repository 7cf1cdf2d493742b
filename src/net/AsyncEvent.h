// A thread-safe event: coroutines on any Asio loop wait for it without holding their loop, plain
// threads wait for it blocking, and any thread sets it (or clears it again).
//
// Threads: set, clear and isSet from any thread. wait() from a coroutine, on the loop the
// coroutine runs on; waitBlocking() from a plain thread only (on a loop thread it would hold the
// loop). The event must outlive its waiters.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tvx::net {

class AsyncEvent {
 public:
  AsyncEvent() = default;
  AsyncEvent(const AsyncEvent&) = delete;
  AsyncEvent& operator=(const AsyncEvent&) = delete;

  // Wakes every waiter; the event stays set until clear().
  void set();
  void clear();
  bool isSet() const;

  // Returns once the event is set (at once when it is already).
  boost::asio::awaitable<void> wait();
  // True when the event was set before the limit ran out. A set() followed at once by clear()
  // still wakes the waiters that were waiting with true.
  boost::asio::awaitable<bool> wait(std::chrono::steady_clock::duration limit);
  // The same for a plain thread, blocking it.
  bool waitBlocking(std::chrono::steady_clock::duration limit);

 private:
  struct Waiter;
  class Registration;
  boost::asio::awaitable<bool> waitUntil(std::chrono::steady_clock::time_point deadline);

  // Guards the flag and, for the waiters it lists, every call on their timers: a timer is not
  // safe to touch from two threads, and set() cancels it from the setting thread.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
  std::uint64_t sets_ = 0;  // how often set() ran, so that a blocked thread sees a set-then-clear
  std::set<Waiter*> waiters_;
};

}  // namespace tvx::net
