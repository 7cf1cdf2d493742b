/*
 * Common steps of an upload: announcing the file (tell), committing it (end) with retries, polling
 * until the server reports it ready, and printing the finished link, with createUploadStrategy
 * choosing the push or pull kind. A server context string runs through them under contextMutex_:
 * answers may set it through _handleResponse, later requests carry it as a parameter or header,
 * and tell starts it afresh. Both API handlers are bound to cancel_, the same token pause listens
 * to during back-off and polling waits. tell and end report failures as failure answers instead of
 * throwing.
 */
#include "addons/upload/BaseUpload.h"

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <utility>

#include "addons/upload/PullUpload.h"
#include "addons/upload/PushUpload.h"
#include "addons/upload/UploadAnswers.h"
#include "core/Environment.h"
#include "core/Utils.h"
#include "net/NetErrors.h"

namespace fs = std::filesystem;

namespace tvx::upload {
namespace {

// snprintf cuts the text to the 64-byte buffer, so an overlong result is shortened, never overrun;
// a delay of 1.5 prints "Retrying in 1.5 seconds...".
std::string oneDecimal(double value, const char* format) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// A failure of the HTTP client to get an answer (connection, time-out, status 400 and above):
// worth another try. Errors the service meant (401, 403 on the device handler) are not.
bool isRequestError(const std::exception& e) {
  // APIError is ruled out first, so an error the service meant is never retried, even if its class
  // also derives from a retryable kind.
  if (dynamic_cast<const APIError*>(&e)) return false;
  return dynamic_cast<const ConnectionError*>(&e) || dynamic_cast<const net::HttpStatusError*>(&e) ||
         dynamic_cast<const net::InvalidRequestError*>(&e);
}

// Query parameters as [name, value] pairs: the service reads them in the order given here.
nlohmann::json queryPairs(std::initializer_list<std::pair<const char*, std::string>> pairs) {
  auto params = nlohmann::json::array();
  // Pairs rather than an object keep the order and allow a name twice; _addContextToData appends
  // to this same shape.
  for (const auto& [name, value] : pairs) params.push_back(nlohmann::json::array({name, value}));
  return params;
}

}  // namespace

const char* toString(UploadStatus status) {
  switch (status) {
    case UploadStatus::SUCCESS:
      return "success";
    case UploadStatus::CANCELLED_BY_CHUNK_FAILURE:
      return "cancelled_by_chunk_failure";
    case UploadStatus::CANCELLED_BY_USER:
      return "cancelled_by_user";
    case UploadStatus::TIMEOUT:
      return "timeout";
    case UploadStatus::ERROR:
      return "error";
  }
  return "error";
}

BaseUpload::BaseUpload(std::optional<std::string> serialNumber, UploadHandlers handlers, UploadTiming timing)
    : serialNumber_(serialNumber.value_or("")),
      handlers_(std::move(handlers)),
      timing_(timing),
      logger_(getLogger("tvx.upload")) {
  if (!handlers_.api || !handlers_.device) throw std::invalid_argument("An upload needs both API handlers");
  handlers_.api->cancelWith(cancel_);
  handlers_.device->cancelWith(cancel_);
}

void BaseUpload::report(const std::string& what, const std::exception* error) const { logger_->error(what, error); }

bool BaseUpload::pause(std::chrono::duration<double> seconds) const {
  std::mutex mutex;
  std::condition_variable woken;
  bool cancelled = false;
  // The flag is set under the mutex the wait holds, so a cancel cannot slip in between the
  // predicate check and the sleep; the subscription, declared after mutex and woken, is destroyed
  // before them.
  const auto subscription = cancel_.subscribe([&] {
    std::lock_guard lock(mutex);
    cancelled = true;
    woken.notify_all();
  });
  std::unique_lock lock(mutex);
  // The predicate is checked before sleeping and after each wake, so spurious wakes are ignored;
  // the result is true when the full time passed and false when cancelled.
  woken.wait_for(lock, seconds, [&] { return cancelled; });
  return !cancelled;
}

std::optional<std::string> BaseUpload::serverContext() const {
  std::lock_guard lock(contextMutex_);
  return serverContext_;
}

void BaseUpload::setServerContext(std::optional<std::string> context) {
  std::lock_guard lock(contextMutex_);
  serverContext_ = std::move(context);
}

nlohmann::json BaseUpload::_addContextToData(nlohmann::json params) const {
  if (const auto context = serverContext()) {
    if (params.is_array()) {
      params.push_back(nlohmann::json::array({"context", *context}));
    } else {
      params["context"] = *context;
    }
  }
  return params;
}

net::Fields BaseUpload::_addContextToHeaders(net::Fields headers) const {
  if (const auto context = serverContext()) headers.emplace_back("X-Upload-Context", *context);
  return headers;
}

void BaseUpload::_handleResponse(const nlohmann::json& answer) {
  // An answer without "context" keeps the current one, and a value refused below leaves it in
  // place too.
  if (!answer.is_object() || !answer.contains("context")) return;
  const auto context = textMember(answer, "context");
  // The context goes back as a header of every chunk: a text that could end the header is refused.
  if (!context || !headerSafe(*context)) {
    logger_->warning("Ignored a server context that is not a text fit for a header");
    return;
  }
  setServerContext(context);
}

nlohmann::json BaseUpload::tell(const std::string& uid, const std::string& filePath, const std::string& retention,
                                const std::optional<std::string>& link) {
  try {
    const fs::path path(filePath);
    // file_size throws for a missing file, and the catch turns that into a failure answer before
    // any request is sent.
    auto params = queryPairs({{"t", retention},
                              {"uid", uid},
                              {"size", std::to_string(fs::file_size(path))},
                              {"serialNumber", serialNumber_},
                              {"filename", path.filename().string()}});
    if (link) params.push_back(nlohmann::json::array({"link", *link}));
    params.push_back(nlohmann::json::array({"mode", mode()}));
    auto answer = handlers_.device->get("upload", params);
    _handleResponse(answer);
    // The announcement starts the upload's context afresh: none unless it gives one.
    const auto context = textMember(answer, "context");
    // Overrides what _handleResponse kept: a missing or refused context clears the previous
    // upload's value.
    setServerContext(context && headerSafe(*context) ? context : std::nullopt);
    if (!answer.is_object()) return failure("The service's announcement answer is not a JSON object");
    return answer;
  } catch (const std::exception& e) {
    report("Upload announcement failed", &e);
    return failure(e.what());
  }
}

nlohmann::json BaseUpload::end(const std::string& uid, std::uint64_t fileSize, const std::string& fileName,
                               const std::string& retention, const nlohmann::json& extra) {
  try {
    // Built inside the call, so each retry carries the context as it stands at that attempt.
    return _retryApiCall([&] {
      auto params = _addContextToData(queryPairs({{"t", retention},
                                                  {"uid", uid},
                                                  {"size", std::to_string(fileSize)},
                                                  {"serialNumber", serialNumber_},
                                                  {"filename", fileName}}));
      params.push_back(nlohmann::json::array({"mode", mode()}));
      if (extra.is_object()) {
        // Extra members follow mode, in the object's order; an extra that is not an object adds
        // nothing.
        for (const auto& [name, value] : extra.items()) params.push_back(nlohmann::json::array({name, value}));
      }
      auto answer = handlers_.device->get("upload/end", params, {{"timeout", DEFAULT_COMMIT_TIMEOUT}});
      _handleResponse(answer);
      return answer;
    });
  } catch (const std::exception& e) {
    report("Upload end failed", &e);
    return failure(e.what());
  }
}

nlohmann::json BaseUpload::_retryApiCall(const std::function<nlohmann::json()>& call, int retries,
                                         std::optional<double> initialDelay, double backoffFactor) {
  // With retries 2, a first delay of 1.5 and a factor of 2: attempt 1 fails and waits 1.5 s,
  // attempt 2 fails and waits 3.0 s, attempt 3 fails and prints the permanent failure, and the
  // loop ends with "Network error after 3 attempts".
  double delay = initialDelay.value_or(timing_.retryDelaySeconds);
  // retries 0 makes one call; below 0 the loop never runs and the failure carries an empty last
  // error.
  const int attempts = retries + 1;
  std::string lastError;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    try {
      return call();
    } catch (const net::CancelledError& e) {
      return failure(std::string("API call error: ") + e.what());
    } catch (const std::exception& e) {
      // Any other kind of error is logged and returned on the first attempt.
      if (!isRequestError(e)) {
        report("API call error", &e);
        return failure(std::string("API call error: ") + e.what());
      }
      lastError = e.what();
      if (attempt < attempts) {
        flushPrint("API call failed (attempt " + std::to_string(attempt) + "/" + std::to_string(attempts) +
                   "): " + lastError);
        flushPrint(oneDecimal(delay, "Retrying in %.1f seconds..."));
        if (!pause(std::chrono::duration<double>(delay))) return failure("API call error: cancelled");
        delay *= backoffFactor;
      } else {
        flushPrint("API call failed permanently after " + std::to_string(attempts) + " attempts: " + lastError);
      }
    }
  }
  return failure("Network error after " + std::to_string(attempts) + " attempts: " + lastError);
}

