// JSON text with one space after each colon and comma ({"a": 1, "b": [1, 2]}), the form our
// peers (the relays and the download page) exchange, and non-ASCII written as \u escapes.
// Header only; any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tvx {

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
