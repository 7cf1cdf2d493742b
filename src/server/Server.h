// The local download server of a share: a loopback HTTP/1.1 server that serves one file, the
// download page and the WebRTC signalling endpoints, one thread per connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/Kernel.h"
#include "core/Kinds.h"
#include "core/Progress.h"
#include "core/SharedFile.h"
#include "core/UniqueFd.h"
#include "server/HookLayer.h"

namespace tvx {

// Read size of the file download; one byte less than 64 KiB.
inline constexpr std::uint64_t DOWNLOAD_CHUNK = 65535;
// Seconds between progress log lines of a download.
inline constexpr double LOG_OUTPUT_DURATION = 1.0;

class Server;
class DownloadHandler;
class Connection;

// Raised by a download start hook (HTTP or WebRTC) to refuse a transfer. A std::system_error with
// EACCES or EPERM is taken the same way.
class PermissionDeniedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------
// The share's WebRTC manager as the server sees it. The concrete manager (tvx_webrtc) implements it.
// ---------------------------------------------------------------------------

// createOffer's refusal while too many offers wait for their browsers: the offer route answers 503
// and asks the page to come back after retryAfter.
class OfferLimitReached : public std::runtime_error {
 public:
  OfferLimitReached(const std::string& what, std::chrono::seconds retryAfter_)
      : std::runtime_error(what), retryAfter(retryAfter_) {}
  std::chrono::seconds retryAfter;
};

class WebRTCManagerInterface {
 public:
  virtual ~WebRTCManagerInterface() = default;

  // Closes every peer. Callable from any thread, several times; bounded to 5 seconds and never throws.
  // On the manager's own loop thread it only schedules the close and returns at once.
  virtual void closeWebRTC() = 0;

