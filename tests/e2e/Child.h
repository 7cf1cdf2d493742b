// A child process for end-to-end tests: its standard output read as lines and both streams kept
// as text, every wait bounded, killed when the test lets go of it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "core/Process.h"

namespace tvx::e2e {

using namespace std::chrono_literals;

class Child {
 public:
  // env: variables to set (or override) on top of this process's environment; an empty value unsets.
  // pipeInput: standard input is a pipe that type() writes to (else /dev/null).
  Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env = {},
        const std::string& workingDirectory = {}, bool pipeInput = false);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads until a line of standard output satisfies the predicate; the line, or nullopt when the
  // process ended or the time ran out first.
  std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& matches,
                                         std::chrono::milliseconds timeout = 30s);
  std::optional<std::string> waitForLineContaining(const std::string& text, std::chrono::milliseconds timeout = 30s);
  // Waits for the exit; the exit status (128 + signal for a signal), or nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout = 30s);
  void signal(int signo);
  // Writes to standard input (pipeInput only); closeInput ends it.
  void type(const std::string& text) { process_.writeInput(text); }
  void closeInput() { process_.closeInput(); }

  // Everything read so far.
  std::string out() const;
  std::string err() const;
  std::vector<std::string> outLines() const;
  pid_t pid() const { return process_.pid(); }

 private:
  mutable std::mutex mutex_;
  std::string out_;  // guarded by mutex_
  std::string err_;  // guarded by mutex_
  Process process_;  // last: its reader thread writes the texts above until it is gone
};

// Runs a program to the end and returns (status, stdout, stderr).
struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};
Finished run(std::vector<std::string> argv, const std::map<std::string, std::string>& env = {},
             std::chrono::milliseconds timeout = 60s, const std::string& workingDirectory = {});

std::string sha256File(const std::string& path);

}  // namespace tvx::e2e
