// The account cryptography, checked in both directions against an independent implementation
// (crypto_peer.py on python3-cryptography): what tvx signs, encrypts and derives, the peer
// verifies, decrypts and derives alike, and the other way round.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CryptoPeer.h"
#include "addons/api/Crypto.h"
#include "core/codec/Base64.h"
#include "core/codec/Hex.h"
#include "support/Capture.h"

namespace tvx {
namespace {

using nlohmann::json;

// The DER head of every P-384 SubjectPublicKeyInfo with an uncompressed point.
const std::string P384_SPKI_PREFIX = *hexDecode("3076301006072a8648ce3d020106052b8104002203620004");

std::string b64(std::string_view bytes) { return base64Encode(bytes); }
std::string unb64(std::string_view text) {
  auto decoded = base64Decode(text);
  if (!decoded) throw std::runtime_error("not base64: " + std::string(text));
  return *decoded;
}

// Fixture built anew for each test, so every test gets its own CryptoInterface and its own peer
// process; peer is declared after crypto and is therefore destroyed first.
class CryptoTest : public ::testing::Test {
 protected:
  CryptoInterface crypto;
  test::CryptoPeer peer;
};

// The backend reports the name of the Python library the peer uses, so both sides here come from
// the same family of primitives while the code paths differ.
TEST_F(CryptoTest, BackendIsTheOpenSslOne) { EXPECT_EQ(crypto.getBackendName(), "cryptography"); }

// A P-384 point is stored uncompressed, which gives an SPKI of 120 bytes; 120 / 3 × 4 = 160 base64
// characters with no padding, which is why both sizes are exact.
TEST_F(CryptoTest, KeyPairTextsArePkcs8AndUncompressedP384SubjectPublicKeyInfo) {
  const auto [privateKey, publicKey] = crypto.generateKeyPair();
  ASSERT_EQ(publicKey.size(), 160U);
  const std::string spki = unb64(publicKey);
  ASSERT_EQ(spki.size(), 120U);
  EXPECT_EQ(spki.substr(0, P384_SPKI_PREFIX.size()), P384_SPKI_PREFIX);

  // Re-encoded as PKCS#8 by the peer, the text comes back byte for byte: it was PKCS#8, not
  // the SEC1 form that the peer's loader would also have taken.
  const json answer = peer.ask({{"op", "pkcs8"}, {"privateKey", privateKey}});
  EXPECT_EQ(answer["pkcs8"], privateKey);
  EXPECT_EQ(answer["publicKey"], publicKey);
  EXPECT_EQ(answer["curve"], "secp384r1");

  // Deriving the public key from the private text must give back the very same base64, not just an
  // equivalent key.
  EXPECT_EQ(crypto.derivePublicKeyFromPrivate(privateKey), publicKey);
  // A second call yields a different private key, so generation is random and not seeded from
  // anything fixed.
  EXPECT_NE(crypto.generateKeyPair().first, privateKey);
}

// Covers an empty message, ASCII, multibyte UTF-8 and 10000 bytes, so neither length nor encoding
// affects signing.
TEST_F(CryptoTest, SignaturesAreDerEcdsaSha256ThatThePeerVerifies) {
  const auto [privateKey, publicKey] = crypto.generateKeyPair();
  const std::vector<std::string> messages = {"", "nonce-device-serial",
                                             "gr\xc3\xbc\xc3\x9f"
                                             "e \xe2\x9c\x93",
                                             std::string(10000, 'x')};
  for (const auto& message : messages) {
    SCOPED_TRACE(message.substr(0, 40));
    const std::string signature = crypto.signMessage(message, privateKey);
    // DER bound for P-384: r and s take at most 49 bytes each (48 plus a leading zero), 51 with
    // their INTEGER headers, and 2 × 51 + 2 bytes of SEQUENCE header = 104.
    EXPECT_LE(unb64(signature).size(), 104U);
    json answer =
        peer.ask({{"op", "verify"}, {"message", message}, {"signature", signature}, {"publicKey", publicKey}});
    EXPECT_TRUE(answer["valid"].get<bool>());
    EXPECT_TRUE(answer["der"].get<bool>()) << "not a DER SEQUENCE of r and s";
    // The same signature over the message with one extra byte must be rejected, so the peer is
    // checking the message and does not simply accept everything.
    answer =
        peer.ask({{"op", "verify"}, {"message", message + "."}, {"signature", signature}, {"publicKey", publicKey}});
    EXPECT_FALSE(answer["valid"].get<bool>());
    // Signing and verifying here must also work together, apart from the peer.
    EXPECT_TRUE(crypto.verifySignature(message, signature, publicKey));
    EXPECT_NE(crypto.signMessage(message, privateKey), signature) << "ECDSA here is randomised";
  }
}

// The reverse direction: the key pair and the signature come from the peer, and this side
// verifies, derives and signs with them.
TEST_F(CryptoTest, PeerKeysAndSignaturesWorkHere) {
  const json pair = peer.ask({{"op", "keypair_sign"}, {"message", "binding message"}});
  const std::string privateKey = pair["privateKey"];
  const std::string publicKey = pair["publicKey"];
  // pair["signature"] converts implicitly from json to std::string for the call.
  EXPECT_TRUE(crypto.verifySignature("binding message", pair["signature"], publicKey));
  EXPECT_EQ(crypto.derivePublicKeyFromPrivate(privateKey), publicKey);
  const std::string signature = crypto.signMessage("payload", privateKey);
  EXPECT_TRUE(
      peer.ask({{"op", "verify"}, {"message", "payload"}, {"signature", signature}, {"publicKey", publicKey}})["valid"]
          .get<bool>());
}

// A mismatch yields false with a log entry that starts with the given prefix, and nothing may
// reach the printed output.
TEST_F(CryptoTest, SignatureThatDoesNotVerifyIsFalseAndLoggedNotPrinted) {
  const json pair = peer.ask({{"op", "keypair_sign"}, {"message", "signed text"}});
  // Both captures stay in scope to the end of the test, so they also cover the call with the
  // non-DER bytes.
  const test::LogCapture logs;
  const test::PrintCapture prints;
  EXPECT_FALSE(crypto.verifySignature("signed text!", pair["signature"], pair["publicKey"]));
  EXPECT_TRUE(logs.logged("verifySignature failed: "));
  // Bytes that are not a DER signature at all do not verify either; they are not an error.
  EXPECT_FALSE(crypto.verifySignature("signed text", b64(std::string(96, '\x01')), pair["publicKey"]));
  EXPECT_TRUE(prints.lines().empty());
}

// Unlike a signature that fails to verify, a key that cannot be decoded, is on the wrong curve or
// is in the wrong form is an error and must throw CryptoError.
TEST_F(CryptoTest, UndecodableOrWrongCurveKeysAreErrors) {
  const auto keys = crypto.generateKeyPair();
  const std::string& privateKey = keys.first;
  const std::string& publicKey = keys.second;
  const std::string signature = crypto.signMessage("m", privateKey);
  const json p256 = peer.ask({{"op", "keypair_sign"}, {"message", "m"}, {"curve", "secp256r1"}});
  const json p521 = peer.ask({{"op", "keypair_sign"}, {"message", "m"}, {"curve", "secp521r1"}});
  // The peer's SEC1 encoding of a valid P-384 key, so the only fault in that case is the form, not
  // the curve.
  const std::string sec1 = peer.ask({{"op", "pkcs8"}, {"privateKey", privateKey}})["sec1"];

  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"signature not base64", [&] { crypto.verifySignature("m", "MEUC!!", publicKey); }},
      {"public key not base64", [&] { crypto.verifySignature("m", signature, publicKey + "="); }},
      {"public key not DER", [&] { crypto.verifySignature("m", signature, b64("not a key")); }},
      {"public key with bytes after the DER",
       [&] { crypto.verifySignature("m", signature, b64(unb64(publicKey) + "x")); }},
      {"public key on P-256", [&] { crypto.verifySignature("m", p256["signature"], p256["publicKey"]); }},
      {"private key on P-256", [&] { crypto.signMessage("m", p256["privateKey"]); }},
      {"private key on P-521", [&] { crypto.derivePublicKeyFromPrivate(p521["privateKey"]); }},
      {"private key in SEC1 form", [&] { crypto.signMessage("m", sec1); }},
      {"private key given as the public key", [&] { crypto.signMessage("m", publicKey); }},
      {"encryption to a P-256 key", [&] { crypto.encryptWithPublicKey("m", p256["publicKey"]); }},
  };
  // The calls' return values are discarded; a case passes only if CryptoError is thrown, and the
  // name identifies the failing case.
  for (const auto& c : cases) EXPECT_THROW(c.call(), CryptoError) << c.name;
}

