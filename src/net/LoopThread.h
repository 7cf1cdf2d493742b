// An Asio event loop on a thread of its own: other threads hand it work (post), or run a
// coroutine on it and wait for the outcome (submit); it is stopped and joined when its owner goes.
//
// Threads: every member may be called from any thread, with these exceptions: submit() and join()
// refuse to run on the loop's own thread (they would wait for themselves), and the destructor
// must not run there either. A task that throws does not end the loop: the error goes to the
// error handler (on the loop thread) and the loop carries on.
//
// Typical use:
//   LoopThread loop("WebRTC");
//   auto offer = loop.submit(manager.createOfferAsync(...), std::chrono::seconds(15));
//
// Lifetime: the loop is kept waiting for work until finish() (it then ends once out of work) or
// stop() (it ends after the handler that is running; pending work is dropped, unrun, when the
// LoopThread is destroyed). Objects whose sockets or timers live on the loop must go before it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "net/NetErrors.h"

namespace tvx::net {

namespace asio = boost::asio;

class LoopThread {
 public:
  using Executor = asio::io_context::executor_type;
  // Receives what a task threw, on the loop thread. It may call stop().
  using ErrorHandler = std::function<void(std::exception_ptr)>;
  static constexpr std::chrono::milliseconds NO_LIMIT = std::chrono::milliseconds::max();

  // `name` appears in messages ("No answer from the {name} loop within 15000 ms"). Without a
  // handler, task errors are logged as "Unhandled error on the {name} loop: {error}".
  explicit LoopThread(std::string name, ErrorHandler onError = {});
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  const std::string& name() const { return name_; }
  asio::io_context& context() { return context_; }
  Executor executor() { return context_.get_executor(); }
  bool isLoopThread() const { return std::this_thread::get_id() == threadId_.load(); }
  // False once the loop has ended (finished, stopped).
  bool running() const;

  // Runs `fn` on the loop, later; never on the calling thread.
  template <class F>
  void post(F&& fn) {
    asio::post(context_, std::forward<F>(fn));
  }

  // Runs the coroutine on the loop and returns its result, or rethrows its error, here. Throws
  // TimeoutError when no outcome comes within `limit` (the task itself is left to run on: give it
  // limits of its own), CancelledError when the loop ends first, and std::logic_error on the loop
  // thread. `limit` of NO_LIMIT waits as long as it takes.
  template <class T>
  T submit(asio::awaitable<T> task, std::chrono::milliseconds limit);
  // The same for a function that makes the coroutine, called on the loop.
  template <class F>
  auto submit(F&& makeTask, std::chrono::milliseconds limit) -> typename std::invoke_result_t<F>::value_type {
    using T = typename std::invoke_result_t<F>::value_type;
    return submit<T>(
        [](std::decay_t<F> make) -> asio::awaitable<T> { co_return co_await make(); }(std::forward<F>(makeTask)),
        limit);
  }

  // Lets the loop end once it has no more work (no pending handlers, timers or sockets waiting).
  void finish();
  // Ends the loop after the running handler; work not yet run stays unrun.
  void stop();
  // Waits for the loop thread to end; the timed form returns false when it has not by then.
  void join();
  bool join(std::chrono::milliseconds timeout);

 private:
  template <class T>
  struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
  };

  void run();
  void refuseOnLoop(const char* what) const;
  // Waits until `done()` or the loop ends, at most `limit`; throws TimeoutError / CancelledError.
  void awaitOutcome(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done,
                    std::chrono::milliseconds limit);

  std::string name_;
  ErrorHandler onError_;
  asio::io_context context_;
  std::optional<asio::executor_work_guard<Executor>> keepAlive_;

  mutable std::mutex mutex_;  // ended_, the outcomes of submit
  std::condition_variable changed_;
  bool ended_ = false;

  std::mutex joinMutex_;
  std::thread thread_;
  std::atomic<std::thread::id> threadId_;
};

template <class T>
T LoopThread::submit(asio::awaitable<T> task, std::chrono::milliseconds limit) {
  refuseOnLoop("submit");
  struct Empty {};
  using Stored = std::conditional_t<std::is_void_v<T>, Empty, T>;
  auto outcome = std::make_shared<Outcome<Stored>>();
  auto finished = [this, outcome](std::exception_ptr error, auto&&... value) {
    std::lock_guard lock(mutex_);
    outcome->error = error;
    if constexpr (sizeof...(value) == 1) {
      if (!error) outcome->value.emplace(std::forward<decltype(value)>(value)...);
    } else {
      if (!error) outcome->value.emplace();
    }
    outcome->done = true;
    changed_.notify_all();
  };
  asio::co_spawn(context_, std::move(task), std::move(finished));
  std::unique_lock lock(mutex_);
  awaitOutcome(
      lock, [&] { return outcome->done; }, limit);
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
}

}  // namespace tvx::net
