// A small client for the Sentry error-reporting service: warnings and errors of the loggers
// become events that a background worker posts to the project's store endpoint. core has no
// HTTP client: the program hands one in at start-up (setTransportFactory, net/SentryTransport.h);
// without one, events are dropped.
//
// Threads: Client and the process functions may be called from any thread; the transport runs
// on the client's worker thread, except cancel().
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/Kernel.h"

namespace tvx::sentry {

// "{scheme}://{publicKey}[:{secret}]@{host}[:{port}]/{path/}{projectId}"
struct Dsn {
  std::string scheme;
  std::string publicKey;
  std::string host;
  int port = 0;
  std::string path;  // between the host and the project id, "" or "/prefix"
  std::string projectId;

  // Throws std::invalid_argument for a text that is not a DSN.
  static Dsn parse(const std::string& text);
  std::string storeUrl() const;  // {scheme}://{host}[:{port}]{path}/api/{projectId}/store/
  std::string authHeader(const std::string& clientName) const;
};

// The event for one log record, as the store endpoint expects it.
std::string eventJson(const LogRecord& record, const std::string& release, const std::string& eventId,
                      double timestamp);

// One event on its way to the store endpoint: a POST of `body` (JSON) to `url`.
struct Post {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;
};

// What carries the events of one client.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends the post and returns with the answer; may throw (the client drops every failure). On
  // the client's worker thread.
  virtual void send(const Post& post) = 0;
  // From any thread: the send in flight gives up at once, and later ones at their start.
  virtual void cancel() = 0;
};

using TransportFactory = std::function<std::unique_ptr<Transport>()>;
// The transport of the clients made from now on (the process's client included). Set it before
// setupKernel(), which makes the process's client.
void setTransportFactory(TransportFactory factory);

class Client {
 public:
  // Without a transport (none given and no factory set), events are dropped.
  Client(Dsn dsn, std::string release, std::size_t maxQueued = 100, std::unique_ptr<Transport> transport = nullptr);
  ~Client();  // stops the worker after a bounded flush
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Never blocks on the network; a full queue drops the record.
  void capture(const LogRecord& record);
  // Waits until the queue is empty and nothing is being sent, at most `timeout`.
  bool flush(std::chrono::milliseconds timeout);
  void close(std::chrono::milliseconds timeout = std::chrono::seconds(2));

 private:
  void run();
  void send(const std::string& body) const;

  Dsn dsn_;
  std::string release_;
  std::size_t maxQueued_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  bool sending_ = false;
  bool stopping_ = false;
  std::unique_ptr<Transport> transport_;
  std::thread worker_;
};

// The process's client: set up once from the DSN, flushed silently at exit.
void initialize(const std::string& dsn, const std::string& release);
bool isInitialized();
void captureRecord(const LogRecord& record);
// Tests: flush and drop the process's client.
void shutdownForTesting();

}  // namespace tvx::sentry