TEST_F(CryptoTest, VoucherIsAnEndorsementSignatureOverTheDigestOfTokenAndKey) {
  const std::string token = "v3.public.eyJlbWFpbCI6ImFAYi5jIn0";
  const std::string serverKey = crypto.generateKeyPair().second;
  // The peer makes a fresh endorsement key and signs the digest of the token followed by the
  // server key; this side verifies that signature with the key the peer sends back.
  const json endorsement = peer.ask({{"op", "voucher"}, {"token", token}, {"serverKey", serverKey}});
  const std::string endorsementKey = endorsement["endorsementKey"];
  const std::string voucher = endorsement["voucher"];
  EXPECT_TRUE(crypto.verifyVoucher(token, serverKey, voucher, endorsementKey));
  // Nothing stands between the two texts, so where one ends does not matter.
  EXPECT_TRUE(crypto.verifyVoucher(token + serverKey.substr(0, 1), serverKey.substr(1), voucher, endorsementKey));

  // With hashed false the peer signs the plain concatenated text, which verifyVoucher must reject
  // because it checks a signature over the digest.
  const json plain = peer.ask({{"op", "voucher"}, {"token", token}, {"serverKey", serverKey}, {"hashed", false}});
  std::string otherKey = serverKey;
  // The ternary guarantees that the character at index 20 really changes, even when it was already
  // 'A'.
  otherKey[20] = otherKey[20] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string token;
    std::string serverKey;
    // Optional, so that a missing voucher (nullopt) can be tested apart from an empty string.
    std::optional<std::string> voucher;
    std::string endorsementKey;
  };
  const std::vector<Case> failures = {
      {"one character of the token changed", token.substr(0, token.size() - 1) + "1", serverKey, voucher,
       endorsementKey},
      {"one character of the server key changed", token, otherKey, voucher, endorsementKey},
      {"no voucher", token, serverKey, std::nullopt, endorsementKey},
      {"empty voucher", token, serverKey, "", endorsementKey},
      {"voucher not base64", token, serverKey, "@@@@", endorsementKey},
      {"voucher over the text, not its digest", token, serverKey, plain["voucher"].get<std::string>(),
       plain["endorsementKey"].get<std::string>()},
      {"another endorsement key", token, serverKey, voucher, crypto.generateKeyPair().second},
      {"endorsement key not DER", token, serverKey, voucher, b64("junk")},
  };
  // Every failure throws CryptoError, including a plain mismatch, unlike verifySignature, which
  // returns false.
  for (const auto& c : failures)
    EXPECT_THROW(crypto.verifyVoucher(c.token, c.serverKey, c.voucher, c.endorsementKey), CryptoError) << c.name;
}

