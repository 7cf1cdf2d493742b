/*
 * Carries JSON messages over a shared TLS stream, each message sent as its encoded text followed
 * by one NUL byte. Sends are serialized by writeLock_ and reads by readLock_. readFrame reads
 * chunks into the FrameBuffer until it holds a whole frame or an oversize one, and recv decodes
 * that frame. recvWithTimeout wraps recv in a deadline that cancels the socket. Each failure is
 * logged when a log function was given, then rethrown.
 */
#include "tunnel/DelimitedStream.h"

#include <array>

#include "net/Describe.h"

namespace tvx {

// The locks read stream_ after it has been moved in, which works only because stream_ is declared
// before both locks.
DelimitedStream::DelimitedStream(std::shared_ptr<TlsStream> stream, LogFn log)
    : stream_(std::move(stream)),
      log_(std::move(log)),
      readLock_(stream_->get_executor()),
      writeLock_(stream_->get_executor()) {}

awaitable<void> DelimitedStream::send(const nlohmann::json& message) {
  std::string frame = encodeMessage(message);
  frame.push_back('\0');
  // The lock is held for the whole async_write, so the bytes of two concurrent sends cannot
  // interleave on the connection.
  auto guard = co_await writeLock_.lock();
  try {
    co_await asio::async_write(*stream_, asio::buffer(frame), asio::use_awaitable);
  } catch (const std::exception& e) {
    if (log_) log_(LogLevel::ERROR, "Error sending message: " + std::string(e.what()), &e);
    throw;
  }
}

awaitable<std::optional<std::string>> DelimitedStream::readFrame() {
  auto guard = co_await readLock_.lock();
  std::array<char, FRAME_READ_SIZE> chunk{};
  try {
    // Bytes left over from an earlier read may already make the buffer ready, so no read happens
    // then. With MAX_FRAME_LENGTH 256, 257 buffered bytes without a NUL also count as ready, and
    // next() throws.
    while (!buffer_.ready()) {
      std::size_t n = 0;
      try {
        n = co_await stream_->async_read_some(asio::buffer(chunk), asio::use_awaitable);
      } catch (const boost::system::system_error& e) {
        // A clean end or a truncated TLS close ends the stream with nullopt, and any partial frame
        // stays in buffer_.
        if (e.code() == asio::error::eof || e.code() == ssl::error::stream_truncated) co_return std::nullopt;
        throw;
      }
      buffer_.append(std::string_view(chunk.data(), n));
    }
    co_return buffer_.next();
  } catch (const FrameTooLarge& e) {
    if (log_) {
      log_(LogLevel::ERROR, "Frame too large: " + std::to_string(e.index) + " bytes", nullptr);
      log_(LogLevel::ERROR, "Error reading frame: " + std::string(e.what()), &e);
    }
    throw;
  }
}

awaitable<std::optional<nlohmann::json>> DelimitedStream::recv() {
  try {
    auto frame = co_await readFrame();
    if (!frame) co_return std::nullopt;
    try {
      co_return decodeMessage(*frame);
    } catch (const FrameDecodeError& e) {
      if (log_)
        log_(LogLevel::ERROR,
             "JSON decode error: " + std::string(e.what()) + " (frame: " +
                 nlohmann::json(e.frame).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ")",
             &e);
      throw;
    }
  } catch (const boost::system::system_error& e) {
    // A cancel from recvWithTimeout's deadline or from close surfaces as operation_aborted; it is
    // rethrown without an error line.
    if (log_ && e.code() != asio::error::operation_aborted)
      log_(LogLevel::ERROR, "Error receiving message: " + net::describeException(e), &e);
    throw;
  } catch (const std::exception& e) {
    if (log_) log_(LogLevel::ERROR, "Error receiving message: " + net::describeException(e), &e);
    throw;
  }
}

awaitable<std::optional<nlohmann::json>> DelimitedStream::recvWithTimeout(std::chrono::milliseconds timeout) {
  auto stream = stream_;
  net::Deadline deadline(stream_->get_executor(), timeout, [stream] {
    boost::system::error_code ec;
    stream->lowest_layer().cancel(ec);
  });
  try {
    co_return co_await recv();
  } catch (const boost::system::system_error&) {
    // A system error counts as the time-out only when the deadline fired; any other error keeps
    // its own type.
    if (!deadline.expired()) throw;
  }
  const std::string seconds = net::formatSeconds(timeout);
  if (log_) log_(LogLevel::WARNING, "Timeout after " + seconds + " seconds waiting for response", nullptr);
  throw net::TimeoutError("Timed out waiting for response after " + seconds + " seconds");
}

awaitable<void> DelimitedStream::close() { co_await net::closeTls(stream_); }

}  // namespace tvx
