// The download page and the WebRTC signalling endpoints.
#include <chrono>
#include <stdexcept>
#include <string>

#include "core/Settings.h"
#include "core/Utils.h"
#include "core/codec/SpacedJson.h"
#include "server/DownloadHandler.h"
#include "server/PageTemplate.h"

namespace tvx {

namespace {

constexpr const char* JSON_TYPE = "application/json; charset=utf-8";

}  // namespace

// servePage builds and sends the page, reading this handler's server, request and parsed range.
void DownloadHandler::_handleStaticIndex(const QueryMap& query) { servePage(*this, query); }

// Answers with a JSON offer from the WebRTC manager. It gives 404 when the server has no manager
// and 503 once the download maximum has closed new transfers. When the share changed or vanished,
// _sharedFileOrRefusal sends its own refusal (410 or the file's status) and nothing more follows.
void DownloadHandler::_handleWebRTCOffer(const QueryMap& /*query*/) {
  if (!server_.webRTC()) {
    send_error(404, "Not Found");
    return;
  }
  if (server_.downloadsClosed()) return send_error(503, "Maximum downloads reached");
  // An offer for a file that is no longer the one the page announces would only fail later.
  if (!_sharedFileOrRefusal()) return;
  try {
    const std::string browserHint = _detectBrowser();
    const auto agent = request_.header("User-Agent");
    // Only the first 100 characters of the User-Agent reach the log.
    logger_->info("Detected browser: " + browserHint + " from User-Agent: " + (agent ? agent->substr(0, 100) : "N/A") +
                  "...");
    // The manager gets the shared file, a size formatter and the family from detectBrowserFamily,
    // such as "firefox" or "unknown".
    const nlohmann::ordered_json offer = server_.webRTC()->createOffer(
        server_.sharedFile(), [](double size) { return formatSize(size); }, browserHint);
    _sendBytes(spacedJson(offer), JSON_TYPE);
  } catch (const OfferLimitReached& e) {
    logger_->info(std::string("Refusing an offer: ") + e.what());
    const std::string body = std::string(e.what()) + "\n";
    send_response(503, "Service Unavailable");
    send_header("Retry-After", std::to_string(e.retryAfter.count()));
    send_header("Connection", "close");
    send_header("Content-Type", "text/plain; charset=utf-8");
    send_header("Content-Length", std::to_string(body.size()));
    end_headers();
    write(body);
  } catch (const std::exception& e) {
    logger_->error(std::string("Error creating WebRTC offer: ") + e.what(), &e);
    send_error(500, e.what());
  }
}

// Hands out the next ICE candidate waiting for the peer named by the first "peer" value.
void DownloadHandler::_handleWebRTCCandidatePolling(const QueryMap& query) {
  if (!server_.webRTC()) {
    send_error(404, "Not Found");
    return;
  }
  const auto peer = query.find("peer");
  // A missing parameter, an empty value list or an empty first value all answer 404.
  if (peer == query.end() || peer->second.empty() || peer->second.front().empty()) {
    send_error(404, "Missing peer parameter");
    return;
  }
  try {
    const auto candidate = server_.webRTC()->getCandidates(peer->second.front());
    // No candidate yet: 204 with no body, so the page polls again.
    if (!candidate) {
      send_response(204);
      end_headers();
      return;
    }
    _sendBytes(spacedJson(*candidate), JSON_TYPE);
  } catch (const std::out_of_range&) {
    send_error(404, "Unknown peer");
  } catch (const std::exception& e) {
    logger_->error(std::string("Error polling WebRTC candidates: ") + e.what(), &e);
    send_error(500, e.what());
  }
}

// This handler and the next two pass the parsed JSON body to the manager and send back whatever
// bytes it returns, with _sendBytes' default content type.
void DownloadHandler::_handleWebRTCAnswer(const nlohmann::json& body) {
  if (!server_.webRTC()) return send_error(404, "Not Found");
  _sendBytes(server_.webRTC()->setAnswer(body));
}

void DownloadHandler::_handleWebRTCCandidate(const nlohmann::json& body) {
  if (!server_.webRTC()) return send_error(404, "Not Found");
  _sendBytes(server_.webRTC()->addCandidate(body));
}

void DownloadHandler::_handleWebRTCComplete(const nlohmann::json& body) {
  if (!server_.webRTC()) return send_error(404, "Not Found");
  _sendBytes(server_.webRTC()->notifyDownloadComplete(body));
}

// Prints one line from the page's debug logger on the sharer's console and answers {"status":
// "success"}.
void DownloadHandler::_handleDebugLog(const nlohmann::json& body) {
  try {
    auto text = [&body](const char* key, const char* fallback) {
      // A missing key, or a body that is not an object, gives the fallback. A key whose value is
      // not a string throws from get, and the catch turns that into 500.
      return body.is_object() && body.contains(key) ? body.at(key).get<std::string>() : std::string(fallback);
    };
    const std::string category = text("category", "CLIENT");
    const std::string message = text("message", "");
    const std::string timestamp = text("timestamp", "");
    const std::string sessionId = text("sessionId", "unknown");
    // substr keeps at most 8 characters; a shorter id is used whole.
    const std::string shortId = sessionId.substr(0, 8);
    const std::string agent = request_.header("User-Agent").value_or("Unknown");
    flushPrint("[" + timestamp + "] [CLIENT-DEBUG] [" + category + "] [Session:" + shortId + "] " + message);
    // firstDebugSession is true only on the first call for each id, so the User-Agent line is
    // printed once per session.
    if (server_.firstDebugSession(sessionId))
      flushPrint("[CLIENT-DEBUG] [INFO] [Session:" + shortId + "] User-Agent: " + agent);
    _sendBytes(spacedJson(nlohmann::ordered_json{{"status", "success"}}), JSON_TYPE);
  } catch (const std::exception& e) {
    logger_->error(std::string("Error handling debug log: ") + e.what(), &e);
    send_error(500, std::string("Debug log handler error: ") + e.what());
  }
}

// Waits up to WAIT for the shared file's SHA-256. It answers 204 when the sum is not known yet or
// the server is stopping, and {"sha256": hex} otherwise.
void DownloadHandler::_handleFileSha256(const QueryMap& /*query*/) {
  // Long enough that a page asks only a few times for a large file, short enough that the
  // connection's thread is not held long by a page that went away.
  constexpr std::chrono::seconds WAIT{10};
  const auto sum = server_.fileSha256(WAIT);
  if (!sum) {
    send_response(204);
    end_headers();
    return;
  }
  _sendBytes(spacedJson(nlohmann::ordered_json{{"sha256", *sum}}), JSON_TYPE);
}

// Without a User-Agent the empty text is passed on, which detectBrowserFamily reads as "unknown".
std::string DownloadHandler::_detectBrowser() const {
  return detectBrowserFamily(request_.header("User-Agent").value_or(""));
}

}  // namespace tvx
