// Runs an asynchronous tunnel client on a thread with its own event loop (a net::LoopThread).
// Threads: the members may be called from any thread but the loop's own (kill and join from it
// cannot wait for the loop; the destructor must not run there).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/Kernel.h"
#include "net/LoopThread.h"
#include "tunnel/TunnelRunner.h"

namespace tvx {

// The contract AsyncTunnelThread relies on (met by BoreClient).
class AsyncTunnelClient : public TunnelClient {
 public:
  virtual boost::asio::awaitable<bool> connect() = 0;  // never throws for network failures
  // After connect returned false: why, as a TunnelFailure (null when the client cannot tell).
  virtual std::exception_ptr connectFailure() const { return nullptr; }
  virtual std::optional<std::string> getTunnelURL() const = 0;  // set after a successful connect
  virtual boost::asio::awaitable<void> listen() = 0;            // returns when the tunnel ends
  virtual void stop() = 0;
  virtual boost::asio::awaitable<void> shutdown() = 0;
  // Connections the client is relaying right now; read on the client's loop only.
  virtual std::size_t runningTaskCount() const { return 0; }
};

// The client's connections live on this thread's loop: keep no other reference to the client
// past this object, unless the client has released its connections (BoreClient does once
// connect fails or listen ends).
class AsyncTunnelThread : public TunnelThread {
 public:
  // onLost runs on this thread when a tunnel that was up ends without kill() (the relay closed
  // the control connection), after the client has shut down.
  AsyncTunnelThread(std::shared_ptr<TunnelResultQueue> resultQueue, std::shared_ptr<AsyncTunnelClient> client,
                    std::chrono::milliseconds killTimeout = std::chrono::seconds(2), std::function<void()> onLost = {});
  // Stops the loop and joins when the thread is still running, so no thread outlives its object.
  ~AsyncTunnelThread() override;

  void start() override;
  void kill() override;
  bool join(std::chrono::milliseconds timeout) override;
  bool isAlive() const override;
  std::exception_ptr error() const override;
  void drain(std::chrono::milliseconds limit) override;

 private:
  boost::asio::awaitable<void> main();
  // The loop once start() has made it, else null.
  net::LoopThread* loop();

  std::shared_ptr<TunnelResultQueue> resultQueue_;
  std::shared_ptr<AsyncTunnelClient> client_;
  std::chrono::milliseconds killTimeout_;
  std::function<void()> onLost_;
  std::atomic<bool> killed_{false};
  LoggerPtr logger_;

  mutable std::mutex mutex_;  // loop_ being made, e_
  std::exception_ptr e_;
  // Made by start(); the loop ends once the client has no work left on it.
  std::optional<net::LoopThread> loop_;
};

}  // namespace tvx
