// A child process started from an argument list, without a shell: in a process group of its
// own (so that ending it reaches whatever it started), ended with the program on Linux, its
// output read as lines with a deadline while a reader thread drains the rest. The destructor
// ends and reaps it.
//
// Supervised (Options::supervised, Linux): a small process of ours stands between this one and
// the program. Everything the program starts stays within its reach, even what leaves the
// program's group or outlives the program (it is their subreaper), and it ends all of that when
// told to, or by itself once this process is gone in any way, SIGKILL included.
//
// Threads: one owner at a time calls the members; the output callback runs on the reader thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tvx {

class Process {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Input {
    NONE,  // /dev/null
    PIPE,  // writeInput / closeInput
  };
  enum class Output {
    DISCARD,   // both to /dev/null
    MERGED,    // standard output and error into one stream of lines
    SEPARATE,  // lines from standard output; standard error reaches only the callback
  };
  enum class Stream { OUT, ERR };

  struct Options {
    // argv[0] names the program: a path, or a name looked up on this process's PATH.
    std::vector<std::string> argv;
    // Changes to this process's environment: a value sets the variable, nullopt removes it.
    std::map<std::string, std::optional<std::string>> environment;
    std::filesystem::path workingDirectory;  // empty: this process's
    Input input = Input::NONE;
    Output output = Output::MERGED;
    // Each piece of output as it is read, before it is split into lines (a transcript, a log).
    std::function<void(Stream, std::string_view)> onOutput;
    // Unread lines beyond this many bytes are dropped, oldest first; a longer line is cut.
    std::size_t lineBufferLimit = 1 << 20;
    // Instead of dropping, stop reading while the unread lines fill the limit: the child then
    // waits on a full pipe until lines are taken. For output of which no line may be lost (a
    // line being waited for); see waitWhenFull().
    bool waitWhenFull = false;
    // How long the destructor waits after SIGTERM before SIGKILL.
    std::chrono::milliseconds terminateGrace = std::chrono::seconds(5);
    // For programs whose helpers must never outlive them nor us (a tunnel program, which may fork
    // and exit, or start helpers in sessions of their own): terminate() ends every descendant,
    // also once the program itself has exited, and so does the end of this process, whatever
    // ends it (then with terminateGrace). Not tied to the thread that starts it. Elsewhere than
    // on Linux the same as unsupervised.
    bool supervised = false;
  };

  // Throws std::system_error "Cannot start {argv[0]}" when the program cannot be run (not found,
  // not executable, working directory missing).
  //
  // On Linux an unsupervised child gets SIGTERM when the thread that started it ends
  // (PR_SET_PDEATHSIG is tied to the thread): start long-lived children from a thread that lives
  // as long as they should, or supervised.
  explicit Process(Options options);
  ~Process();
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const;

  // Input::PIPE only. Throws std::system_error (EPIPE when the child closed its input); never
  // raises SIGPIPE.
  void writeInput(std::string_view bytes);
  void closeInput();

  // The next line (without its line break or a trailing "\r"), waiting until the deadline. A
  // last line without a line break comes when the output ends. nullopt at the deadline or once
  // the output has ended and every line was read (see outputEnded).
  std::optional<std::string> readLine(Clock::time_point deadline);
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // Switches between waiting (true) and dropping the oldest (false) once the unread lines fill
  // the limit; switched to dropping, what is over the limit goes at once. Any thread.
  void waitWhenFull(bool wait);
  // Every output pipe is closed (the child and anything that inherited them are gone).
  bool outputEnded() const;
  // Waits until outputEnded or the deadline; whether the output ended.
  bool waitForOutputEnd(Clock::time_point deadline);

  // The exit status: the code for a normal exit, 128 + signal number for a death by signal.
  // nullopt while it runs / when the deadline passes first. wait reaps the child.
  std::optional<int> exitStatus();
  std::optional<int> wait(Clock::time_point deadline);
  std::optional<int> wait(std::chrono::milliseconds timeout);

  // To the child alone (not its group); nothing once it has been reaped.
  void signal(int signo);
  // SIGTERM to the group, up to `grace` for the child to exit, then SIGKILL to what is left of
  // the group; reaps the child and returns its status. Supervised: SIGTERM to every descendant,
  // up to `grace` for all of them to end, then SIGKILL to what is left; also when the program
  // itself has already exited. -1 when the status could not be learnt.
  int terminate(std::chrono::milliseconds grace);

  // Starts a program that lives on by itself (a browser opener): no shell, a session of its own,
  // standard input and output on /dev/null, not ended with this process or its thread, reaped by
  // the system. Returns once it has been exec'd; throws std::system_error "Cannot start
  // {argv[0]}" when it cannot be.
  static void startDetached(const std::vector<std::string>& argv);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tvx
