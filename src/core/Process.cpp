#include "core/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/Environment.h"
#include "core/UniqueFd.h"

extern char** environ;

namespace tvx {

namespace {

// This process's environment with the changes applied, as "NAME=value" entries.
std::vector<std::string> environmentWith(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    if (changes.count(text.substr(0, text.find('='))) == 0) result.push_back(std::move(text));
  }
  for (const auto& [name, value] : changes)
    if (value) result.push_back(name + "=" + *value);
  return result;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  result.reserve(strings.size() + 1);
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

int decodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// What the child does between fork and exec, prepared beforehand: only async-signal-safe calls
// may run there, as other threads of ours may have held locks at the moment of the fork.
struct ChildSetup {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* workingDirectory;  // nullptr: stay
  int input;
  int output;
  int error;
  int failure;  // gets errno when something fails before exec
  pid_t parent;
  bool detached;  // forks once more and starts a session, so nothing of ours is its parent
};

// The descriptor as the child's `target`, kept open across exec.
bool installFd(int fd, int target) {
  if (fd == target) return ::fcntl(target, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

[[noreturn]] void runChild(const ChildSetup& setup) noexcept {
  auto fail = [&] {
    const int error = errno;
    [[maybe_unused]] const auto written = ::write(setup.failure, &error, sizeof error);
    ::_exit(127);
  };
  if (setup.detached) {
    // The middle child exits at once and is reaped by the caller; the grandchild is inherited
    // by init, which reaps it whenever it ends.
    const pid_t grandchild = ::fork();
    if (grandchild < 0) fail();
    if (grandchild > 0) ::_exit(0);
    ::setsid();
  } else {
    ::setpgid(0, 0);
#if defined(__linux__)
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent went away before the line above took effect: nobody would stop this child.
    if (::getppid() != setup.parent) ::_exit(127);
#endif
  }
  // Our handlers and ignored signals are no business of the program we start.
  for (int signo = 1; signo < NSIG; ++signo) {
    if (signo == SIGKILL || signo == SIGSTOP) continue;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(signo, &action, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);  // NOLINT(concurrency-mt-unsafe): the forked child has one thread
  if (!installFd(setup.input, STDIN_FILENO) || !installFd(setup.output, STDOUT_FILENO) ||
      !installFd(setup.error, STDERR_FILENO))
    fail();
  if (setup.workingDirectory != nullptr && ::chdir(setup.workingDirectory) != 0) fail();
  ::execve(setup.program, setup.argv, setup.envp);
  fail();
  ::_exit(127);
}

// Forks a child that runs `setup`; the child's id. No handler of ours may run in the child
// before its signals are reset, so every signal is blocked across the fork.
pid_t forkChild(const ChildSetup& setup, const std::string& name) {
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) runChild(setup);
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) throw std::system_error(forkError, std::generic_category(), "Cannot start " + name);
  return pid;
}

}  // namespace

struct Process::State {
  std::string name;  // argv[0], for messages
  pid_t pid = -1;
  std::optional<int> status;  // set once reaped
  std::chrono::milliseconds terminateGrace{0};
  UniqueFd input;

  std::thread reader;
  Pipe stopReader;  // a byte here ends the reader; both ends live as long as the state

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> lines;  // guarded by mutex
  std::size_t lineBytes = 0;      // guarded by mutex
  std::string partial;            // guarded by mutex
  bool ended = false;             // guarded by mutex
  bool waitWhenFull = false;      // guarded by mutex
  bool stopping = false;          // guarded by mutex
  std::size_t lineLimit = 0;

  void dropOverLimit() {
    while (lineBytes > lineLimit && lines.size() > 1) {
      lineBytes -= lines.front().size();
      lines.pop_front();
    }
  }

  void addLine(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    for (std::size_t start = 0; start == 0 || start < line.size(); start += lineLimit) {
      std::string piece = line.substr(start, lineLimit);
      lineBytes += piece.size();
      lines.push_back(std::move(piece));
    }
    if (!waitWhenFull) dropOverLimit();
  }

  void addOutput(std::string_view bytes) {
    partial.append(bytes);
    std::size_t start = 0;
    for (std::size_t end; (end = partial.find('\n', start)) != std::string::npos; start = end + 1)
      addLine(partial.substr(start, end - start));
    partial.erase(0, start);
    while (partial.size() > lineLimit) {
      addLine(partial.substr(0, lineLimit));
      partial.erase(0, lineLimit);
    }
  }

