#include "core/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <ctime>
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
  bool detached;     // forks once more and starts a session, so nothing of ours is its parent
  int control = -1;  // >= 0: the child supervises the program; its end of our socket
  int graceMs = 0;   // supervised: how long the descendants get after SIGTERM once we are gone
};

// The descriptor as the child's `target`, kept open across exec.
bool installFd(int fd, int target) {
  if (fd == target) return ::fcntl(target, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

[[noreturn]] void failChild(int failure) noexcept {
  const int error = errno;
  [[maybe_unused]] const auto written = ::write(failure, &error, sizeof error);
  ::_exit(127);
}

// Every signal back to its default action (async-signal-safe: runs between fork and exec).
void resetSignalHandlers() noexcept {
  for (int signo = 1; signo < NSIG; ++signo) {
    if (signo == SIGKILL || signo == SIGSTOP) continue;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(signo, &action, nullptr);
  }
}

// Signal handling as a freshly started program expects it, the descriptors in place, then exec.
[[noreturn]] void execProgram(const ChildSetup& setup) noexcept {
  // Our handlers and ignored signals are no business of the program we start.
  resetSignalHandlers();
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);  // NOLINT(concurrency-mt-unsafe): the forked child has one thread
  if (!installFd(setup.input, STDIN_FILENO) || !installFd(setup.output, STDOUT_FILENO) ||
      !installFd(setup.error, STDERR_FILENO))
    failChild(setup.failure);
  if (setup.workingDirectory != nullptr && ::chdir(setup.workingDirectory) != 0) failChild(setup.failure);
  ::execve(setup.program, setup.argv, setup.envp);
  failChild(setup.failure);
}

#if defined(__linux__)
// --- The supervisor ----------------------------------------------------------------------------
// A forked copy of this process that never execs: async-signal-safe calls only, no allocation.
// It is the program's parent and the subreaper of everything the program starts: a process of
// the tree is in the program's group, or below one of its own children, or, once orphaned, one
// of its children itself. Ending the tree goes round until none of them is left.
// The program stays unreaped (a zombie) until the very end: its id then keeps naming its group,
// and a signal to the group can never reach a stranger that was given the id again.

// One message on the socket between us and the supervisor (a SOCK_SEQPACKET pair).
struct SupervisorMessage {
  std::int32_t kind;
  std::int32_t value;
};
constexpr std::int32_t PROGRAM_STARTED = 'P';  // supervisor to us: the program's id
constexpr std::int32_t PROGRAM_EXITED = 'X';   // supervisor to us: its status, decoded
constexpr std::int32_t SIGNAL_PROGRAM = 'S';   // us to supervisor: this signal to the program alone
constexpr std::int32_t END_TREE = 'T';         // us to supervisor: end everything, grace in ms

constexpr int SUPERVISOR_CONTROL_FD = 3;
constexpr int SUPERVISOR_FAILURE_FD = 4;
constexpr std::size_t MAX_TRACKED = 512;
// While ending the tree, how often to look for processes just orphaned to us: that sends us no
// signal.
constexpr long TICK_NS = 20'000'000;

void noteChild(int) {}

void closeFrom(int first) noexcept {
#if defined(SYS_close_range)
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return;
#endif
  rlimit limit{};
  int last = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 65536)
    last = static_cast<int>(limit.rlim_cur);
  for (int fd = first; fd < last; ++fd) ::close(fd);
}

// "/proc/self/task/{tid}/children" into `path`.
void childrenPath(char (&path)[64]) noexcept {
  const char prefix[] = "/proc/self/task/";
  std::size_t at = 0;
  for (const char c : prefix)
    if (c != '\0') path[at++] = c;
  char digits[16];
  int count = 0;
  for (auto tid = static_cast<unsigned long>(::getpid()); tid > 0 || count == 0; tid /= 10)
    digits[count++] = static_cast<char>('0' + tid % 10);
  while (count > 0) path[at++] = digits[--count];
  const char suffix[] = "/children";
  for (const char c : suffix) path[at++] = c;
}

