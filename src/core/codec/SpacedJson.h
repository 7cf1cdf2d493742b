// JSON text with one space after each colon and comma ({"a": 1, "b": [1, 2]}), the form our
// peers (the relays and the download page) exchange, and non-ASCII written as \u escapes.
// Header only; any thread.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/InputLimits.h"

namespace tvx {

class JsonTooDeep : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Json::parse that throws JsonTooDeep on the first array or object deeper than maxDepth levels,
// before anything deeper is built. Json is nlohmann::json or nlohmann::ordered_json. Any thread.
template <class Json = nlohmann::json>
Json parseJsonNoDeeperThan(std::string_view text, std::size_t maxDepth) {
  return Json::parse(text, [maxDepth](int depth, typename Json::parse_event_t event, Json&) {
    // depth counts the containers around this one: 0 for the document itself.
    const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (opens && static_cast<std::size_t>(depth) >= maxDepth)
      throw JsonTooDeep("JSON nested deeper than " + std::to_string(maxDepth) + " levels");
    return true;
  });
}

template <class Json>
void appendSpacedJson(std::string& out, const Json& value) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ", ";
      first = false;
      out += Json(key).dump(-1, ' ', true);
      out += ": ";
      appendSpacedJson(out, member);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ", ";
      first = false;
      appendSpacedJson(out, element);
    }
    out += ']';
  } else {
    out += value.dump(-1, ' ', true);
  }
}

template <class Json>
std::string spacedJson(const Json& value) {
  std::string out;
  appendSpacedJson(out, value);
  return out;
}

}  // namespace tvx
