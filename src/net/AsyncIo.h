// Boost.Asio building blocks for connections that coroutines drive: TCP and TLS connections
// that honour TVX_CONNECT_TO, deadlines (Boost 1.74 has no per-operation cancellation), an
// asynchronous lock, a cancellation slot and the byte pump.
//
// Threads: everything here belongs to the loop it was made on (one thread runs it) and is called
// from coroutines or handlers on that loop only. makeClientTlsContext may be called anywhere.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/NetErrors.h"
#include "net/TlsStream.h"

namespace tvx::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using TlsStream = net::TlsStream;
template <class T>
using awaitable = boost::asio::awaitable<T>;

// Runs onExpire when the duration passes before the Deadline is destroyed.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& executor, std::chrono::steady_clock::duration duration,
           std::function<void()> onExpire);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  bool expired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A lock for coroutines on one single-threaded executor; waiters get it in arrival order.
class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (mutex_) mutex_->unlock();
    }

   private:
    AsyncMutex* mutex_;
  };

  explicit AsyncMutex(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  awaitable<Guard> lock();

 private:
  void unlock();
  asio::any_io_executor executor_;
  bool locked_ = false;
  std::deque<std::shared_ptr<asio::steady_timer>> waiters_;
};

// Lets another task on the same loop abort whatever a coroutine is waiting on (by closing its
// sockets). Unlike CancelToken it holds one closer at a time, which the coroutine replaces as it
// opens more connections. A closer set after cancel() runs only when cancel() is called again.
class CancelSlot {
 public:
  void cancel() {
    cancelled_ = true;
    if (fn_) {
      auto fn = fn_;
      fn();
    }
  }
  bool cancelled() const { return cancelled_; }
  void set(std::function<void()> fn) { fn_ = std::move(fn); }
  void clear() { fn_ = nullptr; }

 private:
  bool cancelled_ = false;
  std::function<void()> fn_;
};

// A client TLS context: system trust store (SSL_CERT_FILE / SSL_CERT_DIR honoured), peer verified.
std::shared_ptr<ssl::context> makeClientTlsContext();

// TCP connection to host:port (or to its TVX_CONNECT_TO override when useOverride), within the
// timeout. Throws TimeoutError on time-out, boost::system::system_error otherwise.
awaitable<tcp::socket> connectTcp(std::string host, std::uint16_t port, std::chrono::milliseconds timeout,
                                  std::shared_ptr<CancelSlot> cancel = nullptr, bool useOverride = true);
// TLS connection with SNI and host-name verification of `host`, within the timeout (both steps).
awaitable<std::shared_ptr<TlsStream>> connectTls(std::shared_ptr<ssl::context> context, std::string host,
                                                 std::uint16_t port, std::chrono::milliseconds timeout,
                                                 std::shared_ptr<CancelSlot> cancel = nullptr);

void closeSocket(tcp::socket& socket);
void closeSocket(TlsStream& stream);
// Ends a TLS connection: wakes any pending read, sends close_notify (bounded wait), closes the socket.
awaitable<void> closeTls(std::shared_ptr<TlsStream> stream, std::chrono::milliseconds limit = std::chrono::seconds(2));

// One non-blocking attempt on a plain socket, in the terms of TlsStream's.
TlsStream::Attempt tryRead(tcp::socket& socket, asio::mutable_buffer buffer);
TlsStream::Attempt tryWrite(tcp::socket& socket, asio::const_buffer buffer);
inline TlsStream::Attempt tryRead(TlsStream& stream, asio::mutable_buffer buffer) { return stream.tryRead(buffer); }
inline TlsStream::Attempt tryWrite(TlsStream& stream, asio::const_buffer buffer) { return stream.tryWrite(buffer); }

// Waits until the stream's socket is ready for what an attempt asked for.
template <class Stream>
awaitable<void> waitFor(Stream& stream, TlsStream::Wait wait) {
  co_await stream.lowest_layer().async_wait(
      wait == TlsStream::Wait::read ? tcp::socket::wait_read : tcp::socket::wait_write, asio::use_awaitable);
}

