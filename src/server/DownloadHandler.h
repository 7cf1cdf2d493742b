// The request handler of one connection: authentication, routing, the file download, the page and
// the signalling endpoints. Handler kinds of add-ons derive from DownloadHandler.
#pragma once

#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Kernel.h"
#include "core/UniqueFd.h"
#include "server/Auth.h"
#include "server/HttpParsing.h"
#include "server/Server.h"

namespace tvx {

class DownloadHandler : public AuthMixin, public DownloadHooks<DownloadHandler> {
 public:
  using HeadRoute = std::function<void()>;
  using GetRoute = std::function<void(const QueryMap& query)>;
  using PostRoute = std::function<void(const nlohmann::json& body)>;

  // Builds the route tables; nothing is read from the connection yet.
  DownloadHandler(Server& server, Connection& connection);
  ~DownloadHandler() override;
  DownloadHandler(const DownloadHandler&) = delete;
  DownloadHandler& operator=(const DownloadHandler&) = delete;

  // Connection lifecycle, called by the server in this order. Derived kinds extend the route tables
  // in setup (call the base).
  virtual void setup();
  virtual void handle_one_request();
  virtual void finish();

  // Method dispatchers.
  void do_GET();
  void do_HEAD();
  void do_POST();

  // Path normalisation: (normalised path, query text, forbidden).
  std::tuple<std::string, std::string, bool> _normalizeRequestPath(std::string_view target) const;
  bool _checkPathForbidden(std::string_view rawPath) const;

  // Called once the request has passed authentication and the forbidden-path rule, before it is
  // routed: a derived kind that serves less than the whole share sends its refusal here and
  // returns true. The base refuses nothing.
  virtual bool _refusedBeforeRouting() { return false; }

  // Root path: the file for command-line clients, the page for browsers.
  void _handleRedirect(const QueryMap& query);
  void _handleForbiddenHead();
  void _handleDefaultHead();

  // Ranged file delivery.
  static std::optional<ByteRange> _parseByteRange(std::string_view byteRange);
  void _parseRange();
  struct FileInfo {
    std::string path;
    std::string name;
    std::uint64_t size = 0;
    std::string contentType;
  };
  FileInfo _getFileInfo(bool encode = true) const;
  void _handleDownloadHead();
  void _handleDownload(const QueryMap& query);
  // 410 for a shared file that is no longer the one the share began with.
  void _refuseChangedFile();
  // 410 or 500 for a shared file that can no longer be read.
  void _refuseUnavailableFile(const SharedFileUnavailable& error);
  // The file's details, or none when it has changed or cannot be read (the refusal has been sent).
  std::optional<FileInfo> _sharedFileOrRefusal();
  // True without "If-Range", or when it names the shared file's ETag.
  bool _ifRangeMatches() const;

  // Download hooks. The base start hook prints the start line; the post hook, which runs after
  // every response received whole, prints the completion line and counts the download when the
  // response reached the file's end (reachedFileEnd); the exception hook prints why the transfer
  // ended. Start raising PermissionDeniedError refuses the download with 403.
  void _handleStartDownloadActions(std::uint64_t size) override;
  void _handlePostDownloadActions(std::uint64_t size) override;
  void _handleDownloadExceptionActions(const std::exception& error) override;

  // Page and signalling (PageHandlers.cpp).
  void _handleStaticIndex(const QueryMap& query);
  void _handleWebRTCOffer(const QueryMap& query);
  void _handleWebRTCCandidatePolling(const QueryMap& query);
  void _handleWebRTCAnswer(const nlohmann::json& body);
  void _handleWebRTCCandidate(const nlohmann::json& body);
  void _handleWebRTCComplete(const nlohmann::json& body);
  void _handleDebugLog(const nlohmann::json& body);
  // GET "/sha256": {"sha256": hex} once the sum is known, 204 while it is not (the page asks again).
  void _handleFileSha256(const QueryMap& query);
  std::string _detectBrowser() const;

  // Responses. Headers are collected and written at end_headers.
  void send_response(int code, const std::optional<std::string>& message = std::nullopt) override;
  void send_header(std::string_view keyword, std::string_view value) override;
  void end_headers() override;
  void write(std::string_view bytes) override;
  // The standard error page; no body for HEAD and for codes without one.
  void send_error(int code, const std::optional<std::string>& message = std::nullopt,
                  const std::optional<std::string>& explain = std::nullopt);
  // Status 200, "Content-Type", "Content-Length" and the payload.
  void _sendBytes(std::string_view payload, std::string_view contentType = "text/plain; charset=utf-8");
  // With a time stamp: the HTTP date of it. Without: local time as "%Y-%m-%d %H:%M:%S".
  static std::string date_time_string(std::optional<std::time_t> timestamp = std::nullopt);
  // The shared file's version as a validator (Server::etag).
  const std::string& etag() const;

  // The static-file fallback under the resource directory's "static" folder: GET sends the file,
  // HEAD only its headers; 404 for anything else.
  void _serveStaticFile(const std::string& requestPath, bool headOnly);

  Server& server() { return server_; }
  const Server& server() const { return server_; }
  Connection& connection() { return connection_; }
  const HttpRequest& request() const { return request_; }
  // File bytes that the current (or last) download response of this connection has handed to the
  // connection so far: the range's length once a ranged response is through, less when it was cut.
  std::uint64_t bytesServed() const { return bytesServed_; }
  // Whether the last download response, received whole, ended with the file's last byte: only such
  // a response is a download (the post hook counts it); a probe of the first byte or one segment
  // of several is not.
  bool reachedFileEnd() const { return reachedFileEnd_; }
  const LoggerPtr& logger() const { return logger_; }

  std::map<std::string, HeadRoute> headPathMap;
  std::map<std::string, GetRoute> getPathMap;
  std::map<std::string, PostRoute> postPathMap;
  std::optional<ByteRange> range;
  std::string command;  // the request's method
  std::string path;     // the request path; normalised (no query) once routing starts

 protected:
  std::optional<std::string> _authorizationHeader() const override;
  const std::optional<std::string>& _expectedAuthUser() const override;
  const std::optional<std::string>& _expectedAuthPassword() const override;
  const LoggerPtr& _authLogger() const override { return logger_; }

 private:
  void _readPostBody(nlohmann::json& body) const;
  // Throws std::system_error when the file cannot be opened.
  static UniqueFd _openForReading(const std::string& path);
  void _sendFileRange(const SharedFile& file, std::uint64_t first, std::uint64_t last, Progress& progress);

  Server& server_;
  Connection& connection_;
  LoggerPtr logger_;
  HttpRequest request_;
  std::string headersBuffer_;
  bool responseStarted_ = false;
  std::uint64_t bytesServed_ = 0;
  bool reachedFileEnd_ = false;
};

}  // namespace tvx
