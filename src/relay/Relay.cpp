#include "relay/Relay.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include <boost/asio/post.hpp>

#include "tunnel/Authenticator.h"
#include "tunnel/DelimitedStream.h"
#include "tunnel/Net.h"

namespace tvx::relay {

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

nlohmann::json message(const char* type, nlohmann::json value) {
  nlohmann::json m = nlohmann::json::object();
  m[type] = std::move(value);
  return m;
}

constexpr std::size_t MAX_PROBE_REQUEST = 8192;

}  // namespace

ServerName classifyServerName(const std::string& rawName, const std::string& rawHost) {
  const std::string name = lower(rawName);
  const std::string host = lower(rawHost);
  ServerName result;
  if (host.empty() || name.empty()) return result;
  if (name == host) {
    result.kind = ServerName::Kind::Status;
    return result;
  }
  if (name.size() <= host.size() + 1 || name.compare(name.size() - host.size(), host.size(), host) != 0 ||
      name[name.size() - host.size() - 1] != '.')
    return result;
  const std::string label = name.substr(0, name.size() - host.size() - 1);
  if (label.empty() || label.size() > 5 ||
      !std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return result;
  const unsigned long value = std::stoul(label);
  if (label == "0") {
    result.kind = ServerName::Kind::Protocol;
  } else if (value >= 1 && value <= 65535 && label[0] != '0') {
    result.kind = ServerName::Kind::Public;
    result.port = static_cast<std::uint16_t>(value);
  }
  return result;
}

std::pair<std::string, std::uint16_t> parseListen(const std::string& text) {
  std::string address;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      throw std::invalid_argument("--listen must be ADDRESS:PORT, got " + text);
    address = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) throw std::invalid_argument("--listen must be ADDRESS:PORT, got " + text);
    address = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (address.empty() || port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) || std::stoul(port) > 65535)
    throw std::invalid_argument("--listen must be ADDRESS:PORT, got " + text);
  return {address, static_cast<std::uint16_t>(std::stoul(port))};
}

struct Tunnel {
  Tunnel(std::uint16_t p, std::shared_ptr<DelimitedStream> c)
      : port(p), control(std::move(c)), heartbeat(control->stream()->get_executor()) {}
  std::uint16_t port;
  std::shared_ptr<DelimitedStream> control;
  asio::steady_timer heartbeat;
  bool closed = false;
  std::set<std::string> pending;
};

struct Pending {
  explicit Pending(const asio::any_io_executor& executor) : claimed(executor) {}
  std::uint16_t port = 0;
  Completion claimed;
  std::shared_ptr<TlsStream> data;
  std::string early;  // bytes that followed the "Accept" frame
};

struct RelayServer::Impl : std::enable_shared_from_this<RelayServer::Impl> {
  Impl(asio::io_context& context, RelayConfig cfg)
      : io(context),
        config(std::move(cfg)),
        tls(ssl::context::tls_server),
        acceptor(context),
        rng(std::random_device{}()) {}

  asio::io_context& io;
  RelayConfig config;
  ssl::context tls;
  tcp::acceptor acceptor;
  std::unique_ptr<Authenticator> authenticator;
  std::map<std::uint16_t, std::shared_ptr<Tunnel>> tunnels;
  std::map<std::string, std::shared_ptr<Pending>> pending;
  std::set<std::shared_ptr<TlsStream>> live;
  std::mt19937 rng;
  bool stopped = false;

  void log(const std::string& line) const {
    if (config.logSink) {
      config.logSink(line);
      return;
    }
    static std::mutex mutex;
    const std::time_t now = std::time(nullptr);
    char stamp[32];
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::lock_guard lock(mutex);
    std::cerr << stamp << " tvx-relay: " << line << std::endl;
  }

