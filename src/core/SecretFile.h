// The text of the secret file (".secret"): one JSON object whose text members are secrets by name.
// Header only, so that its fuzz target (core/fuzz/FuzzSecretFile.cpp) needs nothing else. Pure
// functions; any thread.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/InputLimits.h"
#include "core/codec/SpacedJson.h"

namespace tvx {

// The secrets of the file's text: a JSON object nested no deeper than MAX_SECRET_FILE_DEPTH.
// Throws std::invalid_argument saying why for anything else.
inline nlohmann::json parseSecretFile(std::string_view text) {
  nlohmann::json secrets;
  try {
    secrets = parseJsonNoDeeperThan(text, MAX_SECRET_FILE_DEPTH);
  } catch (const JsonTooDeep&) {
    throw std::invalid_argument("nested too deeply");
  } catch (const nlohmann::json::exception&) {
    throw std::invalid_argument("not JSON");
  }
  if (!secrets.is_object()) throw std::invalid_argument("not a JSON object");
  return secrets;
}

// The text secret of that name; nullopt when there is none or it is not text.
inline std::optional<std::string> secretNamed(const nlohmann::json& secrets, const std::string& name) {
  const auto it = secrets.find(name);
  if (it == secrets.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace tvx