bool BaseUpload::_waitForServerReady(const std::string& uid, const std::string& fileName, std::uint64_t fileSize,
                                     int attempts, std::optional<double> waitSeconds) {
  // The same wait is the time-out of each check and the pause after it.
  const double wait = waitSeconds.value_or(timing_.serverReadyWaitSeconds);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    try {
      const auto params = _addContextToData(queryPairs(
          {{"uid", uid}, {"serialNumber", serialNumber_}, {"filename", fileName}, {"size", std::to_string(fileSize)}}));
      const auto answer = handlers_.api->get("upload/valid", params, {{"timeout", wait}});
      _handleResponse(answer);
      // "ok" means ready and "fail" gives up; any other status, or none, waits and asks again,
      // while success=false below ends at once.
      if (succeeded(answer)) {
        const auto status = textMember(answer, "status");
        if (status == "ok") return true;
        if (status == "fail") {
          flushPrint("Server validation for UID " + uid + " failed explicitly.");
          return false;
        }
      } else {
        flushPrint("Server validation for UID " + uid +
                   " returned success=false. Response: " + printable(messageOf(answer, "No message")));
        return false;
      }
    } catch (const net::CancelledError&) {
      return false;
    } catch (const std::exception& e) {
      if (isRequestError(e)) {
        flushPrint("Retrying server ready check for UID " + uid + " due to request error: " + e.what());
      } else {
        flushPrint("Retrying server ready check for UID " + uid + " due to unexpected error: " + e.what());
      }
      report("Server ready check failed", &e);
    }
    // Also pauses after the last attempt, before the final message; a cancel during any pause
    // returns false.
    if (!pause(std::chrono::duration<double>(wait))) return false;
  }
  flushPrint("Server for UID " + uid + " did not become ready after " + std::to_string(attempts) + " retries.");
  return false;
}

