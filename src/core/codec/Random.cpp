#include "core/codec/Random.h"

#include <climits>
#include <stdexcept>

#include <openssl/rand.h>

namespace tvx {

// RAND_bytes takes an int length, so the buffer is filled in pieces of at most INT_MAX bytes. A
// failing piece throws and leaves the earlier pieces already filled.
void randomBytes(std::span<unsigned char> buffer) {
  while (!buffer.empty()) {
    const std::size_t piece = std::min<std::size_t>(buffer.size(), INT_MAX);
    if (RAND_bytes(buffer.data(), static_cast<int>(piece)) != 1)
      throw std::runtime_error("No secure random bytes available");
    buffer = buffer.subspan(piece);
  }
}

std::string randomBytes(std::size_t count) {
  std::string out(count, '\0');
  randomBytes(std::span(reinterpret_cast<unsigned char*>(out.data()), out.size()));
  return out;
}

}  // namespace tvx
