/*
 * Runs one bore tunnel. connect opens TLS to the control host and answers the challenge when a
 * secret exists. It then sends Hello with the requested port and waits for the relay's Hello
 * carrying the public port. listen reads control messages and spawns a handler for each
 * Connection. The handler opens its own TLS data channel, authenticates, sends Accept, connects to
 * the local service and pumps bytes both ways in two tasks. Every spawned task sits in
 * runningTasks_ with a cancel function, which shutdown calls before waiting for each task to
 * finish. listen needs a successful connect first, because it only loops while controlConnection_
 * exists.
 */
#include "tunnel/BoreClient.h"

#include <sys/utsname.h>

#include <array>
#include <cstdlib>
#include <vector>

#include <boost/asio/redirect_error.hpp>

#include "core/Environment.h"
#include "core/Errors.h"
#include "net/Describe.h"
#include "net/NetErrors.h"

namespace tvx {

namespace {

std::string platformName() {
  struct utsname name {};
  // Used only for the constructor's log line; a failing uname yields "unknown".
  if (uname(&name) != 0) return "unknown";
  return std::string(name.sysname) + " " + name.release + " " + name.machine;
}

std::optional<std::string> resolveSecret(const std::optional<std::string>& secret) {
  // An empty secret counts as absent, so BORE_SECRET is read instead; that may be unset too,
  // giving nullopt.
  if (secret && !secret->empty()) return secret;
  return envValue("BORE_SECRET");
}

std::string messageText(const nlohmann::json& value) {
  // Strings are shown as their text, and any other JSON value in its encoded form.
  return value.is_string() ? value.get<std::string>() : encodeMessage(value);
}

}  // namespace

BoreClient::BoreClient(BoreClientArgs args)
    : args_(std::move(args)),
      logger_(getLogger("tvx.tunnel.bore")),
      localhost_(args_.localhost),
      localPort_(args_.localPort),
      remoteHost_(args_.remoteHost),
      requestedPort_(args_.remotePort),
      bufferSize_(args_.bufferSize == 0 ? 8192 : args_.bufferSize),
      controlHost_("0." + args_.remoteHost) {
  const auto secret = resolveSecret(args_.secret);
  // Without a secret there is no Authenticator, and both connect and handleConnection skip the
  // challenge step.
  if (secret) {
    authenticator_ = std::make_unique<Authenticator>(*secret);
  } else {
    log(LogLevel::WARNING, "No secret provided and BORE_SECRET environment variable not set");
  }
  log(LogLevel::INFO,
      "BoreClient: local " + localhost_ + ":" + std::to_string(localPort_) + ", relay " + remoteHost_ + " (control " +
          controlHost_ + ":" + std::to_string(HTTPS_PORT) + "), requested port " + std::to_string(requestedPort_) +
          ", secret " + (args_.secret && !args_.secret->empty() ? "passed" : "not passed") + ", buffer " +
          std::to_string(bufferSize_) + " bytes, " + OpenSSL_version(OPENSSL_VERSION) + ", " + platformName());
}

BoreClient::~BoreClient() = default;

void BoreClient::log(LogLevel level, const std::string& message, const std::exception* e) const {
  if (logger_) logger_->log(level, message, e);
  if (args_.logTap) args_.logTap(level, message);
}

DelimitedStream::LogFn BoreClient::streamLog() const {
  // The lambda captures the logger pointer and the tap by value, so it does not refer to this
  // client.
  return [logger = logger_, tap = args_.logTap](LogLevel level, const std::string& message, const std::exception* e) {
    if (logger) logger->log(level, message, e);
    if (tap) tap(level, message);
  };
}

void BoreClient::failConnect(const std::string& reason) {
  // Each call replaces the earlier reason, so connectFailure reports the last one.
  connectFailure_ = std::make_exception_ptr(TunnelFailure("Tunnel connection failed: " + reason, reason));
}

std::optional<std::string> BoreClient::getTunnelURL() const {
  if (!remotePort_) return std::nullopt;
  return "https://" + std::to_string(*remotePort_) + "." + remoteHost_ + "/";
}

// Every data channel goes to the control host, whatever its id.
std::string BoreClient::_getConnectionHost(const std::string&) const { return controlHost_; }

awaitable<void> BoreClient::_authenticate(DelimitedStream& stream) {
  try {
    // The challenge must arrive within networkTimeout; an empty result means the stream ended.
    auto response = co_await stream.recvWithTimeout(args_.networkTimeout);
    if (!response) throw ConnectionError("Expected authentication challenge, but no response received");
    const auto* challenge = messageValue(*response, "Challenge");
    if (!challenge)
      throw ConnectionError("Expected authentication challenge, but received: " + encodeMessage(*response));
    std::string answer;
    try {
      // A challenge that is not a JSON string goes to the authenticator as its JSON text. A
      // malformed UUID becomes a ConnectionError, so callers treat it like any connection failure.
      answer = authenticator_->answer(challenge->is_string() ? challenge->get<std::string>() : challenge->dump());
    } catch (const std::invalid_argument& e) {
      throw ConnectionError(std::string("Invalid UUID format in challenge: ") + e.what());
    }
    nlohmann::json reply = nlohmann::json::object();
    reply["Authenticate"] = answer;
    co_await stream.send(reply);
  } catch (const std::exception& e) {
    // Logged here, then rethrown so the caller decides what failure means.
    log(LogLevel::ERROR, "Authentication error: " + net::describeException(e), &e);
    throw;
  }
}

awaitable<bool> BoreClient::connect() {
  log(LogLevel::INFO, "Connecting to " + controlHost_ + ":" + std::to_string(controlPort()) + "…");
  // Made on the first connect and reused by every data channel in handleConnection.
  if (!tls_) tls_ = net::makeClientTlsContext();
  std::shared_ptr<TlsStream> stream;
  try {
    stream = co_await net::connectTls(tls_, controlHost_, controlPort(), args_.networkTimeout);
  } catch (const net::TimeoutError&) {
    // A timeout gets its own message and reason; other failures are described from the exception.
    log(LogLevel::ERROR, "Connect timed-out after " + net::formatSeconds(args_.networkTimeout) + "s");
    failConnect(connectFailureReason(net::TimeoutError("connect")));
    co_return false;
  } catch (const std::exception& e) {
    log(LogLevel::ERROR, "TCP connect failed: " + net::describeException(e));
    failConnect(connectFailureReason(e));
    co_return false;
  }
  try {
    controlConnection_ = std::make_unique<DelimitedStream>(stream, streamLog());
    if (authenticator_) {
      log(LogLevel::INFO, "Waiting for authentication challenge…");
      co_await _authenticate(*controlConnection_);
      log(LogLevel::INFO, "Authentication OK");
    }
    nlohmann::json hello = nlohmann::json::object();
    // The requested port goes out as given; 0 lets the relay choose.
    hello["Hello"] = requestedPort_;
    log(LogLevel::INFO, "Sending hello: " + encodeMessage(hello));
    co_await controlConnection_->send(hello);
    // Other messages are skipped until a Hello or an Error arrives. Each wait is bounded by
    // networkTimeout, and a timeout throws into the catch below.
    for (;;) {
      auto message = co_await controlConnection_->recvWithTimeout(args_.networkTimeout);
      if (!message) {
        log(LogLevel::ERROR, "Server closed connection unexpectedly");
        failConnect("the relay closed the connection");
        controlConnection_.reset();
        co_return false;
      }
      if (const auto* port = messageValue(*message, "Hello")) {
        // The range is checked before get<int>. A value such as 70000 throws and ends up in the
        // catch below, so connect returns false.
        if (!port->is_number_integer() || port->get<long long>() < 0 || port->get<long long>() > 65535)
          throw ConnectionError("Invalid port in hello: " + encodeMessage(*message));
        remotePort_ = port->get<int>();
        log(LogLevel::INFO, "Tunnel ready ⇒ " + *getTunnelURL());
        co_return true;
      }
      if (const auto* reason = messageValue(*message, "Error")) {
        log(LogLevel::ERROR, "Server error: " + messageText(*reason));
        // The relay's refusal text becomes the recorded reason.
        failConnect(relayRefusalReason(messageText(*reason)));
        controlConnection_.reset();
        co_return false;
      }
      log(LogLevel::DEBUG, "Skipping message before hello: " + encodeMessage(*message));
    }
  } catch (const std::exception& e) {
    log(LogLevel::ERROR, std::string("connect() fatal error: ") + e.what(), &e);
    failConnect(connectFailureReason(e));
  }
  // After any failure the control connection is dropped, so listen will not run and its socket is
  // released.
  controlConnection_.reset();
  co_return false;
}

awaitable<void> BoreClient::listen() {
  // Holding self keeps the client alive while this coroutine is suspended.
  auto self = shared_from_this();
  running_ = true;
  log(LogLevel::INFO, "Starting to listen for incoming connections");
  auto executor = co_await asio::this_coro::executor;
  // The loop ends when stop or shutdown clears running_, or when the control connection is gone.
  while (running_ && controlConnection_) {
    std::exception_ptr failure;
    try {
      // This wait has no timeout; heartbeats are skipped just below.
      auto message = co_await controlConnection_->recv();
      if (!message) {
        log(LogLevel::INFO, "Control connection closed by server");
        break;
      }
      if (isHeartbeat(*message)) continue;
      if (const auto* id = messageValue(*message, "Connection")) {
        const std::string connectionId = messageText(*id);
        log(LogLevel::INFO, "New connection request: " + connectionId);
        auto cancel = std::make_shared<net::CancelSlot>();
        // Each handler gets its own CancelSlot. The task's cancel fires it, closing whatever
        // sockets the handler has registered so far.
        spawnTask(executor, handleConnection(connectionId, cancel), [cancel] { cancel->cancel(); });
        continue;
      }
      if (const auto* reason = messageValue(*message, "Error")) {
        log(LogLevel::ERROR, "Server error: " + messageText(*reason));
        // Relay errors during listen are only logged and do not end the tunnel.
        continue;
      }
      log(LogLevel::WARNING, "Unexpected message: " + encodeMessage(*message));
    } catch (const boost::system::system_error& e) {
      // operation_aborted means the wait was cancelled, and the loop ends quietly.
      if (e.code() == asio::error::operation_aborted) {
        log(LogLevel::INFO, "Listen task cancelled");
        break;
      }
      failure = std::current_exception();
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    // Connection errors end the loop. Other errors are logged and retried after the one-second
    // pause below, so a repeating fault is logged at most about once a second.
    if (isConnectionError(failure)) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        log(LogLevel::ERROR, net::describeException(e), &e);
      }
      log(LogLevel::ERROR, "Connection error, breaking listen loop");
      break;
    }
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      log(LogLevel::ERROR, "Error in listen loop: " + net::describeException(e), &e);
    }
    asio::steady_timer pause(executor, std::chrono::seconds(1));
    boost::system::error_code ec;
    // redirect_error keeps a cancelled pause from throwing out of listen.
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Cleared before closing, so running() is already false while the close is awaited.
  running_ = false;
  if (controlConnection_) {
    try {
      co_await controlConnection_->close();
    } catch (const std::exception& e) {
      log(LogLevel::DEBUG, std::string("Error closing control connection: ") + e.what());
    }
  }
  // The client serves one tunnel only; dropping the connection now lets the client object
  // outlive the event loop it ran on.
  controlConnection_.reset();
  log(LogLevel::INFO, "Client stopped");
}

