/*
 * Runs the pull upload. execute turns a successful announcement into a PullSession and returns a
 * result whose requestHandler builds a DownloadByUploadHandler around that session for each
 * connection of the local server. The handlers refuse requests outside the link's uid prefix and
 * record the byte range of each completed response in the session. The response whose ranges first
 * cover the whole file calls end, waits for the readiness check and writes the verdict into the
 * result under the session's lock. After an outcome, _closeAndShutdown marks the session closing,
 * waits in awaitShutdownRequest for the service's "/shutdown" post or the grace period, and stops
 * the server. A download that fails before completion claims the end instead and records the
 * failure.
 */
#include "addons/upload/PullUpload.h"

#include <algorithm>
#include <string_view>

#include "addons/upload/UploadAnswers.h"
#include "core/Errors.h"
#include "core/Utils.h"
#include "server/Server.h"

namespace tvx::upload {

// Keeps every non-empty range, sorts them and sweeps from byte 0, stretching the reach over each
// range that starts at or before it; a gap stops the sweep. With size 10, a "bytes=0-0" probe adds
// [0,1) and gives reach 1, so it returns false; a later [1,10) gives reach 10 and returns true.
// Once ended is set, every call returns false.
bool PullSession::complete(std::uint64_t first, std::uint64_t end, std::uint64_t size) {
  std::lock_guard lock(mutex);
  if (ended) return false;
  if (end > first) covered.emplace_back(first, end);
  std::sort(covered.begin(), covered.end());
  std::uint64_t reach = 0;
  for (const auto& [from, to] : covered) {
    if (from > reach) break;
    reach = std::max(reach, to);
  }
  if (reach < size) return false;
  ended = true;
  // Starts the grace period that awaitShutdownRequest measures.
  lastByteAt = std::chrono::steady_clock::now();
  return true;
}

bool PullSession::claimEnd() {
  std::lock_guard lock(mutex);
  // Returns the old flag and sets it, so among complete and claimEnd only the first caller to end
  // the upload gets true.
  return !std::exchange(ended, true);
}

std::shared_ptr<UploadResult> PullUpload::execute(const nlohmann::json& announcement, const std::string& /*filePath*/) {
  auto result = std::make_shared<UploadResult>();
  try {
    if (!succeeded(announcement)) {
      result->message = messageOf(announcement, "Unknown error");
      return result;
    }
    auto session = std::make_shared<PullSession>();
    session->strategy = this;
    session->result = result;
    // Missing members become an empty text or 0; end is given the size that was served, and
    // fileSize feeds only the readiness check.
    session->retentionPeriod = textMember(announcement, "retentionPeriod").value_or("");
    session->fileName = textMember(announcement, "fileName").value_or("");
    session->fileSize = countMember(announcement, "fileSize").value_or(0);
    // True only so that the share flow starts the server; the handlers overwrite it with the
    // service's verdict.
    result->success = true;
    // The handler kind holds the session by shared_ptr, and the session holds the result weakly,
    // so the session lives as long as this handler kind.
    result->requestHandler = [session](Server& server, Connection& connection) -> std::unique_ptr<DownloadHandler> {
      return std::make_unique<DownloadByUploadHandler>(server, connection, session);
    };
    return result;
  } catch (const std::exception& e) {
    report("Pull upload failed", &e);
    result->success = false;
    result->message = e.what();
    return result;
  }
}

void PullUpload::awaitShutdownRequest(PullSession& session) const {
  bool cancelled = false;  // guarded by session.mutex
  // Before the lock: a token cancelled already runs this at once, on this thread.
  const auto subscription = cancelToken().subscribe([&session, &cancelled] {
    std::lock_guard lock(session.mutex);
    cancelled = true;
    session.changed.notify_all();
  });
  std::unique_lock lock(session.mutex);
  const auto grace = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(timing().shutdownGraceSeconds));
  // lastByteAt is unset on the failure path, so the grace then counts from now. With a grace of
  // 3.0 s, the wait ends 3 s after the last byte, or at once if that moment has passed and neither
  // flag is set.
  const auto deadline = session.lastByteAt.value_or(std::chrono::steady_clock::now()) + grace;
  // The predicate also covers spurious wakeups and a notify that came before this wait began.
  session.changed.wait_until(lock, deadline, [&session, &cancelled] { return session.shutdownRequested || cancelled; });
}

DownloadByUploadHandler::DownloadByUploadHandler(Server& server, Connection& connection,
                                                 std::shared_ptr<PullSession> session)
    : DownloadHandler(server, connection), session_(std::move(session)) {}

void DownloadByUploadHandler::setup() {
  headPathMap["/shutdown"] = [this] { _handleForbiddenHead(); };
  postPathMap["/shutdown"] = [this](const nlohmann::json& body) { _handleShutdown(body); };
  DownloadHandler::setup();
}

