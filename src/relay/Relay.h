// tvx-relay: a bore relay on one TLS port, dispatched by the TLS server name.
//   "0.{host}"        the protocol: control connections ("Hello") and data connections ("Accept")
//   "{port}.{host}"   a public HTTPS connection, spliced to a data connection of that tunnel
//   "{host}"          a small status page (the clients' reachability probe)
// Public ports are virtual: a number in the server name, no listener of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/LoopThread.h"

namespace tvx::relay {

struct RelayConfig {
  std::string host;  // e.g. "relay.example.org"
  std::string listenAddress = "0.0.0.0";
  std::uint16_t listenPort = 443;  // 0 picks a free port
  std::string certFile;            // PEM chain covering host and *.host
  std::string keyFile;
  std::optional<std::string> secret;                   // clients must answer the challenge when set
  std::chrono::milliseconds heartbeatInterval{2'000};  // also bounds how long a stopping client waits
  std::chrono::milliseconds claimTimeout{10'000};      // public connection waiting for its data connection
  std::chrono::milliseconds handshakeTimeout{10'000};  // TLS handshake and the first frames
  std::size_t bufferSize = 64 * 1024;
  // Limits that keep one client, or a crowd of visitors, from taking the relay over.
  std::size_t maxTunnelsPerAddress = 32;  // per IPv4 address or IPv6 /64; 0: no limit
  // Connections still in their TLS handshake or before their first protocol message, which
  // anyone can hold open until handshakeTimeout. 0 for maxHandshakes: a quarter of the file budget.
  std::size_t maxHandshakes = 0;
  // A sharer's client opens a data connection for each new visitor at once: room for a burst.
  std::size_t maxHandshakesPerAddress = 32;
  std::size_t maxUnclaimedPerTunnel = 64;  // public connections waiting for the client's data connection
  // Open files the relay may use (0: RLIMIT_NOFILE). Public connections, each with its data
  // connection, get at most half of it, so new control connections always find some left.
  std::size_t fileLimit = 0;
  std::chrono::milliseconds acceptPause{500};     // after accept ran out of files or memory
  std::chrono::milliseconds logInterval{10'000};  // repeated refusals are logged once per interval, with a count
  // Receives each log line; standard error when empty.
  std::function<void(const std::string&)> logSink;
};

// What a TLS server name asks for.
struct ServerName {
  enum class Kind { Protocol, Public, Status, Unknown } kind = Kind::Unknown;
  std::uint16_t port = 0;  // for Public
};
ServerName classifyServerName(const std::string& name, const std::string& host);

// "ADDRESS:PORT" or "[IPv6]:PORT". Throws std::invalid_argument.
std::pair<std::string, std::uint16_t> parseListen(const std::string& text);

class RelayServer {
 public:
  // Loads the certificate and binds; throws when either fails.
  RelayServer(boost::asio::io_context& io, RelayConfig config);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  boost::asio::ip::tcp::endpoint localEndpoint() const;
  void start();  // begins accepting (on the io_context's thread)
  void stop();   // closes the listener and every connection; call on the io_context's thread

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A relay on a loop thread of its own, for tests and the benchmark. Any thread but the relay's.
class RelayThread {
 public:
  explicit RelayThread(RelayConfig config);
  ~RelayThread();
  RelayThread(const RelayThread&) = delete;
  RelayThread& operator=(const RelayThread&) = delete;
  std::uint16_t port() const { return port_; }
  // Closes the listener and every connection and waits for the relay's thread to end.
  void stop();

 private:
  net::LoopThread loop_;
  std::unique_ptr<RelayServer> server_;  // before the loop goes: its sockets belong to it
  std::uint16_t port_ = 0;
};

}  // namespace tvx::relay
