/*
 * Runs an io_context on a dedicated thread, held open by a work guard until finish() or stop(). A
 * task's exception goes to the error handler and the loop resumes. When run ends, the thread sets
 * ended_ under mutex_ and wakes every waiter, including submit's awaitOutcome and the timed join.
 */
#include "net/LoopThread.h"

#include "core/Kernel.h"

namespace tvx::net {

namespace {

// Rethrows the captured exception only to read its message; anything that is not a std::exception
// becomes "unknown error".
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

LoopThread::LoopThread(std::string name, ErrorHandler onError)
    : name_(std::move(name)), onError_(std::move(onError)), keepAlive_(std::in_place, context_.get_executor()) {
  if (!onError_) {
    onError_ = [logger = getLogger("tvx.net.loop"), name = name_](std::exception_ptr error) {
      logger->error("Unhandled error on the " + name + " loop: " + describe(error));
    };
  }
  thread_ = std::thread([this] { run(); });
  threadId_ = thread_.get_id();
}

LoopThread::~LoopThread() {
  if (isLoopThread()) {
    // The loop's own stack still uses this object: nothing sound is left to do.
    std::terminate();
  }
  stop();
  join();
}

void LoopThread::run() {
  for (;;) {
    try {
      context_.run();
      // run() returns normally only once the context is stopped or out of work; after a thrown
      // task the loop simply calls run() again.
      break;
    } catch (...) {
      // One task's failure must not take the loop, and every other task on it, down with it.
      try {
        onError_(std::current_exception());
      } catch (...) {
      }
    }
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

bool LoopThread::running() const {
  std::lock_guard lock(mutex_);
  return !ended_;
}

void LoopThread::refuseOnLoop(const char* what) const {
  if (isLoopThread())
    throw std::logic_error(std::string(what) + " called on the " + name_ + " loop thread, which would wait for itself");
}

void LoopThread::awaitOutcome(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done,
                              std::chrono::milliseconds limit) {
  // Counting ended_ as settled keeps a waiter from blocking forever on a task the loop will never
  // finish.
  const auto settled = [&] { return done() || ended_; };
  if (limit == NO_LIMIT) {
    changed_.wait(lock, settled);
  } else if (!changed_.wait_for(lock, limit, settled)) {
    throw TimeoutError("No answer from the " + name_ + " loop within " + std::to_string(limit.count()) + " ms");
  }
  if (!done()) throw CancelledError("The " + name_ + " loop ended before the task finished");
}

void LoopThread::finish() {
  // The guard is not thread-safe on its own; the loop only ever sees its count.
  std::lock_guard lock(mutex_);
  if (keepAlive_) keepAlive_->reset();
}

void LoopThread::stop() { context_.stop(); }

void LoopThread::join() {
  refuseOnLoop("join");
  std::lock_guard lock(joinMutex_);
  if (thread_.joinable()) thread_.join();
}

bool LoopThread::join(std::chrono::milliseconds timeout) {
  refuseOnLoop("join");
  {
    std::unique_lock lock(mutex_);
    // Waits on the ended_ flag rather than on the thread, so the join that follows only has to
    // collect a thread that has already left run().
    if (!changed_.wait_for(lock, timeout, [this] { return ended_; })) return false;
  }
  join();
  return true;
}

}  // namespace tvx::net