  // Signalling, called on connection threads. Each runs on the manager's loop and waits up to
  // 15 seconds for the result; a failure or the time limit throws.
  // Results keep their members in the order the page reads them ("type", "sdp", "peerId").
  // createOffer may throw OfferLimitReached.
  virtual nlohmann::ordered_json createOffer(std::shared_ptr<const SharedFile> file, SizeFormatter sizeFormatter,
                                             const std::string& browserHint) = 0;
  virtual std::string setAnswer(const nlohmann::json& answer) = 0;                     // "OK" or "skip"
  virtual std::string addCandidate(const nlohmann::json& candidate) = 0;               // "OK" or "skip"
  virtual std::string notifyDownloadComplete(const nlohmann::json& notification) = 0;  // "OK" or "skip"
  // The oldest queued local candidate of the peer, or nullopt; throws std::out_of_range("Unknown peer").
  virtual std::optional<nlohmann::ordered_json> getCandidates(const std::string& peerId) = 0;
};

// A kind made from `base` whose managers also run `layer` around their download hooks. Subject is
// the manager class (WebRTCManager), which derives from DownloadHooks<Subject>; only the layer's
// code is compiled here, so the program can derive the kind of a manager that lives in a module it
// opens later. A base that makes no manager (the module is missing) still makes none; one that
// makes another class is refused with std::invalid_argument.
template <class Subject>
WebRTCManagerClass deriveHookedManagerClass(WebRTCManagerClass base, HookLayer<Subject> layer) {
  return
      [base = std::move(base), layer = std::move(layer)](
          LoggerCallback loggerCallback, DownloadCallback downloadCallback) -> std::shared_ptr<WebRTCManagerInterface> {
        auto made = base(std::move(loggerCallback), std::move(downloadCallback));
        if (!made) return made;
        auto* hooks = dynamic_cast<DownloadHooks<Subject>*>(made.get());
        if (!hooks) throw std::invalid_argument("Hook layers need a kind that makes managers with download hooks");
        hooks->addHookLayer(layer);
        if (layer.setup) layer.setup(static_cast<Subject&>(*hooks));
        return made;
      };
}

// The manager kind used when createServer is given none. The program registers WebRTCManager at
// start-up; while nothing is registered the server runs without a manager (signalling answers 404).
void setDefaultWebRTCManagerClass(WebRTCManagerClass managerClass);
WebRTCManagerClass defaultWebRTCManagerClass();

// ---------------------------------------------------------------------------
// Request-handler kinds (DownloadHandlerClass, core/Kinds.h). A kind makes the handler of one connection.
// ---------------------------------------------------------------------------
// The kind of a handler class T with the constructor T(Server&, Connection&).
template <class T>
DownloadHandlerClass handlerClassOf() {
  return [](Server& server, Connection& connection) -> std::unique_ptr<DownloadHandler> {
    return std::make_unique<T>(server, connection);
  };
}

// Derivation at run time: a kind made from another kind whose download hooks run around the hooks
// of the handlers that the base kind makes (see HookLayer.h).
using DownloadHookLayer = HookLayer<DownloadHandler>;
DownloadHandlerClass deriveHandlerClass(DownloadHandlerClass base, DownloadHookLayer layer);

// What one share's clients may hold: every request arrives from outside, so a client that trickles
// its request, stops reading the response, or opens connection after connection must not hold the
// share's threads for long.
struct ConnectionLimits {
  // The whole request, head and body, must arrive within this many seconds of the connection's start.
  double requestReadTimeout = 60.0;
  // A response is abandoned when the recipient acknowledges no byte of it for this many seconds.
  double sendIdleTimeout = 60.0;
  // Connections served at once; one beyond gets 503 at once instead of a thread.
  std::size_t maxConnections = 256;
  // Once the maximum of downloads is reached, responses of the file already being sent get this
  // many seconds to finish before the server stops; a download manager fetches one file in several
  // ranges at once, and cutting the others would leave the recipient a broken file. A recipient
  // that stops reading is dropped sooner (sendIdleTimeout).
  double inFlightGrace = 600.0;
};

// What one share's server is made with. Only the shared file and uid have no usable default.
struct ServerConfig {
  std::filesystem::path directory = {};  // the folder of the shared file; made absolute
  std::string file = {};                 // the shared file's bare name inside directory
  // The file as the share opened it; none: the server opens directory/file itself. Given, it
  // also names directory and file.
  std::shared_ptr<SharedFile> sharedFile = {};
  std::string uid = {};     // the share's path prefix
  std::string domain = {};  // the tunnel's public host name, for handler kinds of add-ons
  int port = 0;             // 0: any free port
  std::string host = "127.0.0.1";
  DownloadHandlerClass handlerClass = {};      // none: DownloadHandler
  WebRTCManagerClass webRTCManagerClass = {};  // none: defaultWebRTCManagerClass()
  long long maxDownloads = 0;                  // completed downloads that end the share; 0: no limit
  long long timeout = 0;                       // seconds after which the share ends; 0: none
  std::optional<std::string> authUser = {};
  std::optional<std::string> authPassword = {};  // Basic authentication is on only when this is not empty
  bool enableWebRTC = true;                      // false when the sharer forced the relayed download
  // The folder that holds "static/"; none: the settings' base directory (the working directory
  // when there are no settings).
  std::optional<std::filesystem::path> resourceDir = {};
  ConnectionLimits limits = {};
};

// ---------------------------------------------------------------------------
// Server
// ---------------------------------------------------------------------------
class Server {
 public:
  // Opens the shared file unless given, binds host:port and listens; throws std::system_error
  // when the file cannot be opened or the port cannot be bound.
  explicit Server(ServerConfig config);
  // Stops everything this object started: the listener, the watcher and every connection thread
  // (their sockets are shut down so blocked reads and writes end at once).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until shutdown; throws ServerError afterwards when setError() was called.
  void start();
  void serve_forever(double pollInterval = 0.5);
  // Counts one completed download. When the maximum is reached no new download starts, and the
  // server shuts down once the responses of the file in flight have ended (or their grace is over).
  void doAfterDownload();
  // Any thread but the serve loop's; returns when the serve loop has ended. Later calls return at once.
  void shutdown();
  // Makes start() fail once the serve loop has ended (a handler kind whose work went wrong).
  void setError() { error_ = true; }
  // Logs an exception that escaped a request handler.
  void handle_error(const std::exception_ptr& error, const std::string& clientAddress);
  // The file the share announced; every download and offer reads it, never the path.
  const std::shared_ptr<SharedFile>& sharedFile() const { return sharedFile_; }
  // The validator of every response: the shared file's version.
  const std::string& etag() const { return etag_; }

  // A response of the file being sent. While one exists, reaching the maximum of downloads waits
  // for it (ConnectionLimits::inFlightGrace). Any connection thread.
  class Transfer {
   public:
    explicit Transfer(Server& server) : server_(&server) {}
    Transfer(Transfer&& other) noexcept : server_(std::exchange(other.server_, nullptr)) {}
    Transfer& operator=(Transfer&&) = delete;
    ~Transfer() { end(); }
    // The last byte is out; later calls do nothing.
    void end();