std::shared_ptr<BoreClient::RunningTask> BoreClient::spawnTask(const asio::any_io_executor& executor,
                                                               awaitable<void> body, std::function<void()> cancel) {
  // The task is registered before co_spawn, so shutdown sees it even before its body starts. On
  // completion it leaves the set and sets done, whatever the body threw.
  auto task = std::make_shared<RunningTask>();
  task->cancel = std::move(cancel);
  addRunningTask(task);
  asio::co_spawn(executor, std::move(body), [self = shared_from_this(), task](std::exception_ptr) {
    self->removeRunningTask(task);
    task->done.set();
  });
  return task;
}

awaitable<void> BoreClient::_handleConnection(std::string connectionId) {
  // Uses a fresh CancelSlot that no task in runningTasks_ holds, so shutdown cannot cancel it.
  co_await handleConnection(std::move(connectionId), std::make_shared<net::CancelSlot>());
}

awaitable<void> BoreClient::handleConnection(std::string connectionId, std::shared_ptr<net::CancelSlot> cancel) {
  auto self = shared_from_this();
  try {
    const std::string host = _getConnectionHost(connectionId);
    const std::uint16_t port = _getConnectionPort();
    log(LogLevel::INFO, "Data-channel " + connectionId + ": connecting to " + host + ":" + std::to_string(port));
    std::shared_ptr<TlsStream> relay;
    try {
      // The slot is passed in so a cancel can abort the connect itself.
      relay = co_await net::connectTls(tls_, host, port, args_.networkTimeout, cancel);
    } catch (const std::exception& e) {
      log(LogLevel::ERROR, "Failed to open data channel " + connectionId + ": " + e.what());
      co_return;
    }
    // From here on, a cancel closes the relay socket.
    cancel->set([relay] { net::closeSocket(*relay); });
    DelimitedStream stream(relay, streamLog());
    // Each data channel answers its own challenge, just as the control connection did.
    if (authenticator_) co_await _authenticate(stream);
    nlohmann::json accept = nlohmann::json::object();
    accept["Accept"] = connectionId;
    co_await stream.send(accept);
    log(LogLevel::INFO, "Sent Accept for " + connectionId);

    // The local server is our own loopback listener: TVX_CONNECT_TO is for the outside world
    // and must not redirect it.
    std::shared_ptr<tcp::socket> local;
    std::string localError;
    try {
      local = std::make_shared<tcp::socket>(co_await net::connectTcp(localhost_, static_cast<std::uint16_t>(localPort_),
                                                                     args_.networkTimeout, cancel, false));
    } catch (const std::exception& e) {
      localError = e.what();
    }
    // When the local connect fails, the relay channel is closed over TLS so the relay sees it end.
    if (!local) {
      log(LogLevel::ERROR, "Local connect error: " + localError);
      co_await net::closeTls(relay);
      co_return;
    }
    log(LogLevel::INFO, "Local service connected at " + localhost_ + ":" + std::to_string(localPort_));
    // The closer is replaced so that a cancel from now on closes both sockets.
    cancel->set([relay, local] {
      net::closeSocket(*relay);
      net::closeSocket(*local);
    });
    // Closes both sockets at once if the slot reports it was already cancelled before this closer
    // was set.
    if (cancel->cancelled()) cancel->cancel();
    // Anything the relay sent right behind its last frame is already payload.
    if (const std::string early = stream.takeBuffered(); !early.empty())
      co_await asio::async_write(*local, asio::buffer(early), asio::use_awaitable);
    co_await _proxyConnection(connectionId, relay, local);
  } catch (const std::exception& e) {
    log(LogLevel::ERROR, "Error handling connection " + connectionId + ": " + net::describeException(e), &e);
  }
}