timespec now() noexcept {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

long long nanosUntil(const timespec& when) noexcept {
  const timespec t = now();
  return (static_cast<long long>(when.tv_sec) - t.tv_sec) * 1'000'000'000LL + (when.tv_nsec - t.tv_nsec);
}

class Supervisor {
 public:
  Supervisor(pid_t program, int graceMs) : program_(program), graceMs_(graceMs) { childrenPath(childrenFile_); }

  [[noreturn]] void run() noexcept {
    sigset_t waiting;  // SIGCHLD gets through only while we wait
    ::sigfillset(&waiting);
    ::sigdelset(&waiting, SIGCHLD);
    for (;;) {
      collect();
      if (treeGone_) finish();
      if (ending_ && !killing_ && nanosUntil(killAt_) <= 0) killing_ = true;
      if (killing_) {
        signalTree(SIGKILL, false);
      } else if (ending_) {
        signalTree(SIGTERM, true);  // those orphaned to us since
      }
      timespec tick{0, TICK_NS};
      if (ending_ && !killing_) {
        const long long left = nanosUntil(killAt_);
        if (left < TICK_NS) tick.tv_nsec = left > 0 ? static_cast<long>(left) : 0;
      }
      pollfd control{SUPERVISOR_CONTROL_FD, POLLIN, 0};
      const int ready = ::ppoll(&control, controlOpen_ ? 1 : 0, ending_ ? &tick : nullptr, &waiting);
      if (ready > 0 && controlOpen_ && control.revents != 0) receive();
    }
  }

 private:
  void report(std::int32_t kind, std::int32_t value) noexcept {
    if (!controlOpen_) return;
    const SupervisorMessage message{kind, value};
    ::send(SUPERVISOR_CONTROL_FD, &message, sizeof message, MSG_NOSIGNAL);
  }

  void programEnded(int status) noexcept {
    if (programExited_) return;
    programExited_ = true;
    report(PROGRAM_EXITED, status);
  }

  void receive() noexcept {
    SupervisorMessage message{};
    const ssize_t n = ::recv(SUPERVISOR_CONTROL_FD, &message, sizeof message, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      // Our owner is gone, or dropped us without a word: nothing may outlive it.
      controlOpen_ = false;
      end(graceMs_);
      return;
    }
    if (n != sizeof message) return;
    if (message.kind == SIGNAL_PROGRAM && !programExited_) ::kill(program_, message.value);
    if (message.kind == END_TREE) end(message.value);
  }

  void end(int graceMs) noexcept {
    if (ending_) return;
    ending_ = true;
    killAt_ = now();
    killAt_.tv_sec += graceMs / 1000;
    killAt_.tv_nsec += static_cast<long>(graceMs % 1000) * 1'000'000L;
    if (killAt_.tv_nsec >= 1'000'000'000L) {
      killAt_.tv_sec += 1;
      killAt_.tv_nsec -= 1'000'000'000L;
    }
    signalTree(SIGTERM, true);
  }

  // Our children as listed by the kernel, the program included; -1 when the list is unavailable.
  int listChildren(pid_t (&children)[MAX_TRACKED]) noexcept {
    const int fd = ::open(childrenFile_, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    int count = 0;
    long long value = -1;
    char buffer[1024];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        const char c = buffer[i];
        if (c >= '0' && c <= '9') {
          value = (value < 0 ? 0 : value * 10) + (c - '0');
        } else if (value >= 0) {
          if (count < static_cast<int>(MAX_TRACKED)) children[count++] = static_cast<pid_t>(value);
          value = -1;
        }
      }
    }
    if (value >= 0 && count < static_cast<int>(MAX_TRACKED)) children[count++] = static_cast<pid_t>(value);
    ::close(fd);
    return count;
  }

  // Learns whether the program has exited (without reaping it), reaps every other child that
  // ended, and whether anything of the tree is left.
  void collect() noexcept {
    if (!programExited_) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(program_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == program_)
        programEnded(info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status);
    }
    pid_t children[MAX_TRACKED];
    const int count = listChildren(children);
    if (count < 0) {
      // Without the list (no /proc): whatever ended is reaped, the program too, and the group is
      // no longer signalled once it has been.
      int raw = 0;
      pid_t done = 0;
      while ((done = ::waitpid(-1, &raw, WNOHANG)) > 0) {
        if (done != program_) continue;
        programReaped_ = true;
        programEnded(decodeStatus(raw));
      }
      treeGone_ = done < 0 && errno == ECHILD;
      return;
    }
    bool othersLeft = false;
    for (int i = 0; i < count; ++i) {
      if (children[i] == program_) continue;
      int raw = 0;
      if (::waitpid(children[i], &raw, WNOHANG) != children[i]) othersLeft = true;
    }
    treeGone_ = programExited_ && !othersLeft;
  }

  bool signalledBefore(pid_t pid) noexcept {
    for (std::size_t i = 0; i < signalledCount_; ++i)
      if (signalled_[i] == pid) return true;
    if (signalledCount_ < MAX_TRACKED) signalled_[signalledCount_++] = pid;
    return false;
  }

  // The program's group, and each child of ours (an orphan of the tree) with its group when it
  // leads one. Our unreaped children's ids are ours, so none of these reaches a stranger.
  void signalTree(int signo, bool once) noexcept {
    if (!programReaped_ && !(once && signalledBefore(program_))) ::kill(-program_, signo);
    pid_t children[MAX_TRACKED];
    const int count = listChildren(children);
    for (int i = 0; i < count; ++i) {
      const pid_t child = children[i];
      if (child == program_ || (once && signalledBefore(child))) continue;
      ::kill(child, signo);
      if (::getpgid(child) == child) ::kill(-child, signo);
    }
  }

  [[noreturn]] void finish() noexcept {
    if (!programReaped_) {
      int raw = 0;
      while (::waitpid(program_, &raw, 0) < 0 && errno == EINTR) {
      }
    }
    ::_exit(0);
  }

  pid_t program_;
  int graceMs_;
  char childrenFile_[64] = {};
  bool controlOpen_ = true;
  bool programExited_ = false;
  bool programReaped_ = false;
  bool treeGone_ = false;
  bool ending_ = false;
  bool killing_ = false;
  timespec killAt_{};
  pid_t signalled_[MAX_TRACKED] = {};
  std::size_t signalledCount_ = 0;
};