// Each sealed text must be an SPKI of 120 bytes (P-384, uncompressed), a 12-byte nonce, the
// ciphertext and a 16-byte tag, which the peer then opens with the private key.
TEST_F(CryptoTest, PublicKeyEncryptionIsReadByThePeer) {
  const auto [privateKey, publicKey] = crypto.generateKeyPair();
  for (const std::string message : {"", "{\"nonce\":\"n\",\"email\":\"a+b@c.d\"}", "\xe2\x82\xac 42"}) {
    SCOPED_TRACE(message);
    // Passed with a device key to show that the output still has the size and form checked below
    // and can still be opened by the peer.
    const std::string sealed = crypto.encryptWithPublicKey(message, publicKey, "ignored device key");
    const std::string bytes = unb64(sealed);
    ASSERT_EQ(bytes.size(), 120 + 12 + message.size() + 16);
    EXPECT_EQ(bytes.substr(0, P384_SPKI_PREFIX.size()), P384_SPKI_PREFIX);
    EXPECT_EQ(peer.ask({{"op", "ecies_decrypt"}, {"privateKey", privateKey}, {"ciphertext", sealed}})["plaintext"],
              message);
    // A second sealing of the same message differs, since each call brings fresh randomness.
    EXPECT_NE(crypto.encryptWithPublicKey(message, publicKey), sealed);
  }
  // Empty message: 120 + 12 + 0 + 16 = 148 bytes, ceil(148 / 3) = 50 groups × 4 = 200 base64
  // characters.
  EXPECT_EQ(crypto.encryptWithPublicKey("", publicKey).size(), 200U);
}