  void read(UniqueFd out, UniqueFd err, bool separate, const std::function<void(Stream, std::string_view)>& onOutput);
  void reap(int raw) { status = decodeStatus(raw); }
  void stopReading() noexcept;
  // Signals the group, or the child alone when it has no group of its own.
  void signalGroup(int signo) const noexcept {
    if (::kill(-pid, signo) != 0) ::kill(pid, signo);
  }
};

void Process::State::read(UniqueFd out, UniqueFd err, bool separate,
                          const std::function<void(Stream, std::string_view)>& onOutput) {
  UniqueFd* streams[2] = {&out, &err};
  char buffer[64 * 1024];
  while (out || err) {
    {
      // Full and told not to drop: the child waits on its pipe until lines are taken.
      std::unique_lock lock(mutex);
      changed.wait(lock, [this] { return stopping || !waitWhenFull || lineBytes < lineLimit; });
      if (stopping) break;
    }
    pollfd fds[3] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {stopReader.read.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;
    for (int i = 0; i < 2; ++i) {
      if (!*streams[i] || fds[i].revents == 0) continue;
      const ssize_t n = ::read(streams[i]->get(), buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        streams[i]->reset();
        continue;
      }
      const std::string_view piece(buffer, static_cast<std::size_t>(n));
      const Stream stream = i == 0 ? Stream::OUT : Stream::ERR;
      if (onOutput) {
        try {
          onOutput(stream, piece);
        } catch (...) {
          // A failing observer must not end the draining: the child would block on a full pipe.
        }
      }
      if (separate && stream == Stream::ERR) continue;
      std::lock_guard lock(mutex);
      addOutput(piece);
      changed.notify_all();
    }
  }
  std::lock_guard lock(mutex);
  if (!out && !err && !partial.empty()) addLine(std::exchange(partial, {}));
  ended = true;
  changed.notify_all();
}

void Process::State::stopReading() noexcept {
  if (!reader.joinable()) return;
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  changed.notify_all();
  const char byte = 0;
  [[maybe_unused]] const auto written = ::write(stopReader.write.get(), &byte, 1);
  reader.join();
}

Process::Process(Options options) : state_(std::make_unique<State>()) {
  State& s = *state_;
  if (options.argv.empty()) throw std::invalid_argument("No program to start");
  s.name = options.argv.front();
  s.terminateGrace = options.terminateGrace;
  s.lineLimit = std::max<std::size_t>(options.lineBufferLimit, 1);
  s.waitWhenFull = options.waitWhenFull;
  const auto program = findExecutable(s.name);
  if (!program) throw std::system_error(ENOENT, std::generic_category(), "Cannot start " + s.name);

  const std::string programPath = program->string();
  const std::string workingDirectory = options.workingDirectory.string();
  auto environment = environmentWith(options.environment);
  const auto envp = pointers(environment);
  const auto argv = pointers(options.argv);

  UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull) throw std::system_error(errno, std::generic_category(), "Cannot open /dev/null");
  Pipe input;
  Pipe out;
  Pipe err;
  if (options.input == Input::PIPE) input = makePipe();
  if (options.output != Output::DISCARD) out = makePipe();
  if (options.output == Output::SEPARATE) err = makePipe();
  Pipe failure = makePipe();  // closed by a successful exec

  ChildSetup setup{};
  setup.program = programPath.c_str();
  setup.argv = argv.data();
  setup.envp = envp.data();
  setup.workingDirectory = workingDirectory.empty() ? nullptr : workingDirectory.c_str();
  setup.input = input.read ? input.read.get() : devNull.get();
  setup.output = out.write ? out.write.get() : devNull.get();
  setup.error = err.write ? err.write.get() : setup.output;
  setup.failure = failure.write.get();
  setup.parent = ::getpid();

  const pid_t pid = forkChild(setup, s.name);
  // The child does the same; whichever runs first, signals for the group never miss it.
  ::setpgid(pid, pid);
  s.pid = pid;

  failure.write.reset();
  input.read.reset();
  out.write.reset();
  err.write.reset();
  int error = 0;
  ssize_t n = 0;
  do {
    n = ::read(failure.read.get(), &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof error)) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    s.reap(raw);
    throw std::system_error(error, std::generic_category(), "Cannot start " + s.name);
  }

