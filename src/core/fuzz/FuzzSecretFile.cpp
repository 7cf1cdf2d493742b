// Any bytes as the secret file: the reader gives its secrets or says why it cannot, never a crash,
// and never a document nested deeper than its limit.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "core/SecretFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto secrets = tvx::parseSecretFile(text);
    if (!secrets.is_object()) __builtin_trap();
    (void)tvx::secretNamed(secrets, "TVX_TUNNEL_SECRET_KEY");
    (void)secrets.dump();
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
