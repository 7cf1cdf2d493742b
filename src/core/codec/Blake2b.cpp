/*
 * Hashes data with unkeyed libsodium generichash into a string of exactly the requested length.
 * Lengths outside libsodium's bounds throw before any hashing. blake2bHex turns the raw digest
 * into lower-case text through hexEncode.
 */
#include "core/codec/Blake2b.h"

#include <stdexcept>

#include <sodium.h>

#include "core/codec/Hex.h"

namespace tvx {

std::string blake2b(std::string_view data, std::size_t digestBytes) {
  if (digestBytes < crypto_generichash_BYTES_MIN || digestBytes > crypto_generichash_BYTES_MAX)
    throw std::invalid_argument("BLAKE2b digest length out of range");
  std::string digest(digestBytes, '\0');
  // Hashing needs no global state, so sodium_init is not required here.
  if (crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0) != 0)
    throw std::runtime_error("BLAKE2b failed");
  return digest;
}

std::string blake2bHex(std::string_view data, std::size_t digestBytes) { return hexEncode(blake2b(data, digestBytes)); }

}  // namespace tvx
