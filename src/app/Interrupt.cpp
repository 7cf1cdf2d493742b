/*
 * Turns SIGINT and SIGTERM into work on a watcher thread. The handler counts each signal, ends the
 * process on the second, and otherwise writes the signal number to a pipe. The watcher reads the
 * pipe and runs the installed InterruptAction under actionMutex; installing and removing an action
 * take the same mutex, so a destructor waits for an action in progress. A zero byte tells the
 * watcher to stop.
 */
#include "app/Interrupt.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "core/Kernel.h"
#include "core/Utils.h"

namespace tvx {
namespace {

std::atomic<bool> requested{false};
std::atomic<bool> reported{false};
// Counted in the handler itself so that a second signal ends the process even when the
// watcher thread is busy (a clean-up that hangs is exactly when the user presses again).
std::atomic<int> signalsSeen{0};
std::atomic<int> wakeFd{-1};

std::mutex actionMutex;
std::optional<std::function<void()>> action;                                 // guarded by actionMutex
InterruptAction::Request actionRequest = InterruptAction::Request::endsRun;  // guarded by actionMutex

// Signal numbers are never zero, so this byte cannot be mistaken for a signal.
constexpr char STOP_BYTE = 0;

extern "C" void onSignal(int signo) {
  // The second signal exits at once with 128 plus its number, 130 for SIGINT.
  if (signalsSeen.fetch_add(1) > 0) {
    _exit(128 + signo);
  }
  // write may change errno, which the interrupted code could be about to read.
  const int saved = errno;
  const char byte = static_cast<char>(signo);
  const int fd = wakeFd.load();
  if (fd >= 0) {
    [[maybe_unused]] auto written = ::write(fd, &byte, 1);
  }
  errno = saved;
}

struct sigaction previousInt {};
struct sigaction previousTerm {};

void runAction() {
  std::lock_guard lock(actionMutex);
  // A request with no action installed, or one that ends the run, marks the run as interrupted; a
  // handedOver action leaves that to its own work.
  if (!action || actionRequest == InterruptAction::Request::endsRun) {
    requested = true;
  }
  if (!action) {
    return;
  }
  // Moved out and reset before the call, so each request runs the action only once.
  auto fn = std::move(*action);
  action.reset();
  try {
    fn();
  } catch (const std::exception& e) {
    getLogger("tvx.interrupt")->warning(std::string("Stopping on user request failed: ") + e.what());
  }
}

}  // namespace

bool interruptRequested() { return requested.load(); }

void throwIfInterrupted() {
  if (requested.load()) {
    throw UserInterrupt();
  }
}

void reportUserInterrupt() {
  if (!reported.exchange(true)) {
    flushPrint("");
    flushPrint("Exiting on user request (Ctrl+C)...");
  }
}

InterruptAction::InterruptAction(std::function<void()> fn, Request request) {
  {
    std::lock_guard lock(actionMutex);
    action = std::move(fn);
    actionRequest = request;
  }
  // A request that came before installing drops the new action without running it and throws
  // UserInterrupt.
  if (requested.load()) {
    std::lock_guard lock(actionMutex);
    action.reset();
    throw UserInterrupt();
  }
}

InterruptAction::~InterruptAction() {
  std::lock_guard lock(actionMutex);
  action.reset();
  actionRequest = Request::endsRun;
}

InterruptWatcher::InterruptWatcher() {
  if (::pipe2(pipe_, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "Cannot create the interrupt pipe");
  }
  wakeFd = pipe_[1];
  thread_ = std::thread([this] { watch(); });

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  // Restart interrupted system calls: the signal may land on any thread of the program.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &previousInt);
  ::sigaction(SIGTERM, &sa, &previousTerm);
}

InterruptWatcher::~InterruptWatcher() {
  ::sigaction(SIGINT, &previousInt, nullptr);
  ::sigaction(SIGTERM, &previousTerm, nullptr);
  // Cleared before the stop byte, so the handler writes nothing more to the pipe.
  wakeFd = -1;
  const char stop = STOP_BYTE;
  [[maybe_unused]] auto written = ::write(pipe_[1], &stop, 1);
  if (thread_.joinable()) {
    thread_.join();
  }
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void InterruptWatcher::watch() {
  for (;;) {
    char byte = STOP_BYTE;
    const auto n = ::read(pipe_[0], &byte, 1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // End of file or a read error stops the watcher, just as the stop byte does.
    if (n <= 0 || byte == STOP_BYTE) {
      return;
    }
    runAction();
  }
}

void resetInterruptForTesting() {
  requested = false;
  reported = false;
  signalsSeen = 0;
}

void requestInterruptForTesting() {
  signalsSeen.fetch_add(1);
  runAction();
}

}  // namespace tvx
