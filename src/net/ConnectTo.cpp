/*
 * Parses TVX_CONNECT_TO, a comma-separated list of HOST:PORT:ADDRESS:PORT entries, and redirects
 * connections with it. An empty HOST or PORT matches any, and an empty ADDRESS or second PORT
 * keeps the original. The list is read from the environment again on each lookup, and the first
 * matching entry wins. Any malformed entry throws std::invalid_argument naming the whole entry.
 */
#include "net/ConnectTo.h"

#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "core/Environment.h"

namespace tvx::net {

namespace {

std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

std::optional<std::uint16_t> parsePort(const std::string& text, const std::string& entry) {
  // Empty means no port, which later matches any port or keeps the original one.
  if (text.empty()) return std::nullopt;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw std::invalid_argument("Invalid TVX_CONNECT_TO entry (bad port): " + entry);
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checked after each digit, so "65536" throws on its last digit before the value can grow.
    if (value > std::numeric_limits<std::uint16_t>::max())
      throw std::invalid_argument("Invalid TVX_CONNECT_TO entry (bad port): " + entry);
  }
  return static_cast<std::uint16_t>(value);
}

// Splits "HOST:PORT" taking a bracketed IPv6 address as one host; returns the rest after the colon.
std::string takeHost(const std::string& entry, std::size_t& pos) {
  // "[::1]:443" gives host "::1" with pos on the colon after ']'; an unbracketed host runs to the
  // next colon or to the end.
  if (pos < entry.size() && entry[pos] == '[') {
    const auto close = entry.find(']', pos);
    if (close == std::string::npos)
      throw std::invalid_argument("Invalid TVX_CONNECT_TO entry (unclosed '['): " + entry);
    std::string host = entry.substr(pos + 1, close - pos - 1);
    pos = close + 1;
    return host;
  }
  const auto colon = entry.find(':', pos);
  std::string host = entry.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
  pos = colon == std::string::npos ? entry.size() : colon;
  return host;
}

void expectColon(const std::string& entry, std::size_t& pos) {
  if (pos >= entry.size() || entry[pos] != ':')
    throw std::invalid_argument("Invalid TVX_CONNECT_TO entry (expected HOST:PORT:ADDRESS:PORT): " + entry);
  ++pos;
}

ConnectToEntry parseEntry(const std::string& entry) {
  ConnectToEntry result;
  std::size_t pos = 0;
  result.host = takeHost(entry, pos);
  expectColon(entry, pos);
  // The first port ends at the next colon; with none there the entry has too few fields.
  auto colon = entry.find(':', pos);
  if (colon == std::string::npos)
    throw std::invalid_argument("Invalid TVX_CONNECT_TO entry (expected HOST:PORT:ADDRESS:PORT): " + entry);
  result.port = parsePort(entry.substr(pos, colon - pos), entry);
  pos = colon + 1;
  result.address = takeHost(entry, pos);
  expectColon(entry, pos);
  // The last port takes the whole rest, so "a:1:b:2:3" throws as a bad port on its ':'.
  result.toPort = parsePort(entry.substr(pos), entry);
  return result;
}

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string environmentList() { return envValue("TVX_CONNECT_TO").value_or(""); }

// Pieces are trimmed of spaces and tabs, and empty ones dropped, so "a:1:b:2, ,c:2:d:3," gives two
// entries.
std::vector<std::string> splitEntries(const std::string& text) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    std::string entry = trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!entry.empty()) entries.push_back(std::move(entry));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return entries;
}

}  // namespace

std::vector<ConnectToEntry> parseConnectTo(const std::string& text) {
  std::vector<ConnectToEntry> result;
  for (const auto& entry : splitEntries(text)) result.push_back(parseEntry(entry));
  return result;
}

std::optional<std::pair<std::string, std::uint16_t>> connectToOverride(const std::string& host, std::uint16_t port) {
  for (const auto& entry : parseConnectTo(environmentList())) {
    // The host comparison ignores ASCII case only.
    if (!entry.host.empty() && !equalsIgnoreCase(entry.host, host)) continue;
    if (entry.port && *entry.port != port) continue;
    return std::make_pair(entry.address.empty() ? host : entry.address, entry.toPort.value_or(port));
  }
  return std::nullopt;
}

std::vector<std::string> curlConnectToList() {
  // Parsed first so that a malformed list fails here as it would for our own connections.
  const auto text = environmentList();
  // The parsed result is discarded; the entries are returned as the trimmed text written in the
  // variable.
  parseConnectTo(text);
  return splitEntries(text);
}

}  // namespace tvx::net
