// Any bytes as a session token: the decoder answers with claims or one of its errors, never a
// crash; what it accepts has exactly the signature's length split off.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "addons/api/PasetoToken.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto token = tvx::decodePasetoV3Token(text);
    if (token.signature.size() != tvx::PASETO_V3_SIGNATURE_BYTES) __builtin_trap();
    (void)token.claims.dump();
  } catch (const tvx::PasetoError&) {
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}