void BaseUpload::publish(const UploadResult& result) {
  const std::string link = result.link.value_or("");
  flushPrint("Please share the link below with the person you'd like to share the file with.\n");
  flushPrint(link + "\n");
  copy2Clipboard(link);
  // Shown only when the link carries a well-formed end; the service's text is never printed raw.
  if (const auto until = storedUntil(link)) {
    flushPrint("Your file will be stored on our servers until " + *until);
  }
  flushPrint("Once the sharing duration ends, your files will be permanently removed from our servers.");
  flushPrint("\nYou can adjust the point limit and other settings for this link below: ");
  flushPrint(settingsLink(link));
}

std::unique_ptr<UploadStrategy> createUploadStrategy(const std::optional<std::string>& serialNumber,
                                                     const std::optional<std::string>& preferredMode,
                                                     const UploadHandlers& handlers, UploadTiming timing) {
  const auto envMode = envValue("UPLOAD_METHOD");
  // A set UPLOAD_METHOD wins over preferredMode even when empty: an empty one skips the notice
  // below and ends as Push.
  std::string mode = envMode ? *envMode : preferredMode.value_or("Push");
  if (envMode && !envMode->empty()) {
    flushPrint("UPLOAD_METHOD environment variable detected, using " + *envMode + " method to upload.");
  }
  std::string lower;
  // Case is ignored, so "PULL" picks PullUpload; every other text, unknown ones included, gives
  // PushUpload.
  for (const char c : mode) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "pull") return std::make_unique<PullUpload>(serialNumber, handlers, timing);
  return std::make_unique<PushUpload>(serialNumber, handlers, timing);
}

}  // namespace tvx::upload
