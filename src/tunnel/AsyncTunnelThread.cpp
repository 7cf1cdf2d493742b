#include "tunnel/AsyncTunnelThread.h"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tunnel/Net.h"

namespace tvx {
namespace {

// Not owning: the client must not outlive the thread object through a frame left on the loop.
awaitable<void> waitForRunningTasks(const AsyncTunnelClient* client, std::chrono::milliseconds limit) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (client->runningTaskCount() > 0 && std::chrono::steady_clock::now() < deadline) {
    pause.expires_after(std::chrono::milliseconds(50));
    boost::system::error_code ignored;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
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
  if (thread_.joinable()) {
    if (!join(std::chrono::milliseconds(0))) {
      // The client did not end in time (a relay without heartbeats keeps listen() waiting):
      // stop its loop so that this thread is never left behind.
      loop_.stop();
    }
    if (thread_.joinable()) thread_.join();
  }
  client_.reset();
}

void AsyncTunnelThread::start() {
  std::lock_guard lock(mutex_);
  if (started_) throw std::runtime_error("Tunnel thread already started");
  started_ = true;
  thread_ = std::thread([this] { run(); });
}

void AsyncTunnelThread::run() {
  asio::co_spawn(loop_, main(), [this](std::exception_ptr error) {
    if (!error) return;
    {
      std::lock_guard lock(mutex_);
      e_ = error;
    }
    resultQueue_->put({false, std::nullopt});
    // The client may have tasks left; end them on this loop (kill() from here would wait on itself).
    asio::co_spawn(loop_, client_->shutdown(), asio::detached);
  });
  try {
    loop_.run();
  } catch (const std::exception& ex) {
    logger_->error(std::string("Tunnel loop failed: ") + ex.what(), &ex);
  }
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  finished_.notify_all();
}

awaitable<void> AsyncTunnelThread::main() {
  const bool connected = co_await client_->connect();
  if (!connected) {
    logger_->error("Failed to connect to the server. Exiting.");
    co_return;
  }
  try {
    resultQueue_->put({true, client_->getTunnelURL()});
    co_await client_->listen();
  } catch (const std::exception& ex) {
    logger_->error(std::string("Tunnel client failed: ") + describeException(ex), &ex);
  }
  // Connections still being served end with the tunnel.
  co_await client_->shutdown();
  if (killed_.load()) co_return;
  logger_->warning("The tunnel ended without being stopped: the public link no longer works");
  if (!onLost_) co_return;
  try {
    onLost_();
  } catch (const std::exception& ex) {
    logger_->error(std::string("Reporting the lost tunnel failed: ") + describeException(ex), &ex);
  }
}

void AsyncTunnelThread::kill() {
  killed_ = true;
  if (!client_ || !isAlive()) return;
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  asio::co_spawn(loop_, client_->shutdown(), [done](std::exception_ptr error) {
    if (error)
      done->set_exception(error);
    else
      done->set_value();
  });
  try {
    if (future.wait_for(killTimeout_) != std::future_status::ready)
      throw TimeoutError("shutdown did not finish within " + formatSeconds(killTimeout_) + " s");
    future.get();
  } catch (const std::exception& ex) {
    logger_->debug(std::string("Error during tunnel shutdown: ") + ex.what());
  }
}

void AsyncTunnelThread::drain(std::chrono::milliseconds limit) {
  killed_ = true;
  if (!client_ || !isAlive()) return;
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  // The client's task list may only be read on its loop.
  asio::co_spawn(loop_, waitForRunningTasks(client_.get(), limit), [done](std::exception_ptr) { done->set_value(); });
  // The loop may have stopped meanwhile (the tunnel ended); the wait stays bounded then too.
  future.wait_for(limit + std::chrono::milliseconds(500));
}

bool AsyncTunnelThread::join(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!started_) return true;
  if (!finished_.wait_for(lock, timeout, [this] { return done_; })) return false;
  lock.unlock();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  return true;
}

bool AsyncTunnelThread::isAlive() const {
  std::lock_guard lock(mutex_);
  return started_ && !done_;
}

std::exception_ptr AsyncTunnelThread::error() const {
  std::lock_guard lock(mutex_);
  return e_;
}

}  // namespace tvx
