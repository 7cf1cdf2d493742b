// A child process for end-to-end tests: started with posix_spawn, its standard output and error
// read through pipes, every wait bounded, killed when the test lets go of it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tvx::e2e {

using namespace std::chrono_literals;

class Child {
 public:
  // env: variables to set (or override) on top of this process's environment; an empty value unsets.
  Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env = {},
        const std::string& workingDirectory = {});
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

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  std::vector<std::string> outLines() const;
  pid_t pid() const { return pid_; }

 private:
  bool pump(std::chrono::milliseconds timeout);  // false when both pipes are closed
  std::optional<std::string> nextLine();

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  std::size_t consumed_ = 0;  // of out_, by waitForLine
  std::optional<int> status_;
};

// Runs a program to the end and returns (status, stdout, stderr).
struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};
Finished run(std::vector<std::string> argv, const std::map<std::string, std::string>& env = {},
             std::chrono::milliseconds timeout = 60s, const std::string& workingDirectory = {});

// A free TCP port on 127.0.0.1 right now, and a listener that keeps one taken while it lives.
int freePort();
class HeldPort {
 public:
  HeldPort();
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::string sha256File(const std::string& path);

}  // namespace tvx::e2e
