// The service's answer to the relay query, read into the relay entries to probe. Kept free of
// sockets so that the fuzz target can link it alone. Pure functions; any thread.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tvx {

// The entries of a relay list, in the service's order, each a JSON object with a text "url"
// (other members are carried along untouched). An entry without one cannot be probed and is left
// out, as an unreachable relay would be. Throws ConnectionError with the service's "message"
// when it refused, with "Unable to get avaliable tunnels, due to server configuration or no
// tunnels available at this time." for an empty answer, and with "The service's relay list is
// not a list" for any other answer that is not an array.
std::vector<nlohmann::json> relayEntries(const nlohmann::json& answer);

// The host an entry's tunnel goes to: its "domain" when that is a non-empty text, else its "url".
std::string relayHost(const nlohmann::json& entry);

}  // namespace tvx
