// The session token reader: the service's token shapes, the three refusals with their texts, a
// body without its padding, a footer after the body, and claims that are not JSON.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "addons/api/PasetoToken.h"
#include "core/codec/Base64.h"

namespace tvx {
namespace {

const std::string SIGNATURE(PASETO_V3_SIGNATURE_BYTES, '\x5a');
const std::string CLAIMS = R"({"email":"a@b.test","deviceId":"d","nonce":"n","serialNumber":"SN1"})";

std::string body(const std::string& raw, Base64Padding padding = Base64Padding::UNPADDED) {
  return base64Encode(raw, Base64Alphabet::URL_SAFE, padding);
}

TEST(PasetoToken, ReadsTheClaimsAndSplitsOffTheSignature) {
  struct Case {
    const char* name;
    std::string token;
  };
  const Case cases[] = {
      {"unpadded body", "v3.public." + body(CLAIMS + SIGNATURE)},
      {"padded body", "v3.public." + body(CLAIMS + SIGNATURE, Base64Padding::PADDED)},
      {"footer after the body", "v3.public." + body(CLAIMS + SIGNATURE) + "." + body(R"({"kid":"k1"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto token = decodePasetoV3Token(c.token);
    EXPECT_EQ(token.claims, nlohmann::json::parse(CLAIMS));
    EXPECT_EQ(token.signature, SIGNATURE);
  }
  // A body whose length needs two "=" of padding: decoded as if they were there.
  const std::string claims = R"({"email":"x"})";
  ASSERT_EQ((claims.size() + SIGNATURE.size()) % 3, 1U);
  EXPECT_EQ(decodePasetoV3Token("v3.public." + body(claims + SIGNATURE)).claims["email"], "x");
}

TEST(PasetoToken, RefusesWhatIsNotAV3PublicTokenWithItsText) {
  struct Case {
    const char* name;
    std::string token;
    const char* message;
  };
  const std::string good = body(CLAIMS + SIGNATURE);
  const Case cases[] = {
      {"empty", "", "[ERROR] No token provided"},
      {"another version", "v4.public." + good, "[ERROR] Invalid PASETO v3 public token format"},
      {"local purpose", "v3.local." + good, "[ERROR] Invalid PASETO v3 public token format"},
      {"two parts", "v3.public", "[ERROR] Invalid PASETO v3 public token format"},
      {"not base64url", "v3.public.a+b/", "[ERROR] Invalid PASETO v3 public token format"},
      {"signature only", "v3.public." + body(SIGNATURE), "[ERROR] Payload too short, invalid v3.public token"},
      {"empty body", "v3.public.", "[ERROR] Payload too short, invalid v3.public token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      decodePasetoV3Token(c.token);
      ADD_FAILURE() << "no error";
    } catch (const PasetoError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(PasetoToken, ClaimsThatAreNotJsonAreAJsonError) {
  EXPECT_THROW(decodePasetoV3Token("v3.public." + body("x" + SIGNATURE)), nlohmann::json::parse_error);
  EXPECT_THROW(decodePasetoV3Token("v3.public." + body("\"\xff\"" + SIGNATURE)), nlohmann::json::parse_error);
}

}  // namespace
}  // namespace tvx
