// A connection's handler: its lifecycle, the routing of the three methods and the hook layers of
// run-time derived kinds. Responses, static files and the file download have files of their own.
#include "server/DownloadHandler.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "core/Environment.h"
#include "core/Errors.h"
#include "core/Utils.h"
#include "core/codec/SpacedJson.h"
#include "server/Connection.h"

namespace tvx {

// ---------------------------------------------------------------------------
// Construction and connection lifecycle
// ---------------------------------------------------------------------------
DownloadHandler::DownloadHandler(Server& server, Connection& connection)
    : server_(server), connection_(connection), logger_(server.logger()) {
  // The keys of this table also make up the forbidden set of _checkPathForbidden. Each key except
  // the page is refused with 403 when requested without the server's uid prefix, and a HEAD of the
  // signalling paths gets 403 even with the prefix.
  headPathMap = {
      {"/download", [this] { _handleDownloadHead(); }},   {"/static/index.html", [this] { _handleDefaultHead(); }},
      {"/offer", [this] { _handleForbiddenHead(); }},     {"/answer", [this] { _handleForbiddenHead(); }},
      {"/candidate", [this] { _handleForbiddenHead(); }}, {"/complete", [this] { _handleForbiddenHead(); }},
      {"/sha256", [this] { _handleForbiddenHead(); }},
  };
  // Once the uid prefix is stripped, a request for "/<uid>" leaves the empty path and "/<uid>/"
  // leaves "/", so both keys lead to the redirect.
  getPathMap = {
      {"/download", [this](const QueryMap& q) { _handleDownload(q); }},
      {"/static/index.html", [this](const QueryMap& q) { _handleStaticIndex(q); }},
      {"/offer", [this](const QueryMap& q) { _handleWebRTCOffer(q); }},
      {"/candidate", [this](const QueryMap& q) { _handleWebRTCCandidatePolling(q); }},
      {"/sha256", [this](const QueryMap& q) { _handleFileSha256(q); }},
      {"/", [this](const QueryMap& q) { _handleRedirect(q); }},
      {"", [this](const QueryMap& q) { _handleRedirect(q); }},
  };
  postPathMap = {
      {"/answer", [this](const nlohmann::json& b) { _handleWebRTCAnswer(b); }},
      {"/candidate", [this](const nlohmann::json& b) { _handleWebRTCCandidate(b); }},
      {"/complete", [this](const nlohmann::json& b) { _handleWebRTCComplete(b); }},
  };
  // The debug log endpoint exists only when that environment switch is on; otherwise a POST to it
  // ends in the 404 of do_POST.
  if (envSwitch("JS_LOG_TO_SERVER_DEBUG")) {
    postPathMap["/debug/log"] = [this](const nlohmann::json& b) { _handleDebugLog(b); };
  }
}

DownloadHandler::~DownloadHandler() = default;

void DownloadHandler::setup() {}

void DownloadHandler::finish() {
  // Once the server reports that it is stopping, finishing a connection triggers its shutdown.
  if (server_.stopping()) server_.shutdown();
}

void DownloadHandler::handle_one_request() {
  std::optional<HttpRequest> request;
  try {
    // Reads with the default limits (64 KiB of headers, 1 MiB of body). For "Expect: 100-continue"
    // the interim status line is put into the header buffer and flushed by end_headers before the
    // body is read.
    request = readRequest([this](char* buffer, std::size_t size) { return connection_.readSome(buffer, size); }, {},
                          [this] {
                            headersBuffer_ = "HTTP/1.1 100 Continue\r\n";
                            end_headers();
                          });
  } catch (const BadRequest& e) {
    send_error(e.status, e.reason);
    return;
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::timed_out) {
      logger_->debug("Request timed out: " + connection_.clientAddress());
      return;
    }
    throw;
  }
  if (!request) return;  // closed before sending anything
  request_ = std::move(*request);
  command = request_.method;
  path = request_.target;
  // The parser reports the version as major * 10 + minor, so HTTP/1.0 is 10 and HTTP/1.1 is 11. A
  // 2.0 request line gives 20 and the reason "Invalid HTTP version (HTTP/2.0)".
  if (request_.version >= 20) {
    send_error(505, "Invalid HTTP version (HTTP/" + std::to_string(request_.version / 10) + "." +
                        std::to_string(request_.version % 10) + ")");
    return;
  }
  if (command == "GET") {
    do_GET();
  } else if (command == "HEAD") {
    do_HEAD();
  } else if (command == "POST") {
    do_POST();
  } else {
    send_error(501, "Unsupported method ('" + command + "')");
  }
}

