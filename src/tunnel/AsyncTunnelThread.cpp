#include "tunnel/AsyncTunnelThread.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/Describe.h"
#include "net/NetErrors.h"

namespace tvx {
namespace {

// Not owning: the client must not outlive the thread object through a frame left on the loop.
boost::asio::awaitable<void> waitForRunningTasks(const AsyncTunnelClient* client, std::chrono::milliseconds limit) {
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (client->runningTaskCount() > 0 && std::chrono::steady_clock::now() < deadline) {
    pause.expires_after(std::chrono::milliseconds(50));
    boost::system::error_code ignored;
    co_await pause.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
}

}  // namespace

AsyncTunnelThread::AsyncTunnelThread(std::shared_ptr<TunnelResultQueue> resultQueue,
                                     std::shared_ptr<AsyncTunnelClient> client, std::chrono::milliseconds killTimeout,
                                     std::function<void()> onLost)
    : resultQueue_(std::move(resultQueue)),
      client_(std::move(client)),
      killTimeout_(killTimeout),
      onLost_(std::move(onLost)),
      logger_(getLogger("tvx.tunnel.thread")) {}

AsyncTunnelThread::~AsyncTunnelThread() {
  if (loop_) {
    // A client that has not ended by now (a relay without heartbeats keeps listen() waiting) is
    // stopped with its loop, so that this thread is never left behind.
    loop_->stop();
    loop_->join();
  }
  // Before the loop goes: the client's sockets belong to it.
  client_.reset();
  loop_.reset();
}

net::LoopThread* AsyncTunnelThread::loop() {
  std::lock_guard lock(mutex_);
  return loop_ ? &*loop_ : nullptr;
}

void AsyncTunnelThread::start() {
  std::lock_guard lock(mutex_);
  if (loop_) throw std::runtime_error("Tunnel thread already started");
  // A handler that throws past the loop ends it, as a loop of its own would end.
  loop_.emplace("tunnel", [this](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& ex) {
      logger_->error(std::string("Tunnel loop failed: ") + ex.what(), &ex);
    } catch (...) {
    }
    loop_->stop();
  });
  boost::asio::co_spawn(loop_->context(), main(), [this, executor = loop_->executor()](std::exception_ptr error) {
    if (!error) return;
    {
      std::lock_guard errorLock(mutex_);
      e_ = error;
    }
    resultQueue_->put({false, std::nullopt});
    // The client may have tasks left; end them on this loop (kill() from here would wait on itself).
    boost::asio::co_spawn(executor, client_->shutdown(), boost::asio::detached);
  });
  loop_->finish();
}

boost::asio::awaitable<void> AsyncTunnelThread::main() {
  const bool connected = co_await client_->connect();
  if (!connected) {
    logger_->error("Failed to connect to the server. Exiting.");
    // The runner stops waiting at once and passes the reason on, instead of sitting out its limit.
    std::exception_ptr failure = client_->connectFailure();
    if (!failure)
      failure =
          std::make_exception_ptr(TunnelFailure("Tunnel connection failed", "the connection to the relay failed"));
    logger_->error("Tunnel connection failed: " + net::describeException(failure));
    {
      std::lock_guard lock(mutex_);
      e_ = failure;
    }
    resultQueue_->put({false, std::nullopt});
    co_return;
  }
  try {
    resultQueue_->put({true, client_->getTunnelURL()});
    co_await client_->listen();
  } catch (const std::exception& ex) {
    logger_->error(std::string("Tunnel client failed: ") + net::describeException(ex), &ex);
  }
  // Connections still being served end with the tunnel.
  co_await client_->shutdown();
  if (killed_.load()) co_return;
  logger_->warning("The tunnel ended without being stopped: the public link no longer works");
  if (!onLost_) co_return;
  try {
    onLost_();
  } catch (const std::exception& ex) {
    logger_->error(std::string("Reporting the lost tunnel failed: ") + net::describeException(ex), &ex);
  }
}

void AsyncTunnelThread::kill() {
  killed_ = true;
  net::LoopThread* const loop = this->loop();
  if (!client_ || !loop || !loop->running()) return;
  try {
    loop->submit(client_->shutdown(), killTimeout_);
  } catch (const net::TimeoutError&) {
    logger_->debug("Error during tunnel shutdown: shutdown did not finish within " + net::formatSeconds(killTimeout_) +
                   " s");
  } catch (const std::exception& ex) {
    logger_->debug(std::string("Error during tunnel shutdown: ") + ex.what());
  }
}

void AsyncTunnelThread::drain(std::chrono::milliseconds limit) {
  killed_ = true;
  net::LoopThread* const loop = this->loop();
  if (!client_ || !loop || !loop->running() || loop->isLoopThread()) return;
  // The client's task list may only be read on its loop. The loop may stop meanwhile (the tunnel
  // ended); the wait stays bounded then too.
  try {
    loop->submit(waitForRunningTasks(client_.get(), limit), limit + std::chrono::milliseconds(500));
  } catch (const std::exception& ex) {
    logger_->debug(std::string("Waiting for relayed downloads ended early: ") + ex.what());
  }
}

bool AsyncTunnelThread::join(std::chrono::milliseconds timeout) {
  net::LoopThread* const loop = this->loop();
  if (!loop) return true;
  // The loop cannot end while its own thread is in here.
  if (loop->isLoopThread()) return false;
  return loop->join(timeout);
}

bool AsyncTunnelThread::isAlive() const {
  std::lock_guard lock(mutex_);
  return loop_ && loop_->running();
}

std::exception_ptr AsyncTunnelThread::error() const {
  std::lock_guard lock(mutex_);
  return e_;
}

}  // namespace tvx
