// UTF-8 validation (RFC 3629). Pure function; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tvx {

// Well-formed UTF-8 only: no overlong forms, no surrogates (U+D800 to U+DFFF), nothing above
// U+10FFFF, no sequence cut short.
bool isValidUtf8(std::string_view text);

// The text with each maximal ill-formed piece replaced by U+FFFD (as decoders with "replace"
// errors do): a program's output read as text whatever bytes it wrote.
std::string toValidUtf8(std::string_view bytes);

}  // namespace tvx
