/*
 * Sends raw HTTP/1.1 requests over loopback and parses replies. RawClient owns one socket with
 * read and write time-outs; exchange connects, sends, reads until close and hands the bytes to
 * parseResponse, which splits them into status line, headers and body.
 */
#include "support/RawHttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace tvx::test {

// "HTTP/1.1 200 OK" has the code at 9 to 11, giving 200; lines shorter than 12 characters give 0.
int Response::status() const { return statusLine.size() >= 12 ? std::stoi(statusLine.substr(9, 3)) : 0; }

std::optional<std::string> Response::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    // First header with exactly this name; case-sensitive.
    if (k == name) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Response::headerNames() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

Response parseResponse(std::string raw) {
  Response r;
  r.raw = std::move(raw);
  const auto end = r.raw.find("\r\n\r\n");
  // Without a blank line only raw is set, and status() reads 0.
  if (end == std::string::npos) return r;
  std::string head = r.raw.substr(0, end);
  r.body = r.raw.substr(end + 4);
  std::size_t pos = head.find("\r\n");
  r.statusLine = head.substr(0, pos);
  // Each pass takes the line after pos; e.g. "A: 1\r\nB: 2" after the status line yields A then B,
  // and lines without ": " are dropped.
  while (pos != std::string::npos) {
    const std::size_t start = pos + 2;
    pos = head.find("\r\n", start);
    const std::string line = head.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    const auto colon = line.find(": ");
    if (colon != std::string::npos) r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  return r;
}

RawClient::RawClient(int port, double timeoutSeconds, int receiveBuffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // Set before connect so the announced window reflects the small buffer.
  if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  const auto seconds = static_cast<time_t>(timeoutSeconds);
  // e.g. 2.5 seconds splits into 2 seconds and 500000 microseconds.
  timeval tv{seconds, static_cast<suseconds_t>((timeoutSeconds - static_cast<double>(seconds)) * 1e6)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure the socket stays open until the destructor closes it.
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; the loop continues
    // after partial writes.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string RawClient::readAll() {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // 0 means the server closed, below 0 a time-out or error; both end the read.
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::string RawClient::readSome(std::size_t atLeast) {
  std::string out;
  char buffer[4096];  // small reads, so that little more than asked for is taken off the socket
  while (out.size() < atLeast) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

void RawClient::abort() {
  // Linger on with zero time makes close send a reset instead of an orderly end.
  linger hard{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd_);
  // Marks the socket closed so the destructor does not close it again.
  fd_ = -1;
}

Response exchange(int port, const std::string& rawRequest) {
  RawClient client(port);
  if (!client.connected() || !client.send(rawRequest)) return {};
  return parseResponse(client.readAll());
}

std::string requestText(const std::string& method, const std::string& target, const HeaderList& headers,
                        const std::string& body) {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) text += k + ": " + v + "\r\n";
  // Content-Length is added only for a non-empty body.
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

}  // namespace tvx::test
