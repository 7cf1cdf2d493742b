/*
 * Runs OpenSSL over an Asio TCP socket through a custom BIO that calls send and recv directly.
 * bind() sets the client or server role and makes the socket non-blocking. Each attempt then
 * returns the bytes moved, a direction to wait in before retrying, or an error code. In coalesce_
 * mode, written records gather in out_ and reach the socket only through drainOut, either from
 * flush() or ahead of the next direct write.
 */
#include "net/TlsStream.h"

#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <new>

#include <openssl/err.h>

namespace tvx::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE on a connection the peer
// has closed; this one sends with MSG_NOSIGNAL and keeps the socket's errno for error codes.
struct TlsStream::Bio {
  // The pointer is the TlsStream that the constructor stored with BIO_set_data.
  static TlsStream& owner(BIO* bio) { return *static_cast<TlsStream*>(BIO_get_data(bio)); }

  static int write(BIO* bio, const char* data, int size) {
    TlsStream& stream = owner(bio);
    BIO_clear_retry_flags(bio);
    // Coalescing reports the whole record as written at once, so OpenSSL never sees a partial
    // write here.
    if (stream.coalesce_) {
      stream.out_.append(data, static_cast<std::size_t>(size));
      return size;
    }
    // Bytes coalesced earlier go first so records stay in order; a drain that cannot finish makes
    // this write retry or fail, using the errno that send left behind.
    if (stream.buffered() != 0 && stream.drainOut() != 0) return failed(bio, stream, BIO_FLAGS_WRITE);
    const ssize_t n = ::send(stream.socket_.native_handle(), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    return failed(bio, stream, BIO_FLAGS_WRITE);
  }

  static int read(BIO* bio, char* data, int size) {
    TlsStream& stream = owner(bio);
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::recv(stream.socket_.native_handle(), data, static_cast<std::size_t>(size), 0);
    if (n > 0) return static_cast<int>(n);
    // An orderly close returns 0 with no retry flag, so OpenSSL treats it as end of input, and
    // BIO_CTRL_EOF reports it.
    if (n == 0) {
      stream.endOfStream_ = true;
      return 0;
    }
    return failed(bio, stream, BIO_FLAGS_READ);
  }

  static int failed(BIO* bio, TlsStream& stream, int direction) {
    // errno is read first, before any other call can overwrite it.
    const int error = errno;
    // Retryable errors set retry flags, so SSL_get_error yields WANT_READ or WANT_WRITE; any other
    // errno is kept in socketError_ for attempt() to report.
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
      BIO_set_flags(bio, direction | BIO_FLAGS_SHOULD_RETRY);
    } else {
      stream.socketError_ = error;
    }
    return -1;
  }

  static long control(BIO* bio, int command, long, void*) {
    switch (command) {
      // The BIO buffers nothing of its own, so a flush always succeeds; coalesced bytes go out
      // only through drainOut.
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_EOF:
        return owner(bio).endOfStream_ ? 1 : 0;
      default:
        return 0;
    }
  }

  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  static const BIO_METHOD* method() {
    // Built once per process by a static initialiser and never freed. If building it throws, the
    // static stays uninitialised and the next call tries again.
    static BIO_METHOD* const method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tvx socket");
      if (!m || !BIO_meth_set_write(m, &write) || !BIO_meth_set_read(m, &read) || !BIO_meth_set_ctrl(m, &control) ||
          !BIO_meth_set_create(m, &create))
        throw std::bad_alloc();
      return m;
    }();
    return method;
  }
};

namespace {

int verifyWithCallback(int preverified, X509_STORE_CTX* context) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
  // The app data is the address of verify_, set in the constructor; an empty callback keeps
  // OpenSSL's own verdict.
  auto* callback = static_cast<std::function<bool(bool, ssl::verify_context&)>*>(SSL_get_app_data(ssl));
  if (!callback || !*callback) return preverified;
  ssl::verify_context verifyContext(context);
  return (*callback)(preverified != 0, verifyContext) ? 1 : 0;
}

void throwSslError() {
  throw boost::system::system_error(
      boost::system::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
}

}  // namespace

