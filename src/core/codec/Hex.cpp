/*
 * hexEncode writes two digits per byte, high nibble first, so 0xA7 becomes "a7". hexDecode reads
 * characters in pairs through hexDigitValue and returns nullopt for an odd length or any bad
 * character.
 */
#include "core/codec/Hex.h"

namespace tvx {

std::string hexEncode(std::string_view bytes, HexCase letters) {
  const char* digits = letters == HexCase::UPPER ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
  }
  return out;
}

std::optional<std::string> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hexDigitValue(text[i]);
    const int low = hexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For example, "4" and "1" give 4 << 4 | 1 = 0x41.
    out += static_cast<char>(high << 4 | low);
  }
  return out;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace tvx
