// Random bytes from the operating system's generator (through OpenSSL), fit for secrets and
// unguessable names. Any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace tvx {

// Fills the buffer. Throws std::runtime_error "No secure random bytes available" when the
// generator cannot deliver.
void randomBytes(std::span<unsigned char> buffer);
std::string randomBytes(std::size_t count);

}  // namespace tvx
