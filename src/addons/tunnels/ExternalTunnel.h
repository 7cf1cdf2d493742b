// External tunnels: the runner kind that starts the tunnel the user configured (a tunnel program
// such as cloudflared, or a fixed public URL), its two clients and the plain thread that runs them.
//
// The runner kinds stack: ExternalTunnelRunner over whatever kind the share had (the
// service-selected relay over the built-in one). The runner picks its tunnel once, when it is
// made: the preferred tunnel when usable, else the first usable key of "fallback_order" (where
// "default" means the relays), else the first usable tunnel, else none. Only a failure to make
// the client falls back to the base kind; a program that fails to start or to show its URL fails
// start().
//
// Errors of start() beyond those of TunnelRunner (all TunnelFailure, reason() in words):
//   "Failed to start external tunnel: {why}"   the program cannot be run, ended before its URL
//                                                ("Tunnel process exited with code: {code}"), showed
//                                                a URL that is no plain http(s) address ("Refused
//                                                tunnel URL: ..."), or the url_pattern is not a
//                                                valid expression
//   "Timeout waiting for tunnel URL"             no URL in the program's output within "timeout",
//                                                whether it printed other lines or nothing
//   "Invalid fixed URL: {url}"                   a fixed URL that is not an http(s) address
//
// Threads: the runner's members on the share's thread, as TunnelRunner's. A client's connect and
// listen run on its ExternalTunnelThread; stop and shutdown may come from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "addons/tunnels/TunnelConfig.h"
#include "core/Kernel.h"
#include "core/Process.h"
#include "tunnel/TunnelRunner.h"

namespace tvx {

class TunnelRunnerProvider;

// The blocking client contract that ExternalTunnelThread runs.
class BlockingTunnelClient : public TunnelClient {
 public:
  // True with the URL known; false when it did not come (connectFailure says why); throws when
  // the tunnel could not be started.
  virtual bool connect() = 0;
  virtual std::exception_ptr connectFailure() const = 0;
  virtual std::optional<std::string> getTunnelURL() const = 0;
  // Blocks while the tunnel lives; throws when it ended by itself.
  virtual void listen() = 0;
  virtual void stop() = 0;
  virtual void shutdown() = 0;
  // Waits, up to the limit, for connections relayed to the local port to close.
  virtual void drain(std::chrono::milliseconds /*limit*/) {}
};

// Runs a tunnel program and reads its public URL from its output.
class ExternalTunnelClient : public BlockingTunnelClient {
 public:
  // How long the program has to end after the terminate request before it is killed.
  static constexpr std::chrono::milliseconds TERMINATE_GRACE{5'000};

  ExternalTunnelClient(TunnelEntry config, int localPort);
  ~ExternalTunnelClient() override;  // shutdown()

  bool connect() override;
  std::exception_ptr connectFailure() const override;
  std::optional<std::string> getTunnelURL() const override;
  void listen() override;
  void stop() override;
  void shutdown() override;
  void drain(std::chrono::milliseconds limit) override;

  // The program's path (looked up on PATH) and its arguments with "{port}" and "{localhost}"
  // replaced. Throws std::runtime_error when the program is not found.
  std::vector<std::string> _buildCommand() const;
  const TunnelEntry& config() const { return config_; }
  // The running program's process id, or -1.
  pid_t pid() const;

 private:
  bool _waitForTunnelUrl();
  // The next line of output; nullopt when stopped or at the deadline. Throws when the program has
  // ended.
  std::optional<std::string> nextLine(std::chrono::steady_clock::time_point deadline);
  void _cleanup();
  int exitCode(Process& process);

  TunnelEntry config_;
  int localPort_;
  LoggerPtr logger_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::unique_ptr<Process> process_;  // guarded by mutex_
  bool running_ = false;              // guarded by mutex_
  bool stopped_ = false;              // guarded by mutex_: shut down, connect gives up
  std::optional<std::string> publicUrl_;
  std::exception_ptr failure_;
};

// Stands for a fixed public URL that the user routes to this machine; starts nothing.
class StaticURLTunnelClient : public BlockingTunnelClient {
 public:
  StaticURLTunnelClient(TunnelEntry config, int localPort);

  bool connect() override;
  std::exception_ptr connectFailure() const override;
  std::optional<std::string> getTunnelURL() const override { return publicUrl_; }
  void listen() override;
  void stop() override;
  void shutdown() override { stop(); }

  const TunnelEntry& config() const { return config_; }

 private:
  TunnelEntry config_;
  int localPort_;
  std::string publicUrl_;
  LoggerPtr logger_;
  std::exception_ptr failure_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool running_ = false;  // guarded by mutex_
};

// A plain thread that runs a BlockingTunnelClient: connect, report, listen.
class ExternalTunnelThread : public TunnelThread {
 public:
  // onLost runs on this thread when a tunnel that was up ends without kill() (the program ended).
  ExternalTunnelThread(std::shared_ptr<TunnelResultQueue> resultQueue, std::shared_ptr<BlockingTunnelClient> client,
                       std::function<void()> onLost = {});
  ~ExternalTunnelThread() override;  // kill() and join

  void start() override;
  void kill() override;
  bool join(std::chrono::milliseconds timeout) override;
  bool isAlive() const override;
  std::exception_ptr error() const override;
  void drain(std::chrono::milliseconds limit) override;

 private:
  void run();

  std::shared_ptr<TunnelResultQueue> resultQueue_;
  std::shared_ptr<BlockingTunnelClient> client_;
  std::function<void()> onLost_;
  LoggerPtr logger_;

  mutable std::mutex mutex_;
  std::condition_variable ended_;
  bool started_ = false;  // guarded by mutex_
  bool done_ = false;     // guarded by mutex_
  bool killed_ = false;   // guarded by mutex_
  std::exception_ptr e_;  // guarded by mutex_
  std::thread thread_;
};

class ExternalTunnelRunner : public TunnelRunner {
 public:
  // `base`: the runner this one stands in for and falls back to.
  ExternalTunnelRunner(std::unique_ptr<TunnelRunner> base, std::shared_ptr<const TunnelRunnerProvider> provider);

  std::string getTunnelType() const override;
  std::shared_ptr<TunnelClient> createClient(int localPort, const ClientOptions& options = {}) override;
  std::pair<std::unique_ptr<TunnelThread>, std::shared_ptr<TunnelResultQueue>> createTunnelThread(
      std::shared_ptr<TunnelClient> client) override;
  void cancelStart() override;

  const std::optional<std::string>& preferredTunnel() const { return preferredTunnel_; }
  // A client for the chosen tunnel. Throws std::runtime_error "No config found for tunnel: {name}".
  std::shared_ptr<BlockingTunnelClient> _createExternalClient(int localPort) const;

 private:
  std::optional<std::string> _getPreferredTunnel() const;

  std::unique_ptr<TunnelRunner> base_;
  std::shared_ptr<const TunnelRunnerProvider> provider_;
  LoggerPtr tunnelsLogger_;
  std::optional<std::string> preferredTunnel_;
};

// The kind of ExternalTunnelRunner made over `base` and bound to `provider`.
TunnelRunnerFactory externalTunnelRunnerClass(TunnelRunnerFactory base,
                                              std::shared_ptr<const TunnelRunnerProvider> provider);

}  // namespace tvx