// Cases cover empty material and info, binary bytes including NULs, a one-byte output and the
// longest output allowed.
TEST_F(CryptoTest, HkdfMatchesThePeer) {
  struct Case {
    std::string material;
    std::string info;
    std::size_t length;
  };
  const std::vector<Case> cases = {
      {"", "", 32},
      {"0123456789abcdef0123456789abcdefa+b@example.com", "talvero-credential-store", 32},
      {std::string(48, '\x9c'), "ecies-encryption", 32},
      {"short", "", 1},
      {"long output", "x", 100},
      {std::string("\0\xff\0", 3), std::string("\0", 1), 8160},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info + " " + std::to_string(c.length));
    const std::string key = crypto.deriveKey(c.material, c.length, c.info);
    ASSERT_EQ(key.size(), c.length);
    // Derivation is deterministic: the same inputs give the same key again.
    EXPECT_EQ(crypto.deriveKey(c.material, c.length, c.info), key);
    EXPECT_EQ(
        b64(key),
        peer.ask({{"op", "hkdf"}, {"material", b64(c.material)}, {"info", b64(c.info)}, {"length", c.length}})["key"]);
  }
  // The defaults are a length of 32 and an empty info.
  EXPECT_EQ(crypto.deriveKey("m"), crypto.deriveKey("m", 32, ""));
  EXPECT_THROW(crypto.deriveKey("m", 0), CryptoError);
  EXPECT_THROW(crypto.deriveKey("m", 8161), CryptoError);
}

// With a fixed nonce the output is deterministic, so it must match the peer byte for byte for
// AES-128, -192 and -256.
TEST_F(CryptoTest, AesGcmMatchesThePeerForEveryKeySize) {
  const std::string nonce = "0123456789ab";
  for (const std::size_t keyBytes : {16U, 24U, 32U}) {
    for (const std::string& plaintext : {std::string(), std::string("credential record"), std::string(1000, '\0')}) {
      SCOPED_TRACE(std::to_string(keyBytes) + " " + std::to_string(plaintext.size()));
      const std::string key(keyBytes, 'k');
      // A nonce that is passed in is used as given; sealed holds only the ciphertext followed by
      // the 16-byte tag, with no nonce in front.
      const auto [usedNonce, sealed] = crypto.encryptAESGCM(key, plaintext, nonce);
      EXPECT_EQ(usedNonce, nonce);
      EXPECT_EQ(sealed.size(), plaintext.size() + 16);
      const json theirs =
          peer.ask({{"op", "gcm_encrypt"}, {"key", b64(key)}, {"nonce", b64(nonce)}, {"plaintext", b64(plaintext)}});
      EXPECT_EQ(b64(sealed), theirs["ciphertext"]);
      EXPECT_EQ(crypto.decryptAESGCM(key, nonce, unb64(theirs["ciphertext"].get<std::string>())), plaintext);
    }
  }
  const std::string key(32, 'K');
  // Without a nonce a random 12-byte one is made and returned, and it differs between calls.
  const auto [fresh, sealed] = crypto.encryptAESGCM(key, "secret");
  EXPECT_EQ(fresh.size(), 12U);
  EXPECT_NE(crypto.encryptAESGCM(key, "secret").first, fresh);
  EXPECT_EQ(unb64(peer.ask({{"op", "gcm_decrypt"},
                            {"key", b64(key)},
                            {"nonce", b64(fresh)},
                            {"ciphertext", b64(sealed)}})["plaintext"]
                      .get<std::string>()),
            "secret");
}