TlsStream::TlsStream(tcp::socket socket, ssl::context& context)
    : socket_(std::move(socket)), ssl_(SSL_new(context.native_handle())) {
  if (!ssl_) throwSslError();
  // Partial writes let SSL_write_ex return after part of the data; a moving buffer allows a retry
  // from a different address holding the same bytes.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // Both this and the BIO data store this object's address, so they stay valid only while the
  // object stays in place.
  SSL_set_app_data(ssl_, &verify_);
  // Without read-ahead OpenSSL reads each record's header and body in two calls.
  SSL_set_read_ahead(ssl_, 1);
  BIO* bio = BIO_new(Bio::method());
  if (!bio) {
    // A throwing constructor runs no destructor, so ssl_ is freed here. After SSL_set_bio, ssl_
    // owns the BIO, and SSL_free in the destructor frees both.
    SSL_free(ssl_);
    throwSslError();
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

// The callback already installed is passed back, so changing the mode keeps it.
void TlsStream::set_verify_mode(ssl::verify_mode mode) { SSL_set_verify(ssl_, mode, SSL_get_verify_callback(ssl_)); }

void TlsStream::set_verify_callback(std::function<bool(bool, ssl::verify_context&)> callback) {
  verify_ = std::move(callback);
  SSL_set_verify(ssl_, SSL_get_verify_mode(ssl_), &verifyWithCallback);
}

void TlsStream::bind(ssl::stream_base::handshake_type type) {
  // Only the first call sets the role; later calls change nothing.
  if (bound_) return;
  bound_ = true;
  if (type == ssl::stream_base::client) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
  // OpenSSL calls the socket directly; Asio's own operations on it work either way.
  error_code ignored;
  socket_.non_blocking(true, ignored);
}

TlsStream::Attempt TlsStream::tryRead(asio::mutable_buffer buffer) {
  return attempt(Op::read, buffer.data(), buffer.size());
}

TlsStream::Attempt TlsStream::tryWrite(asio::const_buffer buffer) {
  return attempt(Op::write, const_cast<void*>(buffer.data()), buffer.size());
}

int TlsStream::drainOut() {
  // outSent_ advances on each partial send, so a retry after EAGAIN resumes where the last send
  // stopped. The -1 return leaves errno for the caller to read.
  while (outSent_ < out_.size()) {
    const ssize_t n = ::send(socket_.native_handle(), out_.data() + outSent_, out_.size() - outSent_, MSG_NOSIGNAL);
    if (n < 0) return -1;
    outSent_ += static_cast<std::size_t>(n);
  }
  out_.clear();
  outSent_ = 0;
  return 0;
}

TlsStream::Attempt TlsStream::flush() {
  Attempt result;
  if (buffered() == 0) return result;
  if (!socket_.is_open()) {
    result.ec = asio::error::bad_descriptor;
    return result;
  }
  if (drainOut() == 0) return result;
  const int error = errno;
  if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
    result.wait = Wait::write;
  } else {
    result.ec = error_code(error, asio::error::get_system_category());
  }
  return result;
}

TlsStream::Attempt TlsStream::attempt(Op op, void* data, std::size_t size) {
  Attempt result;
  // An empty read or write succeeds at once with no bytes and never touches OpenSSL.
  if ((op == Op::read || op == Op::write) && size == 0) return result;
  if (!socket_.is_open()) {
    result.ec = asio::error::bad_descriptor;
    return result;
  }
  ::ERR_clear_error();
  socketError_ = 0;
  int status = 0;
  switch (op) {
    case Op::handshake:
      status = SSL_do_handshake(ssl_);
      break;
    case Op::read:
      status = SSL_read_ex(ssl_, data, size, &result.bytes);
      // Records already read ahead join this read while it has room: one write for several.
      for (std::size_t more = 0; status > 0 && result.bytes < size && SSL_has_pending(ssl_); result.bytes += more)
        if (SSL_read_ex(ssl_, static_cast<char*>(data) + result.bytes, size - result.bytes, &more) <= 0) {
          ::ERR_clear_error();
          break;
        }
      break;
    case Op::write:
      status = SSL_write_ex(ssl_, data, size, &result.bytes);
      break;
    case Op::shutdown:
      // Send our close_notify, then wait for the peer's, as ssl::stream does.
      status = SSL_shutdown(ssl_);
      // The first SSL_shutdown returns 0 once close_notify is sent. On a non-blocking socket, the
      // second call may ask to wait for reading.
      if (status == 0) status = SSL_shutdown(ssl_);
      break;
  }
  if (status > 0) return result;
  // A failed call reports no bytes, even when part of a read was merged before it failed.
  result.bytes = 0;
  switch (SSL_get_error(ssl_, status)) {
    case SSL_ERROR_WANT_READ:
      result.wait = Wait::read;
      break;
    case SSL_ERROR_WANT_WRITE:
      result.wait = Wait::write;
      break;
    case SSL_ERROR_ZERO_RETURN:
      result.ec = asio::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      // The socket's errno comes first, then OpenSSL's queue; with neither set, the peer closed
      // without close_notify, which counts as truncation.
      if (socketError_ != 0) {
        result.ec = error_code(socketError_, asio::error::get_system_category());
      } else if (const unsigned long error = ::ERR_get_error(); error != 0) {
        result.ec = error_code(static_cast<int>(error), asio::error::get_ssl_category());
      } else {
        result.ec = ssl::error::stream_truncated;
      }
      break;
    default: {
      const unsigned long error = ::ERR_get_error();
      // An unexpected EOF reported as a protocol error maps to stream_truncated, the same result
      // as on the SYSCALL path.
      if (ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        result.ec = ssl::error::stream_truncated;
      } else if (error == 0 && socketError_ != 0) {
        result.ec = error_code(socketError_, asio::error::get_system_category());
      } else {
        result.ec = error_code(static_cast<int>(error), asio::error::get_ssl_category());
      }
    }
  }
  return result;
}

}  // namespace tvx::net
