/*
 * Reads and writes the tunnel configuration. It parses the JSON text within a depth limit and
 * pulls out the "tunnels" and "settings" objects. It turns one tunnel's JSON into a TunnelEntry
 * with strict type checks and filters the tunnel keys down to those that can be offered. It also
 * builds the default configuration, serializes it, tests URLs and fills placeholders in texts. The
 * settings accessors fall back to an empty object, an empty list or DEFAULT_TUNNEL when a member
 * is missing or of the wrong type, so only an entry or the whole text is rejected with
 * std::invalid_argument.
 */
#include "addons/tunnels/TunnelConfig.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/codec/SpacedJson.h"

namespace tvx {
namespace {

// A limit that a number of seconds from the file is kept within, so that it fits a duration.
constexpr double MAX_URL_TIMEOUT_SECONDS = 24.0 * 3600;

// Gives messages such as "'timeout' of tunnel 'ngrok' must be a number of seconds", naming both
// the member and the tunnel key.
std::invalid_argument wrongType(const std::string& member, const std::string& key, const std::string& type) {
  return std::invalid_argument("'" + member + "' of tunnel '" + key + "' must be " + type);
}

// A missing or null member means "not set" so the caller's default applies; any other non-text
// value throws instead of being converted.
std::optional<std::string> optionalText(const TunnelsJson& entry, const std::string& member, const std::string& key) {
  const auto it = entry.find(member);
  if (it == entry.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw wrongType(member, key, "a text");
  return it->get<std::string>();
}

}  // namespace

// The key stands in for a missing name. Members that are absent or null leave TunnelEntry's own
// defaults in place, while a wrongly typed one rejects the whole entry.
TunnelEntry readTunnelEntry(const std::string& key, const TunnelsJson& entry) {
  if (!entry.is_object()) throw std::invalid_argument("tunnel '" + key + "' must be an object");
  TunnelEntry result;
  result.key = key;
  result.name = optionalText(entry, "name", key).value_or(key);
  if (const auto it = entry.find("enabled"); it != entry.end() && !it->is_null()) {
    if (!it->is_boolean()) throw wrongType("enabled", key, "true or false");
    result.enabled = it->get<bool>();
  }
  result.url = optionalText(entry, "url", key).value_or("");
  result.binary = optionalText(entry, "binary", key);
  if (const auto it = entry.find("args"); it != entry.end() && !it->is_null()) {
    if (!it->is_array()) throw wrongType("args", key, "a list of texts");
    for (const auto& arg : *it) {
      if (!arg.is_string()) throw wrongType("args", key, "a list of texts");
      result.args.push_back(arg.get<std::string>());
    }
  }
  if (auto pattern = optionalText(entry, "url_pattern", key)) result.urlPattern = std::move(*pattern);
  if (const auto it = entry.find("timeout"); it != entry.end() && !it->is_null()) {
    if (!it->is_number()) throw wrongType("timeout", key, "a number of seconds");
    // Negative values become 0 and values past a day become 86400 s, so that the milliseconds fit.
    // For example, 2.5 becomes 2500 ms and 1e9 becomes 86400000 ms.
    const double seconds = std::clamp(it->get<double>(), 0.0, MAX_URL_TIMEOUT_SECONDS);
    result.timeout = std::chrono::milliseconds(std::llround(seconds * 1000));
  }
  return result;
}

TunnelsJson defaultTunnelsConfig() {
  // Every program tunnel in the defaults gets the same 30-second URL timeout and starts enabled.
  const auto command = [](const char* name, const char* binary, std::vector<std::string> args, const char* pattern) {
    TunnelsJson entry;
    entry["name"] = name;
    entry["binary"] = binary;
    entry["args"] = std::move(args);
    entry["url_pattern"] = pattern;
    entry["timeout"] = 30;
    entry["enabled"] = true;
    return entry;
  };
  TunnelsJson tunnels;
  tunnels["cloudflare"] = command("Cloudflare Tunnel", "cloudflared", {"tunnel", "--url", "http://127.0.0.1:{port}"},
                                  R"(https://\S+\.trycloudflare\.com)");
  // The fixed-URL example has no binary and starts disabled. Its "_comment" member is ignored by
  // readTunnelEntry.
  TunnelsJson fixed;
  fixed["name"] = "Cloudflare Fixed Domain";
  fixed["url"] = "https://tunnel.example.com";
  fixed["enabled"] = false;
  fixed["_comment"] = "Example of fixed URL tunnel, just specify the URL. Enable and set your own domain.";
  tunnels["cloudflare-fixed"] = std::move(fixed);
  tunnels["ngrok"] = command("ngrok", "ngrok", {"http", "{port}", "--log", "stdout"}, R"(https://\S+\.ngrok\S*)");
  tunnels["localtunnel"] = command("LocalTunnel", "lt", {"--port", "{port}"}, R"(https://\S+\.loca\.lt)");
  tunnels["loophole"] = command("loophole", "loophole", {"http", "{port}"}, R"(https://\S+\.loophole\.site)");
  tunnels["devtunnel"] =
      command("Dev Tunnel", "devtunnel", {"host", "-p", "{port}"}, R"(https://\S+\.asse\.devtunnels\.ms)");
  tunnels["bore"] = command("bore", "bore", {"local", "{port}", "--to", "bore.pub"}, R"(bore\.pub:\d+)");

  TunnelsJson config;
  config["tunnels"] = std::move(tunnels);
  // DEFAULT_TUNNEL is last in the fallback order, so it is tried only after every listed program
  // tunnel.
  config["settings"] = {
      {"preferred_tunnel", "cloudflare"},
      {"fallback_order", {"cloudflare", "ngrok", "localtunnel", "loophole", "devtunnel", "bore", DEFAULT_TUNNEL}}};
  return config;
}

std::string serializeTunnelsConfig(const TunnelsJson& config) {
  return config.dump(2, ' ', /*ensure_ascii=*/true, TunnelsJson::error_handler_t::replace) + "\n";
}

TunnelsJson parseTunnelsConfig(std::string_view text) {
  // The depth limit stops deeply nested input before it is built. A valid JSON array or scalar at
  // the top is still refused.
  auto config = parseJsonNoDeeperThan<TunnelsJson>(text, MAX_TUNNELS_CONFIG_DEPTH);
  if (!config.is_object()) throw std::invalid_argument("the tunnel configuration is not a JSON object");
  return config;
}

// Returns a copy, and an empty object when "tunnels" is missing or not an object, so callers can
// iterate without checks.
TunnelsJson tunnelsOf(const TunnelsJson& config) {
  const auto it = config.find("tunnels");
  if (it == config.end() || !it->is_object()) return TunnelsJson::object();
  return *it;
}

TunnelsJson settingsOf(const TunnelsJson& config) {
  const auto it = config.find("settings");
  if (it == config.end() || !it->is_object()) return TunnelsJson::object();
  return *it;
}

// A missing or non-text preference gives DEFAULT_TUNNEL.
std::string preferredTunnelOf(const TunnelsJson& settings) {
  const auto it = settings.find("preferred_tunnel");
  if (it == settings.end() || !it->is_string()) return DEFAULT_TUNNEL;
  return it->get<std::string>();
}

// Items that are not texts are dropped silently, e.g. ["ngrok", 3, null] gives ["ngrok"].
std::vector<std::string> fallbackOrderOf(const TunnelsJson& settings) {
  std::vector<std::string> order;
  const auto it = settings.find("fallback_order");
  if (it == settings.end() || !it->is_array()) return order;
  for (const auto& key : *it)
    if (key.is_string()) order.push_back(key.get<std::string>());
  return order;
}

// Looser than isPlainHttpUrl: any text containing "{port}" passes, even without a scheme.
bool isListableFixedUrl(const std::string& url) {
  return url.starts_with("http://") || url.starts_with("https://") || url.find("{port}") != std::string::npos;
}

bool isPlainHttpUrl(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto byte = static_cast<unsigned char>(url[i]);
    if (byte <= 0x20 || byte == 0x7F) return false;
    // U+0080 to U+009F in UTF-8: C1 controls, CSI among them.
    if (byte == 0xC2 && i + 1 < url.size() && static_cast<unsigned char>(url[i + 1]) <= 0x9F) return false;
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = authority;
  std::string_view port;  // with its ":"
  // A bracketed IPv6 host may hold only hex digits, ':' and '.'. Whatever follows ']' is taken as
  // the port part, so "[::1]x" is refused below.
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    port = authority.substr(close + 1);
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return false;
  } else {
    // Without brackets the host ends at the first ':', and everything from that colon on is the
    // port part.
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon);
    if (host.empty() || host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") !=
                            std::string_view::npos)
      return false;
  }
  // The port part must be ':' followed by one to five digits. For example, ":8080" passes while
  // ":" and ":80a" do not.
  if (port.empty()) return true;
  const std::string_view digits = port.substr(1);
  return port.front() == ':' && !digits.empty() && digits.size() <= 5 &&
         digits.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string replaceAll(std::string text, const std::string& name, const std::string& value) {
  // An empty name would match at every position, so the text is returned unchanged.
  if (name.empty()) return text;
  // The search resumes after the inserted value, so a value that contains the name is not expanded
  // again. For example, "{port}" with value "{port}{port}" gives "{port}{port}".
  for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
    text.replace(at, name.size(), value);
  return text;
}

std::vector<std::string> usableTunnels(const TunnelsJson& tunnels, const std::function<bool(const std::string&)>& found,
                                       const std::function<void(const std::string&)>& skipped) {
  std::vector<std::string> usable;
  for (const auto& [key, value] : tunnels.items()) {
    TunnelEntry entry;
    try {
      // A malformed entry is reported through skipped and left out, without stopping the scan of
      // the other tunnels. A disabled entry is left out without a report.
      entry = readTunnelEntry(key, value);
    } catch (const std::invalid_argument& e) {
      skipped("Tunnel '" + key + "' disabled: " + e.what());
      continue;
    }
    if (!entry.enabled) continue;
    if (entry.isFixedUrl()) {
      if (!isListableFixedUrl(entry.url)) {
        skipped("Tunnel '" + key + "' disabled: invalid fixed URL '" + entry.url + "'");
        continue;
      }
    } else if (entry.binary && !entry.binary->empty() && !found(*entry.binary)) {
      skipped("Tunnel '" + key + "' disabled: binary '" + *entry.binary + "' not found in PATH");
      continue;
    }
    usable.push_back(key);
  }
  return usable;
}

}  // namespace tvx
