// Filling in the download page template: the share's details and the page's three switches.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/HttpParsing.h"

namespace tvx {

class DownloadHandler;

struct PageSwitches {
  bool debug = false;
  bool serverDebug = false;
  bool disableWebRTC = false;
};

// Whether an environment switch is on (exactly "True"); replaceable for tests.
using EnvSwitchReader = std::function<bool(const char* name)>;

// The environment first, then "debug" and "webrtc" of the link; a recognised "webrtc" value decides
// alone, otherwise a sharer who forced the relay (enableWebRTC false) turns WebRTC off unless the
// link carried any "webrtc" value at all.
PageSwitches decidePageSwitches(const QueryMap& query, bool enableWebRTC, const EnvSwitchReader& envSwitch);

// The text as it may stand between double quotes in a script: quotes, backslashes, control
// characters, "<", ">", "&" and the two JavaScript line separators escaped; everything else as is.
std::string escapeScriptString(std::string_view text);

// Replaces "uid=****", then "{{file_name}}" (escaped as above, so a file name cannot inject markup
// or script), then "{{file_size}}", then the switch lines that are on, then the recipient's STUN
// list "const STUN_SERVERS = [];" with the sharer's servers; every occurrence of each.
std::string renderPage(std::string page, const std::string& uid, const std::string& fileName, std::uint64_t fileSize,
                       const PageSwitches& switches, const std::vector<std::string>& stunServers = {});

// "firefox", "chrome", "edge", "safari" or "unknown" from a User-Agent text; first match wins, so a
// current Edge, which names Chrome too, reads as "chrome".
std::string detectBrowserFamily(std::string_view userAgent);

// The download page for one request: the template read afresh, filled in (STUN servers from the
// settings, so both ends of the connection ask the same ones), and sent whole (200) or,
// for a "Range" header that parsed, the asked-for part (206, or 416 past the end). Failures are
// logged and answered with error 500.
void servePage(DownloadHandler& handler, const QueryMap& query);

}  // namespace tvx
