// A raw HTTP/1.1 client for tests: the exact request bytes go to 127.0.0.1:port over a blocking
// socket, and the whole reply is read back and split into status, headers and body. Every read
// and write has a time-out, so no test hangs on a server. One thread per client.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tvx::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Response {
  std::string raw;
  std::string statusLine;
  HeaderList headers;  // in the order received
  std::string body;

  bool empty() const { return raw.empty(); }
  int status() const;  // 0 without a status line
  std::optional<std::string> header(const std::string& name) const;
  std::vector<std::string> headerNames() const;
};

// Splits a reply at its blank line; a reply without one has only `raw`.
Response parseResponse(std::string raw);

class RawClient {
 public:
  // receiveBuffer: a small one makes the server's writes wait; set before connecting, so that the
  // window the client announces matches it.
  explicit RawClient(int port, double timeoutSeconds = 10.0, int receiveBuffer = 0);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  bool send(const std::string& bytes);
  // Everything until the server closes (or the time-out).
  std::string readAll();
  // At least `atLeast` bytes, fewer only when the server closes or the time runs out.
  std::string readSome(std::size_t atLeast);
  // Closes with a reset rather than an orderly end.
  void abort();

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// One request on a connection of its own, read until the server closes; empty when it cannot connect.
Response exchange(int port, const std::string& rawRequest);

// "METHOD target HTTP/1.1" with Host, the headers, and Content-Length for a body.
std::string requestText(const std::string& method, const std::string& target, const HeaderList& headers = {},
                        const std::string& body = "");

}  // namespace tvx::test
