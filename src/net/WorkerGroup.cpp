/*
 * Runs named worker threads that share one stop source, and joins them as they report done. Each
 * thread's lambda catches whatever its body throws and calls finished, which marks the worker's
 * list entry done under the mutex, keeps the first exception, asks the group to stop on failure
 * and wakes the condition variable. Both join overloads wait on that condition variable, then move
 * done entries out of the list and join their threads with the mutex released.
 */
#include "net/WorkerGroup.h"

namespace tvx::net {

WorkerGroup::~WorkerGroup() {
  // Stop first: join() waits without a limit, so a body that watches its token must be told to end
  // before the wait, or the destructor would block.
  requestStop();
  join();
}

void WorkerGroup::add(std::string name, Body body) {
  // The lock is held until the jthread is stored in the entry, so a body that ends at once cannot
  // be marked done, spliced and joined before worker.thread is assigned.
  std::lock_guard lock(mutex_);
  Worker& worker = workers_.emplace_back();
  worker.name = std::move(name);
  // The group's own token, not the jthread's: one stop request reaches every worker.
  worker.thread = std::jthread([this, &worker, body = std::move(body), token = stop_.get_token()] {
    std::exception_ptr error;
    try {
      body(token);
    } catch (...) {
      error = std::current_exception();
    }
    finished(worker, error);
  });
}

void WorkerGroup::add(const std::string& name, std::size_t count, const Body& body) {
  // Names count from 1: count 3 with name "probe" gives "probe #1", "probe #2" and "probe #3";
  // count 0 starts none.
  for (std::size_t i = 1; i <= count; ++i) add(name + " #" + std::to_string(i), body);
}

void WorkerGroup::finished(Worker& worker, std::exception_ptr error) {
  {
    std::lock_guard lock(mutex_);
    worker.done = true;
    if (error && !error_) error_ = error;
  }
  if (error) requestStop();
  changed_.notify_all();
}

void WorkerGroup::joinFinishedLocked(std::unique_lock<std::mutex>& lock) {
  std::list<Worker> ended;
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    // splice moves the node without copying it, so the worker's reference to its entry stays valid
    // while its thread is joined.
    if (it->done) ended.splice(ended.end(), workers_, it);
    it = next;
  }
  // A finished worker may still be between its last notify and its return: join outside the lock.
  lock.unlock();
  for (auto& worker : ended) worker.thread.join();
  lock.lock();
}

std::vector<std::string> WorkerGroup::join(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [this] {
    for (const auto& worker : workers_) {
      if (!worker.done) return false;
    }
    return true;
  });
  // Joins whatever finished, even when the wait ran out; entries not yet done stay in the list.
  joinFinishedLocked(lock);
  std::vector<std::string> late;
  for (const auto& worker : workers_) late.push_back(worker.name);
  return late;
}

void WorkerGroup::join() {
  std::unique_lock lock(mutex_);
  while (!workers_.empty()) {
    // Waits for any one worker rather than all, so threads are joined as they end; an empty group
    // returns at once.
    changed_.wait(lock, [this] {
      for (const auto& worker : workers_) {
        if (worker.done) return true;
      }
      return false;
    });
    joinFinishedLocked(lock);
  }
}

std::exception_ptr WorkerGroup::firstError() const {
  std::lock_guard lock(mutex_);
  return error_;
}

}  // namespace tvx::net