[[noreturn]] void runSupervisor(const ChildSetup& setup) noexcept {
  // Signals for the terminal's foreground group (Ctrl+C) or for us are not the supervisor's
  // business: only the end of its socket ends it, after it has ended the program's tree.
  resetSignalHandlers();
  for (const int signo : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1, SIGUSR2}) {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    ::sigaction(signo, &action, nullptr);
  }
  {
    struct sigaction action {};
    action.sa_handler = noteChild;
    action.sa_flags = SA_NOCLDSTOP;
    ::sigaction(SIGCHLD, &action, nullptr);
  }
  sigset_t childOnly;
  ::sigemptyset(&childOnly);
  ::sigaddset(&childOnly, SIGCHLD);
  ::sigprocmask(SIG_SETMASK, &childOnly, nullptr);  // NOLINT(concurrency-mt-unsafe): one thread here

  // The program's streams where it finds them; the socket and the failure pipe at fixed places;
  // nothing else of ours stays open (a listening socket, another child's pipe).
  if (!installFd(setup.input, STDIN_FILENO) || !installFd(setup.output, STDOUT_FILENO) ||
      !installFd(setup.error, STDERR_FILENO))
    failChild(setup.failure);
  const int control = ::fcntl(setup.control, F_DUPFD_CLOEXEC, SUPERVISOR_FAILURE_FD + 1);
  const int failure = ::fcntl(setup.failure, F_DUPFD_CLOEXEC, SUPERVISOR_FAILURE_FD + 1);
  if (control < 0 || failure < 0) failChild(setup.failure);
  if (::dup3(control, SUPERVISOR_CONTROL_FD, O_CLOEXEC) < 0 || ::dup3(failure, SUPERVISOR_FAILURE_FD, O_CLOEXEC) < 0)
    failChild(failure);
  closeFrom(SUPERVISOR_FAILURE_FD + 1);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  const pid_t supervisor = ::getpid();
  const pid_t program = ::fork();
  if (program < 0) failChild(SUPERVISOR_FAILURE_FD);
  if (program == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != supervisor) ::_exit(127);
    ChildSetup exec = setup;
    exec.input = STDIN_FILENO;
    exec.output = STDOUT_FILENO;
    exec.error = STDERR_FILENO;
    exec.failure = SUPERVISOR_FAILURE_FD;
    execProgram(exec);
  }
  ::setpgid(program, program);
  const SupervisorMessage started{PROGRAM_STARTED, program};
  ::send(SUPERVISOR_CONTROL_FD, &started, sizeof started, MSG_NOSIGNAL);
  ::close(SUPERVISOR_FAILURE_FD);
  // Our copies of the program's streams would keep its output open after it and its tree ended.
  const int devNull = ::open("/dev/null", O_RDWR);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) ::dup2(devNull, fd);
  if (devNull > STDERR_FILENO) ::close(devNull);
  Supervisor(program, setup.graceMs).run();
}
#endif

