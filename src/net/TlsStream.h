// A TLS connection over an Asio TCP socket in which OpenSSL reads and writes the socket itself.
// Boost.Asio's ssl::stream passes every record through a memory BIO pair and its own buffers (two
// extra copies and several handler hops per record); relayed data is all records, so the tunnel
// and the relay use this class instead. It offers the part of ssl::stream's interface that they
// use (handshake, read_some, write_some, shutdown, verification), with the same error codes:
// asio::error::eof after the peer's close_notify, ssl::error::stream_truncated for an end of
// stream without it, the socket's system error, or an error of the SSL category. Beside that,
// tryRead and tryWrite make one non-blocking attempt, so a pump can move data without a trip
// through the event loop while both sides are ready. With coalescing on, records are collected in
// the stream's own buffer and flush() sends them in one system call: a pump that writes each
// 8192-byte read as its own record sends several records at a time, which on a busy link cuts
// the send calls and the kernel's per-packet work several times over.
//
// Threads: belongs to the loop of its socket's executor; call it from that loop only. One read
// and one write may be outstanding at a time, as with ssl::stream.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>

namespace tvx::net {

class TlsStream {
 public:
  using tcp = boost::asio::ip::tcp;
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;
  using lowest_layer_type = tcp::socket;
  using error_code = boost::system::error_code;

  // What a non-blocking attempt needs before it can go on.
  enum class Wait { none, read, write };
  struct Attempt {
    std::size_t bytes = 0;
    Wait wait = Wait::none;
    error_code ec;
  };

  // The socket may still be unconnected; it is bound to the TLS session by the handshake.
  TlsStream(tcp::socket socket, boost::asio::ssl::context& context);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& next_layer() { return socket_; }
  tcp::socket& lowest_layer() { return socket_; }
  SSL* native_handle() { return ssl_; }

  void set_verify_mode(boost::asio::ssl::verify_mode mode);
  // callback(preverified, context) -> accept; e.g. ssl::host_name_verification.
  void set_verify_callback(std::function<bool(bool, boost::asio::ssl::verify_context&)> callback);

  Attempt tryRead(boost::asio::mutable_buffer buffer);
  Attempt tryWrite(boost::asio::const_buffer buffer);

  // While on, every write (records, alerts) completes at once into the buffer; flush() sends it.
  // Turned off, writes first drain what is left, so bytes never change order.
  void setCoalescing(bool on) { coalesce_ = on; }
  std::size_t buffered() const { return out_.size() - outSent_; }
  // Sends what is buffered: bytes = 0; Wait::write when the socket is full; or the socket's error.
  Attempt flush();

  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
    bind(type);
    return start(Op::handshake, nullptr, 0, std::forward<Token>(token));
  }
  template <class Token>
  auto async_shutdown(Token&& token) {
    return start(Op::shutdown, nullptr, 0, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    const boost::asio::mutable_buffer first = firstBuffer<boost::asio::mutable_buffer>(buffers);
    return start(Op::read, first.data(), first.size(), std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    const boost::asio::const_buffer first = firstBuffer<boost::asio::const_buffer>(buffers);
    return start(Op::write, const_cast<void*>(first.data()), first.size(), std::forward<Token>(token));
  }

 private:
  enum class Op { handshake, read, write, shutdown };
  struct Bio;

  template <class Buffer, class Buffers>
  static Buffer firstBuffer(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it)
      if (Buffer buffer(*it); buffer.size() != 0) return buffer;
    return Buffer();
  }

  void bind(boost::asio::ssl::stream_base::handshake_type type);
  Attempt attempt(Op op, void* data, std::size_t size);
  // Sends out_ from outSent_ on; 0 when all is sent, else -1 with errno set.
  int drainOut();

  // Retries the operation as the socket becomes ready. An operation that completes at once
  // completes through the executor, never inside the initiating call.
  struct Operation {
    TlsStream* self;
    Op op;
    void* data;
    std::size_t size;
    bool started = false;
    bool finished = false;
    Attempt result{};

    template <class Self>
    void operator()(Self& composed, error_code waited = {}) {
      if (finished) return composed.complete(result.ec, result.bytes);
      if (waited) return composed.complete(waited, 0);
      result = self->attempt(op, data, size);
      if (result.wait != Wait::none) {
        started = true;
        self->socket_.async_wait(result.wait == Wait::read ? tcp::socket::wait_read : tcp::socket::wait_write,
                                 std::move(composed));
        return;
      }
      finished = true;
      if (started) return composed.complete(result.ec, result.bytes);
      boost::asio::post(self->socket_.get_executor(), std::move(composed));
    }
  };

  template <class Token>
  auto start(Op op, void* data, std::size_t size, Token&& token) {
    return boost::asio::async_compose<Token, void(error_code, std::size_t)>(Operation{this, op, data, size}, token,
                                                                            socket_);
  }

  tcp::socket socket_;
  SSL* ssl_;
  std::function<bool(bool, boost::asio::ssl::verify_context&)> verify_;
  bool bound_ = false;
  bool endOfStream_ = false;  // the socket reported end of stream
  int socketError_ = 0;       // errno of the last failed socket call
  bool coalesce_ = false;
  std::string out_;  // records not yet sent, from outSent_ on
  std::size_t outSent_ = 0;
};

}  // namespace tvx::net
