// UTF-8 validation (RFC 3629) and the cleaning of outside text for the terminal. Pure functions;
// any thread.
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

// Text from outside (a service's message, a profile's name, a peer's error) made safe to print on
// the user's terminal: control characters (C0, DEL, C1) and bytes that are not UTF-8 become
// U+FFFD, so no escape sequence gets through to retitle, clear or rewrite the screen.
std::string printable(std::string_view text);

}  // namespace tvx
