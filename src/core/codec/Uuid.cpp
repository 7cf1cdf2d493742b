/*
 * Converts UUIDs between 16 bytes and hyphenated hex text, and makes random version 4 ones.
 * Parsing strips the usual decorations, drops every hyphen and decodes exactly 32 hex digits.
 */
#include "core/codec/Uuid.h"

#include <stdexcept>

#include "core/codec/Hex.h"
#include "core/codec/Random.h"

namespace tvx {

UuidBytes parseUuid(std::string_view text) {
  // Each prefix is removed at most once, "urn:" before "uuid:". Braces are then stripped from
  // either end in any number, matched or not.
  if (text.starts_with("urn:")) text.remove_prefix(4);
  if (text.starts_with("uuid:")) text.remove_prefix(5);
  while (!text.empty() && text.front() == '{') text.remove_prefix(1);
  while (!text.empty() && text.back() == '}') text.remove_suffix(1);
  std::string digits;
  for (const char c : text)
    if (c != '-') digits += c;
  // Only exactly 32 digits are decoded, which gives 16 bytes; any other count throws, as does a
  // failed decode.
  const auto bytes = digits.size() == 32 ? hexDecode(digits) : std::nullopt;
  if (!bytes) throw std::invalid_argument("badly formed hexadecimal UUID string");
  UuidBytes uuid{};
  for (std::size_t i = 0; i < uuid.size(); ++i) uuid[i] = static_cast<std::uint8_t>((*bytes)[i]);
  return uuid;
}

std::string formatUuid(const UuidBytes& bytes) {
  const std::string hex = hexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

UuidBytes randomUuidBytes() {
  UuidBytes bytes{};
  randomBytes(bytes);
  // Keeps the low four bits and sets the high ones to 4, e.g. 0xA7 becomes 0x47; below, 0xFF
  // becomes 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return bytes;
}

std::string randomUuid() { return formatUuid(randomUuidBytes()); }

}  // namespace tvx
