// The pull upload: the service fetches the file itself through the share link, from the local
// server that the share flow starts as for a peer-to-peer share. execute() returns the request
// handler kind, DownloadByUploadHandler, that the server must use: its download hooks end the
// upload, wait for the service to report the file ready and stop the server.
//
// The upload ends once the downloads that completed cover every byte of the file together: a
// service that probes with "bytes=0-0" or fetches the file in ranges must not end it after the
// first range. Failed transfers after that are ignored; before it, one ends the upload as failed.
// The result succeeds only on the service's verdict (the file reported ready), and the file is
// served only under the link's uid: a client that found the relay's address without the link
// gets nothing. Once the verdict is in, the server answers only "/shutdown" until the service
// posted there or DEFAULT_SHUTDOWN_GRACE has passed since the last byte, so that an error the
// service reports right after its fetch still reaches the sharer; then it stops.
//
// Threads: tell and execute run on the share flow's thread. The handler's hooks run on the
// server's connection threads; they write the shared UploadResult under the session's lock
// before they stop the server, and the share flow reads it after the server stopped. The strategy
// must outlive the server that uses its handler kind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "addons/upload/BaseUpload.h"
#include "server/DownloadHandler.h"

namespace tvx::upload {

class PullUpload;

// What the handlers of one pull share.
struct PullSession {
  PullUpload* strategy = nullptr;  // not owned; outlives the server
  // Weak: the result holds the handler kind, which holds this session.
  std::weak_ptr<UploadResult> result;
  std::string retentionPeriod;
  std::string fileName;
  std::uint64_t fileSize = 0;

  std::mutex mutex;
  std::condition_variable changed;  // with mutex: shutdownRequested set, or a wait cancelled
  std::vector<std::pair<std::uint64_t, std::uint64_t>> covered;  // [first, end) of completed responses
  bool ended = false;  // the upload has been ended (or failed): later hooks do nothing
  std::optional<std::chrono::steady_clock::time_point> lastByteAt;  // when the file became complete
  bool closing = false;            // the outcome is known: only "/shutdown" is answered
  bool shutdownRequested = false;  // the service has posted to "/shutdown"

  // Records the completed bytes [first, end); true exactly once, when they cover [0, size).
  bool complete(std::uint64_t first, std::uint64_t end, std::uint64_t size);
  // True exactly once: the caller ends the upload.
  bool claimEnd();
};

class PullUpload : public BaseUpload {
 public:
  using BaseUpload::BaseUpload;

  const char* mode() const override { return "pull"; }
  bool requireServer() const override { return true; }
  std::shared_ptr<UploadResult> execute(const nlohmann::json& announcement, const std::string& filePath) override;

  // Once the outcome is known (a connection thread): waits until the service's "/shutdown"
  // request has come, the grace after the last byte is over, or cancel() was called.
  void awaitShutdownRequest(PullSession& session) const;
};

class DownloadByUploadHandler : public DownloadHandler {
 public:
  DownloadByUploadHandler(Server& server, Connection& connection, std::shared_ptr<PullSession> session);

  // Adds the "/shutdown" routes.
  void setup() override;
  void _handleShutdown(const nlohmann::json& body);
  void _forceShutdown();

 protected:
  void _handleStartDownloadActions(std::uint64_t size) override;
  void _handlePostDownloadActions(std::uint64_t size) override;
  void _handleDownloadExceptionActions(const std::exception& error) override;
  // 404 without the uid prefix; 410 for all but "/shutdown" once the outcome is known.
  bool _refusedBeforeRouting() override;

 private:
  // Marks the outcome known, lets the service's "/shutdown" request come, and stops the server.
  void _closeAndShutdown();

  std::shared_ptr<PullSession> session_;
};

}  // namespace tvx::upload