// ---------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------
std::tuple<std::string, std::string, bool> DownloadHandler::_normalizeRequestPath(std::string_view target) const {
  const std::size_t mark = target.find('?');
  std::string rawPath(target.substr(0, mark));
  std::string query(mark == std::string_view::npos ? std::string_view{} : target.substr(mark + 1));
  // The forbidden test runs on the path before the uid prefix is removed. With uid "abc", the
  // target "/offer?x=1" is refused, while "/abc/offer?x=1" is routed as "/offer" with query "x=1".
  const bool forbidden = _checkPathForbidden(rawPath);
  const std::string prefix = "/" + server_.uid();
  // Without the empty-uid check the prefix would be just "/", and the leading slash of every path
  // would be cut.
  if (!server_.uid().empty() && rawPath.rfind(prefix, 0) == 0) rawPath.erase(0, prefix.size());
  return {rawPath, query, forbidden};
}

bool DownloadHandler::_checkPathForbidden(std::string_view rawPath) const {
  return rawPath != "/static/index.html" && headPathMap.count(std::string(rawPath)) > 0;
}

void DownloadHandler::do_GET() {
  if (!handleAuthentication()) return;
  auto [normalized, queryText, forbidden] = _normalizeRequestPath(path);
  path = normalized;
  const QueryMap query = parseQuery(queryText);
  if (forbidden) {
    send_response(403);
    end_headers();
    return;
  }
  // This runs after authentication and the forbidden rule, so a derived kind's refusal is only
  // sent to requests that passed both.
  if (_refusedBeforeRouting()) return;
  _parseRange();
  if (const auto it = getPathMap.find(path); it != getPathMap.end()) {
    it->second(query);
    return;
  }
  try {
    _serveStaticFile(path, false);
  } catch (const std::exception& e) {
    // Once headers have been written an error page can no longer be sent, so the exception leaves
    // the handler for the connection's caller.
    if (responseStarted_) throw;
    logger_->error(std::string("Error serving static file: ") + e.what(), &e);
    send_error(500, e.what());
  }
}

void DownloadHandler::do_HEAD() {
  if (!handleAuthentication()) return;
  auto [normalized, queryText, forbidden] = _normalizeRequestPath(path);
  path = normalized;
  if (forbidden) {
    send_response(403);
    end_headers();
    return;
  }
  if (_refusedBeforeRouting()) return;
  if (const auto it = headPathMap.find(path); it != headPathMap.end()) {
    it->second();
    return;
  }
  _serveStaticFile(path, true);
}

void DownloadHandler::do_POST() {
  if (!handleAuthentication()) return;
  auto [normalized, queryText, forbidden] = _normalizeRequestPath(path);
  path = normalized;
  if (forbidden) {
    send_response(403);
    end_headers();
    return;
  }
  if (_refusedBeforeRouting()) return;
  nlohmann::json body;
  try {
    _readPostBody(body);  // a body that is not JSON escapes: no response at all
  } catch (const JsonTooDeep& e) {
    // Only a body nested deeper than MAX_EXTERNAL_JSON_DEPTH is answered with 400.
    send_error(400, e.what());
    return;
  }
  const auto it = postPathMap.find(path);
  if (it == postPathMap.end()) {
    send_error(404, "Not Found");
    return;
  }
  try {
    it->second(body);
  } catch (const std::exception& e) {
    // As in do_GET, an error after the response has begun is rethrown instead of answered with
    // 500.
    if (responseStarted_) throw;
    logger_->error(std::string("Error handling POST ") + path + ": " + e.what(), &e);
    send_error(500, e.what());
  }
}

void DownloadHandler::_readPostBody(nlohmann::json& body) const {
  // The parser has already read exactly "Content-Length" bytes (none without the header).
  body =
      request_.body.empty() ? nlohmann::json::object() : parseJsonNoDeeperThan(request_.body, MAX_EXTERNAL_JSON_DEPTH);
}

void DownloadHandler::_handleRedirect(const QueryMap& query) {
  const auto agent = request_.header("User-Agent");
  // A client counts as a browser only if its User-Agent contains "Mozilla" and not
  // "WindowsPowerShell". A missing header counts as a command-line client, which gets the file
  // itself.
  const bool browser =
      agent && agent->find("Mozilla") != std::string::npos && agent->find("WindowsPowerShell") == std::string::npos;
  if (!browser) {
    _handleDownload(query);
    return;
  }
  // The path is rewritten first, so anything reading path afterwards sees the page's path instead
  // of "/" or the empty path.
  path = "/static/index.html";
  _handleStaticIndex(query);
}

void DownloadHandler::_handleForbiddenHead() {
  send_response(403);
  end_headers();
}

UniqueFd DownloadHandler::_openForReading(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by programs started with exec.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), "open " + path);
  return fd;
}

// ---------------------------------------------------------------------------
// Hook layers of run-time derived kinds
// ---------------------------------------------------------------------------
}  // namespace tvx
