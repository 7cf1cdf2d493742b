// Ctrl+C and SIGTERM: the first one asks the run to end cleanly (the share releases its tunnel
// and the process ends with status 0); a second one ends the process at once.
#pragma once

#include <functional>
#include <stdexcept>
#include <thread>

namespace tvx {

// Raised on the main thread where it notices the request; the share flow and main turn it into
// "Exiting on user request (Ctrl+C)..." and status 0.
class UserInterrupt : public std::runtime_error {
 public:
  UserInterrupt() : std::runtime_error("Interrupted by the user") {}
};

// Whether the user asked the run to end.
bool interruptRequested();
void throwIfInterrupted();
// Prints the empty line and "Exiting on user request (Ctrl+C)..." unless it was printed already.
void reportUserInterrupt();

// What to do on the watcher thread when the request comes, so that a blocking wait on the main
// thread returns (stop the server, give up waiting for the tunnel). While one is installed a
// request runs it once; installing it after the request runs it at once. Removing it waits for
// a call in progress, so whatever the action touches may be destroyed right afterwards.
class InterruptAction {
 public:
  // What a request means besides running the action.
  enum class Request {
    endsRun,     // the run ends: interruptRequested() turns true
    handedOver,  // the action hands it to work that decides for itself (an add-on's command ends
                 // with its own status or raises): interruptRequested() stays false
  };
  explicit InterruptAction(std::function<void()> action, Request request = Request::endsRun);
  ~InterruptAction();
  InterruptAction(const InterruptAction&) = delete;
  InterruptAction& operator=(const InterruptAction&) = delete;
};

// Installs the SIGINT and SIGTERM handlers and the thread that acts on them; restores the
// previous handlers and stops the thread when destroyed. One per process.
class InterruptWatcher {
 public:
  InterruptWatcher();
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

 private:
  void watch();
  int pipe_[2] = {-1, -1};
  std::thread thread_;
};

// Tests: forget an earlier request.
void resetInterruptForTesting();
// Tests: act as if a signal had arrived (without a watcher: runs the installed action here).
void requestInterruptForTesting();

}  // namespace tvx
