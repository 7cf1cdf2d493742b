/*
 * Runs one share as a small threaded HTTP server. The constructor opens the shared file, takes its
 * ETag, creates the optional WebRTC manager and binds a non-blocking IPv4 listening socket.
 * serve_forever polls that socket and an eventfd; each accepted connection gets a ConnectionSlot
 * and a thread that runs one handler request, and finished slots are joined back on the loop.
 * Other threads use the eventfd to wake the loop: connection threads as they end, the last
 * transfer after the maximum, and shutdown. The download maximum with its grace period and the
 * time-out watcher each end in beginShutdown, which stops the loop once and also releases the
 * SHA-256 waiters.
 */
#include "server/Server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>

#include "core/Settings.h"
#include "core/Utils.h"
#include "server/Connection.h"
#include "server/DownloadHandler.h"

namespace tvx {

namespace {

// Connections the kernel completes before the serve loop takes them. The server's fixed options say 5:
// a client that finds the queue full waits about a second for its SYN to be sent again.
constexpr int LISTEN_BACKLOG = 5;

// Function-local statics created on first use, so the default manager class can be set before any
// Server exists.
std::mutex& defaultManagerMutex() {
  static std::mutex mutex;
  return mutex;
}
WebRTCManagerClass& defaultManagerSlot() {
  static WebRTCManagerClass managerClass;
  return managerClass;
}

[[noreturn]] void raiseErrno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

std::filesystem::path chooseResourceDir(const std::optional<std::filesystem::path>& given) {
  if (given) return std::filesystem::absolute(*given);
  if (SettingsGetter::hasInstance()) {
    const auto& base = SettingsGetter::getInstance().baseDir();
    if (base) return std::filesystem::absolute(*base);
  }
  return std::filesystem::current_path();
}

}  // namespace

// The class each later Server uses when its config names none; a Server that has already built its
// manager keeps it.
void setDefaultWebRTCManagerClass(WebRTCManagerClass managerClass) {
  std::lock_guard lock(defaultManagerMutex());
  defaultManagerSlot() = std::move(managerClass);
}

WebRTCManagerClass defaultWebRTCManagerClass() {
  std::lock_guard lock(defaultManagerMutex());
  return defaultManagerSlot();
}

// Wraps a handler factory so that each handler it builds also gets the layer's hooks, then the
// layer's setup callback, in that order. A null base means plain DownloadHandler. Deriving again
// from the result stacks layers, with the newest added last.
DownloadHandlerClass deriveHandlerClass(DownloadHandlerClass base, DownloadHookLayer layer) {
  if (!base) base = handlerClassOf<DownloadHandler>();
  return [base = std::move(base), layer = std::move(layer)](Server& server, Connection& connection) {
    auto handler = base(server, connection);
    handler->addHookLayer(layer);
    if (layer.setup) layer.setup(*handler);
    return handler;
  };
}

// One connection: its socket and the thread that serves it.
struct Server::ConnectionSlot {
  std::shared_ptr<Connection> connection;
  std::thread thread;
  // Set by the connection thread as its last step before waking the loop; reapFinished(false)
  // joins only slots where it is set.
  std::atomic<bool> done{false};
};

Server::Server(ServerConfig config)
    : config_(std::move(config)),
      resourceDir_(chooseResourceDir(config_.resourceDir)),
      startTime_(std::chrono::system_clock::now()),
      logger_(getLogger("tvx.server")) {
  // A given SharedFile decides the directory and file name, overriding the config's own; otherwise
  // the file at filePath() is opened below.
  if (config_.sharedFile) {
    config_.directory = config_.sharedFile->directory();
    config_.file = config_.sharedFile->name();
  }
  config_.directory = std::filesystem::absolute(config_.directory);
  sharedFile_ = config_.sharedFile ? std::move(config_.sharedFile) : SharedFile::open(filePath());
  etag_ = sharedFile_->etag();
  if (!config_.handlerClass) config_.handlerClass = handlerClassOf<DownloadHandler>();
  WebRTCManagerClass webRTCManagerClass = std::move(config_.webRTCManagerClass);
  if (!webRTCManagerClass) webRTCManagerClass = defaultWebRTCManagerClass();
  if (webRTCManagerClass) {
    // The manager prints through flushPrint and reports finished downloads through
    // doAfterDownload, so WebRTC and HTTP downloads share one count.
    webRTC_ = webRTCManagerClass([](const std::string& text) { flushPrint(text); }, [this] { doAfterDownload(); });
  }

  // Non-blocking so that reapFinished can drain it without waiting when nobody has written.
  wakeFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeFd_) raiseErrno(errno, "eventfd");

