#include "server/DownloadHandler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/Errors.h"
#include "core/Progress.h"
#include "core/Settings.h"
#include "core/UniqueFd.h"
#include "core/Utils.h"
#include "core/codec/SpacedJson.h"
#include "core/codec/Uuid.h"
#include "server/Connection.h"

namespace tvx {

namespace {

struct StatusText {
  const char* phrase;
  const char* explain;
};

StatusText statusText(int code) {
  switch (code) {
    case 200:
      return {"OK", "Request fulfilled, document follows"};
    case 204:
      return {"No Content", "Request fulfilled, nothing follows"};
    case 206:
      return {"Partial Content", "Partial content follows"};
    case 304:
      return {"Not Modified", "Document has not changed since given time"};
    case 400:
      return {"Bad Request", "Bad request syntax or unsupported method"};
    case 401:
      return {"Unauthorized", "No permission -- see authorization schemes"};
    case 403:
      return {"Forbidden", "Request forbidden -- authorization will not help"};
    case 404:
      return {"Not Found", "Nothing matches the given URI"};
    case 405:
      return {"Method Not Allowed", "The method is not allowed for this resource"};
    case 413:
      return {"Request Entity Too Large", "Entity is too large"};
    case 414:
      return {"Request-URI Too Long", "URI is too long"};
    case 410:
      return {"Gone", "URI no longer exists and has been permanently removed"};
    case 416:
      return {"Requested Range Not Satisfiable", "Cannot satisfy request range"};
    case 431:
      return {"Request Header Fields Too Large",
              "The server refused this request because the request header fields are too large"};
    case 500:
      return {"Internal Server Error", "Server got itself in trouble"};
    case 503:
      return {"Service Unavailable", "The server cannot process the request due to a high load"};
    case 501:
      return {"Not Implemented", "Server does not support this operation"};
    case 505:
      return {"HTTP Version Not Supported", "Cannot fulfill request"};
    default:
      return {"", ""};
  }
}

// A reason phrase may carry an error's text; line breaks in it would end the status line early.
std::string reasonPhrase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return out;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

UniqueFd openForReading(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), "open " + path);
  return fd;
}

