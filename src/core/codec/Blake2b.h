// Unkeyed BLAKE2b (libsodium) with the digest length set in the parameter block, which is not
// the same as a 64-byte digest cut short. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tvx {

// The raw digest of `digestBytes` bytes (16 to 64).
std::string blake2b(std::string_view data, std::size_t digestBytes);
// The same as lower-case hexadecimal text.
std::string blake2bHex(std::string_view data, std::size_t digestBytes);

}  // namespace tvx
