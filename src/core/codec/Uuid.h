// UUIDs (RFC 4122) as 16 bytes and as text. Pure functions except the random one; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tvx {

using UuidBytes = std::array<std::uint8_t, 16>;

// Accepts the textual forms a UUID is usually written in (hyphens anywhere or none, braces,
// "urn:uuid:" prefix, either case). Throws std::invalid_argument "badly formed hexadecimal UUID
// string".
UuidBytes parseUuid(std::string_view text);
// Canonical form: lower case, hyphens after 8, 12, 16 and 20 digits.
std::string formatUuid(const UuidBytes& bytes);
// A random (version 4) UUID.
UuidBytes randomUuidBytes();
std::string randomUuid();

}  // namespace tvx
