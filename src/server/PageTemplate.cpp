/*
 * Builds the download page that recipients open. servePage reads the HTML template from the
 * resource directory, and decidePageSwitches merges environment switches with the link's "debug"
 * and "webrtc" parameters. renderPage then substitutes the uid, the file details, the switch lines
 * and the STUN list by plain text replacement, and anything placed inside script strings passes
 * through escapeScriptString first. The filled page goes out whole or as the single byte range the
 * handler parsed earlier. detectBrowserFamily turns a User-Agent into the family name that the
 * WebRTC offer handler passes on.
 */
#include "server/PageTemplate.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "core/Settings.h"
#include "server/DownloadHandler.h"

namespace tvx {

namespace {

// The cast to unsigned char keeps bytes above 0x7F valid arguments for std::tolower.
std::string lowerCase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// First value of a query parameter, lower-cased; empty when absent.
std::string firstValue(const QueryMap& query, const char* name) {
  auto it = query.find(name);
  if (it == query.end() || it->second.empty()) return {};
  return lowerCase(it->second.front());
}

// The search resumes after the inserted text, so a replacement that contains the marker is not
// replaced again and the loop ends. For example, marker "ab" with replacement "xaby" turns "abab"
// into "xabyxaby". An empty marker would match at every position, hence the early return.
void replaceAll(std::string& text, std::string_view marker, std::string_view replacement) {
  if (marker.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(marker, pos)) != std::string::npos) {
    text.replace(pos, marker.size(), replacement);
    pos += replacement.size();
  }
}

}  // namespace

PageSwitches decidePageSwitches(const QueryMap& query, bool enableWebRTC, const EnvSwitchReader& envSwitch) {
  PageSwitches switches;
  switches.debug = envSwitch("JS_DEBUG");
  switches.serverDebug = envSwitch("JS_LOG_TO_SERVER_DEBUG");
  switches.disableWebRTC = envSwitch("DISABLE_WEBRTC");

  // Only the first "debug" value counts, compared case-insensitively. "?debug=ON" turns page
  // debugging on, "?debug=server" turns server logging on, and any other value leaves the
  // environment's choice.
  const std::string debug = firstValue(query, "debug");
  if (debug == "yes" || debug == "1" || debug == "true" || debug == "on") switches.debug = true;
  if (debug == "server") switches.serverDebug = true;

  const std::string webrtc = firstValue(query, "webrtc");
  // Any non-empty value counts as decided by the link. With "?webrtc=maybe" and enableWebRTC
  // false, neither list below matches, so the environment's DISABLE_WEBRTC stands.
  const bool urlDecided = !webrtc.empty();
  if (webrtc == "no" || webrtc == "0" || webrtc == "false" || webrtc == "off") switches.disableWebRTC = true;
  if (webrtc == "yes" || webrtc == "1" || webrtc == "true" || webrtc == "on") switches.disableWebRTC = false;
  if (!urlDecided && !enableWebRTC) switches.disableWebRTC = true;
  return switches;
}

std::string escapeScriptString(std::string_view text) {
  std::string out;
  // Sized for the unescaped text only; each escape grows the string past it.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
          // U+2028 and U+2029 end a line inside a script string.
          out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
          // Skips the two continuation bytes already written as part of the escape.
          i += 2;
        } else {
          // Any other byte passes through unchanged, including the bytes of UTF-8 characters, so
          // non-ASCII file names stay intact.
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string renderPage(std::string page, const std::string& uid, const std::string& fileName, std::uint64_t fileSize,
                       const PageSwitches& switches, const std::vector<std::string>& stunServers) {
  replaceAll(page, "uid=****", uid);
  replaceAll(page, "{{file_name}}", escapeScriptString(fileName));
  replaceAll(page, "{{file_size}}", std::to_string(fileSize));
  // The switch lines must match exactly; a template line that differs in spacing keeps its
  // default.
  if (switches.debug) replaceAll(page, "const DEBUG = false;", "const DEBUG = true;");
  if (switches.disableWebRTC) replaceAll(page, "const DISABLE_WEBRTC = false;", "const DISABLE_WEBRTC = true;");
  if (switches.serverDebug) replaceAll(page, "const SERVER_DEBUG = false;", "const SERVER_DEBUG = true;");
  std::string list;
  // Each server is quoted, escaped and joined with ", ". For example, {stun:a, stun:b} becomes
  // "stun:a", "stun:b" inside the brackets, and an empty list leaves "[]".
  for (const auto& server : stunServers) {
    if (!list.empty()) list += ", ";
    list += "\"" + escapeScriptString(server) + "\"";
  }
  replaceAll(page, "const STUN_SERVERS = [];", "const STUN_SERVERS = [" + list + "];");
  return page;
}

std::string detectBrowserFamily(std::string_view userAgent) {
  const std::string agent = lowerCase(userAgent);
  if (agent.find("firefox") != std::string::npos) return "firefox";
  if (agent.find("chrome") != std::string::npos) return "chrome";
  if (agent.find("edge") != std::string::npos) return "edge";
  // Safari comes last because Chrome-family agents also contain "safari".
  if (agent.find("safari") != std::string::npos) return "safari";
  return "unknown";
}

void servePage(DownloadHandler& handler, const QueryMap& query) {
  try {
    const Server& server = handler.server();
    // The template is read on every request, so edits to static/index.html show on the next page
    // load.
    const auto templatePath = server.resourceDir() / "static" / "index.html";
    std::ifstream in(templatePath, std::ios::binary);
    if (!in) throw std::runtime_error("Unable to read the page template " + templatePath.string());
    std::string page{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // false asks for the plain file name, which renderPage escapes for the script itself.
    const auto info = handler._getFileInfo(false);
    const auto switches =
        decidePageSwitches(query, server.enableWebRTC(), [](const char* name) { return envSwitch(name); });
    page = renderPage(std::move(page), server.uid(), info.name, info.size, switches, stunServers());

    // The range applies to the rendered page, not the template, so byte positions shift with the
    // lengths of the uid and the file name.
    const std::uint64_t size = page.size();
    std::uint64_t first = 0;
    // Guards the unsigned subtraction for an empty page; in that case a ranged request gets 416
    // and a plain one ignores last.
    std::uint64_t last = size == 0 ? 0 : size - 1;
    // Both a Range header and a successfully parsed range are needed; a header that failed to
    // parse gets the whole page with 200.
    const bool ranged = handler.request().header("Range").has_value() && handler.range.has_value();
    if (ranged) {
      if (handler.range->first >= size) {
        handler.send_response(416);
        handler.end_headers();
        return;
      }
      first = handler.range->first;
      // An end past the page, or an open range such as "bytes=100-", is clipped to the last byte.
      // With a 5000-byte page, 100-9999 gives 206 with "bytes 100-4999/5000" and Content-Length
      // 4900.
      if (handler.range->last && *handler.range->last < size) last = *handler.range->last;
      handler.send_response(206);
      handler.send_header("Content-type", "text/html");
      handler.send_header("Content-Length", std::to_string(last - first + 1));
      handler.send_header("Content-Range",
                          "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
    } else {
      handler.send_response(200);
      handler.send_header("Content-type", "text/html");
      handler.send_header("Content-Length", std::to_string(size));
    }
    handler.end_headers();
    if (ranged)
      handler.write(std::string_view(page).substr(first, last - first + 1));
    else
      handler.write(page);
  } catch (const std::exception& e) {
    // An unreadable template ends here as 500, with its path in the message.
    handler.logger()->error(std::string("Error serving the download page: ") + e.what(), &e);
    handler.send_error(500, e.what());
  }
}

}  // namespace tvx
