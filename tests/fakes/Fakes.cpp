#include "fakes/Fakes.h"

#include <cstdlib>
#include <stdexcept>

#include <boost/asio/post.hpp>

#include "net/HttpClient.h"

namespace tvx::test {

const TestCA& testCA() {
  // A function-local static is built once even when several threads call at the same time; if the
  // lambda throws, the next call tries again instead of keeping the failure.
  static const TestCA ca = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tvx-test-ca-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in the string's own buffer, so pattern must be passed mutably
    // and then holds the new folder's name.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    TestCA made;
    made.dir = pattern;
    const std::string command = std::string("bash '") + TVX_MAKE_TEST_CA + "' '" + made.dir.string() + "'";
    // A non-zero exit status throws, so a CA whose script failed is never returned.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("make-test-ca.sh failed");
    made.caFile = made.dir / "ca.pem";
    made.certFile = made.dir / "relay.pem";
    made.keyFile = made.dir / "relay.key";
    return made;
  }();
  return ca;
}

ScopedEnv::Values loopbackEnv(std::uint16_t port) {
  // testCA() may create the CA here on first use, so a failure to make it surfaces from this call.
  return {{"TVX_CONNECT_TO", "::127.0.0.1:" + std::to_string(port)},
          {"SSL_CERT_FILE", testCA().caFile.string()},
          {"SSL_CERT_DIR", testCA().dir.string()}};
}

// ---------------------------------------------------------------------------
// LocalHttpServer
// ---------------------------------------------------------------------------
struct LocalHttpServer::Impl : std::enable_shared_from_this<LocalHttpServer::Impl> {
  explicit Impl(std::string b)
      : body(std::move(b)), acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::string body;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::thread thread;
  // The server thread writes this counter while requests() reads it from the test thread, hence
  // atomic.
  std::atomic<int> requests{0};

  awaitable<void> serve(tcp::socket socket) {
    try {
      std::string request;
      std::array<char, 4096> chunk{};
      // Reads only until the blank line that ends the headers, and any request body is ignored. A
      // client that closes first makes the read throw at end of file, so the connection closes
      // without being counted.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const std::size_t n = co_await socket.async_read_some(asio::buffer(chunk), asio::use_awaitable);
        request.append(chunk.data(), n);
      }
      ++requests;
      // An exact Content-Length with Connection: close marks the body's end, so each connection
      // serves one request.
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
      co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
      co_await asio::async_write(socket, asio::buffer(body), asio::use_awaitable);
    } catch (const std::exception&) {
    }
    // Reached after success and after a caught error alike.
    net::closeSocket(socket);
  }

  awaitable<void> acceptLoop() {
    for (;;) {
      tcp::socket socket(io);
      try {
        // Fails once the acceptor is closed or the context stops, which ends the loop.
        co_await acceptor.async_accept(socket, asio::use_awaitable);
      } catch (const std::exception&) {
        co_return;
      }
      // Each connection runs detached, so a slow client does not hold up the next accept.
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

LocalHttpServer::LocalHttpServer(std::string body) : impl_(std::make_shared<Impl>(std::move(body))) {
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  // The lambda keeps its own shared_ptr to Impl, so the context stays alive for as long as the
  // thread runs it.
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

LocalHttpServer::~LocalHttpServer() {
  // stop makes run return and leaves coroutines suspended; join then waits for the thread before
  // Impl can be released.
  impl_->io.stop();
  impl_->thread.join();
}

int LocalHttpServer::requests() const { return impl_->requests; }

// ---------------------------------------------------------------------------
// ScriptedRelay
// ---------------------------------------------------------------------------
struct ScriptedRelay::Impl : std::enable_shared_from_this<ScriptedRelay::Impl> {
  explicit Impl(Script s)
      : script(std::move(s)),
        tls(ssl::context::tls_server),
        acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // ssl::context throws when a file cannot be loaded, so constructing a relay fails if the test
    // CA's files are unusable.
    tls.use_certificate_chain_file(testCA().certFile.string());
    tls.use_private_key_file(testCA().keyFile.string(), ssl::context::pem);
  }
  Script script;
  asio::io_context io;
  ssl::context tls;
  tcp::acceptor acceptor;
  std::atomic<int> accepted{0};

  awaitable<void> run(std::shared_ptr<TlsStream> stream, int index) {
    try {
      // A client that rejects the certificate ends the connection here, and the script never runs
      // for that index.
      co_await stream->async_handshake(ssl::stream_base::server, asio::use_awaitable);
      auto frames = std::make_shared<DelimitedStream>(stream, nullptr);
      co_await script(frames, index);
    } catch (const std::exception&) {
    }
    net::closeSocket(*stream);
  }

  awaitable<void> acceptLoop() {
    for (;;) {
      tcp::socket socket(io);
      try {
        co_await acceptor.async_accept(socket, asio::use_awaitable);
      } catch (const std::exception&) {
        co_return;
      }
      // Post-increment gives the first connection index 0 and the next one 1; connections() counts
      // accepted sockets, whether or not their handshake succeeds.
      const int index = accepted++;
      asio::co_spawn(io, run(std::make_shared<TlsStream>(std::move(socket), tls), index), asio::detached);
    }
  }
};

ScriptedRelay::ScriptedRelay(Script script) : impl_(std::make_shared<Impl>(std::move(script))) {
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  thread_ = std::thread([impl = impl_] { impl->io.run(); });
}

ScriptedRelay::~ScriptedRelay() {
  impl_->io.stop();
  thread_.join();
}

ScopedEnv::Values ScriptedRelay::clientEnv() const { return loopbackEnv(port_); }

int ScriptedRelay::connections() const { return impl_->accepted; }

// ---------------------------------------------------------------------------
// fetch
// ---------------------------------------------------------------------------
FetchResult fetch(const std::string& url, std::chrono::milliseconds timeout) {
  net::HttpClient client({.limits = {.total = timeout}, .keepCookies = false});
  FetchResult result;
  try {
    const auto response = client.get(url);
    // 0 means an answer came, whatever its status. Only transport errors are caught, and any other
    // exception leaves fetch.
    result.curlCode = 0;
    result.status = response.status;
    result.body = response.body;
  } catch (const net::TransportError& e) {
    result.curlCode = e.code();
    result.error = e.what();
  }
  return result;
}

void runAsync(asio::io_context& io, std::function<awaitable<void>()> body) {
  std::exception_ptr failure;
  // The completion handler records any exception that escapes the coroutine; failure lives on this
  // frame, which outlasts io.run.
  asio::co_spawn(io, body(), [&failure](std::exception_ptr e) { failure = e; });
  // Needed when io has run or been stopped before; otherwise run would return at once without
  // running body.
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tvx::test
