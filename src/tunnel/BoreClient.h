// Client of the bore tunnelling protocol, over TLS on port 443 to "0.{relay host}".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/Kernel.h"
#include "net/AsyncEvent.h"
#include "net/AsyncIo.h"
#include "tunnel/AsyncTunnelThread.h"
#include "tunnel/Authenticator.h"
#include "tunnel/DelimitedStream.h"

namespace tvx {

inline constexpr std::uint16_t HTTPS_PORT = 443;

struct BoreClientArgs {
  std::string localhost = "127.0.0.1";
  int localPort = 0;
  std::string remoteHost;
  int remotePort = 0;                 // requested public port; 0 lets the relay choose
  std::optional<std::string> secret;  // empty: BORE_SECRET
  std::size_t bufferSize = 8192;
  bool verbose = false;  // accepted for compatibility; changes nothing
  bool debug = false;    // accepted for compatibility; changes nothing
  bool useHttps = true;  // accepted for compatibility; TLS is always used
  std::chrono::milliseconds networkTimeout = NETWORK_TIMEOUT;
  // Sees every log line with its level as well (diagnostics and tests); loggers stay as they are.
  std::function<void(LogLevel, const std::string&)> logTap;
};

class BoreClient : public AsyncTunnelClient, public std::enable_shared_from_this<BoreClient> {
 public:
  explicit BoreClient(BoreClientArgs args);
  ~BoreClient() override;

  awaitable<bool> connect() override;
  std::exception_ptr connectFailure() const override { return connectFailure_; }
  std::optional<std::string> getTunnelURL() const override;
  awaitable<void> listen() override;
  void stop() override { running_ = false; }
  awaitable<void> shutdown() override;

  const std::string& controlHost() const { return controlHost_; }
  virtual std::uint16_t controlPort() const { return HTTPS_PORT; }
  std::optional<int> remotePort() const { return remotePort_; }
  bool running() const { return running_; }
  std::size_t runningTaskCount() const override { return runningTasks_.size(); }

  // A live connection-handler or pump task: cancelling closes its connections.
  struct RunningTask {
    std::function<void()> cancel;
    net::AsyncEvent done;
  };
  void addRunningTask(const std::shared_ptr<RunningTask>& task) { runningTasks_.insert(task); }
  void removeRunningTask(const std::shared_ptr<RunningTask>& task) { runningTasks_.erase(task); }

 protected:
  // Where data connections go; override points for relays that route them elsewhere.
  virtual std::string _getConnectionHost(const std::string& connectionId) const;
  virtual std::uint16_t _getConnectionPort() const { return HTTPS_PORT; }

  awaitable<void> _handleConnection(std::string connectionId);
  awaitable<void> _proxyConnection(std::string connectionId, std::shared_ptr<TlsStream> relay,
                                   std::shared_ptr<tcp::socket> local);
  awaitable<void> _authenticate(DelimitedStream& stream);

 private:
  void log(LogLevel level, const std::string& message, const std::exception* e = nullptr) const;
  // Records why connect fails, for connectFailure.
  void failConnect(const std::string& reason);
  DelimitedStream::LogFn streamLog() const;
  std::shared_ptr<RunningTask> spawnTask(const asio::any_io_executor& executor, awaitable<void> body,
                                         std::function<void()> cancel);
  awaitable<void> handleConnection(std::string connectionId, std::shared_ptr<net::CancelSlot> cancel);

  BoreClientArgs args_;
  LoggerPtr logger_;
  std::string localhost_;
  int localPort_;
  std::string remoteHost_;
  int requestedPort_;
  std::optional<int> remotePort_;
  std::unique_ptr<Authenticator> authenticator_;
  std::shared_ptr<ssl::context> tls_;
  std::unique_ptr<DelimitedStream> controlConnection_;
  std::exception_ptr connectFailure_;
  bool running_ = false;
  std::size_t bufferSize_;
  std::set<std::shared_ptr<RunningTask>> runningTasks_;
  std::string controlHost_;
};

}  // namespace tvx
