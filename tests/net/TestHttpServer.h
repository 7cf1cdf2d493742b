// A scripted HTTP/1.1 server on 127.0.0.1 for the client tests: it records every request as it
// arrived (header order and body included) and lets the test write the answer byte by byte, slow
// or not at all. Plain or TLS (the test CA's relay.test certificate). One thread per connection;
// connections stay open for keep-alive until the client closes them or the server stops.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/HttpClient.h"
#include "support/Ports.h"

namespace tvx::test {

struct ReceivedRequest {
  std::string method;
  std::string target;
  net::Fields headers;  // as sent, in order
  std::string body;     // empty when the server was told not to read bodies
  int connection = 0;   // 0 for the first connection accepted, 1 for the next...
  std::optional<std::string> header(const std::string& name) const;
};

// The handler's view of its connection. Calls fail quietly once the peer has gone.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void send(const std::string& bytes) = 0;
  // A whole answer with Content-Length.
  void respond(int status, const std::string& body, const net::Fields& headers = {});
  // Sleeps, returning early when the server stops.
  virtual void pause(std::chrono::milliseconds duration) = 0;
};

class TestHttpServer {
 public:
  using Handler = std::function<void(const ReceivedRequest&, Responder&)>;
  struct Options {
    bool tls = false;
    bool readBodies = true;  // false: the handler runs on the headers and the body is left unread
  };

  explicit TestHttpServer(Handler handler, Options options);
  explicit TestHttpServer(Handler handler) : TestHttpServer(std::move(handler), Options{}) {}
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}{path}" (https for a TLS server).
  std::string url(const std::string& path = "/") const;
  std::vector<ReceivedRequest> requests() const;
  int connections() const { return connections_.load(); }

 private:
  struct Connection;
  void acceptLoop();
  void serve(const std::shared_ptr<Connection>& connection, int index);

  Handler handler_;
  Options options_;
  std::shared_ptr<void> tlsContext_;  // SSL_CTX
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};

  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<ReceivedRequest> requests_;
  std::vector<std::shared_ptr<Connection>> open_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

// A listener on 127.0.0.1 whose accept queue is full, so that a new connection never completes:
// for connect time-outs and cancelling a request that is still connecting.
class BlackHole {
 public:
  BlackHole();
  ~BlackHole();
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;
  std::uint16_t port() const { return listener_.port(); }

 private:
  HeldPort listener_;
  std::vector<int> fillers_;
};

// One part of a multipart/form-data body as the server received it.
struct ReceivedPart {
  std::string name;
  std::optional<std::string> filename;
  std::string contentType;
  std::string content;
};
// Splits a multipart/form-data body by the boundary of its Content-Type. Throws on a malformed body.
std::vector<ReceivedPart> parseMultipart(const std::string& contentType, const std::string& body);

}  // namespace tvx::test
