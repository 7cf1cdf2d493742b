// The TLS connection that the tunnel and the relay use, and the byte pump over it: how a
// connection's end reaches the reader, a download's bytes through a pump, writes to a peer
// that has gone, and the server-name check.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>

#include "fakes/Fakes.h"
#include "net/AsyncIo.h"

namespace tvx::test {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using net::awaitable;
using net::TlsStream;
using tcp = asio::ip::tcp;

// A client and a server TLS stream joined over loopback, on one io_context run by the test.
struct TlsPair {
  asio::io_context io;
  // The server presents the test CA's certificate; the client gets the shared client context, plus
  // trust in the test CA.
  ssl::context serverContext{ssl::context::tls_server};
  std::shared_ptr<ssl::context> clientContext = net::makeClientTlsContext();
  std::shared_ptr<TlsStream> client, server;

  // The name is used both for SNI and for hostname verification, so a name the certificate does
  // not carry fails the handshake.
  explicit TlsPair(const std::string& name = TEST_RELAY_HOST) {
    serverContext.use_certificate_chain_file(testCA().certFile.string());
    serverContext.use_private_key_file(testCA().keyFile.string(), ssl::context::pem);
    clientContext->load_verify_file(testCA().caFile.string());
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket clientSocket(io);
    // A blocking connect before accept works because the kernel completes the TCP handshake into
    // the listen queue.
    clientSocket.connect(acceptor.local_endpoint());
    server = std::make_shared<TlsStream>(acceptor.accept(), serverContext);
    client = std::make_shared<TlsStream>(std::move(clientSocket), *clientContext);
    SSL_set_tlsext_host_name(client->native_handle(), name.c_str());
    client->set_verify_mode(ssl::verify_peer);
    client->set_verify_callback(ssl::host_name_verification(name));
  }

  // Both handshakes; the client's error, if any.
  boost::system::error_code handshake() {
    // Both handshakes run on the one io_context, which runs until both finish. restart lets the
    // same io_context be run again.
    boost::system::error_code clientError, serverError;
    asio::co_spawn(
        io, client->async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, clientError)),
        asio::detached);
    asio::co_spawn(
        io, server->async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, serverError)),
        asio::detached);
    io.run();
    io.restart();
    return clientError;
  }

  template <class T>
  T run(awaitable<T> task) {
    std::optional<T> result;
    // The completion handler rethrows a task's exception out of io.run, so the test sees it. The
    // result is read after run returns.
    asio::co_spawn(io, std::move(task), [&result](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      result = std::move(value);
    });
    io.run();
    io.restart();
    return *result;
  }
};

