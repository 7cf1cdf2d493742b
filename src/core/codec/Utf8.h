// UTF-8 validation (RFC 3629). Pure function; any thread.
#pragma once

#include <string_view>

namespace tvx {

// Well-formed UTF-8 only: no overlong forms, no surrogates (U+D800 to U+DFFF), nothing above
// U+10FFFF, no sequence cut short.
bool isValidUtf8(std::string_view text);

}  // namespace tvx
