// Shared test support: a served share in a temporary folder and a raw-socket HTTP client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/Kernel.h"
#include "core/Utils.h"
#include "server/Server.h"

namespace tvx::testing {

namespace fs = std::filesystem;

inline constexpr const char* UID = "Ab3dE6gH";
inline constexpr const char* BROWSER_AGENT =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";
inline constexpr const char* PAGE_TEXT = "<html><body>the page uid=****</body></html>";
inline constexpr const char* SECRET_TEXT = "TOP-SECRET-CONTENT";

struct Response {
  std::string raw;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  bool empty() const { return raw.empty(); }
  int status() const { return statusLine.size() >= 12 ? std::stoi(statusLine.substr(9, 3)) : 0; }
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return std::nullopt;
  }
  std::vector<std::string> headerNames() const {
    std::vector<std::string> names;
    for (const auto& h : headers) names.push_back(h.first);
    return names;
  }
};

inline Response parseResponse(std::string raw) {
  Response r;
  r.raw = std::move(raw);
  const auto end = r.raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::string head = r.raw.substr(0, end);
  r.body = r.raw.substr(end + 4);
  std::size_t pos = head.find("\r\n");
  r.statusLine = head.substr(0, pos);
  while (pos != std::string::npos) {
    const std::size_t start = pos + 2;
    pos = head.find("\r\n", start);
    const std::string line = head.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    const auto colon = line.find(": ");
    if (colon != std::string::npos) r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  return r;
}

// A blocking client socket with a receive time-out, so that no test can hang on the server.
class RawClient {
 public:
  // receiveBuffer: a small one makes the server's writes wait; set before connecting, so that the
  // window the client announces matches it.
  explicit RawClient(int port, double timeoutSeconds = 10.0, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    timeval tv{static_cast<time_t>(timeoutSeconds), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  bool send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Everything until the server closes (or the time-out).
  std::string readAll() {
    std::string out;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  std::string readSome(std::size_t atLeast) {
    std::string out;
    char buffer[4096];
    while (out.size() < atLeast) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Closes with a reset rather than an orderly end.
  void abort() {
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

inline Response exchange(int port, const std::string& rawRequest) {
  RawClient client(port);
  if (!client.connected() || !client.send(rawRequest)) return {};
  return parseResponse(client.readAll());
}

inline std::string requestText(const std::string& method, const std::string& target,
                               const std::vector<std::pair<std::string, std::string>>& headers = {},
                               const std::string& body = "") {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) text += k + ": " + v + "\r\n";
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

// Printed lines and log records of one test.
class Capture {
 public:
  Capture() {
    setPrintSink([this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
    setLogObserver([this](const LogRecord& record) {
      std::lock_guard lock(mutex_);
      logs_.push_back(record.rawMessage + " " + record.exceptionText);
    });
  }
  ~Capture() {
    setPrintSink(nullptr);
    setLogObserver(nullptr);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> logs() const {
    std::lock_guard lock(mutex_);
    return logs_;
  }
  int count(const std::string& line) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }
  bool logged(const std::string& part) const {
    std::lock_guard lock(mutex_);
    return std::any_of(logs_.begin(), logs_.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  // Waits (bounded) until the line has been printed.
  bool waitFor(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (count(line) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::string> logs_;
};

inline std::string patternBytes(std::size_t size, unsigned seed = 7) {
  std::string data(size, '\0');
  std::mt19937 generator(seed);
  for (auto& c : data) c = static_cast<char>(generator() & 0xFF);
  return data;
}

inline void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// A temporary share: the shared file, a resource folder with the page, and a secret next to it.
struct ShareFolder {
  fs::path root;
  fs::path shareDir;
  fs::path resourceDir;

  explicit ShareFolder(const std::string& fileName = "data.bin", const std::string& content = patternBytes(1000)) {
    root = fs::temp_directory_path() /
           ("tvx-server-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    shareDir = root / "share";
    resourceDir = root / "resources";
    writeFile(shareDir / fileName, content);
    writeFile(resourceDir / "static" / "index.html", PAGE_TEXT);
    writeFile(resourceDir / "static" / "assets" / "sw.js", "self.addEventListener('fetch', () => {});");
    writeFile(resourceDir / "secret.txt", SECRET_TEXT);
    writeFile(root / "outside" / "secret.txt", SECRET_TEXT);
    fs::create_directory_symlink(root / "outside", resourceDir / "static" / "link-out");
    fs::create_symlink(root / "outside" / "secret.txt", resourceDir / "static" / "file-link");
  }
  ~ShareFolder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  ShareFolder(const ShareFolder&) = delete;
  ShareFolder& operator=(const ShareFolder&) = delete;

 private:
  static int& counter() {
    static int value = 0;
    return value;
  }
};

struct ServerOptions {
  std::string fileName = "data.bin";
  std::string content = patternBytes(1000);
  DownloadHandlerClass handlerClass = {};
  WebRTCManagerClass managerClass = {};
  long long maxDownloads = 0;
  long long timeout = 0;
  std::optional<std::string> authUser = std::nullopt;
  std::optional<std::string> authPassword = std::nullopt;
  ConnectionLimits limits = {};
};

// A server on a free loopback port, serving on a thread of its own until the end of the test.
class RunningServer {
 public:
  explicit RunningServer(ServerOptions options = {})
      : options_(std::move(options)), folder_(options_.fileName, options_.content) {
    server_ = createServer({.directory = folder_.shareDir,
                            .file = options_.fileName,
                            .uid = UID,
                            .domain = "example.test",
                            .handlerClass = options_.handlerClass,
                            .webRTCManagerClass = options_.managerClass,
                            .maxDownloads = options_.maxDownloads,
                            .timeout = options_.timeout,
                            .authUser = options_.authUser,
                            .authPassword = options_.authPassword,
                            .resourceDir = folder_.resourceDir,
                            .limits = options_.limits});
    serveThread_ = std::thread([this] {
      try {
        server_->start();
      } catch (const ServerError&) {
        startRaised_ = true;
      }
      finished_ = true;
    });
  }
  ~RunningServer() {
    server_->shutdown();
    serveThread_.join();
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  Server& server() { return *server_; }
  int port() const { return server_->port(); }
  const std::string& content() const { return options_.content; }
  const ShareFolder& folder() const { return folder_; }
  Response get(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return exchange(port(), requestText("GET", target, headers));
  }
  bool finished() const { return finished_; }
  bool startRaised() const { return startRaised_; }
  // Waits (bounded) for start() to return.
  bool waitFinished(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!finished_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return finished_;
  }

 private:
  ServerOptions options_;
  ShareFolder folder_;
  std::unique_ptr<Server> server_;
  std::thread serveThread_;
  std::atomic<bool> finished_{false};
  std::atomic<bool> startRaised_{false};
};

}  // namespace tvx::testing
