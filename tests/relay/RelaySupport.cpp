/*
 * Helpers for the relay tests: a quick in-process relay configuration, client connections bound to
 * a chosen loopback source address (TLS, the Hello exchange, raw TCP), and RelayProcess, which
 * forks and execs tvx-relay. Its constructor blocks until the child's first stdout line, whose
 * trailing number becomes port(). cpuSeconds and residentKiB read /proc for that pid, and waitExit
 * reaps it and clears pid_.
 */
#include "RelaySupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "fakes/Fakes.h"
#include "support/Eventually.h"

extern char** environ;

namespace tvx::test {

using namespace std::chrono_literals;

TunnelTimeouts quickTimeouts() {
  TunnelTimeouts timeouts;
  timeouts.start = std::chrono::seconds(3);
  timeouts.network = std::chrono::seconds(5);
  return timeouts;
}

// Port 0 lets the system pick a free port.
relay::RelayConfig relayConfig(std::optional<std::string> secret) {
  relay::RelayConfig config;
  config.host = TEST_RELAY_HOST;
  config.listenAddress = "127.0.0.1";
  config.listenPort = 0;
  config.certFile = testCA().certFile.string();
  config.keyFile = testCA().keyFile.string();
  config.secret = std::move(secret);
  config.heartbeatInterval = 200ms;
  config.claimTimeout = 500ms;
  config.handshakeTimeout = 2s;
  config.logSink = [](const std::string&) {};
  return config;
}

// For example msg("Error", "port not available") builds {"Error":"port not available"}.
nlohmann::json msg(const char* type, nlohmann::json value) {
  nlohmann::json m = nlohmann::json::object();
  m[type] = std::move(value);
  return m;
}

// Each wait has its own 5 s limit, so steady heartbeats can stretch the whole call; an empty
// result is returned as is.
awaitable<std::optional<nlohmann::json>> nextMessage(std::shared_ptr<DelimitedStream> frames) {
  for (;;) {
    auto m = co_await frames->recvWithTimeout(5s);
    if (!m || !isHeartbeat(*m)) co_return m;
  }
}

awaitable<std::shared_ptr<TlsStream>> tlsFrom(std::string source, std::uint16_t port, std::string name,
                                              std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  socket.open(tcp::v4());
  socket.bind(tcp::endpoint(asio::ip::make_address(source), 0));
  const auto context = net::makeClientTlsContext();
  auto stream = std::make_shared<TlsStream>(std::move(socket), *context);
  // The name goes out as SNI and is checked against the test certificate; tests use 0.relay.test
  // for control connections and <port>.relay.test for visitors.
  SSL_set_tlsext_host_name(stream->native_handle(), name.c_str());
  stream->set_verify_mode(ssl::verify_peer);
  stream->set_verify_callback(ssl::host_name_verification(name));
  // One deadline covers both connect and handshake; closing the socket fails whichever is pending,
  // and the catch tells that case apart by expired().
  net::Deadline deadline(executor, limit, [stream] { net::closeSocket(*stream); });
  try {
    co_await stream->lowest_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                  asio::use_awaitable);
    co_await stream->async_handshake(ssl::stream_base::client, asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    if (deadline.expired()) throw net::TimeoutError("connection from " + source + " timed out");
    throw;
  }
  co_return stream;
}

awaitable<HelloResult> helloFrom(std::string source, std::uint16_t port, int requested,
                                 std::chrono::milliseconds limit) {
  HelloResult result;
  result.frames = std::make_shared<DelimitedStream>(co_await tlsFrom(source, port, "0.relay.test", limit), nullptr);
  co_await result.frames->send(msg("Hello", requested));
  result.answer = co_await nextMessage(result.frames);
  co_return result;
}

int rawConnect(const std::string& source, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A timeout or poll error counts as open. The peek reads nothing away: 0 bytes or an error other
// than EAGAIN, such as a reset, means closed, while pending data means open.
bool closedWithin(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c = 0;
  const auto n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN);
}

RelayProcess::RelayProcess(std::vector<std::string> extraArgs, std::optional<std::size_t> fileLimit) {
  // The pid plus the serial keeps log names apart across test processes and instances.
  static int serial = 0;
  logFile_ = testCA().dir / ("relay-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".log");
  std::vector<std::string> args = {
      TVX_RELAY_BINARY,           "--host", TEST_RELAY_HOST,          "--listen", "127.0.0.1:0", "--cert",
      testCA().certFile.string(), "--key",  testCA().keyFile.string()};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string logPath = logFile_.string();
  int out[2];
  // The ready line comes through this pipe; dup2 clears O_CLOEXEC on the copy, so the relay's
  // stdout stays open after exec while the pipe's own ends close.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Prepared before fork: the child may only make system calls until exec.
  rlimit limit{};
  if (fileLimit) limit.rlim_cur = limit.rlim_max = *fileLimit;
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // 126 marks a failed setup and 127 a failed exec; the pipe then closes unread and port_ stays
    // 0.
    if (fileLimit && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    const int err = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || ::dup2(out[1], STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(126);
    ::execve(TVX_RELAY_BINARY, argv.data(), environ);
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent's write end is closed first, or the read would never see end of file if the child
  // exits without printing.
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') firstLine_ += c;  // printed once ready
  ::close(out[0]);
  if (const auto colon = firstLine_.rfind(':'); firstLine_.starts_with("listening on ") && colon != std::string::npos)
    port_ = static_cast<std::uint16_t>(std::stoi(firstLine_.substr(colon + 1)));
}

RelayProcess::~RelayProcess() {
  if (pid_ > 0) {
    signal(SIGTERM);
    waitExit(10s);
  }
  std::error_code ec;
  std::filesystem::remove(logFile_, ec);
}

double RelayProcess::cpuSeconds() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name in parentheses; utime and stime are the 14th and 15th.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // At 100 ticks per second, 30 ticks give 0.3 s.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::size_t RelayProcess::residentKiB() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  // For "VmRSS:    1234 kB" stoul skips the spaces and stops at " kB", giving 1234; no such line
  // gives 0.
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  return 0;
}

std::size_t RelayProcess::logBytes() const {
  std::error_code ec;
  const auto size = std::filesystem::file_size(logFile_, ec);
  return ec ? 0 : static_cast<std::size_t>(size);
}

std::string RelayProcess::log() const {
  std::ifstream in(logFile_);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void RelayProcess::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> RelayProcess::waitExit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  pid_t ended = 0;
  // waitpid with WNOHANG returns 0 while the child runs, so it is checked every 20 ms up to the
  // limit.
  eventually([&] { return (ended = ::waitpid(pid_, &status, WNOHANG)) != 0; }, limit, 20ms);
  // Still running: SIGKILL, then a blocking waitpid so no zombie is left.
  if (ended == 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return std::nullopt;
  }
  pid_ = -1;
  return status;
}

}  // namespace tvx::test
