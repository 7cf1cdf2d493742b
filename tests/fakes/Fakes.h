// Test doubles shared by the net, tunnel and relay tests: the test CA, a tiny local HTTP server,
// a scripted bore relay and an HTTPS fetch.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "net/AsyncIo.h"
#include "support/Environment.h"
#include "tunnel/DelimitedStream.h"

namespace tvx::test {

inline constexpr const char* TEST_RELAY_HOST = "relay.test";

// Made once per test process by tests/fakes/make-test-ca.sh into a temporary directory.
struct TestCA {
  std::filesystem::path dir;
  std::filesystem::path caFile;    // ca.pem
  std::filesystem::path certFile;  // relay.pem: relay.test, *.relay.test
  std::filesystem::path keyFile;   // relay.key
};
const TestCA& testCA();

// An HTTP/1.1 server on 127.0.0.1 that answers every request with the same body
// (Content-Length, then closes), on a thread of its own.
class LocalHttpServer {
 public:
  explicit LocalHttpServer(std::string body);
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;
  std::uint16_t port() const { return port_; }
  int requests() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// A fake relay on 127.0.0.1 with the test certificate. Each accepted TLS connection runs the
// script with its frames and its index (0: the control connection, 1...: data connections).
class ScriptedRelay {
 public:
  using Script = std::function<awaitable<void>(std::shared_ptr<DelimitedStream> frames, int index)>;
  explicit ScriptedRelay(Script script);
  ~ScriptedRelay();
  ScriptedRelay(const ScriptedRelay&) = delete;
  ScriptedRelay& operator=(const ScriptedRelay&) = delete;
  std::uint16_t port() const { return port_; }
  // Environment for a client of this relay: TVX_CONNECT_TO and SSL_CERT_FILE.
  ScopedEnv::Values clientEnv() const;
  int connections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Environment that sends every outgoing connection of the program to 127.0.0.1:port and trusts
// the test CA.
ScopedEnv::Values loopbackEnv(std::uint16_t port);

struct FetchResult {
  long curlCode = -1;  // libcurl's CURLcode: 0 once an answer came
  long status = 0;
  std::string body;
  std::string error;
};
// GET through net::HttpClient, which takes where to connect and whom to trust from the
// environment: call it within a ScopedEnv of loopbackEnv (or a relay's clientEnv).
FetchResult fetch(const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Runs a coroutine to completion on the io_context (bounded by the coroutine's own limits).
// Objects whose sockets live on `io` must be destroyed before it.
void runAsync(asio::io_context& io, std::function<awaitable<void>()> body);

}  // namespace tvx::test
