// Base64 (RFC 4648): the standard and the URL-safe alphabet, with or without padding, and the
// forgiving decoder of the HTTP Basic credentials. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tvx {

enum class Base64Alphabet { STANDARD, URL_SAFE };
enum class Base64Padding { PADDED, UNPADDED };

std::string base64Encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::STANDARD,
                         Base64Padding padding = Base64Padding::PADDED);

// Only the canonical text: every character from the alphabet, padding exactly as chosen (PADDED:
// a multiple of four characters; UNPADDED: no "=" at all) and no stray bits in the last
// character. nullopt for anything else.
std::optional<std::string> base64Decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::STANDARD,
                                        Base64Padding padding = Base64Padding::PADDED);

// Standard alphabet; characters outside it are skipped, as browsers' credentials sometimes
// carry line breaks or blanks. Throws std::invalid_argument for data after padding, a count of
// data characters one more than a multiple of four, or too little padding.
std::string base64DecodeLenient(std::string_view text);

}  // namespace tvx
