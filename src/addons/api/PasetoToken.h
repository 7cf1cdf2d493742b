// Reading the service's session tokens: PASETO version 3 with the public purpose,
// "v3.public.{body}" or "v3.public.{body}.{footer}", the body being URL-safe base64 (padding
// optional) of the claims JSON followed by the 96-byte signature. The signature is not checked
// here: the voucher that comes with a token vouches for it (AuthenticationManager). Free of
// sockets and OpenSSL so that the fuzz target links it alone. Pure functions; any thread.
//
// Errors (PasetoError, a std::runtime_error, with these texts):
//   "[ERROR] No token provided"                          an empty token
//   "[ERROR] Invalid PASETO v3 public token format"      not "v3" and "public" then a body, or a
//                                                        body that is not URL-safe base64
//   "[ERROR] Payload too short, invalid v3.public token" a body of 96 bytes or fewer
//   "[ERROR] Token claims nested too deeply"             claims deeper than MAX_EXTERNAL_JSON_DEPTH
// and nlohmann::json::parse_error for claims that are not UTF-8 JSON.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tvx {

class PasetoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t PASETO_V3_SIGNATURE_BYTES = 96;

struct PasetoV3Token {
  nlohmann::json claims;  // any JSON value; the callers want an object
  std::string signature;  // the last 96 bytes of the body, raw
};

// A footer is not part of the body: the body ends at the next dot.
PasetoV3Token decodePasetoV3Token(std::string_view token);

}  // namespace tvx
