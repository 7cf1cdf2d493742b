/*
 * Splits a "v3.public" token at its dots, decodes the body as URL-safe base64 after restoring any
 * missing padding, parses all but the last 96 bytes as JSON under the depth limit, and keeps those
 * 96 bytes unchecked as the signature.
 */
#include "addons/api/PasetoToken.h"

#include "core/codec/Base64.h"
#include "core/codec/SpacedJson.h"

namespace tvx {

PasetoV3Token decodePasetoV3Token(std::string_view token) {
  if (token.empty()) throw PasetoError("[ERROR] No token provided");
  const auto firstDot = token.find('.');
  // secondDot stays npos when there is no first dot, so the one test below catches both cases.
  const auto secondDot = firstDot == std::string_view::npos ? firstDot : token.find('.', firstDot + 1);
  if (secondDot == std::string_view::npos || token.substr(0, firstDot) != "v3" ||
      token.substr(firstDot + 1, secondDot - firstDot - 1) != "public")
    throw PasetoError("[ERROR] Invalid PASETO v3 public token format");
  std::string_view body = token.substr(secondDot + 1);
  // A footer would otherwise be read as part of the body and spoil the base64.
  body = body.substr(0, body.find('.'));

  std::string padded(body);
  // Pads to a multiple of four: a 130-character body gets two '=', a 128-character body none.
  padded.append((4 - padded.size() % 4) % 4, '=');
  const auto raw = base64Decode(padded, Base64Alphabet::URL_SAFE, Base64Padding::PADDED);
  if (!raw) throw PasetoError("[ERROR] Invalid PASETO v3 public token format");
  // At least one claims byte must come before the signature, so a body of exactly 96 bytes is
  // refused.
  if (raw->size() <= PASETO_V3_SIGNATURE_BYTES) throw PasetoError("[ERROR] Payload too short, invalid v3.public token");

  const std::size_t claimsSize = raw->size() - PASETO_V3_SIGNATURE_BYTES;
  PasetoV3Token decoded;
  try {
    // Only the depth error is mapped here; a JSON syntax error propagates as nlohmann's own
    // exception.
    decoded.claims = parseJsonNoDeeperThan(std::string_view(*raw).substr(0, claimsSize), MAX_EXTERNAL_JSON_DEPTH);
  } catch (const JsonTooDeep&) {
    throw PasetoError("[ERROR] Token claims nested too deeply");
  }
  decoded.signature = raw->substr(claimsSize);
  return decoded;
}

}  // namespace tvx
