// Host overrides for outgoing connections (TVX_CONNECT_TO), read from the environment at each
// call. Pure functions of the environment; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tvx::net {

// One "HOST:PORT:ADDRESS:PORT" entry, curl's --connect-to form. An empty HOST or PORT on the
// left matches any; an empty ADDRESS or PORT on the right keeps the original one.
struct ConnectToEntry {
  std::string host;
  std::optional<std::uint16_t> port;
  std::string address;
  std::optional<std::uint16_t> toPort;
};

// Parses the comma-separated list. Throws std::invalid_argument naming the bad entry.
std::vector<ConnectToEntry> parseConnectTo(const std::string& text);

// Where a connection to host:port really goes, according to TVX_CONNECT_TO (first matching
// entry wins); nullopt when no entry matches. TLS still verifies `host`, not the address.
std::optional<std::pair<std::string, std::uint16_t>> connectToOverride(const std::string& host, std::uint16_t port);

// The same entries as libcurl's CURLOPT_CONNECT_TO wants them (one string per entry).
std::vector<std::string> curlConnectToList();

}  // namespace tvx::net
