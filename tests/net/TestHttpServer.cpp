#include "net/TestHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "fakes/Fakes.h"

namespace tvx::test {

namespace {

// The cast to unsigned char keeps tolower defined for bytes above 127.
bool equalsIgnoreCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Strips spaces and tabs at both ends: "  a b \t" gives "a b". A text of only blanks gives an
// empty string.
std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The address is zeroed, so its port is 0: binding to it lets the kernel pick a free port, or the
// caller sets a port before connecting.
int loopbackSocket(sockaddr_in& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return fd;
}

// After binding to port 0, getsockname gives back the port the kernel chose, converted to host
// byte order.
std::uint16_t boundPort(int fd) {
  sockaddr_in bound{};
  socklen_t length = sizeof(bound);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  return ntohs(bound.sin_port);
}

int listenOn(int backlog) {
  sockaddr_in address{};
  const int fd = loopbackSocket(address);
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  // On a failed bind or listen the socket is closed before the throw, so no descriptor is left
  // open.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  return fd;
}

}  // namespace

// Names match case-insensitively. With duplicate headers, the first one in order wins.
std::optional<std::string> ReceivedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (equalsIgnoreCase(key, name)) return value;
  return std::nullopt;
}

void Responder::respond(int status, const std::string& body, const net::Fields& headers) {
  // The reason phrase is always "Answer", whatever the status. Content-Length is added after the
  // caller's headers.
  std::string head = "HTTP/1.1 " + std::to_string(status) + " Answer\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  send(head + body);
}

// ---------------------------------------------------------------------------
// One connection: plain or TLS, read by its own thread
// ---------------------------------------------------------------------------

struct TestHttpServer::Connection : Responder {
  Connection(TestHttpServer& server, int socket) : server_(server), fd(socket) {}
  ~Connection() override {
    // Only the SSL object is freed here; the socket descriptor is closed by the server's
    // destructor.
    if (ssl != nullptr) SSL_free(ssl);
  }

  // Bytes as they come; 0 at the end of the connection.
  std::size_t receive(char* buffer, std::size_t size) {
    if (ssl != nullptr) {
      // Any SSL_read result of 0 or below becomes 0, so a TLS error reads as the end of the
      // connection.
      const int got = SSL_read(ssl, buffer, static_cast<int>(size));
      return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    // Retries a recv that a signal interrupted. Any other error is taken as the end of the
    // connection.
    for (;;) {
      const ssize_t got = ::recv(fd, buffer, size, 0);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return 0;
    }
  }

  // Loops because a single send can take only part of the bytes. MSG_NOSIGNAL makes a write to a
  // closed peer fail with an error instead of raising SIGPIPE, and a failed write just returns.
  void send(const std::string& bytes) override {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const std::size_t left = bytes.size() - sent;
      ssize_t wrote = 0;
      if (ssl != nullptr)
        wrote = SSL_write(ssl, bytes.data() + sent, static_cast<int>(left));
      else
        wrote = ::send(fd, bytes.data() + sent, left, MSG_NOSIGNAL);
      if (wrote <= 0) {
        if (ssl == nullptr && wrote < 0 && errno == EINTR) continue;
        return;
      }
      sent += static_cast<std::size_t>(wrote);
    }
  }

  void pause(std::chrono::milliseconds duration) override {
    // Waits on the server's condition variable, so the destructor's notify_all after setting
    // stopping_ ends the pause early.
    std::unique_lock lock(server_.mutex_);
    server_.stopped_.wait_for(lock, duration, [this] { return server_.stopping_; });
  }

  // Reads up to the end of the next request's headers; false when the connection ended first.
  bool readHead(std::string& head) {
    for (;;) {
      // Bytes after the blank line stay in buffered, for the body or the next request on the same
      // connection.
      if (const auto end = buffered.find("\r\n\r\n"); end != std::string::npos) {
        head = buffered.substr(0, end + 4);
        buffered.erase(0, end + 4);
        return true;
      }
      char chunk[16384];
      const std::size_t got = receive(chunk, sizeof(chunk));
      if (got == 0) return false;
      buffered.append(chunk, got);
    }
  }

