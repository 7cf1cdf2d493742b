#include "addons/upload/PullUpload.h"

#include <algorithm>

#include "addons/upload/UploadAnswers.h"
#include "core/Errors.h"
#include "core/Utils.h"
#include "server/Server.h"

namespace tvx::upload {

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
  return true;
}

bool PullSession::claimEnd() {
  std::lock_guard lock(mutex);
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
    session->retentionPeriod = textMember(announcement, "retentionPeriod").value_or("");
    session->fileName = textMember(announcement, "fileName").value_or("");
    session->fileSize = countMember(announcement, "fileSize").value_or(0);
    result->success = true;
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
    _sendBytes(R"({"success": true})", "application/json");
    if (body.is_object() && body.contains("message")) {
      const auto& member = body.at("message");
      const std::string raw = member.is_string() ? member.get<std::string>() : member.dump();
      // Anyone holding the link can post here: the sharer's terminal gets the text without the
      // control characters that would let it move the cursor or rewrite lines; the raw text goes
      // to the error report only.
      const std::string shown = printable(raw);
      logger()->warning("Service reported an error through /shutdown: " + nlohmann::json(raw).dump());
      sendException(logger(), shown);
      server().setError();
      flushPrint("Server error reported: " + shown);
    }
  } catch (const std::exception& e) {
    logger()->error("Error handling shutdown request", &e);
    flushPrint(std::string("Error handling shutdown request: ") + e.what());
    _forceShutdown();
  }
}

void DownloadByUploadHandler::_forceShutdown() { server().shutdown(); }

void DownloadByUploadHandler::_handleStartDownloadActions(std::uint64_t /*size*/) {
  flushPrint("[" + date_time_string() + "] Uploading to server");
}

void DownloadByUploadHandler::_handlePostDownloadActions(std::uint64_t size) {
  // The bytes this response carried: its range, or the whole file.
  std::uint64_t first = 0;
  std::uint64_t end = size;
  if (request().header("Range") && _ifRangeMatches() && range && range->first < size) {
    first = range->first;
    if (range->last && *range->last < size) end = *range->last + 1;
  }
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
  const bool ready = strategy._waitForServerReady(server().uid(), session_->fileName, session_->fileSize);
  {
    std::lock_guard lock(session_->mutex);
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
  _forceShutdown();
}

void DownloadByUploadHandler::_handleDownloadExceptionActions(const std::exception& error) {
  // A range cut after the service already had the whole file ends nothing.
  if (!session_->claimEnd()) return;
  if (dynamic_cast<const std::system_error*>(&error)) flushPrint("\nServer closes the connection, please try again.\n");
  {
    std::lock_guard lock(session_->mutex);
    if (const auto result = session_->result.lock()) {
      result->success = false;
      result->message = std::string("Download exception: ") + error.what();
    }
  }
  DownloadHandler::_handleDownloadExceptionActions(error);
  _forceShutdown();
}

}  // namespace tvx::upload
