// Helpers of the relay tests: a relay configured for quick tests, a raw protocol client on a
// thread of its own, connections from chosen loopback source addresses, and tvx-relay run as a
// child process with a lowered open-file limit. Test threads only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/AsyncIo.h"
#include "net/LoopThread.h"
#include "relay/Relay.h"
#include "tunnel/DelimitedStream.h"
#include "tunnel/TunnelRunner.h"

namespace tvx::test {

// Tunnel runner limits short enough for tests on loopback.
TunnelTimeouts quickTimeouts();

// Loopback, the test certificate, short time limits, log lines dropped.
relay::RelayConfig relayConfig(std::optional<std::string> secret = std::nullopt);

// Runs coroutines of a raw protocol client on a loop thread of its own.
class ClientLoop {
 public:
  template <class T>
  T run(std::function<awaitable<T>()> body) {
    return loop_.submit<T>(body(), net::LoopThread::NO_LIMIT);
  }

 private:
  net::LoopThread loop_{"relay test client"};
};

nlohmann::json msg(const char* type, nlohmann::json value);
// The next message that is not a heartbeat, within 5 s.
awaitable<std::optional<nlohmann::json>> nextMessage(std::shared_ptr<DelimitedStream> frames);

// A TLS connection with server name `name` to 127.0.0.1:port, made from the loopback address
// `source`, within the limit (both steps).
awaitable<std::shared_ptr<TlsStream>> tlsFrom(std::string source, std::uint16_t port, std::string name,
                                              std::chrono::milliseconds limit = std::chrono::seconds(5));
// A control connection from `source` that has sent "Hello" with `requested`, and the relay's answer.
struct HelloResult {
  std::shared_ptr<DelimitedStream> frames;
  std::optional<nlohmann::json> answer;
};
awaitable<HelloResult> helloFrom(std::string source, std::uint16_t port, int requested = 0,
                                 std::chrono::milliseconds limit = std::chrono::seconds(5));

// A plain TCP connection from `source` to 127.0.0.1:port (blocking; -1 on failure).
int rawConnect(const std::string& source, std::uint16_t port);
// Whether the other side closes the connection within the limit.
bool closedWithin(int fd, std::chrono::milliseconds limit);

// tvx-relay in a child process: test certificate, 127.0.0.1:0, standard error to a file, and
// optionally a lower RLIMIT_NOFILE (soft and hard, so the relay cannot raise it).
class RelayProcess {
 public:
  explicit RelayProcess(std::vector<std::string> extraArgs = {}, std::optional<std::size_t> fileLimit = std::nullopt);
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;
  std::uint16_t port() const { return port_; }
  const std::string& firstLine() const { return firstLine_; }
  pid_t pid() const { return pid_; }
  double cpuSeconds() const;        // user + system time so far
  std::size_t residentKiB() const;  // VmRSS
  std::size_t logBytes() const;
  std::string log() const;
  void signal(int sig) const;
  // Exit status after the process ended within the limit; nullopt if it did not (it is then killed).
  std::optional<int> waitExit(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string firstLine_;
  std::filesystem::path logFile_;
};

}  // namespace tvx::test
