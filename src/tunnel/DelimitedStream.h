// One connection to or from a relay, read and written as NUL-delimited JSON frames. Belongs to
// the loop its connection runs on: call it from coroutines on that loop only.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/Kernel.h"
#include "net/AsyncIo.h"
#include "tunnel/Frame.h"

namespace tvx {

// The Asio vocabulary of the tunnel and the relay.
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using net::awaitable;
using net::tcp;
using net::TlsStream;

inline constexpr std::chrono::milliseconds NETWORK_TIMEOUT{60'000};

class DelimitedStream {
 public:
  using LogFn = std::function<void(LogLevel, const std::string&, const std::exception*)>;
  // `log` may be empty: the relay's side reports failures by itself.
  DelimitedStream(std::shared_ptr<TlsStream> stream, LogFn log);

  // Writes one frame and waits until it has been written out.
  awaitable<void> send(const nlohmann::json& message);
  // The next message, or nullopt at end of stream. Throws FrameTooLarge, FrameDecodeError or
  // the connection's error.
  awaitable<std::optional<nlohmann::json>> recv();
  // recv() within the limit; throws TimeoutError "Timed out waiting for response after {timeout} seconds".
  awaitable<std::optional<nlohmann::json>> recvWithTimeout(std::chrono::milliseconds timeout = NETWORK_TIMEOUT);
  // Closes the connection (TLS close, then the socket) and waits until it is closed.
  awaitable<void> close();

  const std::shared_ptr<TlsStream>& stream() const { return stream_; }
  // Bytes read past the last frame; they belong to whatever the connection carries next.
  std::string takeBuffered() { return buffer_.take(); }

 private:
  awaitable<std::optional<std::string>> readFrame();

  std::shared_ptr<TlsStream> stream_;
  LogFn log_;
  FrameBuffer buffer_;
  net::AsyncMutex readLock_;
  net::AsyncMutex writeLock_;
};

}  // namespace tvx
