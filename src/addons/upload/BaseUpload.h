// What both upload strategies share: the module's constants, the pipeline status, and
// BaseUpload with the three service calls of every upload (announce, end, readiness check), the
// retry of service calls, the server context that the service threads through an upload, and
// the final report to the user.
//
// Typical use (the share flow, app/Share.cpp):
//   auto strategy = createUploadStrategy(serial, std::nullopt);   // PushUpload or PullUpload
//   auto answer = strategy->tell(uid, path, "3 hours", std::nullopt);
//   if (succeeded(answer)) result = strategy->execute(answer, path);
//   if (result->success) strategy->publish(*result);
//
// Errors: tell, end, _retryApiCall and execute never throw; what goes wrong comes back as an
// answer object {"success": false, "message": ...} (or a failed UploadResult) and is reported to
// the error-reporting client. The constructor throws when the handlers are missing.
//
// Threads: made and driven on the share flow's thread. end and _waitForServerReady may run on a
// server connection thread (pull); the server context is kept under a lock, since push's worker
// threads write it; cancel() may come from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "addons/Contracts.h"
#include "core/CancelToken.h"
#include "core/Kernel.h"
#include "core/Settings.h"
#include "net/HttpClient.h"

namespace tvx::upload {

inline constexpr int DEFAULT_QUEUE_SIZE = 3;
inline constexpr int DEFAULT_MAX_CURRENT_UPLOAD_CHUNKS = 8;
inline constexpr double MEMORY_USAGE_RATIO = 0.5;
inline constexpr int MIN_CONCURRENCY = 2;
inline constexpr int FALLBACK_CONCURRENCY = 4;
inline constexpr int DEFAULT_MAX_RETRIES_PER_CHUNK = 5;
inline constexpr double DEFAULT_INITIAL_RETRY_DELAY_SECONDS = 1.0;
inline constexpr double DEFAULT_RETRY_BACKOFF_FACTOR = 2.0;
inline constexpr double DEFAULT_RETRY_JITTER_SECONDS = 0.5;
inline constexpr int DEFAULT_CHUNK_UPLOAD_TIMEOUT = 60;
inline constexpr int DEFAULT_CHUNK_EXECUTOR_TIMEOUT = 120;
inline constexpr double DEFAULT_SERVER_READY_WAIT = 3.0;
inline constexpr int DEFAULT_COMMIT_TIMEOUT = 60;
// Seconds a pull's server stays up after the service's last byte for the service's "/shutdown"
// request, which may carry the error that it met with the file.
inline constexpr double DEFAULT_SHUTDOWN_GRACE = 3.0;

enum class UploadStatus { SUCCESS, CANCELLED_BY_CHUNK_FAILURE, CANCELLED_BY_USER, TIMEOUT, ERROR };
// "success", "cancelled_by_chunk_failure", "cancelled_by_user", "timeout", "error".
const char* toString(UploadStatus status);

// The two handlers a strategy talks to the service through.
struct UploadHandlers {
  std::shared_ptr<APIHandlerInterface> api;     // unauthenticated: the readiness check
  std::shared_ptr<APIHandlerInterface> device;  // device-signed: announce and end
};

// Pauses of the service calls; tests shorten them.
struct UploadTiming {
  double retryDelaySeconds = 1.0;  // first pause of _retryApiCall
  double serverReadyWaitSeconds = DEFAULT_SERVER_READY_WAIT;
  double shutdownGraceSeconds = DEFAULT_SHUTDOWN_GRACE;
};

class BaseUpload : public UploadStrategy {
 public:
  // std::invalid_argument when a handler is missing. Both handlers give up their requests when
  // cancel() is called.
  BaseUpload(std::optional<std::string> serialNumber, UploadHandlers handlers, UploadTiming timing = {});

  bool requireServer() const override { return false; }
  // The announcement with "mode" (push or pull); never throws.
  nlohmann::json tell(const std::string& uid, const std::string& filePath, const std::string& retention,
                      const std::optional<std::string>& link) override;
  // The end request (through _retryApiCall, 3 retries); never throws.
  virtual nlohmann::json end(const std::string& uid, std::uint64_t fileSize, const std::string& fileName,
                             const std::string& retention, const nlohmann::json& extra = nlohmann::json::object());
  void publish(const UploadResult& result) override;
  std::unique_ptr<UploadStrategy> createFallbackStrategy() override { return nullptr; }
  void cancel() override { cancel_.cancel(); }

  // True when the service reports the file ready ("status" "ok").
  bool _waitForServerReady(const std::string& uid, const std::string& fileName, std::uint64_t fileSize,
                           int attempts = 10, std::optional<double> waitSeconds = std::nullopt);
  // Runs `call` up to retries + 1 times while the HTTP client fails to get an answer.
  nlohmann::json _retryApiCall(const std::function<nlohmann::json()>& call, int retries = 3,
                               std::optional<double> initialDelay = std::nullopt, double backoffFactor = 2.0);

  // The parameters (an object, or [name, value] pairs) with "context" added when one is held.
  nlohmann::json _addContextToData(nlohmann::json params) const;
  net::Fields _addContextToHeaders(net::Fields headers) const;
  // Keeps the answer's "context" when it is a text fit for a header; otherwise the one held.
  void _handleResponse(const nlohmann::json& answer);

  std::optional<std::string> serverContext() const;
  const std::string& serialNumber() const { return serialNumber_; }
  // "push" or "pull".
  virtual const char* mode() const = 0;

 protected:
  // Sleeps, or less when cancel() comes; false when cancelled.
  bool pause(std::chrono::duration<double> seconds) const;
  bool cancelled() const { return cancel_.cancelled(); }
  const CancelToken& cancelToken() const { return cancel_; }
  const LoggerPtr& logger() const { return logger_; }
  const UploadHandlers& handlers() const { return handlers_; }
  const UploadTiming& timing() const { return timing_; }
  void setServerContext(std::optional<std::string> context);
  // Reported to the error-reporting client (not printed).
  void report(const std::string& what, const std::exception* error = nullptr) const;

 private:
  std::string serialNumber_;
  UploadHandlers handlers_;
  UploadTiming timing_;
  CancelToken cancel_;
  LoggerPtr logger_;
  mutable std::mutex contextMutex_;
  std::optional<std::string> serverContext_;  // guarded by contextMutex_
};

// The strategy for the mode: UPLOAD_METHOD when set, else `preferredMode`, else push; "pull" in
// any letter case gives pull. Prints the UPLOAD_METHOD line when that variable is set and not
// empty. The handlers come from the settings and the feature manager, as the add-on makes them.
std::unique_ptr<UploadStrategy> createUploadStrategy(const std::optional<std::string>& serialNumber,
                                                     const std::optional<std::string>& preferredMode,
                                                     const UploadHandlers& handlers, UploadTiming timing = {});

}  // namespace tvx::upload
