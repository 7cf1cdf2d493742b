// A group of worker threads with one stop request and a bounded join: the shape of every place
// that starts N threads for a job (an upload's chunk requests, relay probes, background reports),
// written once.
//
// Threads: add, requestStop, stopRequested, join and firstError from the owning thread; the
// workers get a std::stop_token and may call requestStop() themselves (one worker's failure
// stopping its siblings). The destructor asks the workers to stop and joins them all: a worker
// must watch its token (or end by itself) for that to return.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace tvx::net {

class WorkerGroup {
 public:
  using Body = std::function<void(std::stop_token)>;

  WorkerGroup() = default;
  ~WorkerGroup();
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  // Starts one worker; its name is what join() reports when it is late. An exception that
  // escapes the body is kept (the first one, see firstError) and asks the whole group to stop.
  void add(std::string name, Body body);
  // Starts `count` workers named "NAME #i", each running the same body.
  void add(const std::string& name, std::size_t count, const Body& body);

  void requestStop() { stop_.request_stop(); }
  bool stopRequested() const { return stop_.stop_requested(); }
  std::stop_token stopToken() const { return stop_.get_token(); }

  // Waits up to `limit` for every worker to end and joins those that did. Returns the names of
  // the ones still running (empty when all have ended); they stay in the group, and a later
  // join or the destructor waits for them again.
  std::vector<std::string> join(std::chrono::milliseconds limit);
  // Waits for every worker without a limit.
  void join();

  // The first exception a worker let escape, or none.
  std::exception_ptr firstError() const;

 private:
  struct Worker {
    std::string name;
    bool done = false;
    std::jthread thread;
  };

  void finished(Worker& worker, std::exception_ptr error);
  void joinFinishedLocked(std::unique_lock<std::mutex>& lock);

  std::stop_source stop_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Worker> workers_;  // a list: a running worker holds a reference to its entry
  std::exception_ptr error_;
};

}  // namespace tvx::net
