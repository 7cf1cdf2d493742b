/*
 * Escapes every byte except ASCII letters, digits and "_.-~/" as "%" plus two upper-case hex
 * digits. For example, a space becomes "%20".
 */
#include "core/codec/Percent.h"

#include <cctype>

namespace tvx {

std::string percentEncodePath(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // The u < 0x80 test stops a locale-dependent isalnum from passing non-ASCII bytes. A two-byte
    // UTF-8 letter therefore becomes two escapes.
    const bool unreserved =
        (std::isalnum(u) != 0 && u < 0x80) || c == '_' || c == '.' || c == '-' || c == '~' || c == '/';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(HEX[u >> 4]);
      out.push_back(HEX[u & 0x0F]);
    }
  }
  return out;
}

}  // namespace tvx
