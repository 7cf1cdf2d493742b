/*
 * Reads the service's answer to the relay query into the list of entries to probe, or throws
 * ConnectionError for a refusal, an empty answer or one that is not an array. relayHost then picks
 * the host each entry's tunnel should go to.
 */
#include "tunnel/RelayList.h"

#include "core/Errors.h"

namespace tvx {

namespace {
bool nonEmptyText(const nlohmann::json& value) {
  return value.is_string() && !value.get_ref<const std::string&>().empty();
}
}  // namespace

std::vector<nlohmann::json> relayEntries(const nlohmann::json& answer) {
  if (answer.is_object()) {
    // Any "message" member means refusal. A non-text message is passed on as its JSON text.
    if (const auto message = answer.find("message"); message != answer.end())
      throw ConnectionError(message->is_string() ? message->get<std::string>() : message->dump());
  }
  // The service's "nothing" comes in several forms: an empty list, an empty object, null...
  const bool empty = answer.is_null() || (answer.is_structured() && answer.empty()) ||
                     (answer.is_string() && answer.get_ref<const std::string&>().empty());
  if (empty)
    throw ConnectionError(
        "Unable to get avaliable tunnels, due to server configuration or no tunnels available at this time.");
  if (!answer.is_array()) throw ConnectionError("The service's relay list is not a list");
  std::vector<nlohmann::json> entries;
  for (const auto& entry : answer)
    if (entry.is_object() && nonEmptyText(entry.value("url", nlohmann::json()))) entries.push_back(entry);
  return entries;
}

std::string relayHost(const nlohmann::json& entry) {
  // A missing, empty or non-text domain falls through to "url". at() throws if that is missing
  // too, which cannot happen for entries from relayEntries.
  if (const auto domain = entry.find("domain"); domain != entry.end() && nonEmptyText(*domain))
    return domain->get<std::string>();
  return entry.at("url").get<std::string>();
}

}  // namespace tvx