awaitable<void> BoreClient::_proxyConnection(std::string connectionId, std::shared_ptr<TlsStream> relay,
                                             std::shared_ptr<tcp::socket> local) {
  auto self = shared_from_this();
  auto executor = co_await asio::this_coro::executor;
  const auto closeBoth = [relay, local] {
    net::closeSocket(*relay);
    net::closeSocket(*local);
  };
  // Slot 0 holds the relay-to-local pump's error and slot 1 the other direction's; both are logged
  // only after both pumps end.
  auto errors = std::make_shared<std::array<std::exception_ptr, 2>>();
  const std::size_t bufferSize = bufferSize_;
  // The coroutine lambdas take everything as parameters, so each frame owns its own copies of the
  // shared pointers.
  auto toLocal = spawnTask(
      executor,
      [](std::shared_ptr<TlsStream> from, std::shared_ptr<tcp::socket> to, std::size_t size,
         std::shared_ptr<std::array<std::exception_ptr, 2>> errs) -> awaitable<void> {
        co_await net::pumpBytes(*from, *to, size, &(*errs)[0]);
        // When the relay side ends, closing the local socket also ends the other pump's reads from
        // it.
        net::closeSocket(*to);
      }(relay, local, bufferSize, errors),
      closeBoth);
  auto toRelay = spawnTask(
      executor,
      [](std::shared_ptr<tcp::socket> from, std::shared_ptr<TlsStream> to, std::size_t size,
         std::shared_ptr<std::array<std::exception_ptr, 2>> errs) -> awaitable<void> {
        co_await net::pumpBytes(*from, *to, size, &(*errs)[1]);
        // When the local side ends, the relay channel is closed over TLS.
        co_await net::closeTls(to);
      }(local, relay, bufferSize, errors),
      closeBoth);
  // Both pumps are in runningTasks_ with closeBoth as their cancel, so shutdown can end them while
  // this waits.
  co_await toLocal->done.wait();
  co_await toRelay->done.wait();
  for (const auto& error : *errors)
    if (error) log(LogLevel::DEBUG, "Pump error on " + connectionId + ": " + net::describeException(error));
  log(LogLevel::INFO, "Connection " + connectionId + " closed");
}

awaitable<void> BoreClient::shutdown() {
  auto self = shared_from_this();
  log(LogLevel::INFO, "Shutting down...");
  running_ = false;
  // A copy is taken because finishing tasks erase themselves from runningTasks_ during the waits
  // below.
  const std::vector<std::shared_ptr<RunningTask>> tasks(runningTasks_.begin(), runningTasks_.end());
  if (tasks.empty()) {
    log(LogLevel::INFO, "No running tasks to cancel.");
    co_return;
  }
  log(LogLevel::INFO, "Cancelling " + std::to_string(tasks.size()) + " running tasks...");
  // All tasks are cancelled before any is awaited, so their sockets close together rather than one
  // task at a time.
  for (const auto& task : tasks)
    if (task->cancel) task->cancel();
  for (const auto& task : tasks) co_await task->done.wait();
  log(LogLevel::INFO, "All tasks have been cancelled and cleaned up.");
}

}  // namespace tvx