  // Some or all of the body may already be in buffered from readHead, so it reads only what is
  // missing.
  bool readBody(std::string& body, std::size_t length) {
    while (buffered.size() < length) {
      char chunk[65536];
      const std::size_t got = receive(chunk, sizeof(chunk));
      if (got == 0) return false;
      buffered.append(chunk, got);
    }
    body = buffered.substr(0, length);
    buffered.erase(0, length);
    return true;
  }

  TestHttpServer& server_;
  int fd;
  SSL* ssl = nullptr;
  std::string buffered;
};

// ---------------------------------------------------------------------------
// TestHttpServer
// ---------------------------------------------------------------------------

TestHttpServer::TestHttpServer(Handler handler, Options options) : handler_(std::move(handler)), options_(options) {
  // The SSL_CTX is held as shared_ptr<void> with a deleter that calls SSL_CTX_free. If loading the
  // certificate or key throws, the deleter still frees the context.
  if (options_.tls) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    tlsContext_ = std::shared_ptr<void>(context, [](void* p) { SSL_CTX_free(static_cast<SSL_CTX*>(p)); });
    if (SSL_CTX_use_certificate_chain_file(context, testCA().certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, testCA().keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("cannot load the test certificate");
  }
  // Backlog 64. The port is read back from the bound socket because the bind asked for port 0.
  listenFd_ = listenOn(64);
  port_ = boundPort(listenFd_);
  // The accept thread starts last, after listenFd_ and port_ are set.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

// Order matters here. stopping_ is set and the connection sockets are shut down under the lock, so
// blocked reads return 0. The notify ends any pause. Shutting down the listener makes accept4 fail
// so acceptLoop returns, and the accept thread is joined first so threads_ stops growing.
// Descriptors are closed only after every thread has been joined.
TestHttpServer::~TestHttpServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const auto& connection : open_) ::shutdown(connection->fd, SHUT_RDWR);
  }
  stopped_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptThread_.join();
  for (auto& thread : threads_) thread.join();
  for (const auto& connection : open_) ::close(connection->fd);
  ::close(listenFd_);
}

std::string TestHttpServer::url(const std::string& path) const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

// Returns a copy under the lock, because serving threads may append while a test reads.
std::vector<ReceivedRequest> TestHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TestHttpServer::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Interrupted or aborted accepts are retried. Any other failure, including the one the
      // destructor's shutdown causes, ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mutex_);
    // stopping_ is checked under the same lock the destructor holds while it shuts sockets down,
    // so a connection accepted late is closed here instead of joining open_ unseen.
    if (stopping_) {
      ::close(fd);
      return;
    }
    auto connection = std::make_shared<Connection>(*this, fd);
    open_.push_back(connection);
    // Indices count accepted connections from 0. connections_ is atomic so that connections() can
    // read it without the lock.
    const int index = connections_++;
    threads_.emplace_back([this, connection, index] { serve(connection, index); });
  }
}

