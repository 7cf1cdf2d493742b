// A small client for the Sentry error-reporting service: warnings and errors of the loggers
// become events that a background worker posts to the project's store endpoint.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

class Client {
 public:
  Client(Dsn dsn, std::string release, std::size_t maxQueued = 100);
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
  std::atomic<bool> abort_{false};  // makes a transfer in flight give up
  std::thread worker_;
};

// The process's client: set up once from the DSN, flushed silently at exit.
void initialize(const std::string& dsn, const std::string& release);
bool isInitialized();
void captureRecord(const LogRecord& record);
// Tests: flush and drop the process's client.
void shutdownForTesting();

}  // namespace tvx::sentry
