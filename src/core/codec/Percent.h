// Percent-encoding of text for URL paths and query values. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tvx {

// Letters, digits, "_.-~/" stay; every other byte becomes "%XX" (upper-case hex).
std::string percentEncodePath(std::string_view text);

}  // namespace tvx