[[noreturn]] void runChild(const ChildSetup& setup) noexcept {
#if defined(__linux__)
  if (setup.control >= 0) runSupervisor(setup);
#endif
  if (setup.detached) {
    // The middle child exits at once and is reaped by the caller; the grandchild is inherited
    // by init, which reaps it whenever it ends.
    const pid_t grandchild = ::fork();
    if (grandchild < 0) failChild(setup.failure);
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
  execProgram(setup);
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
  // Supervised: our end of the supervisor's socket, open until the supervisor has ended, and the
  // supervisor's id until it has been reaped.
  UniqueFd control;
  pid_t supervisor = -1;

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
#if defined(__linux__)
  // Supervised: takes the supervisor's messages until the status is known (or, with
  // untilEnded, until the supervisor has ended and been reaped) or the deadline passes.
  void hearSupervisor(Clock::time_point deadline, bool untilEnded);
  void tellSupervisor(std::int32_t kind, std::int32_t value) const noexcept;
  void reapSupervisor() noexcept;
#endif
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

#if defined(__linux__)
void Process::State::hearSupervisor(Clock::time_point deadline, bool untilEnded) {
  while (control && (untilEnded || !status)) {
    int timeout = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }
    pollfd ready{control.get(), POLLIN, 0};
    const int n = ::poll(&ready, 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return;
    SupervisorMessage message{};
    const ssize_t got = n < 0 ? -1 : ::recv(control.get(), &message, sizeof message, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got == static_cast<ssize_t>(sizeof message)) {
      if (message.kind == PROGRAM_EXITED) status = message.value;
      continue;
    }
    // The supervisor has ended, and with it everything it watched over.
    control.reset();
    reapSupervisor();
    if (!status) status = -1;
  }
}

void Process::State::tellSupervisor(std::int32_t kind, std::int32_t value) const noexcept {
  if (!control) return;
  const SupervisorMessage message{kind, value};
  ::send(control.get(), &message, sizeof message, MSG_NOSIGNAL);
}

void Process::State::reapSupervisor() noexcept {
  if (supervisor <= 0) return;
  int raw = 0;
  while (::waitpid(supervisor, &raw, 0) < 0 && errno == EINTR) {
  }
  supervisor = -1;
}
#endif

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
  UniqueFd supervisorEnd;
#if defined(__linux__)
  if (options.supervised) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
      throw std::system_error(errno, std::generic_category(), "Cannot start " + s.name);
    s.control.reset(ends[0]);
    supervisorEnd.reset(ends[1]);
  }
#endif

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
  setup.control = supervisorEnd ? supervisorEnd.get() : -1;
  setup.graceMs = static_cast<int>(std::clamp<long long>(options.terminateGrace.count(), 0, INT_MAX));

  const pid_t pid = forkChild(setup, s.name);
  if (supervisorEnd) {
    s.supervisor = pid;
  } else {
    // The child does the same; whichever runs first, signals for the group never miss it.
    ::setpgid(pid, pid);
    s.pid = pid;
  }

  supervisorEnd.reset();
  failure.write.reset();
  input.read.reset();
  out.write.reset();
  err.write.reset();
  int error = 0;
  ssize_t n = 0;
  do {
    n = ::read(failure.read.get(), &error, sizeof error);
  } while (n < 0 && errno == EINTR);
#if defined(__linux__)
  if (s.supervisor > 0) {
    SupervisorMessage started{};
    if (n != static_cast<ssize_t>(sizeof error) &&
        ::recv(s.control.get(), &started, sizeof started, 0) == static_cast<ssize_t>(sizeof started) &&
        started.kind == PROGRAM_STARTED) {
      s.pid = started.value;
    } else {
      // The program never ran: with our end closed the supervisor ends what is left and exits.
      if (n != static_cast<ssize_t>(sizeof error)) error = ECHILD;
      s.control.reset();
      s.reapSupervisor();
      throw std::system_error(error, std::generic_category(), "Cannot start " + s.name);
    }
  }
#endif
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
  if (s.pid > 0 && (s.control || !s.status)) terminate(s.terminateGrace);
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
#if defined(__linux__)
  if (s.control) {
    s.hearSupervisor(Clock::now(), false);
    return s.status;
  }
#endif
  if (!s.status && s.pid > 0) {
    int raw = 0;
    if (::waitpid(s.pid, &raw, WNOHANG) == s.pid) s.reap(raw);
  }
  return s.status;
}

std::optional<int> Process::wait(Clock::time_point deadline) {
#if defined(__linux__)
  if (state_->control) {
    state_->hearSupervisor(deadline, false);
    return state_->status;
  }
#endif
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
#if defined(__linux__)
  if (state_->control) {
    if (!exitStatus()) state_->tellSupervisor(SIGNAL_PROGRAM, signo);
    return;
  }
#endif
  if (!exitStatus()) ::kill(state_->pid, signo);
}

int Process::terminate(std::chrono::milliseconds grace) {
  State& s = *state_;
#if defined(__linux__)
  if (s.control) {
    s.tellSupervisor(END_TREE, static_cast<std::int32_t>(std::clamp<long long>(grace.count(), 0, INT_MAX)));
    s.hearSupervisor(Clock::time_point::max(), true);
    return s.status.value_or(-1);
  }
#endif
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
