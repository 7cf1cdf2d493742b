// Hexadecimal text of bytes. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tvx {

enum class HexCase { LOWER, UPPER };

std::string hexEncode(std::string_view bytes, HexCase letters = HexCase::LOWER);
// Either case; nullopt for an odd length or a character that is not a hexadecimal digit.
std::optional<std::string> hexDecode(std::string_view text);
// 0 to 15, or -1 when c is not a hexadecimal digit.
int hexDigitValue(char c);

}  // namespace tvx