   private:
    Server* server_;
  };
  // None once the maximum of downloads is reached: no new download may start then.
  std::optional<Transfer> beginTransfer();
  bool downloadsClosed();
  // True the first time the debug-log endpoint sees this session id.
  bool firstDebugSession(const std::string& sessionId);
  // The shared file's SHA-256 (lower-case hex) for the page: the share's one sum (SharedFile),
  // which the first call asks for unless a sum was published. Waits up to `wait` for it, and
  // returns nullopt when it is not ready by then, the file cannot be read, or the server is
  // stopping. Connection threads.
  std::optional<std::string> fileSha256(std::chrono::milliseconds wait);
  // A sum given from outside (tests give a wrong one to see the page refuse it). Any thread.
  void publishSha256(const std::string& hex);

  // Any thread.
  int port() const { return port_; }
  const std::string& host() const { return config_.host; }
  const std::filesystem::path& directory() const { return config_.directory; }
  const std::string& file() const { return config_.file; }
  std::filesystem::path filePath() const { return config_.directory / config_.file; }
  const std::string& uid() const { return config_.uid; }
  const std::string& domain() const { return config_.domain; }
  long long maxDownloads() const { return config_.maxDownloads; }
  long long timeout() const { return config_.timeout; }
  const std::optional<std::string>& authUser() const { return config_.authUser; }
  const std::optional<std::string>& authPassword() const { return config_.authPassword; }
  bool enableWebRTC() const { return config_.enableWebRTC; }
  const std::filesystem::path& resourceDir() const { return resourceDir_; }
  const ConnectionLimits& limits() const { return config_.limits; }
  std::chrono::system_clock::time_point startTime() const { return startTime_; }
  long long downloadCount() const { return downloadCount_.load(); }
  // Set once shutdown has begun; never goes back.
  bool stopping() const { return stop_.load(); }
  // Null when no manager kind is available.
  const std::shared_ptr<WebRTCManagerInterface>& webRTC() const { return webRTC_; }

  const DownloadHandlerClass& handlerClass() const { return config_.handlerClass; }
  LoggerPtr logger() const { return logger_; }

 private:
  struct ConnectionSlot;
  bool acceptOne();  // false when no connection is waiting
  void refuseBusy(Connection& connection);
  void runConnection(ConnectionSlot& slot);
  void reapFinished(bool all);
  void watchTimeout(double pollInterval);
  void stopWatcher();
  // First part of shutdown: false when shutdown had already begun.
  bool beginShutdown();
  // The maximum was reached and the transfers in flight have ended or had their grace.
  bool inFlightDone();

  ServerConfig config_;  // directory absolute, handlerClass set
  std::filesystem::path resourceDir_;
  const std::chrono::system_clock::time_point startTime_;
  LoggerPtr logger_;
  std::shared_ptr<WebRTCManagerInterface> webRTC_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> error_{false};

  int port_ = 0;
  UniqueFd listenFd_;
  UniqueFd wakeFd_;  // eventfd that wakes the serve loop (shutdown, a connection ended)

  std::mutex countMutex_;
  std::atomic<long long> downloadCount_{0};

  std::mutex transfersMutex_;
  int transfersInFlight_ = 0;
  // Set when the maximum is reached: the moment the transfers in flight lose their grace.
  std::optional<std::chrono::steady_clock::time_point> lastTransfersDeadline_;

  std::mutex seenDebugSessionsMutex_;
  std::set<std::string> seenDebugSessions_;

  // Serve-loop state: whether it runs, whether it was asked to end, whether it has ended.
  std::mutex loopMutex_;
  std::condition_variable loopChanged_;
  bool loopRunning_ = false;
  bool shutdownRequested_ = false;
  bool shutdownStarted_ = false;

  std::thread watcher_;
  std::mutex watcherMutex_;
  std::condition_variable watcherWake_;
  bool watcherStop_ = false;

  std::mutex connectionsMutex_;
  std::list<std::unique_ptr<ConnectionSlot>> connections_;

  std::shared_ptr<SharedFile> sharedFile_;
  std::string etag_;

  std::mutex sha256Mutex_;
  std::condition_variable sha256Ready_;
  std::optional<std::string> sha256_;
  bool sha256Asked_ = false;
  // Last: the hashing thread calls back into the members above until this is gone.
  SharedFile::Subscription sha256Subscription_;
};

// Raised by Server::start after setError(); it carries no text.
class ServerError : public std::runtime_error {
 public:
  ServerError() : std::runtime_error("") {}
};

// A listening server that is not yet serving.
std::unique_ptr<Server> createServer(ServerConfig config);

}  // namespace tvx