void TestHttpServer::serve(const std::shared_ptr<Connection>& connection, int index) {
  // The TLS handshake runs on the serving thread. If it fails the thread ends and no request is
  // recorded.
  if (tlsContext_) {
    connection->ssl = SSL_new(static_cast<SSL_CTX*>(tlsContext_.get()));
    SSL_set_fd(connection->ssl, connection->fd);
    if (SSL_accept(connection->ssl) != 1) return;
  }
  std::string head;
  while (connection->readHead(head)) {
    ReceivedRequest request;
    request.connection = index;
    // For "POST /api/42/store/ HTTP/1.1", the method is the text before the first space and the
    // target lies between the first and last spaces: "/api/42/store/".
    const auto lineEnd = head.find("\r\n");
    const std::string line = head.substr(0, lineEnd);
    const auto space = line.find(' ');
    request.method = line.substr(0, space);
    request.target = line.substr(space + 1, line.rfind(' ') - space - 1);
    // Header lines follow the request line up to the empty line. The head always ends in
    // "\r\n\r\n", so that empty line is found.
    std::size_t start = lineEnd + 2;
    while (start < head.size()) {
      const auto end = head.find("\r\n", start);
      if (end == start) break;
      const std::string field = head.substr(start, end - start);
      const auto colon = field.find(':');
      request.headers.emplace_back(field.substr(0, colon), trim(field.substr(colon + 1)));
      start = end + 2;
    }
    if (options_.readBodies) {
      // Without Content-Length the body stays empty. If the connection ends before the whole body
      // arrives, the request is dropped unrecorded.
      const auto length = request.header("Content-Length");
      if (length && !connection->readBody(request.body, std::stoull(*length))) return;
    }
    {
      // The request is recorded before the handler runs, so a test can see a request whose answer
      // is still pending.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    handler_(request, *connection);
    // An unread body would be parsed as the next head, so without body reading each connection
    // serves only one request.
    if (!options_.readBodies) return;
  }
}

// ---------------------------------------------------------------------------
// BlackHole
// ---------------------------------------------------------------------------

BlackHole::BlackHole() : listener_(0) {
  // With a backlog of 0 the accept queue holds one connection; the handshakes after it are
  // dropped, and their SYNs retried for seconds.
  for (int i = 0; i < 3; ++i) {
    sockaddr_in address{};
    const int fd = loopbackSocket(address);
    // The filler connects to the listener's own port.
    address.sin_port = htons(listener_.port());
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    // The fillers stay open to keep the accept queue full until the destructor closes them.
    fillers_.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

BlackHole::~BlackHole() {
  for (int fd : fillers_) ::close(fd);
}

// ---------------------------------------------------------------------------
// Multipart
// ---------------------------------------------------------------------------

std::vector<ReceivedPart> parseMultipart(const std::string& contentType, const std::string& body) {
  // The boundary is the whole rest of the content type: "multipart/form-data; boundary=XYZ" gives
  // the delimiter "--XYZ".
  const auto at = contentType.find("boundary=");
  if (!contentType.starts_with("multipart/form-data") || at == std::string::npos)
    throw std::runtime_error("not multipart/form-data: " + contentType);
  const std::string delimiter = "--" + contentType.substr(at + 9);
  std::vector<ReceivedPart> parts;
  std::size_t position = body.find(delimiter);
  // The delimiter must open the body, with nothing before it.
  if (position != 0) throw std::runtime_error("body does not open with the boundary");
  for (;;) {
    position += delimiter.size();
    // "--" right after a delimiter marks the closing one. Otherwise a "\r\n" must follow and a
    // part begins.
    if (body.compare(position, 2, "--") == 0) return parts;
    if (body.compare(position, 2, "\r\n") != 0) throw std::runtime_error("no line end after the boundary");
    const auto headEnd = body.find("\r\n\r\n", position);
    // The "\r\n" before each delimiter belongs to the delimiter, not to the part's content.
    const auto next = body.find("\r\n" + delimiter, headEnd);
    if (headEnd == std::string::npos || next == std::string::npos) throw std::runtime_error("truncated part");
    ReceivedPart part;
    std::size_t start = position + 2;
    while (start < headEnd) {
      auto end = body.find("\r\n", start);
      // The last header line ends at headEnd, not at a later line break.
      if (end > headEnd) end = headEnd;
      const std::string field = body.substr(start, end - start);
      const auto colon = field.find(':');
      const std::string name = field.substr(0, colon);
      const std::string value = trim(field.substr(colon + 1));
      if (equalsIgnoreCase(name, "Content-Type")) part.contentType = value;
      if (equalsIgnoreCase(name, "Content-Disposition")) {
        // Looks for `; key="`, so "; name=" does not match inside "; filename=". The value starts
        // key.size() + 4 characters after the match (2 for "; ", 2 for `="`).
        const auto quoted = [&](const std::string& key) -> std::optional<std::string> {
          const auto from = value.find("; " + key + "=\"");
          if (from == std::string::npos) return std::nullopt;
          const auto open = from + key.size() + 4;
          return value.substr(open, value.find('"', open) - open);
        };
        // A part without a name gets an empty one; filename stays absent unless it is given.
        part.name = quoted("name").value_or("");
        part.filename = quoted("filename");
      }
      start = end + 2;
    }
    // The content runs from after the blank line up to the "\r\n" before the next delimiter.
    part.content = body.substr(headEnd + 4, next - headEnd - 4);
    parts.push_back(std::move(part));
    // Moves to the start of the next delimiter; the loop then steps past it.
    position = next + 2;
  }
}

}  // namespace tvx::test