// A failed authentication gives nullopt rather than an exception, for the wrong key, changed
// bytes, another nonce, a cut tag or data shorter than the 16-byte tag.
TEST_F(CryptoTest, AesGcmThatDoesNotAuthenticateGivesNoResult) {
  const std::string key(32, 'K');
  const auto [nonce, sealed] = crypto.encryptAESGCM(key, "credential record");
  std::string flipped = sealed;
  // Flipping one bit is enough for the tag check to fail.
  flipped[3] ^= 1;
  std::string otherNonce = nonce;
  otherNonce[0] ^= 1;
  EXPECT_EQ(crypto.decryptAESGCM(std::string(32, 'L'), nonce, sealed), std::nullopt) << "wrong key";
  EXPECT_EQ(crypto.decryptAESGCM(key, nonce, flipped), std::nullopt) << "altered ciphertext";
  EXPECT_EQ(crypto.decryptAESGCM(key, otherNonce, sealed), std::nullopt) << "other nonce";
  EXPECT_EQ(crypto.decryptAESGCM(key, nonce, sealed.substr(0, sealed.size() - 1)), std::nullopt) << "tag cut";
  EXPECT_EQ(crypto.decryptAESGCM(key, nonce, sealed.substr(0, 5)), std::nullopt) << "shorter than a tag";
}

// Only 16-, 24- and 32-byte AES-GCM keys and 12-byte nonces are accepted, while decryptData
// requires a base64 key of at least 32 bytes; the wrong sizes throw instead of returning nullopt.
TEST_F(CryptoTest, KeysAndNoncesOfTheWrongLengthAreRefused) {
  for (const std::size_t keyBytes : {0U, 15U, 17U, 31U, 33U, 64U}) {
    const std::string key(keyBytes, 'k');
    EXPECT_THROW(crypto.encryptAESGCM(key, "x"), CryptoError) << keyBytes;
    EXPECT_THROW(crypto.decryptAESGCM(key, std::string(12, 'n'), std::string(20, 'c')), CryptoError) << keyBytes;
  }
  const std::string key(32, 'k');
  for (const std::size_t nonceBytes : {0U, 8U, 16U}) {
    EXPECT_THROW(crypto.encryptAESGCM(key, "x", std::string(nonceBytes, 'n')), CryptoError) << nonceBytes;
    EXPECT_THROW(crypto.decryptAESGCM(key, std::string(nonceBytes, 'n'), std::string(20, 'c')), CryptoError)
        << nonceBytes;
  }
  for (const std::size_t keyBytes : {0U, 16U, 31U}) {
    const std::string shortKey = b64(std::string(keyBytes, 'k'));
    EXPECT_THROW(crypto.encryptData("x", shortKey), CryptoError) << keyBytes;
    EXPECT_THROW(crypto.decryptData(b64(std::string(32, 'c')), shortKey), CryptoError) << keyBytes;
  }
  // A key that is not base64 is an error as well.
  EXPECT_THROW(crypto.encryptData("x", "not base64!"), CryptoError);
}