  s.input = std::move(input.write);
  if (!out.read) {
    s.ended = true;
    return;
  }
  s.stopReader = makePipe();
  const bool separate = options.output == Output::SEPARATE;
  s.reader = std::thread([&s, outFd = std::move(out.read), errFd = std::move(err.read), separate,
                          onOutput = std::move(options.onOutput)]() mutable {
    s.read(std::move(outFd), std::move(errFd), separate, onOutput);
  });
}

Process::~Process() {
  if (!state_) return;
  State& s = *state_;
  s.input.reset();
  if (s.pid > 0 && !s.status) terminate(s.terminateGrace);
  s.stopReading();
}

Process::Process(Process&& other) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Process old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

pid_t Process::pid() const { return state_->pid; }

void Process::writeInput(std::string_view bytes) {
  State& s = *state_;
  if (!s.input) throw std::system_error(EBADF, std::generic_category(), "Writing to " + s.name);
  // A child that stopped reading must give us EPIPE, not a signal that ends the program: blocked
  // on this thread only, and a SIGPIPE that the write raises is taken back.
  sigset_t pipeSignal;
  sigset_t previous;
  ::sigemptyset(&pipeSignal);
  ::sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  sigset_t pending;
  ::sigpending(&pending);
  const bool alreadyPending = ::sigismember(&pending, SIGPIPE) == 1;
  int error = 0;
  while (!bytes.empty()) {
    const ssize_t n = ::write(s.input.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (error == EPIPE && !alreadyPending) {
    const timespec now{};
    ::sigtimedwait(&pipeSignal, nullptr, &now);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (error != 0) throw std::system_error(error, std::generic_category(), "Writing to " + s.name);
}

void Process::closeInput() { state_->input.reset(); }

std::optional<std::string> Process::readLine(Clock::time_point deadline) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.changed.wait_until(lock, deadline, [&] { return !s.lines.empty() || s.ended; });
  if (s.lines.empty()) return std::nullopt;
  std::string line = std::move(s.lines.front());
  s.lines.pop_front();
  s.lineBytes -= line.size();
  if (s.waitWhenFull) s.changed.notify_all();  // the reader may be waiting for room
  return line;
}

std::optional<std::string> Process::readLine(std::chrono::milliseconds timeout) {
  return readLine(Clock::now() + timeout);
}

void Process::waitWhenFull(bool wait) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    s.waitWhenFull = wait;
    if (!wait) s.dropOverLimit();
  }
  s.changed.notify_all();
}

bool Process::outputEnded() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended && state_->lines.empty();
}

bool Process::waitForOutputEnd(Clock::time_point deadline) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  return s.changed.wait_until(lock, deadline, [&] { return s.ended; });
}

std::optional<int> Process::exitStatus() {
  State& s = *state_;
  if (!s.status && s.pid > 0) {
    int raw = 0;
    if (::waitpid(s.pid, &raw, WNOHANG) == s.pid) s.reap(raw);
  }
  return s.status;
}

std::optional<int> Process::wait(Clock::time_point deadline) {
  auto pause = std::chrono::milliseconds(1);
  while (!exitStatus()) {
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return state_->status;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) { return wait(Clock::now() + timeout); }

void Process::signal(int signo) {
  if (!exitStatus()) ::kill(state_->pid, signo);
}

int Process::terminate(std::chrono::milliseconds grace) {
  State& s = *state_;
  if (s.status) return *s.status;
  s.signalGroup(SIGTERM);
  // Watched without reaping: until the child is reaped its id still names the group, so the
  // SIGKILL below cannot reach a stranger that got the id again.
  const auto deadline = Clock::now() + grace;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == s.pid)
      break;
    const auto now = Clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  // Whatever of the group is still there (the child, or what it started and left behind).
  s.signalGroup(SIGKILL);
  int raw = 0;
  pid_t done = 0;
  while ((done = ::waitpid(s.pid, &raw, 0)) < 0 && errno == EINTR) {
  }
  if (done == s.pid) {
    s.reap(raw);
  } else {
    s.status = -1;  // reaped elsewhere; nothing more to learn
  }
  return *s.status;
}

void Process::startDetached(const std::vector<std::string>& argvTexts) {
  if (argvTexts.empty()) throw std::invalid_argument("No program to start");
  const std::string& name = argvTexts.front();
  const auto program = findExecutable(name);
  if (!program) throw std::system_error(ENOENT, std::generic_category(), "Cannot start " + name);
  const std::string programPath = program->string();
  std::vector<std::string> argvCopy = argvTexts;
  auto environment = environmentWith({});
  const auto envp = pointers(environment);
  const auto argv = pointers(argvCopy);
  UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull) throw std::system_error(errno, std::generic_category(), "Cannot open /dev/null");
  Pipe failure = makePipe();  // closed by a successful exec of the grandchild

  ChildSetup setup{};
  setup.program = programPath.c_str();
  setup.argv = argv.data();
  setup.envp = envp.data();
  setup.workingDirectory = nullptr;
  setup.input = devNull.get();
  setup.output = devNull.get();
  setup.error = devNull.get();
  setup.failure = failure.write.get();
  setup.parent = ::getpid();
  setup.detached = true;

  const pid_t pid = forkChild(setup, name);
  failure.write.reset();
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t n = 0;
  do {
    n = ::read(failure.read.get(), &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof error))
    throw std::system_error(error, std::generic_category(), "Cannot start " + name);
}

}  // namespace tvx
