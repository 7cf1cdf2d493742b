// The tunnel configuration file "tunnels.json": its default content, how it is read and written,
// what one tunnel entry says, and which entries this machine can use. Free of processes and
// sockets so that the fuzz target can link it alone.
//
// The file: {"tunnels": {key: entry, ...}, "settings": {"preferred_tunnel": key or "default",
// "fallback_order": [key or "default", ...]}}. Members this program does not know are kept.
//
// Threads: pure functions; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/InputLimits.h"

namespace tvx {

// Keeps the members in the file's order: the tunnels are listed in that order.
using TunnelsJson = nlohmann::ordered_json;

inline constexpr const char* TUNNELS_CONFIG_FILE = "tunnels.json";
// The program's own relays, in "preferred_tunnel" and "fallback_order".
inline constexpr const char* DEFAULT_TUNNEL = "default";
// An HTTP or HTTPS URL up to the next whitespace.
inline constexpr const char* DEFAULT_URL_PATTERN = R"(https?://\S+)";
inline constexpr double DEFAULT_URL_TIMEOUT_SECONDS = 30;

// What one entry says, with the defaults filled in.
struct TunnelEntry {
  std::string key;
  std::string name;  // display name: "name", else the key
  bool enabled = false;
  std::string url;  // a fixed public URL; non-empty makes this a fixed-URL tunnel
  std::optional<std::string> binary;
  std::vector<std::string> args;
  std::string urlPattern = DEFAULT_URL_PATTERN;
  std::chrono::milliseconds timeout{static_cast<long long>(DEFAULT_URL_TIMEOUT_SECONDS * 1000)};

  bool isFixedUrl() const { return !url.empty(); }
};

// Throws std::invalid_argument naming the member when the entry is not an object or a member
// has the wrong type ("'args' of tunnel 'bore' must be a list of texts").
TunnelEntry readTunnelEntry(const std::string& key, const TunnelsJson& entry);

// The file written when none exists: seven example tunnels and their settings.
TunnelsJson defaultTunnelsConfig();

// Two-space indentation, non-ASCII as \u escapes; text that is not UTF-8 is replaced.
std::string serializeTunnelsConfig(const TunnelsJson& config);
// Throws nlohmann::json::exception, JsonTooDeep, or std::invalid_argument when the document is
// not an object.
TunnelsJson parseTunnelsConfig(std::string_view text);

// The "tunnels" object of a file (empty when absent or not an object).
TunnelsJson tunnelsOf(const TunnelsJson& config);
// The "settings" object of a file (empty when absent or not an object).
TunnelsJson settingsOf(const TunnelsJson& config);
// "preferred_tunnel" of the settings; "default" when absent or not a text.
std::string preferredTunnelOf(const TunnelsJson& settings);
// "fallback_order" of the settings: its texts, in order.
std::vector<std::string> fallbackOrderOf(const TunnelsJson& settings);

// Whether a fixed URL may be listed: it starts with "http://" or "https://", or holds "{port}".
bool isListableFixedUrl(const std::string& url);
// Whether a URL can be handed out as the share link (a fixed URL with its "{port}" replaced, or
// what a tunnel program printed): "http://" or "https://", a host of letters, digits, "-" and "."
// (or an IPv6 address in brackets), an optional port of digits, no user name; nowhere a space or a
// control character (C0, DEL, C1), which could carry a terminal escape sequence onto the
// sharer's screen.
bool isPlainHttpUrl(std::string_view url);

// Every "{name}" in text replaced by value.
std::string replaceAll(std::string text, const std::string& name, const std::string& value);

// The keys of the usable entries, in file order: enabled; a fixed URL that isListableFixedUrl,
// else a binary that `found` finds (or none named). `skipped` hears why each other enabled entry
// was left out.
std::vector<std::string> usableTunnels(const TunnelsJson& tunnels, const std::function<bool(const std::string&)>& found,
                                       const std::function<void(const std::string&)>& skipped);

}  // namespace tvx
