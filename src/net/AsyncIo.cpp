/*
 * Implements the connection helpers. Deadline and AsyncMutex both park on Asio timers: a Deadline
 * runs its closer when its timer fires, and the mutex wakes its next waiter by cancelling that
 * waiter's timer. connectTcp and connectTls race each step against a Deadline and an optional
 * CancelSlot, and both of those abort by closing the socket, so a failure is then classed by which
 * of them fired. connectTls builds on connectTcp, and its handshake gets only the time the TCP
 * step left. tryRead and tryWrite turn one non-blocking socket call into an Attempt.
 */
#include "net/AsyncIo.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/connect.hpp>

#include "net/ConnectTo.h"

namespace tvx::net {

// Shared by the Deadline and the timer's handler, so the handler can still read active after the
// Deadline is gone.
struct Deadline::State {
  explicit State(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  std::function<void()> onExpire;
  bool active = true;
  bool expired = false;
};

Deadline::Deadline(const asio::any_io_executor& executor, std::chrono::steady_clock::duration duration,
                   std::function<void()> onExpire)
    : state_(std::make_shared<State>(executor)) {
  state_->onExpire = std::move(onExpire);
  state_->timer.expires_after(duration);
  state_->timer.async_wait([state = state_](const boost::system::error_code& ec) {
    // A cancelled wait, or one whose Deadline was destroyed before the handler ran, neither runs
    // onExpire nor marks the deadline expired.
    if (ec || !state->active) return;
    state->expired = true;
    if (state->onExpire) state->onExpire();
  });
}

Deadline::~Deadline() {
  // Clearing active also covers a handler already queued as a success before cancel() could reach
  // it.
  state_->active = false;
  state_->onExpire = nullptr;
  state_->timer.cancel();
}

bool Deadline::expired() const { return state_->expired; }

awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (!locked_) {
    locked_ = true;
    co_return Guard(this);
  }
  // A waiter parks on a timer that never expires, so only unlock() cancelling it wakes it.
  auto waiter = std::make_shared<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
  waiters_.push_back(waiter);
  try {
    // locked_ stays true across the hand-over, so no new lock() call can slip in ahead of the
    // woken waiter.
    co_await waiter->async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    // cancelled by unlock(): the lock has been handed over to us
  }
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  // The lock is freed only when no one waits; otherwise the oldest waiter becomes the owner.
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  next->cancel();
}

std::shared_ptr<ssl::context> makeClientTlsContext() {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  // Leaves TLS 1.2 and later enabled.
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  context->set_default_verify_paths();
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

namespace {
// Installs a closer into a CancelSlot for as long as a connection attempt runs.
class CancelScope {
 public:
  CancelScope(std::shared_ptr<CancelSlot> slot, std::function<void()> fn) : slot_(std::move(slot)) {
    if (!slot_) return;
    // A closer set now would never run once cancel() has already been called, so the attempt
    // aborts before it starts.
    if (slot_->cancelled()) throw boost::system::system_error(asio::error::operation_aborted);
    slot_->set(std::move(fn));
  }
  ~CancelScope() {
    // Drops the closer, whose captured resolver and socket are about to go out of scope, before a
    // later cancel() could call it.
    if (slot_) slot_->clear();
  }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  std::shared_ptr<CancelSlot> slot_;
};
}  // namespace

awaitable<tcp::socket> connectTcp(std::string host, std::uint16_t port, std::chrono::milliseconds timeout,
                                  std::shared_ptr<CancelSlot> cancel, bool useOverride) {
  auto executor = co_await asio::this_coro::executor;
  if (auto target = useOverride ? connectToOverride(host, port) : std::nullopt) {
    host = target->first;
    port = target->second;
  }
  tcp::resolver resolver(executor);
  tcp::socket socket(executor);
  // Serves both cancellation and time-out: the pending resolve or connect fails, and the checks
  // below class the failure.
  const auto abort = [&resolver, &socket] {
    resolver.cancel();
    boost::system::error_code ec;
    socket.close(ec);
  };
  CancelScope scope(cancel, abort);
  Deadline deadline(executor, timeout, abort);
  try {
    const auto endpoints = co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
    co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    // The failure came from the deadline's closer, so it is reported as a time-out, not as the raw
    // Asio error.
    if (deadline.expired()) throw TimeoutError("Connection to " + host + ":" + std::to_string(port) + " timed out");
    throw;
  }
  // A connect that finished as the deadline fired still meets a closed socket, so it counts as
  // timed out; a cancel racing success is treated likewise.
  if (deadline.expired()) throw TimeoutError("Connection to " + host + ":" + std::to_string(port) + " timed out");
  if (cancel && cancel->cancelled()) throw boost::system::system_error(asio::error::operation_aborted);
  socket.set_option(tcp::no_delay(true));
  co_return socket;
}

awaitable<std::shared_ptr<TlsStream>> connectTls(std::shared_ptr<ssl::context> context, std::string host,
                                                 std::uint16_t port, std::chrono::milliseconds timeout,
                                                 std::shared_ptr<CancelSlot> cancel) {
  const auto started = std::chrono::steady_clock::now();
  tcp::socket socket = co_await connectTcp(host, port, timeout, cancel);
  auto executor = co_await asio::this_coro::executor;
  auto stream = std::make_shared<TlsStream>(std::move(socket), *context);
  // SNI lets the server choose the certificate for host.
  if (!SSL_set_tlsext_host_name(stream->native_handle(), host.c_str()))
    throw boost::system::system_error(
        boost::system::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
  stream->set_verify_mode(ssl::verify_peer);
  // OpenSSL's own name check, unlike a verify callback, records a mismatch as the verify result.
  boost::system::error_code notAnAddress;
  // A failed parse means host is a name, checked with SSL_set1_host; an IP literal is checked as
  // an address instead.
  asio::ip::make_address(host, notAnAddress);
  if (!(notAnAddress ? SSL_set1_host(stream->native_handle(), host.c_str())
                     : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream->native_handle()), host.c_str())))
    throw boost::system::system_error(
        boost::system::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
  // E.g. timeout 5000 ms and a 1200 ms TCP step leave 3800 ms; a negative rest makes the deadline
  // fire at once.
  const auto left =
      timeout - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  const auto abort = [stream] {
    boost::system::error_code ec;
    stream->lowest_layer().close(ec);
  };
  CancelScope scope(cancel, abort);
  Deadline deadline(executor, left, abort);
  try {
    co_await stream->async_handshake(ssl::stream_base::client, asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (deadline.expired()) throw TimeoutError("TLS handshake with " + host + " timed out");
    // A failed certificate check becomes CertificateError with OpenSSL's reason, flagged when the
    // host name is what did not match.
    if (const long verify = SSL_get_verify_result(stream->native_handle()); verify != X509_V_OK)
      throw CertificateError(std::string(e.what()) + ": " + X509_verify_cert_error_string(verify),
                             verify == X509_V_ERR_HOSTNAME_MISMATCH);
    throw;
  }
  if (cancel && cancel->cancelled()) throw boost::system::system_error(asio::error::operation_aborted);
  co_return stream;
}

void closeSocket(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

namespace {
TlsStream::Attempt socketAttempt(boost::system::error_code ec, std::size_t bytes, TlsStream::Wait wait) {
  TlsStream::Attempt attempt;
  // No data or room yet: the attempt asks the caller to wait and carries no error or byte count.
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    attempt.wait = wait;
  } else {
    attempt.ec = ec;
    attempt.bytes = bytes;
  }
  return attempt;
}
}  // namespace

TlsStream::Attempt tryRead(tcp::socket& socket, asio::mutable_buffer buffer) {
  boost::system::error_code ec;
  // A failure to switch to non-blocking mode is returned as the attempt's error, without trying
  // the read.
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  const std::size_t n = ec ? 0 : socket.read_some(buffer, ec);
  return socketAttempt(ec, n, TlsStream::Wait::read);
}

TlsStream::Attempt tryWrite(tcp::socket& socket, asio::const_buffer buffer) {
  boost::system::error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  const std::size_t n = ec ? 0 : socket.write_some(buffer, ec);
  return socketAttempt(ec, n, TlsStream::Wait::write);
}

void closeSocket(TlsStream& stream) { closeSocket(stream.next_layer()); }

awaitable<void> closeTls(std::shared_ptr<TlsStream> stream, std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  if (!stream->lowest_layer().is_open()) co_return;
  boost::system::error_code ec;
  // Wakes any pending read with operation_aborted before the shutdown starts.
  stream->lowest_layer().cancel(ec);
  {
    // An unanswered close_notify makes the closer shut the socket, failing async_shutdown;
    // shutdown errors are swallowed.
    Deadline deadline(executor, limit, [stream] { closeSocket(*stream); });
    try {
      co_await stream->async_shutdown(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
    }
  }
  // Runs after the deadline is destroyed, whatever happened; closeSocket ignores errors, so an
  // already closed socket is fine.
  closeSocket(*stream);
}

}  // namespace tvx::net