bool useProgressBar() {
  try {
    return SettingsGetter::hasInstance() && SettingsGetter::getInstance().isCLIMode();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and connection lifecycle
// ---------------------------------------------------------------------------
DownloadHandler::DownloadHandler(Server& server, Connection& connection)
    : server_(server), connection_(connection), logger_(server.logger()) {
  headPathMap = {
      {"/download", [this] { _handleDownloadHead(); }},   {"/static/index.html", [this] { _handleDefaultHead(); }},
      {"/offer", [this] { _handleForbiddenHead(); }},     {"/answer", [this] { _handleForbiddenHead(); }},
      {"/candidate", [this] { _handleForbiddenHead(); }}, {"/complete", [this] { _handleForbiddenHead(); }},
  };
  getPathMap = {
      {"/download", [this](const QueryMap& q) { _handleDownload(q); }},
      {"/static/index.html", [this](const QueryMap& q) { _handleStaticIndex(q); }},
      {"/offer", [this](const QueryMap& q) { _handleWebRTCOffer(q); }},
      {"/candidate", [this](const QueryMap& q) { _handleWebRTCCandidatePolling(q); }},
      {"/", [this](const QueryMap& q) { _handleRedirect(q); }},
      {"", [this](const QueryMap& q) { _handleRedirect(q); }},
  };
  postPathMap = {
      {"/answer", [this](const nlohmann::json& b) { _handleWebRTCAnswer(b); }},
      {"/candidate", [this](const nlohmann::json& b) { _handleWebRTCCandidate(b); }},
      {"/complete", [this](const nlohmann::json& b) { _handleWebRTCComplete(b); }},
  };
  if (envSwitch("JS_LOG_TO_SERVER_DEBUG")) {
    postPathMap["/debug/log"] = [this](const nlohmann::json& b) { _handleDebugLog(b); };
  }
}

DownloadHandler::~DownloadHandler() = default;

void DownloadHandler::setup() {}

void DownloadHandler::finish() {
  if (server_.stop) server_.shutdown();
}

void DownloadHandler::handle_one_request() {
  std::optional<HttpRequest> request;
  try {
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
  const bool forbidden = _checkPathForbidden(rawPath);
  const std::string prefix = "/" + server_.uid;
  if (!server_.uid.empty() && rawPath.rfind(prefix, 0) == 0) rawPath.erase(0, prefix.size());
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
  _parseRange();
  if (const auto it = getPathMap.find(path); it != getPathMap.end()) {
    it->second(query);
    return;
  }
  try {
    _serveStaticFile(path, false);
  } catch (const std::exception& e) {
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
  nlohmann::json body;
  try {
    _readPostBody(body);  // a body that is not JSON escapes: no response at all
  } catch (const JsonTooDeep& e) {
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
  const bool browser =
      agent && agent->find("Mozilla") != std::string::npos && agent->find("WindowsPowerShell") == std::string::npos;
  if (!browser) {
    _handleDownload(query);
    return;
  }
  path = "/static/index.html";
  _handleStaticIndex(query);
}

void DownloadHandler::_handleForbiddenHead() {
  send_response(403);
  end_headers();
}

void DownloadHandler::_handleDefaultHead() { _serveStaticFile(path, true); }

// ---------------------------------------------------------------------------
// Static files
// ---------------------------------------------------------------------------
void DownloadHandler::_serveStaticFile(const std::string& requestPath, bool headOnly) {
  namespace fs = std::filesystem;
  // Only the page and its assets are served: the "static" folder of the resource directory, reached
  // through "/static/". Anything that would leave it, a folder, or a missing file is "not found".
  auto notFound = [this] { send_error(404, "File not found"); };
  static constexpr std::string_view PREFIX = "/static/";
  const std::string decoded = percentDecode(requestPath);
  if (decoded.rfind(PREFIX, 0) != 0 || decoded.find('\0') != std::string::npos ||
      decoded.find('\\') != std::string::npos) {
    return notFound();
  }
  std::string_view rest = std::string_view(decoded).substr(PREFIX.size());
  fs::path relative;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (segment == "..") return notFound();
    if (segment.empty() || segment == ".") continue;
    relative /= fs::path(std::string(segment));
  }
  std::error_code ec;
  const fs::path root = fs::canonical(server_.resourceDir / "static", ec);
  if (ec || relative.empty()) return notFound();
  const fs::path real = fs::canonical(root / relative, ec);
  if (ec) return notFound();
  // Symbolic links are followed only while they stay inside the folder.
  const fs::path inside = real.lexically_relative(root);
  if (inside.empty() || *inside.begin() == "..") return notFound();
  if (!fs::is_regular_file(real, ec)) return notFound();

  const UniqueFd file = openForReading(real.string());
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) throw std::system_error(errno, std::generic_category(), "fstat");
  const auto size = static_cast<std::uint64_t>(info.st_size);
  send_response(200);
  send_header("Content-type", guessContentType(real));
  send_header("Content-Length", std::to_string(size));
  send_header("Last-Modified", date_time_string(info.st_mtime));
  end_headers();
  if (headOnly) return;
  std::uint64_t offset = 0;
  while (offset < size) {
    if (connection_.sendFile(file.get(), offset, std::min<std::uint64_t>(DOWNLOAD_CHUNK, size - offset)) == 0) {
      throw std::system_error(std::make_error_code(std::errc::io_error), "static file shrank while being sent");
    }
  }
}

// ---------------------------------------------------------------------------
// Responses
// ---------------------------------------------------------------------------
void DownloadHandler::send_response(int code, const std::optional<std::string>& message) {
  responseStarted_ = true;
  const std::string phrase = message ? reasonPhrase(*message) : std::string(statusText(code).phrase);
  headersBuffer_ = "HTTP/1.1 " + std::to_string(code) + " " + phrase + "\r\n";
  send_header("Date", date_time_string());
}

void DownloadHandler::send_header(std::string_view keyword, std::string_view value) {
  headersBuffer_.append(keyword).append(": ").append(value).append("\r\n");
}

void DownloadHandler::end_headers() {
  send_header("Last-Modified", date_time_string());
  send_header("Accept-Ranges", "bytes");
  send_header("ETag", etag());
  headersBuffer_ += "\r\n";
  std::string block;
  block.swap(headersBuffer_);
  connection_.writeAll(block);
}

void DownloadHandler::write(std::string_view bytes) { connection_.writeAll(bytes); }

void DownloadHandler::send_error(int code, const std::optional<std::string>& message,
                                 const std::optional<std::string>& explain) {
  const StatusText text = statusText(code);
  const std::string shortMessage = message.value_or(text.phrase);
  const std::string longMessage = explain.value_or(text.explain);
  logger_->info("code " + std::to_string(code) + ", message " + shortMessage);
  send_response(code, shortMessage);
  send_header("Connection", "close");
  std::string body;
  if (code >= 200 && code != 204 && code != 205 && code != 304) {
    body =
        "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Error response</title>\n"
        "</head>\n<body>\n<h1>Error response</h1>\n<p>Error code: " +
        std::to_string(code) + "</p>\n<p>Message: " + htmlEscape(shortMessage) +
        ".</p>\n<p>Error code explanation: " + std::to_string(code) + " - " + htmlEscape(longMessage) +
        ".</p>\n</body>\n</html>\n";
    send_header("Content-Type", "text/html;charset=utf-8");
    send_header("Content-Length", std::to_string(body.size()));
  }
  end_headers();
  if (command != "HEAD" && !body.empty()) write(body);
}

void DownloadHandler::_sendBytes(std::string_view payload, std::string_view contentType) {
  send_response(200);
  send_header("Content-Type", contentType);
  send_header("Content-Length", std::to_string(payload.size()));
  end_headers();
  write(payload);
}

std::string DownloadHandler::date_time_string(std::optional<std::time_t> timestamp) {
  std::tm parts{};
  char buffer[64];
  if (timestamp) {
    // The HTTP date, spelled out here so that the locale cannot change it.
    static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    gmtime_r(&*timestamp, &parts);
    std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[parts.tm_wday], parts.tm_mday,
                  MONTHS[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return buffer;
  }
  const std::time_t now = std::time(nullptr);
  localtime_r(&now, &parts);
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &parts);
  return buffer;
}

const std::string& DownloadHandler::etag() {
  static const std::string value = randomUuid();
  return value;
}

std::optional<std::string> DownloadHandler::_authorizationHeader() const { return request_.header("Authorization"); }
const std::optional<std::string>& DownloadHandler::_expectedAuthUser() const { return server_.authUser; }
const std::optional<std::string>& DownloadHandler::_expectedAuthPassword() const { return server_.authPassword; }

// ---------------------------------------------------------------------------
// Ranged file delivery
// ---------------------------------------------------------------------------
std::optional<ByteRange> DownloadHandler::_parseByteRange(std::string_view byteRange) {
  const auto [kind, range] = parseByteRangeText(byteRange);
  if (kind == RangeParse::INVALID) {
    getLogger("tvx.server")->error("Invalid byte range " + std::string(byteRange));
  }
  if (kind != RangeParse::VALID) return std::nullopt;
  return range;
}

void DownloadHandler::_parseRange() {
  if (const auto header = request_.header("Range")) range = _parseByteRange(*header);
}

DownloadHandler::FileInfo DownloadHandler::_getFileInfo(bool encode) const {
  FileInfo info;
  info.path = server_.filePath().string();
  info.name = encode ? percentEncodePath(server_.file) : server_.file;
  info.size = std::filesystem::file_size(info.path);  // throws when the file has gone
  info.contentType = guessContentType(server_.file);
  return info;
}

void DownloadHandler::_refuseChangedFile() { send_error(410, "The shared file has changed"); }

bool DownloadHandler::_ifRangeMatches() const {
  const auto validator = request_.header("If-Range");
  if (!validator) return true;
  // Strong comparison with the ETag, quoted or as sent; a date or a weak tag never matches.
  return *validator == etag() || *validator == "\"" + etag() + "\"";
}

void DownloadHandler::_handleDownloadHead() {
  const FileInfo info = _getFileInfo();
  if (!server_.sharedFileUnchanged()) return _refuseChangedFile();
  send_response(200);
  send_header("Content-Length", std::to_string(info.size));
  send_header("Content-type", info.contentType);
  send_header("Content-Disposition", "attachment; filename=" + info.name);
  end_headers();
}

void DownloadHandler::_handleDownload(const QueryMap& /*query*/) {
  const FileInfo info = _getFileInfo();
  if (!server_.sharedFileUnchanged()) return _refuseChangedFile();
  try {
    runStartDownloadActions(info.size);
  } catch (const PermissionDeniedError&) {
    send_response(403);
    end_headers();
    return;
  } catch (const std::system_error& e) {
    if (!isAccessDenied(e)) throw;
    send_response(403);
    end_headers();
    return;
  }

  Progress progress(
      info.size, [](double size) { return formatSize(size); }, [](const std::string& line) { flushPrint(line); },
      LOG_OUTPUT_DURATION, useProgressBar());
  try {
    const UniqueFd file = openForReading(info.path);
    // The path may have been replaced since it was looked at: what is sent is what was opened.
    if (!server_.sharedFileUnchanged(file.get())) return _refuseChangedFile();
    // A range of another version than this one: the whole file instead (If-Range).
    const bool hasRangeHeader = request_.header("Range").has_value() && _ifRangeMatches();
    std::uint64_t first = 0;
    std::uint64_t last = info.size - 1;  // wraps for an empty file; only used when size > 0
    if (hasRangeHeader) {
      if (!range || range->first >= info.size) {
        send_response(416);
        end_headers();
        return;
      }
      first = range->first;
      if (range->last && *range->last < info.size) last = *range->last;
    }
    const std::uint64_t length = info.size == 0 ? 0 : last - first + 1;
    send_response(hasRangeHeader ? 206 : 200);
    send_header("Content-Length", std::to_string(length));
    // An empty file has no byte positions: "bytes 0--1/0" would be malformed.
    send_header("Content-Range", info.size == 0 ? std::string("bytes */0")
                                                : "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                      std::to_string(info.size));
    send_header("Content-type", info.contentType);
    send_header("Content-Disposition", "attachment; filename=" + info.name);
    end_headers();
    if (length > 0) _sendFileRange(file.get(), first, last, progress);
    progress.update(length > 0 ? last + 1 : 0, true);
  } catch (const std::system_error& e) {
    runDownloadExceptionActions(e);
    return;
  }
  try {
    runPostDownloadActions(info.size);
  } catch (const std::system_error& e) {
    runDownloadExceptionActions(e);
  }
}

void DownloadHandler::_sendFileRange(int fileFd, std::uint64_t first, std::uint64_t last, Progress& progress) {
  std::uint64_t position = first;  // the progress counts from here, so a resumed download starts part-way
  while (position <= last) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(DOWNLOAD_CHUNK, last + 1 - position));
    if (connection_.sendFile(fileFd, position, want) == 0) {
      // Fewer bytes than announced: the recipient would get a cut file that looks complete.
      throw std::system_error(std::make_error_code(std::errc::io_error),
                              "The shared file ended before byte " + std::to_string(last));
    }
    progress.update(position);
    // A file rewritten in place while it is sent: better a cut download than a silent mix.
    if (!server_.sharedFileUnchanged(fileFd)) {
      throw std::system_error(std::make_error_code(std::errc::io_error), "The shared file changed while being sent");
    }
  }
}

void DownloadHandler::_handleStartDownloadActions(std::uint64_t /*size*/) {
  flushPrint("[" + date_time_string() + "] Downloading by user");
}

void DownloadHandler::_handlePostDownloadActions(std::uint64_t /*size*/) {
  flushPrint(
      "File sending is complete. Please wait for the recipient to finish downloading before you close the "
      "application.\n");
  server_.doAfterDownload();
}

void DownloadHandler::_handleDownloadExceptionActions(const std::exception& error) {
  if (isConnectionError(error)) {
    flushPrint("\nConnection disconnected, wait retrying.\n");
  } else {
    flushPrint("\nUser closes the connection, please try again.\n");
  }
}

// ---------------------------------------------------------------------------
// Hook layers of run-time derived kinds
// ---------------------------------------------------------------------------
void DownloadHandler::runStartDownloadActions(std::uint64_t size) {
  std::function<void(std::size_t, std::uint64_t)> call = [&](std::size_t depth, std::uint64_t s) {
    if (depth == 0) return _handleStartDownloadActions(s);
    const auto& layer = hookLayers_[depth - 1];
    if (!layer.start) return call(depth - 1, s);
    layer.start(*this, s, [&](std::uint64_t inner) { call(depth - 1, inner); });
  };
  call(hookLayers_.size(), size);
}

void DownloadHandler::runPostDownloadActions(std::uint64_t size) {
  std::function<void(std::size_t, std::uint64_t)> call = [&](std::size_t depth, std::uint64_t s) {
    if (depth == 0) return _handlePostDownloadActions(s);
    const auto& layer = hookLayers_[depth - 1];
    if (!layer.post) return call(depth - 1, s);
    layer.post(*this, s, [&](std::uint64_t inner) { call(depth - 1, inner); });
  };
  call(hookLayers_.size(), size);
}

void DownloadHandler::runDownloadExceptionActions(const std::exception& error) {
  std::function<void(std::size_t, const std::exception&)> call = [&](std::size_t depth, const std::exception& e) {
    if (depth == 0) return _handleDownloadExceptionActions(e);
    const auto& layer = hookLayers_[depth - 1];
    if (!layer.exception) return call(depth - 1, e);
    layer.exception(*this, e, [&](const std::exception& inner) { call(depth - 1, inner); });
  };
  call(hookLayers_.size(), error);
}

}  // namespace tvx