  static int onServerName(SSL* ssl, int* alert, void* arg) {
    const auto* self = static_cast<const Impl*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (!name || classifyServerName(name, self->config.host).kind == ServerName::Kind::Unknown) {
      *alert = SSL_AD_UNRECOGNIZED_NAME;
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    return SSL_TLSEXT_ERR_OK;
  }

  void setup() {
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    tls.use_certificate_chain_file(config.certFile);
    tls.use_private_key_file(config.keyFile, ssl::context::pem);
    SSL_CTX_set_tlsext_servername_callback(tls.native_handle(), &Impl::onServerName);
    SSL_CTX_set_tlsext_servername_arg(tls.native_handle(), this);
    if (config.secret && !config.secret->empty()) authenticator = std::make_unique<Authenticator>(*config.secret);
    const tcp::endpoint endpoint(asio::ip::make_address(config.listenAddress), config.listenPort);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
  }

  awaitable<void> acceptLoop() {
    auto self = shared_from_this();
    while (!stopped) {
      tcp::socket socket(io);
      try {
        co_await acceptor.async_accept(socket, asio::use_awaitable);
      } catch (const boost::system::system_error& e) {
        if (stopped || e.code() == asio::error::operation_aborted) break;
        log(std::string("accept failed: ") + e.what());
        continue;
      }
      boost::system::error_code ec;
      socket.set_option(tcp::no_delay(true), ec);
      auto stream = std::make_shared<TlsStream>(std::move(socket), tls);
      live.insert(stream);
      asio::co_spawn(io, handle(stream), [self, stream](std::exception_ptr) { self->live.erase(stream); });
    }
  }

  awaitable<void> handle(std::shared_ptr<TlsStream> stream) {
    std::string peer = "?";
    try {
      boost::system::error_code ec;
      const auto endpoint = stream->lowest_layer().remote_endpoint(ec);
      if (!ec) peer = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
      {
        Deadline deadline(io.get_executor(), config.handshakeTimeout, [stream] { closeSocket(*stream); });
        co_await stream->async_handshake(ssl::stream_base::server, asio::use_awaitable);
      }
      const char* rawName = SSL_get_servername(stream->native_handle(), TLSEXT_NAMETYPE_host_name);
      const ServerName name = classifyServerName(rawName ? rawName : "", config.host);
      switch (name.kind) {
        case ServerName::Kind::Protocol:
          co_await handleProtocol(stream, peer);
          break;
        case ServerName::Kind::Public:
          co_await handlePublic(stream, name.port, peer);
          break;
        case ServerName::Kind::Status:
          co_await handleStatus(stream);
          break;
        case ServerName::Kind::Unknown:
          closeSocket(*stream);
          break;
      }
    } catch (const std::exception& e) {
      if (!stopped) log("connection from " + peer + " ended: " + e.what());
      closeSocket(*stream);
    }
  }

  // --- protocol side -------------------------------------------------------------------------
  awaitable<void> refuse(std::shared_ptr<DelimitedStream> frames, const std::string& reason) {
    try {
      co_await frames->send(message("Error", reason));
    } catch (const std::exception&) {
    }
    co_await frames->close();
  }

  awaitable<void> handleProtocol(std::shared_ptr<TlsStream> stream, std::string peer) {
    auto frames = std::make_shared<DelimitedStream>(stream, nullptr);
    if (authenticator) {
      const std::string challenge = randomUuid();
      co_await frames->send(message("Challenge", challenge));
      const auto reply = co_await frames->recvWithTimeout(config.handshakeTimeout);
      const auto* answer = reply ? messageValue(*reply, "Authenticate") : nullptr;
      if (!answer || !answer->is_string() || !authenticator->validate(challenge, answer->get<std::string>())) {
        log("authentication failed from " + peer);
        co_await refuse(frames, "invalid secret");
        co_return;
      }
    }
    const auto first = co_await frames->recvWithTimeout(config.handshakeTimeout);
    if (!first) co_return;
    if (const auto* hello = messageValue(*first, "Hello")) {
      co_await serveControl(frames, *hello, peer);
    } else if (const auto* accept = messageValue(*first, "Accept")) {
      // Built before the co_await: GCC 12 destroys temporaries of a conditional inside it twice.
      std::string id;
      if (accept->is_string()) id = accept->get<std::string>();
      co_await claim(frames, std::move(id));
    } else {
      co_await refuse(frames, "unexpected initial message");
    }
  }

  std::optional<std::uint16_t> freePort() {
    std::uniform_int_distribution<unsigned> pick(1024, 65535);
    for (int attempt = 0; attempt < 64; ++attempt) {
      const auto port = static_cast<std::uint16_t>(pick(rng));
      if (!tunnels.count(port)) return port;
    }
    for (unsigned port = 1024; port <= 65535; ++port)
      if (!tunnels.count(static_cast<std::uint16_t>(port))) return static_cast<std::uint16_t>(port);
    return std::nullopt;
  }

  awaitable<void> serveControl(std::shared_ptr<DelimitedStream> frames, const nlohmann::json& hello, std::string peer) {
    if (!hello.is_number_integer() || hello.get<long long>() < 0 || hello.get<long long>() > 65535) {
      co_await refuse(frames, "invalid port");
      co_return;
    }
    std::optional<std::uint16_t> port;
    if (const auto requested = hello.get<long long>(); requested != 0) {
      if (tunnels.count(static_cast<std::uint16_t>(requested))) {
        co_await refuse(frames, "port already in use");
        co_return;
      }
      port = static_cast<std::uint16_t>(requested);
    } else {
      port = freePort();
    }
    if (!port) {
      co_await refuse(frames, "no free port");
      co_return;
    }
    auto tunnel = std::make_shared<Tunnel>(*port, frames);
    tunnels[*port] = tunnel;
    log("tunnel " + std::to_string(*port) + " opened by " + peer);
    try {
      co_await frames->send(message("Hello", *port));
      asio::co_spawn(io, heartbeats(tunnel), asio::detached);
      // The client sends nothing more on this connection; reading detects its end.
      while (auto unexpected = co_await frames->recv()) {
        (void)unexpected;
      }
    } catch (const std::exception& e) {
      if (!stopped) log("tunnel " + std::to_string(*port) + " control connection failed: " + e.what());
    }
    closeTunnel(tunnel);
    co_await frames->close();
  }

  void closeTunnel(const std::shared_ptr<Tunnel>& tunnel) {
    if (tunnel->closed) return;
    tunnel->closed = true;
    tunnel->heartbeat.cancel();
    if (auto it = tunnels.find(tunnel->port); it != tunnels.end() && it->second == tunnel) tunnels.erase(it);
    // Public connections still waiting for this tunnel will never be claimed now.
    for (const auto& id : tunnel->pending)
      if (auto it = pending.find(id); it != pending.end()) it->second->claimed.set();
    log("tunnel " + std::to_string(tunnel->port) + " closed");
  }

  awaitable<void> heartbeats(std::shared_ptr<Tunnel> tunnel) {
    const auto beat = nlohmann::json("Heartbeat");
    while (!tunnel->closed) {
      tunnel->heartbeat.expires_after(config.heartbeatInterval);
      boost::system::error_code ec;
      try {
        co_await tunnel->heartbeat.async_wait(asio::use_awaitable);
      } catch (const boost::system::system_error&) {
      }
      if (tunnel->closed) break;
      try {
        co_await tunnel->control->send(beat);
      } catch (const std::exception&) {
        closeSocket(*tunnel->control->stream());  // the control reader ends the tunnel
        break;
      }
    }
  }

  awaitable<void> claim(std::shared_ptr<DelimitedStream> frames, std::string id) {
    const auto it = pending.find(id);
    if (it == pending.end() || it->second->data || it->second->claimed.isSet()) {
      co_await refuse(frames, "unknown connection id");
      co_return;
    }
    it->second->early = frames->takeBuffered();
    it->second->data = frames->stream();
    it->second->claimed.set();
  }

  // --- public side ---------------------------------------------------------------------------
  awaitable<void> handlePublic(std::shared_ptr<TlsStream> visitor, std::uint16_t port, std::string peer) {
    const auto tunnelIt = tunnels.find(port);
    if (tunnelIt == tunnels.end()) {
      co_await closeTls(visitor);
      co_return;
    }
    auto tunnel = tunnelIt->second;
    const std::string id = randomUuid();
    auto entry = std::make_shared<Pending>(io.get_executor());
    entry->port = port;
    pending[id] = entry;
    tunnel->pending.insert(id);
    bool announced = true;
    try {
      co_await tunnel->control->send(message("Connection", id));
    } catch (const std::exception&) {
      announced = false;
    }
    if (announced) {
      Deadline deadline(io.get_executor(), config.claimTimeout, [entry] { entry->claimed.set(); });
      co_await entry->claimed.wait();
    }
    pending.erase(id);
    tunnel->pending.erase(id);
    if (!entry->data) {
      log("public connection " + id + " to tunnel " + std::to_string(port) + " from " + peer + " not claimed");
      co_await closeTls(visitor);
      co_return;
    }
    auto data = entry->data;
    live.insert(data);
    if (!entry->early.empty()) co_await asio::async_write(*visitor, asio::buffer(entry->early), asio::use_awaitable);
    auto done = std::make_shared<Completion>(io.get_executor());
    asio::co_spawn(
        io,
        [](std::shared_ptr<TlsStream> from, std::shared_ptr<TlsStream> to, std::size_t size,
           std::shared_ptr<Completion> finished) -> awaitable<void> {
          co_await pumpBytes(*from, *to, size);
          co_await closeTls(to);
          finished->set();
        }(data, visitor, config.bufferSize, done),
        asio::detached);
    co_await pumpBytes(*visitor, *data, config.bufferSize);
    co_await closeTls(data);
    co_await done->wait();
    live.erase(data);
  }

  // --- status page ---------------------------------------------------------------------------
  awaitable<void> handleStatus(std::shared_ptr<TlsStream> stream) {
    std::string request;
    std::array<char, 1024> chunk{};
    {
      Deadline deadline(io.get_executor(), config.handshakeTimeout, [stream] { closeSocket(*stream); });
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < MAX_PROBE_REQUEST) {
        const std::size_t n = co_await stream->async_read_some(asio::buffer(chunk), asio::use_awaitable);
        request.append(chunk.data(), n);
      }
    }
    const bool head = request.rfind("HEAD ", 0) == 0;
    const std::string body =
        "<!DOCTYPE html><html><head><title>tvx relay</title></head>"
        "<body><h1>tvx relay</h1><p>This relay is running.</p></body></html>\n";
    std::string response =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n";
    if (!head) response += body;
    co_await asio::async_write(*stream, asio::buffer(response), asio::use_awaitable);
    co_await closeTls(stream);
  }

