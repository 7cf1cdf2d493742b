// The session token reader: the service's token shapes and the published v3 vectors, the refusals
// with their texts, a body without its padding, a footer after the body, and claims that are not
// JSON or are nested too deeply.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "addons/api/PasetoToken.h"
#include "core/InputLimits.h"
#include "core/codec/Base64.h"
#include "core/codec/Hex.h"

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

// The published PASETO v3 test vectors 3-S-1 (no footer) and 3-S-3 (a footer and an implicit
// assertion), tokens signed by another implementation: the claims are the vectors' payload.
TEST(PasetoToken, ReadsThePublishedV3PublicVectors) {
  struct Case {
    const char* name;
    std::string token;
    std::string signatureStart;  // hex of the first bytes of the signature, read off the token
  };
  const std::string payload =
      "eyJkYXRhIjoidGhpcyBpcyBhIHNpZ25lZCBtZXNzYWdlIiwiZXhwIjoiMjAyMi0wMS0wMVQwMDowMDowMCswMDowMCJ9";
  const Case cases[] = {
      {"3-S-1",
       "v3.public." + payload +
           "qqEwwrKHKi5lJ7b9MBKc0G4MGZy0ptUiMv3lAUAaz-JY_"
           "zjoqBSIxMxhfAoeNYiSyvfUErj76KOPWm1OeNnBPkTSespeSXDGaDfxeIrl3bRr"
           "PEIy7tLwLAIsRzsXkfph",
       "aaa130c2b2872a2e65"},
      {"3-S-3",
       "v3.public." + payload +
           "4SjWIbjmS7715GjLSnHnpJrC9Z-cnwK45dmvnVvCRQDCCKAXaKEopTajX0DKYx1Xqr6gcTdfqscLCAbiB4eOW9jlt-"
           "oNqdG8TjsYEi6aloBf"
           "TzF1DXff_45tFlnBukEX.eyJraWQiOiJkWWtJU3lseFFlZWNFY0hFTGZ6Rjg4VVpyd2JMb2xOaUNkcHpVSEd3OVVxbiJ9",
       "e128d621b8e64bbef5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto token = decodePasetoV3Token(c.token);
    EXPECT_EQ(token.claims,
              (nlohmann::json{{"data", "this is a signed message"}, {"exp", "2022-01-01T00:00:00+00:00"}}));
    ASSERT_EQ(token.signature.size(), PASETO_V3_SIGNATURE_BYTES);
    EXPECT_EQ(hexEncode(token.signature.substr(0, c.signatureStart.size() / 2)), c.signatureStart);
  }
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
      {"claims nested past the limit",
       "v3.public." + body(std::string(MAX_EXTERNAL_JSON_DEPTH + 1, '[') +
                           std::string(MAX_EXTERNAL_JSON_DEPTH + 1, ']') + SIGNATURE),
       "[ERROR] Token claims nested too deeply"},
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
