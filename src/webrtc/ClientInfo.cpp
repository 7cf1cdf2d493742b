/*
 * Fills a ClientInfo from the page's JSON answer, one member at a time: the four text members go
 * through takeText, while the flag and the optional address get their own type checks.
 */
#include "webrtc/ClientInfo.h"

namespace tvx {

namespace {
// Leaves field as it was unless name holds a string, so {"browser": 3} keeps "unknown".
void takeText(const nlohmann::json& object, const char* name, std::string& field) {
  auto it = object.find(name);
  if (it != object.end() && it->is_string()) field = it->get<std::string>();
}
}  // namespace

ClientInfo ClientInfo::fromJson(const nlohmann::json& value) {
  ClientInfo info;
  if (!value.is_object()) return info;
  takeText(value, "browser", info.browser);
  takeText(value, "domain", info.domain);
  takeText(value, "protocol", info.protocol);
  takeText(value, "userAgent", info.userAgent);
  if (auto it = value.find("isLocalConnection"); it != value.end() && it->is_boolean())
    info.isLocalConnection = it->get<bool>();
  // A null or absent detectedIp leaves the optional empty.
  if (auto it = value.find("detectedIp"); it != value.end() && it->is_string())
    info.detectedIp = it->get<std::string>();
  return info;
}

}  // namespace tvx