TEST_F(CryptoTest, CbcPadsWithWholeBlocksAndTheShortKeyPrefixIsUsed) {
  // A longer key is cut to its first 32 bytes; the peer does the same.
  const std::string key = b64(std::string(32, 'A') + "tail of a longer key");
  for (const std::size_t length : {0U, 1U, 15U, 16U, 17U, 31U, 32U, 100U}) {
    SCOPED_TRACE(length);
    const std::string data(length, 'd');
    const std::string sealed = crypto.encryptData(data, key);
    // 16-byte IV plus PKCS#7 padding, which always adds between 1 and 16 bytes: length 15 gives 16
    // + 16 = 32, length 16 gives 16 + 32 = 48, length 0 gives 32.
    EXPECT_EQ(unb64(sealed).size(), 16 + (length / 16 + 1) * 16);
    EXPECT_EQ(crypto.decryptData(sealed, key), data);
    // The peer takes the same base64 key and decrypts to the same data, so it cuts the key the
    // same way.
    EXPECT_EQ(peer.ask({{"op", "cbc_decrypt"}, {"key", key}, {"data", sealed}})["plaintext"], data);
  }
  // Each call uses a fresh IV, so the same plaintext never seals to the same text twice.
  EXPECT_NE(crypto.encryptData("same", key), crypto.encryptData("same", key)) << "fresh IV each time";
}

TEST_F(CryptoTest, CbcPaddingIsCheckedNotTrusted) {
  const std::string key = b64(std::string(32, 'A'));
  const std::string iv(16, 'i');
  // Blocks as the peer encrypts them, padding and all, so that each fault is exact.
  auto sealedBlocks = [&](const std::string& blocks) {
    // The peer encrypts the given blocks as they are, adding no padding of its own, so the padding
    // bytes in each case are exactly what decryptData will see.
    return peer.ask({{"op", "cbc_raw"}, {"key", key}, {"iv", b64(iv)}, {"blocks", b64(blocks)}})["data"]
        .get<std::string>();
  };
  // Three bytes of 0x03 are removed, leaving the 13 characters; at 345 a whole block of 0x10 is
  // removed after a full block of data.
  EXPECT_EQ(crypto.decryptData(sealedBlocks("0123456789abc\x03\x03\x03"), key), "0123456789abc");
  EXPECT_EQ(crypto.decryptData(sealedBlocks("0123456789abcdef" + std::string(16, '\x10')), key), "0123456789abcdef");

  struct Case {
    const char* name;
    std::string blocks;
  };
  const std::vector<Case> bad = {
      {"padding of zero", std::string("0123456789abcde\0", 16)},
      {"padding longer than a block", "0123456789abcde\x11"},
      {"padding longer than the data", "0123456789abcdef" + std::string(16, ' ')},
      {"padding bytes that differ", "0123456789abc\x03\x02\x03"},
      {"padding bytes that differ at the start", "012345678\x01\x07\x07\x07\x07\x07\x07"},
      {"plaintext that is not UTF-8",
       "\xff\xfe"
       "23456789abcd\x02\x02"},
  };
  // Every malformed padding, and decrypted bytes that are not UTF-8, must throw CryptoError
  // instead of returning a string.
  for (const auto& c : bad) EXPECT_THROW(crypto.decryptData(sealedBlocks(c.blocks), key), CryptoError) << c.name;

  // Texts too short or misaligned for an IV and whole blocks: 0 bytes, 16 bytes with an IV and no
  // block, and 17 and 40 bytes, which do not divide into 16-byte blocks.
  for (const std::size_t length : {0U, 16U, 17U, 40U})
    EXPECT_THROW(crypto.decryptData(b64(std::string(length, 'c')), key), CryptoError) << length << " bytes";
}

}  // namespace
}  // namespace tvx