// How many buffers a pump moves without waiting before it lets the loop's other work run.
inline constexpr int PUMP_TURNS_BEFORE_YIELD = 16;
// How much a pump into a TLS stream collects before it sends: several records per send call.
inline constexpr std::size_t PUMP_COALESCE_BYTES = 64 * 1024;

// Write coalescing, for the streams that have it (TlsStream); plain sockets write at once.
inline void setCoalescing(tcp::socket&, bool) {}
inline void setCoalescing(TlsStream& stream, bool on) { stream.setCoalescing(on); }
inline std::size_t buffered(const tcp::socket&) { return 0; }
inline std::size_t buffered(const TlsStream& stream) { return stream.buffered(); }
inline TlsStream::Attempt tryFlush(tcp::socket&) { return {}; }
inline TlsStream::Attempt tryFlush(TlsStream& stream) { return stream.flush(); }

// Sends whatever the stream has collected, waiting for room as needed.
template <class Stream>
awaitable<void> flushAll(Stream& stream) {
  while (buffered(stream) != 0) {
    const TlsStream::Attempt flush = tryFlush(stream);
    if (flush.ec) throw boost::system::system_error(flush.ec);
    if (flush.wait != TlsStream::Wait::none) co_await waitFor(stream, flush.wait);
  }
}

// Reads up to bufferSize bytes from `from` and writes them all to `to`, until end of stream or an
// error; each write drains before the next read. Returns the byte count; never throws for I/O.
// While both sides are ready it calls them directly, without a trip through the event loop per
// buffer, and yields every few buffers so that other connections on the loop keep their turn.
// A TLS `to` gets each read as one record, and the records go out a few at a time: whenever
// PUMP_COALESCE_BYTES have collected, and always before the pump waits for `from` or ends.
template <class From, class To>
awaitable<std::uint64_t> pumpBytes(From& from, To& to, std::size_t bufferSize, std::exception_ptr* error = nullptr) {
  std::vector<char> buffer(bufferSize);
  std::uint64_t total = 0;
  int turns = 0;
  struct Coalescing {
    To& stream;
    explicit Coalescing(To& s) : stream(s) { setCoalescing(stream, true); }
    ~Coalescing() { setCoalescing(stream, false); }
    Coalescing(const Coalescing&) = delete;
    Coalescing& operator=(const Coalescing&) = delete;
  } coalescing(to);
  bool writing = false;  // a failure now is the writer's: what is collected cannot be sent
  std::exception_ptr ended;
  try {
    for (;;) {
      TlsStream::Attempt read = tryRead(from, asio::buffer(buffer));
      if (read.wait != TlsStream::Wait::none) {
        writing = true;
        co_await flushAll(to);
        writing = false;
        co_await waitFor(from, read.wait);
        continue;
      }
      if (read.ec) throw boost::system::system_error(read.ec);
      writing = true;
      for (std::size_t written = 0; written < read.bytes;) {
        const TlsStream::Attempt write = tryWrite(to, asio::buffer(buffer.data() + written, read.bytes - written));
        if (write.ec) throw boost::system::system_error(write.ec);
        if (write.wait != TlsStream::Wait::none) co_await waitFor(to, write.wait);
        written += write.bytes;
      }
      if (buffered(to) >= PUMP_COALESCE_BYTES) co_await flushAll(to);
      writing = false;
      total += read.bytes;
      if (++turns == PUMP_TURNS_BEFORE_YIELD) {
        turns = 0;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
    }
  } catch (const boost::system::system_error&) {
    ended = std::current_exception();
  }
  // The reader's end (or failure): what was read still goes out before the pump returns.
  if (!writing) {
    try {
      co_await flushAll(to);
    } catch (const boost::system::system_error&) {
      ended = std::current_exception();
    }
  }
  try {
    std::rethrow_exception(ended);
  } catch (const boost::system::system_error& e) {
    const auto code = e.code();
    const bool endOfStream = code == asio::error::eof || code == ssl::error::stream_truncated;
    if (!endOfStream && error) *error = std::current_exception();
  }
  co_return total;
}

}  // namespace tvx::net