void DownloadByUploadHandler::_handleShutdown(const nlohmann::json& body) {
  try {
    // The reply goes out before the message is handled, so the poster gets it even when handling
    // throws.
    _sendBytes(R"({"success": true})", "application/json");
    if (body.is_object() && body.contains("message")) {
      const auto& member = body.at("message");
      // A message that is not a text is shown as its JSON text.
      const std::string raw = member.is_string() ? member.get<std::string>() : member.dump();
      // Anyone holding the link can post here: the sharer's terminal gets the text without the
      // control characters that would let it move the cursor or rewrite lines; the raw text goes
      // to the error report only.
      const std::string shown = printable(raw);
      // Logged JSON-quoted, which escapes any control characters in the raw text.
      logger()->warning("Service reported an error through /shutdown: " + nlohmann::json(raw).dump());
      sendException(logger(), shown);
      server().setError();
      flushPrint("Server error reported: " + shown);
    }
  } catch (const std::exception& e) {
    logger()->error("Error handling shutdown request", &e);
    flushPrint(std::string("Error handling shutdown request: ") + e.what());
    // When handling fails, the server is stopped at once; shutdownRequested is still set below so
    // that a waiting thread returns.
    _forceShutdown();
  }
  // The service's last word: a server that waits for it after the outcome may stop now.
  {
    std::lock_guard lock(session_->mutex);
    session_->shutdownRequested = true;
  }
  session_->changed.notify_all();
}

bool DownloadByUploadHandler::_refusedBeforeRouting() {
  // Only the link reaches the file: without the uid, anyone who found the relay's address could
  // take it, and their download would end the upload before the service fetched anything.
  const std::string_view target = request().target;
  // Example with uid "abc": "/abc" and "/abc/file?x=1" pass; "/abcd" and "/x/abc" get 404.
  const std::string_view rawPath = target.substr(0, target.find('?'));
  const std::string prefix = "/" + server().uid();
  const bool underUid =
      rawPath.substr(0, prefix.size()) == prefix && (rawPath.size() == prefix.size() || rawPath[prefix.size()] == '/');
  if (!underUid) {
    send_error(404, "Not Found");
    return true;
  }
  bool closing = false;
  {
    std::lock_guard lock(session_->mutex);
    closing = session_->closing;
  }
  // Once closing, every request gets 410 except POST "/shutdown", which still has to reach
  // _handleShutdown.
  if (closing && !(command == "POST" && path == "/shutdown")) {
    send_error(410, "The upload has ended");
    return true;
  }
  return false;
}

void DownloadByUploadHandler::_closeAndShutdown() {
  {
    std::lock_guard lock(session_->mutex);
    session_->closing = true;
  }
  session_->strategy->awaitShutdownRequest(*session_);
  _forceShutdown();
}

void DownloadByUploadHandler::_forceShutdown() { server().shutdown(); }

void DownloadByUploadHandler::_handleStartDownloadActions(std::uint64_t /*size*/) {
  flushPrint("[" + date_time_string() + "] Uploading to server");
}

void DownloadByUploadHandler::_handlePostDownloadActions(std::uint64_t size) {
  // The bytes this response carried: its range, or the whole file.
  std::uint64_t first = 0;
  std::uint64_t end = size;
  // A Range header counts only when If-Range matches and the start lies inside the file.
  // "bytes=0-0" on size 10 gives [0,1); a last byte at or past the size keeps end at size;
  // otherwise the whole file [0,size) counts.
  if (request().header("Range") && _ifRangeMatches() && range && range->first < size) {
    first = range->first;
    if (range->last && *range->last < size) end = *range->last + 1;
  }
  // Only the response that completes the coverage goes on; every other response stops here.
  if (!session_->complete(first, end, size)) return;

  auto& strategy = *session_->strategy;
  const auto answer = strategy.end(server().uid(), size, session_->fileName, session_->retentionPeriod);
  std::optional<std::string> link;
  std::optional<std::string> message;
  if (succeeded(answer)) {
    link = uploadLink(answer);
  } else {
    message = messageOf(answer, "No response");
  }
  flushPrint("Finish uploading, please still wait a moment because the Talvero server is processing your file.\n");
  // Runs even when end failed; the result succeeds only with both a link and a ready file.
  const bool ready = strategy._waitForServerReady(server().uid(), session_->fileName, session_->fileSize);
  {
    std::lock_guard lock(session_->mutex);
    session_->closing = true;
    // Null once the share flow has dropped its result; the verdict is then only printed.
    const auto result = session_->result.lock();
    if (ready && link) {
      flushPrint("Server verification completed successfully!");
      if (result) {
        result->success = true;
        result->link = link;
        result->message = std::nullopt;
      }
    } else {
      flushPrint("Server verification failed.");
      if (result) {
        result->success = false;
        result->message = "Server verification failed";
      }
    }
  }
  // Blocks this connection thread until "/shutdown" comes, the grace ends or cancel() is called.
  _closeAndShutdown();
}

void DownloadByUploadHandler::_handleDownloadExceptionActions(const std::exception& error) {
  // A range cut after the service already had the whole file ends nothing.
  if (!session_->claimEnd()) return;
  // A system_error is taken as the connection being closed.
  if (dynamic_cast<const std::system_error*>(&error)) flushPrint("\nServer closes the connection, please try again.\n");
  {
    std::lock_guard lock(session_->mutex);
    if (const auto result = session_->result.lock()) {
      result->success = false;
      result->message = std::string("Download exception: ") + error.what();
    }
  }
  // The base handler runs after the failure is recorded in the result.
  DownloadHandler::_handleDownloadExceptionActions(error);
  _closeAndShutdown();
}

}  // namespace tvx::upload