TEST(TlsStream, TheReaderSeesHowThePeerEnded) {
  struct Case {
    const char* name;
    bool closeNotify;
    boost::system::error_code expected;
  };
  // The two endings: close_notify reaches the reader as eof, and a socket closed without it
  // reaches the reader as stream_truncated.
  for (const Case& c : {Case{"close_notify", true, asio::error::eof},
                        Case{"socket closed without close_notify", false, ssl::error::stream_truncated}}) {
    SCOPED_TRACE(c.name);
    TlsPair pair;
    ASSERT_FALSE(pair.handshake());
    // The coroutine takes its inputs as parameters rather than captures, because captures live in
    // the lambda object, which is destroyed before the coroutine finishes.
    const auto outcome = pair.run([](TlsPair& p, bool closeNotify) -> awaitable<std::string> {
      co_await asio::async_write(*p.server, asio::buffer(std::string("last words")), asio::use_awaitable);
      if (closeNotify) {
        // Sends close_notify, then waits briefly for the reader's, which never comes.
        asio::co_spawn(co_await asio::this_coro::executor, net::closeTls(p.server, std::chrono::milliseconds(100)),
                       asio::detached);
      } else {
        net::closeSocket(*p.server);
      }
      // 64 bytes is more than the 10 of "last words", so the read can end only with an error, and
      // n counts what arrived before it.
      std::string text(64, '\0');
      boost::system::error_code ec;
      const std::size_t n =
          co_await asio::async_read(*p.client, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
      co_return text.substr(0, n) + "|" + ec.message();
    }(pair, c.closeNotify));
    EXPECT_EQ(outcome, "last words|" + c.expected.message());
  }
}

TEST(TlsStream, APumpCarriesEveryByteAndStopsAtTheEnd) {
  TlsPair pair;
  ASSERT_FALSE(pair.handshake());
  // From TLS to a plain socket, as the tunnel client relays a download.
  tcp::acceptor acceptor(pair.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket reader(pair.io);
  reader.connect(acceptor.local_endpoint());
  tcp::socket writer = acceptor.accept();
  // 3 MiB + 17 bytes is not a multiple of the pump's 8192-byte reads, so the last read is partial.
  // The repeating byte pattern makes a misplaced byte show.
  std::string payload(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 % 251);

  const auto received =
      pair.run([](TlsPair& p, tcp::socket& near, tcp::socket& far, const std::string& data) -> awaitable<std::string> {
        // server TLS -> client TLS -> pump -> near -> far
        std::uint64_t pumped = 0;
        auto done = std::make_shared<bool>(false);
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [](std::shared_ptr<TlsStream> from, tcp::socket& to, std::uint64_t& count,
               std::shared_ptr<bool> flag) -> awaitable<void> {
              // The pump copies from the client's TLS stream to the near socket until the end and
              // returns the count. Closing near then gives far its eof.
              count = co_await net::pumpBytes(*from, to, 8192);
              net::closeSocket(to);
              *flag = true;
            }(p.client, near, pumped, done),
            asio::detached);
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [](std::shared_ptr<TlsStream> server, const std::string& bytes) -> awaitable<void> {
              co_await asio::async_write(*server, asio::buffer(bytes), asio::use_awaitable);
              // closeTls sends the close_notify that ends the pump's source after the last byte.
              co_await net::closeTls(server, std::chrono::milliseconds(100));
            }(p.server, data),
            asio::detached);
        // One byte more than the payload, so the read ends only at eof, with n giving the count.
        std::string got(data.size() + 1, '\0');
        boost::system::error_code ec;
        const std::size_t n =
            co_await asio::async_read(far, asio::buffer(got), asio::redirect_error(asio::use_awaitable, ec));
        EXPECT_EQ(ec, asio::error::eof);
        got.resize(n);
        // pumped is set before near is closed, so it is already final once far has seen eof.
        EXPECT_EQ(pumped, data.size());
        co_return got;
      }(pair, writer, reader, payload));
  EXPECT_TRUE(received == payload) << "received " << received.size() << " of " << payload.size() << " bytes";
}

TEST(TlsStream, WritingToAGonePeerIsAnErrorNotASignal) {
  TlsPair pair;
  ASSERT_FALSE(pair.handshake());
  // The server's socket closes without close_notify, so the client's writes run into a reset.
  net::closeSocket(*pair.server);
  const auto error = pair.run([](TlsPair& p) -> awaitable<boost::system::error_code> {
    const std::vector<char> chunk(64 * 1024, 'x');
    boost::system::error_code ec;
    // The first writes may still land in the socket's buffer before the reset arrives.
    for (int i = 0; i < 200 && !ec; ++i)
      co_await asio::async_write(*p.client, asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }(pair));
  // Either error is accepted. The process surviving to check it shows that no SIGPIPE was raised.
  EXPECT_TRUE(error == asio::error::broken_pipe || error == asio::error::connection_reset) << error.message();
}

TEST(TlsStream, AServerWithAnotherNameIsRefused) {
  // The certificate does not carry elsewhere.test, so the client's hostname check rejects it.
  TlsPair pair("elsewhere.test");
  const auto error = pair.handshake();
  // The refusal comes as an SSL-category error whose message reports the failed certificate check.
  EXPECT_EQ(error.category(), asio::error::get_ssl_category()) << error.message();
  EXPECT_NE(error.message().find("certificate verify failed"), std::string::npos) << error.message();
}

}  // namespace
}  // namespace tvx::test
