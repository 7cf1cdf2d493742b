// One run of the share in a child process started from an argument list (never through a shell),
// its output gathered for the window a batch at a time, and its end. Free of the toolkit.
//
// Threads: the owner (the window's thread) calls every member; the child's output arrives on
// the process's reader thread and is handed over under a lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/Process.h"

namespace tvx::gui {

class ChildRun {
 public:
  // Output not yet taken beyond this many bytes is dropped, oldest lines first: the window keeps
  // no more than that either.
  static constexpr std::size_t PENDING_LIMIT = 256 * 1024;
  static constexpr std::chrono::seconds STOP_GRACE{5};

  // Throws std::system_error when the program cannot be started.
  explicit ChildRun(std::vector<std::string> argv);
  ~ChildRun();
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;

  pid_t pid() const { return process_.pid(); }
  // The whole lines that arrived since the last call, and once the output has ended the last
  // line without its line break too. Line breaks are "\n"; "\r" is dropped.
  std::string takeOutput();
  // The exit status (128 + signal for a death by signal) once the child has exited and its
  // output has ended; nullopt before.
  std::optional<int> finished();
  // Asks the child to end (SIGTERM, as Ctrl+C would); after STOP_GRACE `finished` ends what is
  // left of it and its process group at once.
  void stop();
  bool stopping() const { return stopDeadline_.has_value(); }

 private:
  struct Pending {
    std::mutex mutex;
    std::string bytes;  // guarded by mutex
  };
  std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
  std::optional<Process::Clock::time_point> stopDeadline_;
  std::optional<int> status_;
  Process process_;  // last: its reader thread writes into pending_ until it is gone
};

}  // namespace tvx::gui