  // Non-blocking so that acceptOne can be repeated until accept reports an empty queue.
  listenFd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listenFd_) raiseErrno(errno, "socket");
  auto fail = [](int err, const std::string& what) { raiseErrno(err, what); };
  // Address reuse only: with SO_REUSEPORT a second share on the same port would bind as well and the
  // kernel would split recipients between two different files.
  const int one = 1;
  if (::setsockopt(listenFd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) fail(errno, "setsockopt");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(config_.port));
  if (::inet_pton(AF_INET, config_.host.c_str(), &address.sin_addr) != 1)
    fail(EINVAL, "Invalid listen address " + config_.host);
  if (::bind(listenFd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fail(errno, "Port " + std::to_string(config_.port) + " is already in use or not available");
  }
  if (::listen(listenFd_.get(), LISTEN_BACKLOG) != 0) fail(errno, "listen");
  socklen_t length = sizeof address;
  // With port 0 the kernel picks a port; getsockname reads back the one actually bound into port_.
  if (::getsockname(listenFd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) fail(errno, "getsockname");
  port_ = ntohs(address.sin_port);
}

// Stops the loop and the watcher first. Every open connection is then shut down in both directions
// so its thread's blocking reads and writes return, and only after that are all slots joined.
Server::~Server() {
  shutdown();
  stopWatcher();
  {
    std::lock_guard lock(connectionsMutex_);
    for (auto& slot : connections_) slot->connection->shutdownBoth();
  }
  reapFinished(true);
  // The manager's callback points at this object: it goes before anything else does.
  webRTC_.reset();
}

void Server::start() {
  serve_forever();
  if (error_) throw ServerError();
}

void Server::serve_forever(double pollInterval) {
  {
    std::lock_guard lock(loopMutex_);
    if (shutdownRequested_ || loopRunning_) return;
    loopRunning_ = true;
  }
  if (config_.timeout > 0) {
    std::lock_guard lock(watcherMutex_);
    if (!watcher_.joinable()) watcher_ = std::thread([this, pollInterval] { watchTimeout(pollInterval); });
  }
  // pollInterval is in seconds, so 0.5 gives 500 ms; anything under 1 ms rounds up to 1 ms.
  const int pollMs = std::max(1, static_cast<int>(pollInterval * 1000));
  for (;;) {
    {
      std::lock_guard lock(loopMutex_);
      if (shutdownRequested_) break;
    }
    // True once the download maximum was crossed and either the last transfer ended or the grace
    // deadline passed.
    if (inFlightDone()) {
      beginShutdown();
      break;
    }
    pollfd fds[2] = {{listenFd_.get(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, pollMs);
    // On EINTR the loop simply runs again.
    if (ready < 0 && errno != EINTR) {
      logger_->error("poll failed: " + std::generic_category().message(errno));
      break;
    }
    reapFinished(false);  // first, so that ended connections free their places
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      // Take every waiting connection at once, so that the queue is empty again soon.
      while (acceptOne()) {
      }
    }
  }
  {
    std::lock_guard lock(loopMutex_);
    loopRunning_ = false;
  }
  loopChanged_.notify_all();
  stopWatcher();
}

// Returns true while another accept may succeed, and false when the queue is empty or accept
// failed for another reason.
bool Server::acceptOne() {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  UniqueFd fd(::accept4(listenFd_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
  if (!fd) {
    const int err = errno;
    // ECONNABORTED is a client that gave up while queued; others may still be waiting behind it.
    if (err == EINTR || err == ECONNABORTED) return true;
    if (err == EAGAIN || err == EWOULDBLOCK) return false;
    logger_->warning("accept failed: " + std::generic_category().message(err));
    // Out of descriptors: a short pause before the loop tries again, rather than spinning on the
    // same error.
    if (err == EMFILE || err == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return false;
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  auto slot = std::make_unique<ConnectionSlot>();
  slot->connection =
      std::make_shared<Connection>(std::move(fd), std::string(text) + ":" + std::to_string(ntohs(peer.sin_port)));
  // The reference stays valid after the unique_ptr moves into connections_, because the slot
  // itself lives on the heap.
  ConnectionSlot& ref = *slot;
  std::lock_guard lock(connectionsMutex_);
  // connections_ still holds finished slots until they are reaped; the loop calls reapFinished
  // before each accept batch to clear them.
  if (connections_.size() >= config_.limits.maxConnections) {
    refuseBusy(*slot->connection);
    return true;
  }
  connections_.push_back(std::move(slot));
  try {
    // The thread holds a reference to its slot; the slot leaves connections_ only in reapFinished,
    // which joins the thread first.
    ref.thread = std::thread([this, &ref] { runConnection(ref); });
  } catch (const std::system_error& e) {
    logger_->error("Unable to start a connection thread", &e);
    // No thread was started, so the slot can be dropped at once.
    connections_.pop_back();
  }
  return true;
}

// Answers 503 on the serve loop's own thread, without starting a connection thread.
void Server::refuseBusy(Connection& connection) {
  // On the serve loop: nothing here may wait for the client.
  ::fcntl(connection.fd(), F_SETFL, ::fcntl(connection.fd(), F_GETFL) | O_NONBLOCK);
  try {
    // Request bytes left unread would turn the close into a reset that can overtake the answer.
    std::array<char, 4096> sink{};
    // At most 16 reads of 4096 bytes, 64 KiB in all, so a client that keeps sending cannot hold
    // the loop here; a read with nothing available ends through the catch.
    for (int i = 0; i < 16 && connection.readSome(sink.data(), sink.size()) > 0; ++i) {
    }
  } catch (const std::system_error&) {  // nothing more has arrived
  }
  try {
    DownloadHandler handler(*this, connection);
    handler.send_error(503, "Too many connections");
  } catch (const std::exception& e) {
    logger_->debug(std::string("Unable to refuse a connection: ") + e.what());
  }
  connection.close();
}

// Runs on the connection's own thread. Every exception from the handler goes to handle_error and
// none leaves the thread.
void Server::runConnection(ConnectionSlot& slot) {
  // Writes to a peer that went away must fail with EPIPE (sendfile has no MSG_NOSIGNAL).
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  Connection& connection = *slot.connection;
  try {
    // The deadline is fixed once, when the thread starts, so the request has requestReadTimeout
    // seconds in total to arrive.
    connection.setReadDeadline(std::chrono::steady_clock::now() +
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(config_.limits.requestReadTimeout)));
    connection.setSendIdleLimit(config_.limits.sendIdleTimeout);
    auto handler = config_.handlerClass(*this, connection);
    handler->setup();
    // finish runs whether handle_one_request returns or throws; a thrown exception then continues
    // to the outer catch.
    try {
      handler->handle_one_request();
    } catch (...) {
      handler->finish();
      throw;
    }
    handler->finish();
  } catch (...) {
    handle_error(std::current_exception(), connection.clientAddress());
  }
  connection.close();
  // Set only after the connection is closed, so a slot taken by reapFinished(false) has already
  // closed its socket.
  slot.done = true;
  // Wake the serve loop so that it joins this thread soon.
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wakeFd_.get(), &one, sizeof one);
}

// Moves the slots out under the lock and joins them outside it, so the lock is not held while a
// thread finishes. With all true, every slot is joined, finished or not.
void Server::reapFinished(bool all) {
  std::list<std::unique_ptr<ConnectionSlot>> finished;
  {
    std::lock_guard lock(connectionsMutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || (*it)->done) {
        finished.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::uint64_t drained = 0;
  // Clears the eventfd counter whatever its value; a wake written after this read leaves the next
  // poll ready.
  [[maybe_unused]] const auto read = ::read(wakeFd_.get(), &drained, sizeof drained);
  for (auto& slot : finished) {
    if (slot->thread.joinable()) slot->thread.join();
  }
}

// Counts one finished download, whether sent over HTTP or reported by the WebRTC manager.
void Server::doAfterDownload() {
  bool reachedNow = false;
  {
    // Equality rather than >=: with maxDownloads 3 only the third download closes the share, and a
    // fourth finishing later counts 4 and returns.
    std::lock_guard lock(countMutex_);
    // Downloads that end after the maximum still count; the maximum is crossed once.
    reachedNow = ++downloadCount_ == config_.maxDownloads;
  }
  if (!reachedNow) return;
  int inFlight = 0;
  {
    std::lock_guard lock(transfersMutex_);
    // Once the deadline is set, beginTransfer refuses and downloadsClosed is true; transfers
    // already running have inFlightGrace seconds to end.
    lastTransfersDeadline_ =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(config_.limits.inFlightGrace));
    inFlight = transfersInFlight_;
  }
  flushPrint("Maximum downloads (" + std::to_string(config_.maxDownloads) + ") reached. Shutting down server.");
  // Nothing in flight: the share shuts down at once, from the calling thread.
  if (inFlight == 0) {
    shutdown();
    return;
  }
  flushPrint("Letting the downloads in progress finish first.");
  // The serve loop ends the share once they have.
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wakeFd_.get(), &one, sizeof one);
}

// Refused once the maximum was reached. The in-flight count falls only through Transfer::end.
std::optional<Server::Transfer> Server::beginTransfer() {
  std::lock_guard lock(transfersMutex_);
  if (lastTransfersDeadline_) return std::nullopt;
  ++transfersInFlight_;
  return Transfer(*this);
}

bool Server::downloadsClosed() {
  std::lock_guard lock(transfersMutex_);
  return lastTransfersDeadline_.has_value();
}

void Server::Transfer::end() {
  // exchange lets end run its body once; a second call finds null and returns.
  Server* const server = std::exchange(server_, nullptr);
  if (!server) return;
  std::lock_guard lock(server->transfersMutex_);
  // The last transfer to end after the maximum wakes the loop, which then sees inFlightDone and
  // shuts down.
  if (--server->transfersInFlight_ == 0 && server->lastTransfersDeadline_) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(server->wakeFd_.get(), &one, sizeof one);
  }
}

// With inFlightGrace 30 and two transfers still running, the share ends when both have ended or 30
// seconds after the maximum, whichever comes first.
bool Server::inFlightDone() {
  std::lock_guard lock(transfersMutex_);
  return lastTransfersDeadline_ &&
         (transfersInFlight_ == 0 || std::chrono::steady_clock::now() >= *lastTransfersDeadline_);
}

// Only the first caller runs the body; every later one gets false. It sets stop_, wakes the
// SHA-256 waiters, closes WebRTC, then asks the loop to stop and the watcher to end.
bool Server::beginShutdown() {
  {
    std::lock_guard lock(loopMutex_);
    if (shutdownStarted_) return false;
    shutdownStarted_ = true;
  }
  stop_ = true;
  {
    // A page waiting for the file's sum must not hold its connection thread through the shutdown.
    std::lock_guard lock(sha256Mutex_);
  }
  sha256Ready_.notify_all();
  if (webRTC_) {
    try {
      webRTC_->closeWebRTC();
    } catch (const std::exception& e) {
      logger_->error(std::string("Error closing WebRTC connections: ") + e.what(), &e);
    }
  }
  {
    std::lock_guard lock(loopMutex_);
    shutdownRequested_ = true;
    const std::uint64_t one = 1;
    // The wake makes a pending poll return at once instead of after its interval.
    [[maybe_unused]] const auto written = ::write(wakeFd_.get(), &one, sizeof one);
  }
  {
    std::lock_guard lock(watcherMutex_);
    watcherStop_ = true;
  }
  watcherWake_.notify_all();
  return true;
}

// Blocks until the serve loop has left, or returns at once if it never ran. A second caller
// returns without waiting.
void Server::shutdown() {
  if (!beginShutdown()) return;
  std::unique_lock lock(loopMutex_);
  loopChanged_.wait(lock, [this] { return !loopRunning_; });
}

// Can be called more than once: after the first call watcher_ is empty and nothing is joined.
void Server::stopWatcher() {
  std::thread watcher;
  {
    std::lock_guard lock(watcherMutex_);
    watcherStop_ = true;
    watcher = std::move(watcher_);
  }
  watcherWake_.notify_all();
  if (watcher.joinable()) {
    if (watcher.get_id() == std::this_thread::get_id()) {
      watcher.detach();  // unreachable: the watcher never stops itself this way
    } else {
      watcher.join();
    }
  }
}

void Server::watchTimeout(double pollInterval) {
  // config_.timeout seconds counted from startTime_ on the system clock.
  const auto limit = std::chrono::seconds(config_.timeout);
  std::unique_lock lock(watcherMutex_);
  while (!stop_ && !watcherStop_) {
    // Compared in whole seconds: the limit in the clock's own unit overflows for large time-outs.
    if (std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - startTime_) >= limit) {
      // Unlocked before shutdown, because beginShutdown takes watcherMutex_ itself.
      lock.unlock();
      flushPrint("Timeout (" + std::to_string(config_.timeout) + " seconds) reached. Shutting down server.");
      // The loop clears loopRunning_ and notifies before stopWatcher joins this thread, so this
      // wait ends first.
      shutdown();
      return;
    }
    // Woken early through watcherWake_ by beginShutdown or stopWatcher.
    watcherWake_.wait_for(lock, std::chrono::duration<double>(pollInterval));
  }
}

// Only logs; the server keeps serving other connections.
void Server::handle_error(const std::exception_ptr& error_, const std::string& clientAddress) {
  const std::string message = "Exception occurred during processing of request from " + clientAddress;
  try {
    if (error_) std::rethrow_exception(error_);
  } catch (const std::exception& e) {
    logger_->error(message + ": " + e.what(), &e);
  } catch (...) {
    logger_->error(message + ": unknown exception");
  }
}

// True the first time an id is seen; ids are kept for the server's lifetime.
bool Server::firstDebugSession(const std::string& sessionId) {
  std::lock_guard lock(seenDebugSessionsMutex_);
  return seenDebugSessions_.insert(sessionId).second;
}

// The first caller subscribes to the file's hash, once for the whole server. Every caller then
// waits up to wait for the value or for shutdown, and gets nullopt if neither came.
std::optional<std::string> Server::fileSha256(std::chrono::milliseconds wait) {
  bool ask = false;
  {
    std::lock_guard lock(sha256Mutex_);
    // ask is true only for the first caller, and only before shutdown has begun.
    ask = !sha256_ && !sha256Asked_ && !stopping();
    sha256Asked_ = sha256Asked_ || ask;
  }
  if (ask) {
    // Outside the lock: a sum already known arrives at once, through publishSha256.
    auto subscription = sharedFile_->onSha256([this](const std::string& hex) { publishSha256(hex); });
    std::lock_guard lock(sha256Mutex_);
    sha256Subscription_ = std::move(subscription);
  }
  std::unique_lock lock(sha256Mutex_);
  sha256Ready_.wait_for(lock, wait, [this] { return sha256_.has_value() || stopping(); });
  return sha256_;
}

// Called by the file's hash subscription; the value is stored under the lock, then every waiting
// page is woken.
void Server::publishSha256(const std::string& hex) {
  {
    std::lock_guard lock(sha256Mutex_);
    sha256_ = hex;
  }
  sha256Ready_.notify_all();
}

std::unique_ptr<Server> createServer(ServerConfig config) { return std::make_unique<Server>(std::move(config)); }

}  // namespace tvx
