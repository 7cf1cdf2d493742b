// What the recipient's page says about itself in its answer.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tvx {

struct ClientInfo {
  std::string browser = "unknown";
  std::string domain = "unknown";
  std::string protocol = "unknown";
  std::string userAgent = "unknown";
  bool isLocalConnection = false;
  std::optional<std::string> detectedIp;

  // Missing or mistyped members keep their defaults; anything but an object gives all defaults.
  static ClientInfo fromJson(const nlohmann::json& value);
};

}  // namespace tvx