  void stopAll() {
    stopped = true;
    boost::system::error_code ec;
    acceptor.close(ec);
    for (auto& [port, tunnel] : std::map<std::uint16_t, std::shared_ptr<Tunnel>>(tunnels)) {
      tunnel->closed = true;
      tunnel->heartbeat.cancel();
    }
    for (auto& [id, entry] : pending) entry->claimed.set();
    for (const auto& stream : std::set<std::shared_ptr<TlsStream>>(live)) closeSocket(*stream);
  }
};

RelayServer::RelayServer(asio::io_context& io, RelayConfig config)
    : impl_(std::make_shared<Impl>(io, std::move(config))) {
  impl_->setup();
}

RelayServer::~RelayServer() = default;

tcp::endpoint RelayServer::localEndpoint() const { return impl_->acceptor.local_endpoint(); }

void RelayServer::start() { asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached); }

void RelayServer::stop() { impl_->stopAll(); }

RelayThread::RelayThread(RelayConfig config) {
  server_ = std::make_unique<RelayServer>(io_, std::move(config));
  port_ = server_->localEndpoint().port();
  server_->start();
  thread_ = std::thread([this] { io_.run(); });
}

RelayThread::~RelayThread() {
  stop();
  server_.reset();
}

void RelayThread::stop() {
  if (!thread_.joinable()) return;
  asio::post(io_, [this] { server_->stop(); });
  thread_.join();
}

}  // namespace tvx::relay
