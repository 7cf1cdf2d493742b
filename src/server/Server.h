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
#include <thread>

#include <nlohmann/json.hpp>

#include "core/Kernel.h"
#include "core/Kinds.h"
#include "core/Progress.h"
#include "core/UniqueFd.h"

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
  virtual nlohmann::ordered_json createOffer(const std::string& filePath, std::uint64_t fileSize,
                                             SizeFormatter sizeFormatter, const std::string& browserHint) = 0;
  virtual std::string setAnswer(const nlohmann::json& answer) = 0;                     // "OK" or "skip"
  virtual std::string addCandidate(const nlohmann::json& candidate) = 0;               // "OK" or "skip"
  virtual std::string notifyDownloadComplete(const nlohmann::json& notification) = 0;  // "OK" or "skip"
  // The oldest queued local candidate of the peer, or nullopt; throws std::out_of_range("Unknown peer").
  virtual std::optional<nlohmann::ordered_json> getCandidates(const std::string& peerId) = 0;
};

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
// of the handlers that the base kind makes. Each layer gets the handler and a callable that runs
// the hook of the kind below (call it to keep the base behaviour, e.g. the download count).
struct DownloadHookLayer {
  std::function<void(DownloadHandler& handler, std::uint64_t size, const std::function<void(std::uint64_t)>& base)>
      start;
  std::function<void(DownloadHandler& handler, std::uint64_t size, const std::function<void(std::uint64_t)>& base)>
      post;
  std::function<void(DownloadHandler& handler, const std::exception& error,
                     const std::function<void(const std::exception&)>& base)>
      exception;
  // Runs after the base kind's handler exists and before its setup step (routes may be added here).
  std::function<void(DownloadHandler& handler)> setup;
};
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
};

// ---------------------------------------------------------------------------
// Server
// ---------------------------------------------------------------------------
class Server {
 public:
  // Binds 127.0.0.1:port (port 0: any free port) and listens; throws std::system_error when the
  // port cannot be bound. resourceDir is the folder that holds "static/"; without it the settings'
  // base directory is used (the working directory when there are no settings).
  Server(const std::filesystem::path& directory, std::string file, std::string uid, std::string domain,
         std::string host, int port, DownloadHandlerClass handlerClass = {}, WebRTCManagerClass webRTCManagerClass = {},
         long long maxDownloads = 0, long long timeout = 0, std::optional<std::string> authUser = std::nullopt,
         std::optional<std::string> authPassword = std::nullopt, bool enableWebRTC = true,
         std::optional<std::filesystem::path> resourceDir = std::nullopt, ConnectionLimits limits = {});
  // Stops everything this object started: the listener, the watcher and every connection thread
  // (their sockets are shut down so blocked reads and writes end at once).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until shutdown; throws ServerError afterwards when `error` was set.
  void start();
  void serve_forever(double pollInterval = 0.5);
  // Counts one completed download; shuts the server down when the maximum is reached.
  void doAfterDownload();
  // Any thread but the serve loop's; returns when the serve loop has ended. Later calls return at once.
  void shutdown();
  // Logs an exception that escaped a request handler.
  void handle_error(const std::exception_ptr& error, const std::string& clientAddress);
  // Whether the shared file is still the one the share began with: same file, size and modification
  // time. A recipient that resumes a download would otherwise get a silent mix of two versions. The
  // first time it is not, the sharer is told once. With fileFd, the open file is looked at, else the
  // path; throws std::system_error when neither can be looked at.
  bool sharedFileUnchanged(std::optional<int> fileFd = std::nullopt);

  int port() const { return port_; }
  const std::string& host() const { return host_; }
  std::filesystem::path filePath() const { return directory / file; }

  const std::filesystem::path directory;
  const std::string file;
  const std::string uid;
  const std::string domain;
  const long long maxDownloads;
  const long long timeout;
  const std::optional<std::string> authUser;
  const std::optional<std::string> authPassword;
  const bool enableWebRTC;
  const std::filesystem::path resourceDir;
  const ConnectionLimits limits;
  std::atomic<long long> downloadCount{0};
  const std::chrono::system_clock::time_point startTime;
  std::shared_ptr<WebRTCManagerInterface> webRTC;  // null when no manager kind is available
  std::atomic<bool> stop{false};
  std::atomic<bool> error{false};

  // Session ids already seen by the debug-log endpoint.
  std::mutex seenDebugSessionsMutex;
  std::set<std::string> seenDebugSessions;

  const DownloadHandlerClass& handlerClass() const { return handlerClass_; }
  LoggerPtr logger() const { return logger_; }

 private:
  struct ConnectionSlot;
  bool acceptOne();  // false when no connection is waiting
  void refuseBusy(Connection& connection);
  void runConnection(ConnectionSlot& slot);
  void reapFinished(bool all);
  void watchTimeout(double pollInterval);
  void stopWatcher();

  std::string host_;
  int port_ = 0;
  UniqueFd listenFd_;
  UniqueFd wakeFd_;  // eventfd that wakes the serve loop (shutdown, a connection ended)
  DownloadHandlerClass handlerClass_;
  LoggerPtr logger_;

  std::mutex countMutex_;

  struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  std::mutex fileIdentityMutex_;
  std::optional<FileIdentity> fileIdentity_;  // none until the file has been seen
  std::atomic<bool> fileChangeReported_{false};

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
};

// Raised by Server::start when a handler set `error`; it carries no text.
class ServerError : public std::runtime_error {
 public:
  ServerError() : std::runtime_error("") {}
};

// Arguments in the order the share flow passes them; returns a listening server that is not yet serving.
std::unique_ptr<Server> createServer(int port, const std::filesystem::path& directory, const std::string& file,
                                     const std::string& uid, const std::string& domain,
                                     DownloadHandlerClass handlerClass = {}, WebRTCManagerClass webRTCManagerClass = {},
                                     long long maxDownloads = 0, long long timeout = 0,
                                     std::optional<std::string> authUser = std::nullopt,
                                     std::optional<std::string> authPassword = std::nullopt, bool enableWebRTC = true,
                                     std::optional<std::filesystem::path> resourceDir = std::nullopt,
                                     ConnectionLimits limits = {});

}  // namespace tvx
